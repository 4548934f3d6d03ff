// The program that test_exit runs as a child process: loads libfifolynx.so
// with dlopen, opens the emulated FT601, brings a read, a notification or the
// bridge's receive ring into the state asked for, says so on stdout, and on
// the word "end" from stdin ends the way asked for, with the device open.
// Mode "receive" is the next process: it opens the device and reads a burst.
//
//   exit_child LIBRARY LOCATION (read|notify|ring) (exit|dlclose)
//   exit_child LIBRARY LOCATION notify callback   (exit(5) from the callback)
//   exit_child LIBRARY LOCATION receive BYTES
//   exit_child LIBRARY LOCATION churn MICROSECONDS
//
// Mode "churn": a thread lists, opens and closes the device in a loop; on
// "end" the main thread waits MICROSECONDS and calls exit() while that
// thread is inside one of those calls (or between two).
//
// Lines on stdout: "opened" once the device is open, "ready" once the state
// is reached, "received N" for a burst that came whole and in order.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include "d3er_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "exit_child: %s\n", why.c_str());
    std::exit(9);
}

// The library's functions, looked up by name.
struct library {
    void* handle = nullptr;
    decltype(&FT_CreateDeviceInfoList) list = nullptr;
    decltype(&FT_Create) create = nullptr;
    decltype(&FT_ReadPipe) read_pipe = nullptr;
    decltype(&FT_SetNotificationCallback) set_callback = nullptr;
    decltype(&FT_Close) close = nullptr;
    jlong (*open_port)(JNIEnv*, jobject, jlong) = nullptr;
    jint (*available)(JNIEnv*, jobject, jlong) = nullptr;

    template <typename Fn>
    void find(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(dlsym(handle, name));
        if (!fn) fail(std::string("no ") + name);
    }
    explicit library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle) fail(dlerror());
        find(list, "FT_CreateDeviceInfoList");
        find(create, "FT_Create");
        find(read_pipe, "FT_ReadPipe");
        find(set_callback, "FT_SetNotificationCallback");
        find(close, "FT_Close");
        find(open_port, "Java_FTDIcom_Fifolynx_openPort");
        find(available, "Java_FTDIcom_Fifolynx_available");
    }
};

uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>(i * 13 % 251); }

void wait_for_end() {
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "end", 3) != 0) fail("no 'end' on stdin");
}

// Set once the ending is under way: the callback below returns then, into
// the library's code (which dlclose must not have unmapped).
std::atomic<bool> released{false};
// Set for the ending "callback": the callback itself calls exit(5).
std::atomic<bool> exit_in_callback{false};

// Runs the callback of a notification: says so, then holds its thread in
// the callback until the ending is under way.
void blocking_callback(void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {
    say("callback");
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (exit_in_callback.load()) std::exit(5);
}

FT_HANDLE open_by_location(library& lib, uint32_t location) {
    FT_HANDLE device = nullptr;
    const FT_STATUS status =
        lib.create(reinterpret_cast<void*>(static_cast<uintptr_t>(location)), FT_OPEN_BY_LOCATION, &device);
    if (status != FT_OK) fail("FT_Create gave " + std::to_string(status));
    return device;
}

int receive(library& lib, uint32_t location, size_t total) {
    FT_HANDLE device = open_by_location(lib, location);
    say("opened");
    std::vector<uint8_t> got;
    std::vector<uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
        uint32_t n = 0;
        const auto want = static_cast<uint32_t>(std::min(buffer.size(), total - got.size()));
        (void)lib.read_pipe(device, 0x82, buffer.data(), want, &n, 1000);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    }
    lib.close(device);
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != pattern_byte(i)) fail("byte " + std::to_string(i) + " differs");
    if (got.size() != total) fail("received " + std::to_string(got.size()) + " of " + std::to_string(total));
    std::printf("received %zu\n", total);
    return 0;
}

// Lists, opens and closes the device until the process ends; counts the
// rounds that opened it.
std::atomic<unsigned> rounds{0};
void churn(library& lib, uint32_t location) {
    for (;;) {
        uint32_t count = 0;
        (void)lib.list(&count);
        FT_HANDLE device = nullptr;
        // After the exit-time teardown began these fail: there is no session.
        if (lib.create(reinterpret_cast<void*>(static_cast<uintptr_t>(location)), FT_OPEN_BY_LOCATION, &device) !=
            FT_OK)
            continue;
        (void)lib.close(device);
        rounds.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: exit_child LIBRARY LOCATION MODE ENDING");
    static library lib(argv[1]);
    const auto location = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const std::string mode = argv[3];
    const std::string ending = argv[4];
    if (mode == "receive") return receive(lib, location, std::strtoul(argv[4], nullptr, 0));
    if (mode == "churn") {
        std::thread(churn, std::ref(lib), location).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rounds.load() < 3) {
            if (std::chrono::steady_clock::now() > deadline) fail("the churn never went round");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        say("opened");
        say("ready");
        wait_for_end();
        std::this_thread::sleep_for(std::chrono::microseconds(std::strtoul(argv[4], nullptr, 0)));
        std::exit(3);
    }

    if (mode == "ring") {
        // The bridge as the JVM drives it; openPort and available do not use JNIEnv.
        if (lib.open_port(nullptr, nullptr, static_cast<jlong>(location)) <= 0) fail("openPort failed");
        say("opened");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lib.available(nullptr, nullptr, 0) != 65535) {
            if (std::chrono::steady_clock::now() > deadline) fail("the ring never filled");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    } else {
        FT_HANDLE device = open_by_location(lib, location);
        if (mode == "read") {
            // Waits on an empty chip until the pipe's time-out (5 s).
            std::thread([device] {
                static uint8_t buffer[4096];
                uint32_t n = 0;
                (void)lib.read_pipe(device, 0x82, buffer, sizeof buffer, &n, 0);
            }).detach();
        } else if (mode == "notify") {
            if (lib.set_callback(device, blocking_callback, nullptr) != FT_OK) fail("no callback");
        } else {
            fail("unknown mode " + mode);
        }
        say("opened");
    }
    say("ready");
    wait_for_end();
    if (ending == "dlclose") {
        if (dlclose(lib.handle) != 0) fail(dlerror());
        // Still loaded: its threads may run on in it until the process ends.
        if (!dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) fail("dlclose unloaded the library");
        released.store(true);
        std::exit(4);
    }
    if (ending == "callback") {
        // The notification thread ends the process from inside its callback.
        exit_in_callback.store(true);
        released.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    released.store(true);
    std::exit(3);
}
