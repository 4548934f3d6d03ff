// Jarvolt: finds the COM ports of the USB serial device through WMI, picks
// the newest application archive in the current directory and starts the
// application under the Java runtime in .\jre, then exits.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "names.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace jarvolt {

inline constexpr char archivePattern[] = R"(.\Orvanta*.jar)";
inline constexpr wchar_t wmiMoniker[] = LR"(winmgmts:{impersonationLevel=impersonate}!\\.\root\cimv2)";
inline constexpr wchar_t deviceQuery[] = L"Select * from Win32_PnPEntity";
// Plain, case-sensitive; the backslash keeps longer product ids out.
inline constexpr char deviceIdPattern[] = R"(USB\VID_0483&PID_A143\)";

// The directory search that the archive choice walks: the records of one
// pattern, first to last, then close. Implementations also close on destruction.
class file_search {
  public:
    virtual ~file_search() = default;
    virtual bool first(const char* pattern, WIN32_FIND_DATAA& record) = 0;
    virtual bool next(WIN32_FIND_DATAA& record) = 0;
    virtual void close() = 0;
};

// FindFirstFileA/FindNextFileA over the current directory.
class directory_search final : public file_search {
  public:
    directory_search() = default;
    directory_search(const directory_search&) = delete;
    directory_search& operator=(const directory_search&) = delete;
    ~directory_search() override;
    bool first(const char* pattern, WIN32_FIND_DATAA& record) override;
    bool next(WIN32_FIND_DATAA& record) override;
    void close() override;

  private:
    HANDLE find_ = INVALID_HANDLE_VALUE;  // owner thread only
};

// The record of the matching archive created last; the first found among
// equal creation times. All zero when nothing matches.
WIN32_FIND_DATAA listJarFiles(file_search& search);

// Binds the WMI service object (or a stand-in); the caller releases it.
using service_binder = HRESULT (*)(IDispatch** service);
HRESULT bindWmiService(IDispatch** service);

// Runs the device query on the bound service and collects the port of every
// device whose id carries the USB serial device's vendor and product. Writes
// "<port> - <device id>\n" to out for each one. The kit must be initialised.
port_list discoverPorts(service_binder bind, std::FILE* out);

// The whole launch: archive, ports, command line, process start. Returns the
// exit status: 0 when the runtime was started, -1 when it could not be.
int run(file_search& search, service_binder bind, std::FILE* out);

}  // namespace jarvolt
