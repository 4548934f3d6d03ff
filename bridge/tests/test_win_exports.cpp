// fifolynx.dll as the JVM sees it: loaded by path, the nine entry points found
// under their plain JNI names, and the calls that need neither a JNIEnv nor a
// driver answering as they should (the version word of the Windows build, an
// empty ring), and fifolynx_version.  Runs under Wine; argument: the DLL's path.
#include <windows.h>

#include "fifolynx_version.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// GetProcAddress's generic function pointer, to the entry point's real type.
template <class F>
F entry(HMODULE dll, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: %s PATH-TO-fifolynx.dll\n", argv[0]);
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("FAILED: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
        return 1;
    }
    const char* names[] = {"Java_FTDIcom_Fifolynx_getDLLVersion",
                           "Java_FTDIcom_Fifolynx_getAvailableDevicesNum",
                           "Java_FTDIcom_Fifolynx_getAvailableDevices",
                           "Java_FTDIcom_Fifolynx_openPort",
                           "Java_FTDIcom_Fifolynx_closePort",
                           "Java_FTDIcom_Fifolynx_getPID",
                           "Java_FTDIcom_Fifolynx_write",
                           "Java_FTDIcom_Fifolynx_read",
                           "Java_FTDIcom_Fifolynx_available"};
    for (const char* name : names) {
        check(GetProcAddress(dll, name) != nullptr, (std::string("export ") + name).c_str());
    }

    using version_fn = long (*)(void*, void*);
    using available_fn = long (*)(void*, void*, long long);
    using read_fn = long (*)(void*, void*, long long, void*, long);
    auto version = entry<version_fn>(dll, names[0]);
    auto available = entry<available_fn>(dll, names[8]);
    auto read = entry<read_fn>(dll, names[7]);
    if (version) check(static_cast<uint32_t>(version(nullptr, nullptr)) == 0x01030010u, "version word 0x01030010");
    if (available) check(available(nullptr, nullptr, 0) == 0, "empty ring after load");
    if (read) check(read(nullptr, nullptr, 0, nullptr, 0) == 0, "read of length 0");

    // fifolynx's own version, beside the device layer's version word.
    using fifolynx_version_fn = const char* (*)();
    auto own_version = entry<fifolynx_version_fn>(dll, "fifolynx_version");
    check(own_version != nullptr, "export fifolynx_version");
    if (own_version)
        check(std::string(own_version()) == FIFOLYNX_VERSION_STRING, "fifolynx_version() " FIFOLYNX_VERSION_STRING);

    FreeLibrary(dll);
    if (failures == 0) std::printf("fifolynx.dll: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
