#include "launcher.hpp"

#include "disphelper.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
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

void print_line(std::FILE* out, const char* text) {
    std::fprintf(out, "%s\n", text);
    std::fflush(out);
}

// Appends piece when all of it and the terminator fit.
bool append(char (&cmd)[cmdSize], std::size_t& len, std::string_view piece) {
    if (piece.size() >= cmdSize - len) return false;
    std::memcpy(cmd + len, piece.data(), piece.size());
    len += piece.size();
    cmd[len] = '\0';
    return true;
}

}  // namespace

bool port_list::add(int port) {
    if (comPortCount >= static_cast<int>(comPorts.size())) return false;
    comPorts[static_cast<std::size_t>(comPortCount++)] = port;
    return true;
}

directory_search::~directory_search() { close(); }

void directory_search::close() {
    if (find_ != INVALID_HANDLE_VALUE) FindClose(find_);
    find_ = INVALID_HANDLE_VALUE;
}

bool directory_search::first(const char* pattern, WIN32_FIND_DATAA& record) {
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
        if (CompareFileTime(&targetFile.ftCreationTime, &record.ftCreationTime) == -1) targetFile = record;
    } while (search.next(record));
    search.close();
    return targetFile;
}

HRESULT bindWmiService(IDispatch** service) { return dhGetObject(wmiMoniker, nullptr, service); }

std::optional<port_name> portFromName(std::string_view name) {
    const std::size_t at = name.find("(COM");
    if (at == std::string_view::npos) return std::nullopt;
    // The first token of the rest when cut on '(' and ')': "COM5" of "(COM5) x".
    std::string_view rest = name.substr(at + 1);
    std::string_view token = rest.substr(0, rest.find_first_of("()"));
    std::string_view digits = token.substr(3);
    std::size_t n = 0;
    while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::string number(digits.substr(0, n));
    errno = 0;
    const long value = std::strtol(number.c_str(), nullptr, 10);
    if (errno == ERANGE || value > INT_MAX) return std::nullopt;
    return port_name{std::string(token), static_cast<int>(value)};
}

port_list discoverPorts(service_binder bind, std::FILE* out) {
    port_list ports;
    com_ref<IDispatch> service;
    bind(service.put());
    com_ref<IDispatch> devices;
    dhGetValue(L"%o", devices.put(), service.get(), L".ExecQuery(%S)", deviceQuery);
    com_ref<IEnumVARIANT> items;
    if (FAILED(dhEnumBegin(items.put(), devices.get(), nullptr))) return ports;
    for (;;) {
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
        ports.add(port->number);
    }
    return ports;
}

std::string archiveArgument(std::string_view fileName) {
    // Whitespace splits an argument, a quotation mark toggles quoting, and
    // wildcards are expanded by the runtime's launcher; anything else is taken
    // literally. Backslashes matter only before a quotation mark.
    const bool plain = !fileName.empty() && fileName.find_first_of(" \t\n\v\"*?") == std::string_view::npos;
    if (plain) return std::string(fileName);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : fileName) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

void buildCommandLine(char (&cmd)[cmdSize], std::string_view fileName, const port_list& ports) {
    std::size_t len = 0;
    cmd[0] = '\0';
    append(cmd, len, baseCmd);
    append(cmd, len, " ");
    // An empty name (no archive found) leaves the prefix and its space alone.
    if (!fileName.empty()) append(cmd, len, archiveArgument(fileName));
    for (int i = 0; i < ports.comPortCount; ++i) {
        if (!append(cmd, len, " -COM " + std::to_string(ports.comPorts[static_cast<std::size_t>(i)]))) break;
    }
}

int run(file_search& search, service_binder bind, std::FILE* out) {
    const WIN32_FIND_DATAA targetFile = listJarFiles(search);
    port_list ports;
    {
        kit_session kit;
        ports = discoverPorts(bind, out);
    }
    char cmd[cmdSize];
    buildCommandLine(cmd, targetFile.cFileName, ports);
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
