// The native methods of FTDIcom.Fifolynx.
//
// Java lists FT60x devices by location id, opens one, writes byte blocks to
// its first OUT pipe (0x02) and drains the bytes the device announces from a
// process-wide receive ring.  `read` and `available` do no I/O.
//
// The same source builds on Linux and macOS over the libusb device library and
// on Windows over the driver-access layer; both offer the FT_* functions of
// d3er_api.h.  The sixth argument of FT_ReadPipe/FT_WritePipe is a time-out on
// the former and an overlapped pointer on the latter: the bridge passes 0.
//
// Receive path
// ------------
// The device library calls notificationCallback for each data message of the
// connected device.  The callback only adds the announced count to the bytes
// owed on that IN pipe and wakes the filler; it never reads, waits or locks,
// so no thread stays parked per notification.  One filler thread per
// connected device (started by openPort, joined by closePort) reads what is
// owed straight into the ring, as much as the ring has room for; when the ring
// is full it waits for Java's `read` to free room, and the bytes wait in the
// chip meanwhile (the chip's own flow control).  Unread bytes are never
// overwritten, and each pipe's bytes reach Java in the order they arrived.
//
// Each read asks for at most what is owed, and what it asked for is settled
// whether it all came or not: a read that ends short or times out keeps what
// arrived, and the shortfall is taken as bytes the chip does not hold.  This
// works for both ways a chip may announce:
//   - a chip that announces only newly arrived data: the owed count is exactly
//     what the chip holds, every read is complete, nothing is stranded;
//   - a chip that announces again what a read left behind: the re-announced
//     bytes were already owed, so the count runs ahead of the chip.  The read
//     that asks for more than the chip holds ends short at once with all the
//     chip has, and the surplus is settled with it.  Only when the chip is
//     empty by then does that read wait, until new data arrives (which it
//     takes, in order) or for one pipe time-out; that happens when the chip is
//     idle, costs no bytes, and closePort ends it (FT_Close cancels the read).
//
// Connections: every successful openPort starts a new generation.  The
// callback is registered with the generation as its context, and the owed
// counts carry the generation they belong to, so a notification thread of a
// closed device that runs late never adds to the next device's count.
//
// Process exit
// ------------
// A process may end with a port open (System.exit, main returning, an
// exception, exit() in a C program).  The exit then runs the library's static
// destructors while the filler still runs, so the filler's thread object is
// never destroyed (a std::thread still joinable would call std::terminate),
// and the first openPort registers the exit-time close (close_at_exit) after
// the device library's session, so that it runs before the session is torn
// down: it ends the connection as closePort does (the read in flight is
// cancelled, the filler joined) within one pipe time-out at most.  On
// Windows, a process that ends has lost its other threads before the DLL is
// told, so the close then touches nothing (the system closes the driver's
// files); the library stays loaded once a port was opened, so FreeLibrary
// never unloads code a filler or a notification thread runs.  Linux and macOS
// pin the library the same way at the first openPort (and the device library
// at its first notification thread); until then dlclose runs the teardown.
// See THREADS.md.
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "bridge_internal.hpp"
#include "d3er_api.h"
#include "library_pin.hpp"
#include "receive_ring.hpp"
#include "thread_annotations.hpp"

