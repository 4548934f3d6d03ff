// A process that ends with a port of fifolynx.dll open ends cleanly: child
// processes load a test build of the DLL (exit_rig_dll: the bridge and the
// layer over the stand-in driver), open the device with openPort, leave the
// ring full or the filler's read pending on the driver, and end with
// ExitProcess, or with FreeLibrary and then ExitProcess.  Each must end
// promptly with its own exit code, without std::terminate; after FreeLibrary
// the DLL must still be loaded (its threads run on in it).
#include <gtest/gtest.h>
#include <jni.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::wstring dll_path;

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The child: loads the DLL, reaches the state, ends.  Prints "ready TICK".
int run_child(const std::string& state, const std::string& ending) {
    HMODULE dll = LoadLibraryW(dll_path.c_str());
    if (!dll) return 10;
    auto proc = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
    auto location = reinterpret_cast<uint32_t (*)()>(proc("exit_rig_location"));
    auto push = reinterpret_cast<void (*)(uint32_t)>(proc("exit_rig_push"));
    auto announce = reinterpret_cast<void (*)(uint16_t)>(proc("exit_rig_announce"));
    auto pending_reads = reinterpret_cast<int (*)()>(proc("exit_rig_pending_reads"));
    auto open_port = reinterpret_cast<jlong(JNICALL*)(JNIEnv*, jobject, jlong)>(proc("Java_FTDIcom_Fifolynx_openPort"));
    auto available = reinterpret_cast<jint(JNICALL*)(JNIEnv*, jobject, jlong)>(proc("Java_FTDIcom_Fifolynx_available"));
    if (!location || !push || !announce || !pending_reads || !open_port || !available) return 11;
    // openPort and available do not use the JNIEnv.
    const jlong handle = open_port(nullptr, nullptr, static_cast<jlong>(location()));
    if (handle <= 0) return 12;
    const ULONGLONG deadline = GetTickCount64() + 20000;
    if (state == "full") {
        push(3 * 65535);  // more than the ring holds: the rest waits in the device
        while (available(nullptr, nullptr, handle) != 65535)
            if (GetTickCount64() > deadline)
                return 13;
            else
                Sleep(1);
    } else {
        announce(4096);  // the filler's read waits for bytes that never come
        while (pending_reads() < 1)
            if (GetTickCount64() > deadline)
                return 14;
            else
                Sleep(1);
    }
    std::printf("ready %llu\n", static_cast<unsigned long long>(GetTickCount64()));
    std::fflush(stdout);
    if (ending == "freelibrary") {
        FreeLibrary(dll);
        // Still loaded: the filler runs on in it.
        HMODULE still = nullptr;
        if (!GetModuleHandleExW(0, dll_path.c_str(), &still)) return 15;
        FreeLibrary(still);
        ExitProcess(4);
    }
    ExitProcess(3);
}

struct outcome {
    DWORD code = 0xFFFFFFFF;
    std::string output;
    ULONGLONG ended_at = 0;
};

outcome run(const std::string& state, const std::string& ending) {
    outcome result;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t temp_dir[MAX_PATH] = {};
    wchar_t temp_file[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp_dir);
    GetTempFileNameW(temp_dir, L"fxt", 0, temp_file);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(temp_file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" child \"" + dll_path + L"\" " + widen(state) + L" " + widen(ending);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        CloseHandle(out);
        return result;
    }
    if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
        result.ended_at = GetTickCount64();
        GetExitCodeProcess(process.hProcess, &result.code);
    } else {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    SetFilePointer(out, 0, nullptr, FILE_BEGIN);
    char chunk[512];
    DWORD n = 0;
    while (ReadFile(out, chunk, sizeof chunk, &n, nullptr) && n > 0) result.output.append(chunk, n);
    CloseHandle(out);
    DeleteFileW(temp_file);
    return result;
}

struct exit_case {
    const char* name;
    const char* state;
    const char* ending;
    DWORD code;
};

class process_exit : public ::testing::TestWithParam<exit_case> {};

TEST_P(process_exit, ends_with_its_code_promptly) {
    const exit_case& c = GetParam();
    const outcome ended = run(c.state, c.ending);
    EXPECT_EQ(ended.code, c.code) << ended.output;
    EXPECT_EQ(ended.output.find("terminate called"), std::string::npos) << ended.output;
    unsigned long long ready_at = 0;
    const size_t at = ended.output.find("ready ");
    ASSERT_NE(at, std::string::npos) << ended.output;
    ready_at = std::stoull(ended.output.substr(at + 6));
    // Within one pipe time-out (5 s) at most: nothing waits for the device.
    EXPECT_LT(ended.ended_at - ready_at, 5000u) << ended.output;
}

INSTANTIATE_TEST_SUITE_P(endings, process_exit,
                         ::testing::Values(exit_case{"exit_process_with_the_ring_full", "full", "exit", 3},
                                           exit_case{"exit_process_with_a_read_pending", "reading", "exit", 3},
                                           exit_case{"free_library_with_the_ring_full", "full", "freelibrary", 4},
                                           exit_case{"free_library_with_a_read_pending", "reading", "freelibrary", 4}),
                         [](const ::testing::TestParamInfo<exit_case>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "child") {
        dll_path = widen(argv[2]);
        return run_child(argv[3], argv[4]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path\\to\\exit_rig.dll\n", argv[0]);
        return 2;
    }
    dll_path = widen(argv[1]);
    return RUN_ALL_TESTS();
}
