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
//   exit_child LIBRARY LOCATION unload (closed|open|callback|port)
//   exit_child LIBRARY LOCATION log (create|read|openport|params|stuck|none)
//
// Mode "churn": a thread lists, opens and closes the device in a loop; on
// "end" the main thread waits MICROSECONDS and calls exit() while that
// thread is inside one of those calls (or between two).
//
// Mode "unload": lists and opens the device, then closes it (closed), leaves
// it open (open), has a notification callback run and return (callback), or
// opens and closes it through the bridge (port); on "end" unloads the
// library with dlclose and says "unloaded" or "still loaded".  On the next
// "end" an unloaded library is loaded again and the device opened and
// closed ("reopened", status 0); one still loaded ends with exit(4).
//
// Mode "log": the library logs (level 3) to a stream of this program's own
// (fopencookie) that copies each line to stdout.  On "end" the stream calls
// exit(6) from inside the library: while FT_Create logs (create), while a
// read that timed out logs (read), while a second openPort logs (openport),
// or while FT_SetTransferParams logs a refused record (params).
// With "stuck", another thread is held for ever inside FT_Create's logging
// before "ready", and "end" calls exit(3); with "none", "end" calls exit(3)
// with the device open and nothing inside the library.  With "signal", the
// main thread reads from the empty chip, and "end" makes another thread send
// it a signal whose handler calls exit(7), inside that read.
//
// Lines on stdout: "opened" once the device is open, "ready" once the state
// is reached, "received N" for a burst that came whole and in order.  At the
// very end of every process (after the library's exit-time teardown) it
// writes "library threads N": the threads still running that the library
// started, so 0 once its session was destroyed.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <dlfcn.h>
#include <jni.h>
#include <sys/syscall.h>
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
#include <string_view>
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
    decltype(&FT_SetDebug) set_debug = nullptr;
    decltype(&FT_SetTransferParams) set_transfer_params = nullptr;
    jlong (*open_port)(JNIEnv*, jobject, jlong) = nullptr;
    void (*close_port)(JNIEnv*, jobject, jlong) = nullptr;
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
        find(set_debug, "FT_SetDebug");
        find(set_transfer_params, "FT_SetTransferParams");
        find(open_port, "Java_FTDIcom_Fifolynx_openPort");
        find(close_port, "Java_FTDIcom_Fifolynx_closePort");
        find(available, "Java_FTDIcom_Fifolynx_available");
    }
};

// Threads of the process, and those of them that existed before the library
// was loaded (the main thread, a sanitizer's own).
unsigned count_threads() {
    unsigned n = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks))
            if (entry->d_name[0] != '.') ++n;
        ::closedir(tasks);
    }
    return n;
}
unsigned base_threads = 0;
// Threads this program started that are still running.
std::atomic<unsigned> own_threads{0};

unsigned library_threads() {
    const bool on_main = ::syscall(SYS_gettid) == ::getpid();
    const unsigned others = base_threads + own_threads.load() + (on_main ? 0 : 1);
    const unsigned all = count_threads();
    return all > others ? all - others : 0;
}

