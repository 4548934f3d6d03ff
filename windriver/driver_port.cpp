/*
 * Keeps the table of Win32 functions the layer calls through, and one atomic pointer to the table
 * in use, which port() loads afresh on each call.
 */
#include "driver_port.hpp"

#include <atomic>

namespace fifolynx::win {

namespace {

const driver_port win32_port = {
    SetupDiGetClassDevsW,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailW,
    SetupDiEnumDeviceInfo,
    SetupDiDestroyDeviceInfoList,
    CreateFileW,
    DeviceIoControl,
    GetOverlappedResult,
    WaitForSingleObject,
    CancelIoEx,
    CloseHandle,
};

std::atomic<const driver_port*> current{&win32_port};  // atomic

}  // namespace

const driver_port& win32_driver_port() { return win32_port; }

const driver_port& port() { return *current.load(std::memory_order_acquire); }

void set_driver_port(const driver_port* replacement) {
    // Release pairs with the acquire in port(): a thread that sees the new pointer also sees the
    // entries written before it.
    current.store(replacement ? replacement : &win32_port, std::memory_order_release);
}

}  // namespace fifolynx::win