namespace {

using fifolynx::bridge::receive_ring;

constexpr uint8_t write_pipe = 0x02;
constexpr uint8_t first_read_pipe = 0x82;
constexpr unsigned read_pipes = 4;  // 0x82 to 0x85

// Zero at load (set up before any entry point can run), never reset.
receive_ring availableDataBuffer;  // see receive_ring.hpp for its threads

// Bytes announced on one IN pipe and not yet asked for, packed with the
// generation of the connection they belong to: generation << 32 | count.
// atomic; added to by callbacks of that generation, taken from by its filler,
// replaced by openPort for a new generation.
constexpr uint64_t count_mask = 0xFFFFFFFFu;
constinit std::atomic<uint64_t> owed[read_pipes] = {};

// Bumped (and waited on) to wake the filler: by a callback that added work, by
// `read` when the filler waits for room, by closePort and openPort when the
// filler must stop.  atomic.
constinit std::atomic<uint32_t> filler_wake{0};
// Set by the filler while it waits for room, so that `read` wakes it only
// then.  atomic; stored and loaded sequentially consistent, for the
// hand-over with the ring's read index (receive_ring::room_for_waiter).
constinit std::atomic<bool> filler_wants_room{false};
// The filler leaves at its next look: no new read starts.  atomic.
constinit std::atomic<bool> filler_stop{false};

// Filler threads started and not yet ended, and the hook each calls as it
// ends (tests; see bridge_internal.hpp).  atomic.
constinit std::atomic<unsigned> live_fillers{0};
constinit std::atomic<void (*)()> filler_exit_hook{nullptr};

// Ends the count of a filler thread, which openPort began before it started
// the thread: at the thread's very end.
struct filler_presence {
    filler_presence() = default;
    ~filler_presence() {
        if (auto* hook = filler_exit_hook.load(std::memory_order_acquire)) hook();
        live_fillers.fetch_sub(1, std::memory_order_acq_rel);
    }
    filler_presence(const filler_presence&) = delete;
    filler_presence& operator=(const filler_presence&) = delete;
};

// The device most recently opened by openPort, null after closePort closed it.
// atomic; stored under port_lock.
constinit std::atomic<FT_HANDLE> connectedDevice{nullptr};

// Serialises openPort and closePort, and guards what only they touch: the
// filler thread and the generation counter.  Held only for the duration of
// those calls (at most one pipe time-out, when closing waits for a read that
// cannot be cancelled); callbacks, the filler, `read` and `available` never
// take it.
fifolynx::sync::mutex port_lock;
uint32_t last_generation GUARDED_BY(port_lock) = 0;

// The filler's thread object.  Never destroyed: the process may end while it
// runs (see "Process exit" above), and a std::thread destroyed while
// joinable calls std::terminate.  In static storage, so that an unloaded
// library leaves no allocation behind.
struct filler_slot {
    std::thread thread GUARDED_BY(port_lock);
};
union never_destroyed_filler {
    filler_slot slot;
    never_destroyed_filler() : slot() {}
    ~never_destroyed_filler() {}
};
never_destroyed_filler filler_storage;
filler_slot& filler = filler_storage.slot;

// Set while the thread is in openPort or closePort (port_lock held) or is a
// filler.  Per thread.  The exit-time close must not run on such a thread:
// the process is ended from in there (a log stream or a signal handler that
// calls exit()), and the close would wait for the lock it holds or for
// itself; the device library's teardown then leaves its session alone too.
FIFOLYNX_STATIC_TLS constinit thread_local bool in_port_code = false;

// Marks the thread for the object's lifetime.
class port_code {
  public:
    port_code() noexcept : outer(in_port_code) { in_port_code = true; }
    ~port_code() { in_port_code = outer; }
    port_code(const port_code&) = delete;
    port_code& operator=(const port_code&) = delete;