// Registered before the library is loaded, so it runs after the library's
// exit-time teardown.  write(2): stdout's stream may be locked by a thread
// that is stuck.
void report_library_threads() {
    const std::string line = "library threads " + std::to_string(library_threads()) + "\n";
    (void)!::write(1, line.data(), line.size());
}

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
    // A process that ended without closing the device (its session left to
    // the system) holds its interfaces until the rig sees its file closed,
    // which may come a little after the process is gone.
    FT_HANDLE device = nullptr;
    const auto claimable = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const FT_STATUS status =
            lib.create(reinterpret_cast<void*>(static_cast<uintptr_t>(location)), FT_OPEN_BY_LOCATION, &device);
        if (status == FT_OK) break;
        if (status != FT_DEVICE_NOT_OPENED || std::chrono::steady_clock::now() > claimable)
            fail("FT_Create gave " + std::to_string(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

// Mode "unload".
std::atomic<bool> callback_returned{false};
void returning_callback(void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {
    if (callback_returned.load()) return;
    say("callback");
    callback_returned.store(true);
}

int unload(const char* path, uint32_t location, const std::string& state) {
    {
        library lib(path);
        (void)lib.set_debug(stdout, 3);
        uint32_t count = 0;
        if (lib.list(&count) != FT_OK || count == 0) fail("no device listed");
        if (state == "port") {
            const jlong port = lib.open_port(nullptr, nullptr, static_cast<jlong>(location));
            if (port <= 0) fail("openPort failed");
            lib.close_port(nullptr, nullptr, port);
            say("opened");
        } else {
            FT_HANDLE device = open_by_location(lib, location);
            say("opened");
            if (state == "closed") {
                if (lib.close(device) != FT_OK) fail("FT_Close failed");
            } else if (state == "callback") {
                if (lib.set_callback(device, returning_callback, nullptr) != FT_OK) fail("no callback");
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!callback_returned.load()) {
                    if (std::chrono::steady_clock::now() > deadline) fail("the callback never ran");
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else if (state != "open") {
                fail("unknown state " + state);
            }
        }
        say("ready");
        wait_for_end();
        if (dlclose(lib.handle) != 0) fail(dlerror());
    }
    const bool unloaded = dlopen(path, RTLD_NOW | RTLD_NOLOAD) == nullptr;
    say(unloaded ? "unloaded" : "still loaded");
    std::printf("threads after dlclose %u\n", library_threads());
    std::fflush(stdout);
    wait_for_end();
    if (!unloaded) std::exit(4);  // the teardown runs now
    // A second load is a new library with a new session.
    library again(path);
    (void)again.set_debug(stdout, 3);
    uint32_t count = 0;
    if (again.list(&count) != FT_OK || count == 0) fail("no device listed after the second dlopen");
    if (again.close(open_by_location(again, location)) != FT_OK) fail("FT_Close failed after the second dlopen");
    if (dlclose(again.handle) != 0) fail(dlerror());
    say("reopened");
    return 0;
}

// Mode "log": the library's log stream.  Each write is copied to stdout; the
// first one that holds `log_trigger` while an action is armed carries it out.
enum log_action : int { pass = 0, exit_now = 1, hold = 2 };
std::atomic<int> armed{pass};
std::atomic<const char*> log_trigger{nullptr};
std::atomic<bool> held_in_log{false};

ssize_t log_write(void*, const char* data, size_t size) {
    (void)!::write(1, data, size);
    const char* trigger = log_trigger.load();
    if (trigger && std::string_view(data, size).find(trigger) != std::string_view::npos) {
        // Once: the streams flushed at exit come through here again.
        switch (armed.exchange(pass)) {
            case exit_now:
                std::exit(6);
            case hold:
                held_in_log.store(true);
                for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
            default:
                break;
        }
    }
    return static_cast<ssize_t>(size);
}

// The handler of mode "log", ending "signal".
void exit_from_handler(int) { std::exit(7); }

void arm(const char* trigger, log_action action) {
    log_trigger.store(trigger);
    armed.store(action);
}

int log_ending(library& lib, uint32_t location, const std::string& ending) {
    cookie_io_functions_t io{};
    io.write = log_write;
    FILE* stream = fopencookie(nullptr, "w", io);
    if (!stream) fail("fopencookie failed");
    (void)lib.set_debug(stream, 3);  // the library's from now on
    const char* const opening = "Try to open device";
    FT_HANDLE device = nullptr;
    if (ending == "openport") {
        // The first openPort registers the exit-time close and starts a filler.
        const jlong port = lib.open_port(nullptr, nullptr, static_cast<jlong>(location));
        if (port <= 0) fail("openPort failed");
        lib.close_port(nullptr, nullptr, port);
    } else if (ending == "stuck") {
        arm(opening, hold);
        own_threads.fetch_add(1);
        std::thread([&lib, location] { (void)open_by_location(lib, location); }).detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held_in_log.load()) {
            if (std::chrono::steady_clock::now() > deadline) fail("FT_Create never logged");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else if (ending == "params") {
        uint32_t count = 0;
        (void)lib.list(&count);  // the session, with the device closed
    } else if (ending != "create") {
        device = open_by_location(lib, location);
    }
    say("opened");
    if (ending == "signal") {
        struct sigaction action {};
        action.sa_handler = exit_from_handler;
        if (::sigaction(SIGUSR1, &action, nullptr) != 0) fail("no signal handler");
        own_threads.fetch_add(1);
        std::thread([main = ::pthread_self()] {
            wait_for_end();
            (void)::pthread_kill(main, SIGUSR1);
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }).detach();
        say("ready");
        // The rig reports the read in flight; the signal ends the process in it.
        static uint8_t buffer[4096];
        uint32_t n = 0;
        (void)lib.read_pipe(device, 0x82, buffer, sizeof buffer, &n, 30000);
        fail("the read came back");
    }
    say("ready");
    wait_for_end();
    if (ending == "create" || ending == "openport") {
        arm(opening, exit_now);
        if (ending == "create")
            (void)open_by_location(lib, location);
        else
            (void)lib.open_port(nullptr, nullptr, static_cast<jlong>(location));
        fail("the open came back");
    }
    if (ending == "read") {
        // The chip holds nothing: the read times out and logs its failure.
        arm("FAILED!!", exit_now);
        static uint8_t buffer[4096];
        uint32_t n = 0;
        (void)lib.read_pipe(device, 0x82, buffer, sizeof buffer, &n, 200);
        fail("the read came back without logging");
    }
    if (ending == "params") {
        arm("wStructSize", exit_now);
        (void)lib.set_transfer_params(nullptr, 0);
        fail("FT_SetTransferParams came back without logging");
    }
    if (ending != "stuck" && ending != "none") fail("unknown ending " + ending);
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: exit_child LIBRARY LOCATION MODE ENDING");
    // A sanitizer may start a thread of its own with the first thread.
    std::thread([] {}).join();
    base_threads = count_threads();
    std::atexit(report_library_threads);
    const auto location = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const std::string mode = argv[3];
    const std::string ending = argv[4];
    if (mode == "unload") return unload(argv[1], location, ending);
    static library lib(argv[1]);
    if (mode == "log") return log_ending(lib, location, ending);
    if (mode == "receive") return receive(lib, location, std::strtoul(argv[4], nullptr, 0));
    if (mode == "churn") {
        own_threads.fetch_add(1);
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
