/*
 * Starts the Java application in a fixed order: choose an archive, ask WMI for device ports, build
 * and print the command line, create the process. The directory search and the service binder
 * arrive as parameters, so the same steps run over real or substitute sources. Small owners hold
 * COM references and kit strings and release them on early returns. An enumeration that cannot
 * begin just leaves the port list empty, while a failed process start decides the exit status.
 */
#include "launcher.hpp"

#include "disphelper.hpp"

#include <cstring>
#include <memory>
#include <utility>

namespace jarvolt {

namespace {

// Unique owner of one COM interface reference.
template <class T>
class com_ref {
  public:
    com_ref() = default;
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    ~com_ref() {
        if (p_ != nullptr) p_->Release();
    }
    // For out parameters. Use it once per object: a second write would overwrite the pointer
    // without releasing the first reference.
    T** put() { return &p_; }
    T* get() const { return p_; }

  private:
    T* p_ = nullptr;
};

// Strings that the kit returns are BSTR allocations.
struct kit_string_free {
    void operator()(char* s) const { SysFreeString(reinterpret_cast<BSTR>(s)); }
};
using kit_string = std::unique_ptr<char, kit_string_free>;

// A failed read gives an empty pointer, which callers must test before using the text.
kit_string read_string(IDispatch* object, const wchar_t* member) {
    char* value = nullptr;
    if (FAILED(dhGetValue(L"%s", &value, object, member))) return {};
    return kit_string(value);
}

// The kit's lifetime on this thread: COM in the apartment model, narrow strings.
class kit_session {
  public:
    kit_session() {
        dhInitializeImp(TRUE, FALSE);
        dhToggleExceptions(TRUE);
    }
    kit_session(const kit_session&) = delete;
    kit_session& operator=(const kit_session&) = delete;
    ~kit_session() { dhUninitialize(TRUE); }
};

// The creation time as one count, ordered as CompareFileTime orders them.
std::uint64_t creationTime(const WIN32_FIND_DATAA& record) {
    // The high half is widened before the shift, so no bits are lost: high 1 and low 2 give
    // 4294967298.
    return std::uint64_t{record.ftCreationTime.dwHighDateTime} << 32 | record.ftCreationTime.dwLowDateTime;
}

void print_line(std::FILE* out, const char* text) {
    std::fprintf(out, "%s\n", text);
    std::fflush(out);
}

}  // namespace

directory_search::~directory_search() { close(); }

void directory_search::close() {
    if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
    find_ = INVALID_HANDLE_VALUE;
}

bool directory_search::first(const char* pattern, WIN32_FIND_DATAA& record) {
    // Ends a search still in progress, whose handle would otherwise be overwritten and leaked.
    close();
    find_ = FindFirstFileA(pattern, &record);
    return find_ != INVALID_HANDLE_VALUE;
}

bool directory_search::next(WIN32_FIND_DATAA& record) {
    return find_ != INVALID_HANDLE_VALUE && FindNextFileA(find_, &record) != FALSE;
}

WIN32_FIND_DATAA listJarFiles(file_search& search) {
    WIN32_FIND_DATAA targetFile{};
    WIN32_FIND_DATAA record{};
    if (!search.first(archivePattern, record)) return targetFile;
    targetFile = record;
    do {
        // The first pass compares the first record with itself, which is not strictly later, so
        // the choice stands.
        if (replacesChoice(creationTime(targetFile), creationTime(record))) targetFile = record;
    } while (search.next(record));
    search.close();
    return targetFile;
}

HRESULT bindWmiService(IDispatch** service) { return dhGetObject(wmiMoniker, nullptr, service); }

port_list discoverPorts(service_binder bind, std::FILE* out) {
    port_list ports;
    com_ref<IDispatch> service;
    bind(service.put());
    com_ref<IDispatch> devices;
    dhGetValue(L"%o", devices.put(), service.get(), L".ExecQuery(%S)", deviceQuery);
    com_ref<IEnumVARIANT> items;
    if (FAILED(dhEnumBegin(items.put(), devices.get(), nullptr))) return ports;
    for (;;) {
        // Declared inside the loop so that each device is released before the next is fetched.
        com_ref<IDispatch> device;
        if (dhEnumNextObject(items.get(), device.put()) != S_OK) break;
        kit_string id = read_string(device.get(), L".PnPDeviceID");
        if (!id || std::strstr(id.get(), deviceIdPattern) == nullptr) continue;
        kit_string name = read_string(device.get(), L".Name");
        if (!name) continue;
        std::optional<port_name> port = portFromName(name.get());
        if (!port) continue;
        std::fprintf(out, "%s - %s\n", port->text.c_str(), id.get());
        std::fflush(out);
        // A full list refuses the port, but its line has already been printed.
        ports.add(port->number);
    }
    return ports;
}

int run(file_search& search, service_binder bind, std::FILE* out) {
    const WIN32_FIND_DATAA targetFile = listJarFiles(search);
    port_list ports;
    {
        // The inner scope shuts the kit down before the process starts; discoverPorts has by then
        // released its COM references.
        kit_session kit;
        ports = discoverPorts(bind, out);
    }
    char cmd[cmdSize];
    buildCommandLine(cmd, targetFile.cFileName, ports);
    // Printed before the start is attempted, so the line appears even when the start fails.
    print_line(out, cmd);

    STARTUPINFOA startup{};
    static_assert(sizeof(startup) == 68, "the 32-bit start-up record");
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(out, "CreateProcess failed (%d).\n", static_cast<int>(GetLastError()));
        std::fflush(out);
        return -1;
    }
    // The application runs on its own; the launcher neither waits nor watches.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

}  // namespace jarvolt