  private:
    bool outer;
};

// Set (Windows) when the DLL learns that the process is ending: its other
// threads are gone by then, and nothing may wait for them.  atomic.
constinit std::atomic<bool> process_ending{false};

jlong ToJavaHandle(FT_HANDLE handle) { return static_cast<jlong>(reinterpret_cast<intptr_t>(handle)); }

FT_HANDLE ToNativeHandle(jlong handle) { return reinterpret_cast<FT_HANDLE>(static_cast<intptr_t>(handle)); }

#ifdef _WIN32
// On Windows the filler sleeps on an auto-reset event rather than in
// std::atomic::wait: libstdc++ keeps the waiters of atomic::wait in a static
// pool of condition variables that it destroys when the process ends, and
// winpthreads' pthread_cond_destroy then spins for ever on the lock of a
// condition variable that the filler held when the system ended it.  The
// event is made once and never closed, so nothing of it runs at exit.  Only
// the filler waits on it (one filler at a time); a wake-up that comes between
// the filler's look and its wait leaves the event set, so none is lost.
HANDLE filler_event() {
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void wait_for_wake(uint32_t seen) {
    if (filler_wake.load(std::memory_order_acquire) != seen) return;
    if (HANDLE event = filler_event())
        (void)WaitForSingleObject(event, INFINITE);
    else
        Sleep(1);  // no event could be made: look again soon
}

void notify_filler() {
    if (HANDLE event = filler_event()) (void)SetEvent(event);
}
#else
void wait_for_wake(uint32_t seen) { filler_wake.wait(seen, std::memory_order_acquire); }

void notify_filler() { filler_wake.notify_all(); }
#endif

void wake_filler() noexcept {
    filler_wake.fetch_add(1, std::memory_order_release);
    notify_filler();
}

// Runs on a device-library thread for each notification: records the work
// and returns at once.
void notificationCallback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
    if (type != E_FT_NOTIFICATION_CALLBACK_TYPE_DATA || info == nullptr) return;
    const auto* note = static_cast<const FT_NOTIFICATION_INFO*>(info);
    const unsigned slot = static_cast<unsigned>(note->ep_addr) - first_read_pipe;
    if (slot >= read_pipes || note->data_length == 0) return;  // no IN pipe of the ring, or nothing
    const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
    uint64_t current = owed[slot].load(std::memory_order_acquire);
    uint64_t next = 0;
    do {
        if ((current >> 32) != generation) return;  // a closed device's late notification
        const uint64_t count = current & count_mask;
        next = (current & ~count_mask) | std::min<uint64_t>(count + note->data_length, count_mask);
    } while (!owed[slot].compare_exchange_weak(current, next, std::memory_order_acq_rel));
    wake_filler();
}

// Settles `asked` bytes of a pipe's count (never below 0); false when the
// count belongs to another generation by now.
bool settle(unsigned slot, uint32_t generation, uint32_t asked) {
    uint64_t current = owed[slot].load(std::memory_order_acquire);
    uint64_t next = 0;
    do {
        if ((current >> 32) != generation) return false;
        const uint64_t count = current & count_mask;
        next = (current & ~count_mask) | (count - std::min<uint64_t>(count, asked));
    } while (!owed[slot].compare_exchange_weak(current, next, std::memory_order_acq_rel));
    return true;
}

// The filler of one connection: reads what is owed into the ring until told
// to stop.  Pipes with work are served in turn.
void fill_from(FT_HANDLE device, uint32_t generation) {
    const filler_presence present;
    const port_code marked;
    unsigned next_slot = 0;
    for (;;) {
        const uint32_t seen = filler_wake.load(std::memory_order_acquire);
        if (filler_stop.load(std::memory_order_acquire)) return;
        unsigned slot = read_pipes;
        uint32_t count = 0;
        for (unsigned k = 0; k < read_pipes && count == 0; ++k) {
            const unsigned candidate = (next_slot + k) % read_pipes;
            const uint64_t value = owed[candidate].load(std::memory_order_acquire);
            if ((value >> 32) != generation) return;  // replaced: not this connection's work
            count = static_cast<uint32_t>(value & count_mask);
            if (count != 0) slot = candidate;
        }
        if (count == 0) {
            wait_for_wake(seen);
            continue;
        }
        if (availableDataBuffer.room() == 0) {
            // Dekker-style hand-shake with `read`, all of it sequentially
            // consistent operations on the atomics themselves: either it
            // sees the flag and wakes us, or we see the room it freed.
            filler_wants_room.store(true, std::memory_order_seq_cst);
            if (availableDataBuffer.room_for_waiter() == 0 && !filler_stop.load(std::memory_order_acquire))
                wait_for_wake(seen);
            filler_wants_room.store(false, std::memory_order_relaxed);
            continue;
        }
        // Only this thread stores into the ring, so the room can only have
        // grown when fill() looks again: it asks for all of `asked`, in one
        // read also across the ring's end.
        const uint32_t asked = std::min(count, availableDataBuffer.room());
        const uint8_t pipe = static_cast<uint8_t>(first_read_pipe + slot);
        availableDataBuffer.fill(asked, [device, pipe](uint8_t* dst, uint32_t len) {
            uint32_t transferred = 0;
            // The status is not used: a failed, short or timed-out read
            // stores what arrived.
            (void)FT_ReadPipe(device, pipe, dst, len, &transferred, 0);
            return transferred;
        });
        if (!settle(slot, generation, asked)) return;
        next_slot = slot + 1;
    }
}

// Stops and joins the filler; port_lock held.  Returns once no read of the
// filler is under way any more.
void stop_filler() REQUIRES(port_lock) {
    if (!filler.thread.joinable()) return;
    filler_stop.store(true, std::memory_order_release);
    wake_filler();
    filler.thread.join();
}

// Ends the connection: no new read starts, FT_Close cancels the read under
// way (or one about to start finds the handle closed), then the filler is
// joined.  port_lock held.
void disconnect(FT_HANDLE device) REQUIRES(port_lock) {
    filler_stop.store(true, std::memory_order_release);
    wake_filler();
    (void)FT_Close(device);
    stop_filler();
    connectedDevice.store(nullptr, std::memory_order_release);
}

// The exit-time close: built by the first openPort, after the device
// library's session (FT_Create made it), so its destructor runs before the
// session's at exit.
struct close_at_exit {
    close_at_exit() = default;
    close_at_exit(const close_at_exit&) = delete;
    close_at_exit& operator=(const close_at_exit&) = delete;
    ~close_at_exit() {
        // The other threads are gone (Windows): a lock one of them held
        // stays held, and the system closes the device's files itself.
        if (process_ending.load(std::memory_order_acquire)) return;
        // Ended from inside openPort, closePort or the filler: see port_code.
        if (in_port_code) return;
        fifolynx::sync::lock_guard lock(port_lock);
        if (FT_HANDLE device = connectedDevice.load(std::memory_order_acquire)) disconnect(device);
    }
};

void register_close_at_exit() {
    static close_at_exit registered;
#ifdef _WIN32
    // Once a filler may run, FreeLibrary must not unload the code it runs:
    // under the loader lock nothing can wait for it to leave.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&register_close_at_exit), &self) != 0;
    }();
    (void)pinned;
#else
    // The same on Linux and macOS: dlclose must not unload the code that a
    // filler or a notification thread may still run.
    fifolynx::pin_this_library();
#endif
}

}  // namespace

