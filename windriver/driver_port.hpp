// The layer's one boundary to the FT60x kernel driver: the SetupAPI calls
// that find the driver's device interfaces, and the file calls made on an
// opened interface.  In production every entry is the Win32 function itself;
// a test program installs a stand-in driver through set_driver_port.
#pragma once

#include <windows.h>
#include <setupapi.h>

namespace fifolynx::win {

struct driver_port {
    HDEVINFO(WINAPI* get_class_devs)(const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags);
    BOOL(WINAPI* enum_device_interfaces)
    (HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index, PSP_DEVICE_INTERFACE_DATA data);
    BOOL(WINAPI* get_device_interface_detail)
    (HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
     PDWORD required, PSP_DEVINFO_DATA info);
    BOOL(WINAPI* enum_device_info)(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
    BOOL(WINAPI* destroy_device_info_list)(HDEVINFO set);
    HANDLE(WINAPI* create_file)
    (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
     HANDLE template_file);
    BOOL(WINAPI* device_io_control)
    (HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
     LPOVERLAPPED overlapped);
    BOOL(WINAPI* get_overlapped_result)(HANDLE device, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
    // Waits at most `ms` for the event that the driver signals when it
    // completes a request (WaitForSingleObject); used by the bounded wait.
    DWORD(WINAPI* wait_for_completion)(HANDLE event, DWORD ms);
    // Cancels every request this process has in flight on the device; used
    // by FT_Close so that no transfer still runs when the record goes.
    BOOL(WINAPI* cancel_io)(HANDLE device, LPOVERLAPPED overlapped);
    BOOL(WINAPI* close_device)(HANDLE device);
};

// The Win32 functions themselves.
const driver_port& win32_driver_port();

// The port in use (the Win32 one unless a test replaced it).
const driver_port& port();

// Replaces the port; null restores Win32.  Not exported from the DLL: only a
// test program that links the layer statically can reach it.  Call it while
// no device is open.
void set_driver_port(const driver_port* replacement);

}  // namespace fifolynx::win