fifolynx::bridge::receive_ring& fifolynx::bridge::process_ring() { return availableDataBuffer; }

void fifolynx::bridge::room_freed() noexcept {
    // Pairs with the filler's flag-then-look: drain() stored the read index
    // sequentially consistent before this look at the flag.
    if (filler_wants_room.load(std::memory_order_seq_cst)) wake_filler();
}

void fifolynx::bridge::process_is_ending() noexcept { process_ending.store(true, std::memory_order_release); }

uint32_t fifolynx::bridge::owed_bytes(unsigned slot) noexcept {
    if (slot >= read_pipes || connectedDevice.load(std::memory_order_acquire) == nullptr) return 0;
    return static_cast<uint32_t>(owed[slot].load(std::memory_order_acquire) & count_mask);
}

unsigned fifolynx::bridge::fillers_running() noexcept { return live_fillers.load(std::memory_order_acquire); }

void fifolynx::bridge::set_filler_exit_hook(void (*hook)()) noexcept {
    filler_exit_hook.store(hook, std::memory_order_release);
}

extern "C" {

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getDLLVersion(JNIEnv*, jobject) {
    uint32_t version = 0;
    if (FT_GetLibraryVersion(&version) != FT_OK) {
        std::fputs("error reading library version\n", stdout);
        std::fflush(stdout);
        version = 0;
    }
    return static_cast<jint>(version);
}

JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_getAvailableDevicesNum(JNIEnv*, jobject) {
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return 0;
    return static_cast<jlong>(count);
}

JNIEXPORT jlongArray JNICALL Java_FTDIcom_Fifolynx_getAvailableDevices(JNIEnv* env, jobject) {
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return nullptr;
    std::unique_ptr<FT_DEVICE_INFO[]> records;
    uint32_t n = 0;
    // The fill copies at most `count` records.  Should another thread's rescan
    // have grown the list since the count, size the arrays once more.
    for (int attempt = 0; attempt < 2 && count > 0; ++attempt) {
        records.reset(new (std::nothrow) FT_DEVICE_INFO[count]);
        if (!records) return nullptr;
        uint32_t listed = 0;
        if (FT_GetDeviceInfoListEx(records.get(), count, &listed) != FT_OK) return nullptr;
        n = std::min(count, listed);
        if (listed <= count) break;
        count = listed;
    }
    std::unique_ptr<jlong[]> ids(new (std::nothrow) jlong[n > 0 ? n : 1]);
    if (!ids) return nullptr;
    for (uint32_t i = 0; i < n; ++i) ids[i] = static_cast<jlong>(records[i].loc_id);  // zero-extended
    jlongArray result = env->NewLongArray(static_cast<jsize>(n));
    if (result == nullptr) return nullptr;  // the pending exception reports it
    if (n > 0) env->SetLongArrayRegion(result, 0, static_cast<jsize>(n), ids.get());
    return result;
}

JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_openPort(JNIEnv*, jobject, jlong location) {
    const port_code marked;
    fifolynx::sync::lock_guard lock(port_lock);
    FT_HANDLE handle = nullptr;
    // The location id travels by value in the pointer-sized argument.
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(location));
    FT_STATUS status = FT_Create(arg, FT_OPEN_BY_LOCATION, &handle);
    if (status != FT_OK) return -static_cast<jlong>(status);
    register_close_at_exit();
    // One device streams into the ring: a device still connected is
    // disconnected (it stays open, its notifications are dropped).
    stop_filler();
    if (++last_generation == 0) last_generation = 1;  // 0 never names a connection
    const uint32_t generation = last_generation;
    for (auto& count : owed) count.store(uint64_t{generation} << 32, std::memory_order_release);
    filler_stop.store(false, std::memory_order_release);
    // Connected before the callback is registered, so that a notification
    // arriving at once finds its filler.
    connectedDevice.store(handle, std::memory_order_release);
    live_fillers.fetch_add(1, std::memory_order_acq_rel);  // ended by the thread's filler_presence
    try {
        filler.thread = std::thread(fill_from, handle, generation);
    } catch (const std::system_error&) {
        live_fillers.fetch_sub(1, std::memory_order_acq_rel);
        connectedDevice.store(nullptr, std::memory_order_release);
        (void)FT_Close(handle);
        return -static_cast<jlong>(FT_INSUFFICIENT_RESOURCES);
    }
    void* context = reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
    status = FT_SetNotificationCallback(handle, notificationCallback, context);
    if (status != FT_OK) {
        // Java gets no handle, so nothing of this connection may stay: the
        // filler is stopped and joined and the device closed, as closePort
        // does, so that the device can be opened again.
        disconnect(handle);
        return -static_cast<jlong>(status);
    }
    return ToJavaHandle(handle);
}

JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_closePort(JNIEnv*, jobject, jlong handle) {
    const port_code marked;
    fifolynx::sync::lock_guard lock(port_lock);
    FT_HANDLE device = ToNativeHandle(handle);
    const bool connected = device != nullptr && device == connectedDevice.load(std::memory_order_acquire);
    if (connected)
        disconnect(device);
    else
        (void)FT_Close(device);
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getPID(JNIEnv*, jobject, jlong handle) {
    uint16_t vid = 0;
    uint16_t pid = 0;  // stays 0 when the product id cannot be read
    (void)FT_GetVIDPID(ToNativeHandle(handle), &vid, &pid);
    return static_cast<jint>(pid);
}

JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_write(JNIEnv* env, jobject, jlong handle, jbyteArray data) {
    if (data == nullptr) return;
    const jsize n = env->GetArrayLength(data);
    std::unique_ptr<jbyte[]> copy(new (std::nothrow) jbyte[n > 0 ? n : 1]);
    if (!copy) return;
    env->GetByteArrayRegion(data, 0, n, copy.get());
    if (env->ExceptionCheck()) return;
    uint32_t transferred = 0;
    // Blocks until the transfer ends; Java learns nothing of the outcome.
    (void)FT_WritePipe(ToNativeHandle(handle), write_pipe, reinterpret_cast<uint8_t*>(copy.get()),
                       static_cast<uint32_t>(n), &transferred, 0);
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_read(JNIEnv* env, jobject, jlong, jbyteArray buffer, jint length) {
    if (length <= 0) return 0;
    if (buffer == nullptr) return -1;
    const jsize capacity = env->GetArrayLength(buffer);
    const uint32_t limit = static_cast<uint32_t>(std::min<jint>(length, capacity));
    // Only the delivered bytes are copied; the rest of the array is untouched.
    const jint n = availableDataBuffer.drain(limit, [env, buffer](const uint8_t* src, uint32_t len, uint32_t offset) {
        env->SetByteArrayRegion(buffer, static_cast<jsize>(offset), static_cast<jsize>(len),
                                reinterpret_cast<const jbyte*>(src));
        return !env->ExceptionCheck();
    });
    if (n > 0) fifolynx::bridge::room_freed();
    return n;
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_available(JNIEnv*, jobject, jlong) {
    return static_cast<jint>(availableDataBuffer.unread());
}

}  // extern "C"
