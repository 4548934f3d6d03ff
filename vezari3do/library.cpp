// USB access layer over libusb-1.0.
#include "library.hpp"

#include "inside.hpp"
#include "logging.hpp"

#include <libusb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace vezari3do {

static_assert(sizeof(libusb_device_descriptor) == 18, "device_lib keeps the descriptor in 18 bytes");
static_assert(alignof(libusb_device_descriptor) <= 8, "device_lib keeps the descriptor 8-aligned");

// ------------------------------------------------------------------ results

usb_result usb_result_of_error(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_SUCCESS:
            return usb_result::completed;
        case LIBUSB_ERROR_IO:
            return usb_result::error;
        case LIBUSB_ERROR_TIMEOUT:
            return usb_result::timed_out;
        case LIBUSB_ERROR_PIPE:
            return usb_result::stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return usb_result::no_device;
        case LIBUSB_ERROR_OVERFLOW:
            return usb_result::overflow;
        case LIBUSB_ERROR_NO_MEM:
            return usb_result::no_memory;
        default:
            return usb_result::other;
    }
}

usb_result usb_result_of_status(int libusb_transfer_status) {
    switch (libusb_transfer_status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return usb_result::completed;
        case LIBUSB_TRANSFER_ERROR:
            return usb_result::error;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return usb_result::timed_out;
        case LIBUSB_TRANSFER_CANCELLED:
            return usb_result::cancelled;
        case LIBUSB_TRANSFER_STALL:
            return usb_result::stall;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return usb_result::no_device;
        case LIBUSB_TRANSFER_OVERFLOW:
            return usb_result::overflow;
        default:
            return usb_result::other;
    }
}

// A cancelled transfer reads as libusb's synchronous calls report it: an
// I/O error.
int usb_result_code(usb_result result) {
    switch (result) {
        case usb_result::completed:
            return LIBUSB_SUCCESS;
        case usb_result::error:
        case usb_result::cancelled:
            return LIBUSB_ERROR_IO;
        case usb_result::timed_out:
            return LIBUSB_ERROR_TIMEOUT;
        case usb_result::stall:
            return LIBUSB_ERROR_PIPE;
        case usb_result::no_device:
            return LIBUSB_ERROR_NO_DEVICE;
        case usb_result::overflow:
            return LIBUSB_ERROR_OVERFLOW;
        case usb_result::no_memory:
            return LIBUSB_ERROR_NO_MEM;
        case usb_result::other:
            break;
    }
    return LIBUSB_ERROR_OTHER;
}

const char* usb_result_name(usb_result result) { return libusb_error_name(usb_result_code(result)); }

bool usb_interface_claimed(uint8_t bus, uint8_t address, unsigned number) {
#if defined(__linux__)
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    usbdevfs_getdriver query{};
    query.interface = number;
    const bool claimed = ::ioctl(fd, USBDEVFS_GETDRIVER, &query) == 0 && std::strcmp(query.driver, "usbfs") == 0;
    ::close(fd);
    return claimed;
#else
    (void)bus;
    (void)address;
    (void)number;
    return false;
#endif
}

// Wraps libusb in four layers: the session with its context and event thread, counted device
// references, cached descriptor views, and open handles with their claimed interfaces. The session
// must be up first, because its event thread runs the completions of the asynchronous transfers
// that `init_interrupt` and `init_bulk` prepare. Session state shared with that thread is the
// `stopped` flag plus the pass counter and `loop_running`, both under `pass_lock`. Handles reach
// the device through synchronous control and bulk calls, and most wrappers turn libusb's codes
// into a plain bool and log the failure.
uint32_t usb_library_version() {
    const libusb_version* v = libusb_get_version();
    // Major goes to bits 24 to 31, minor to bits 16 to 23 and micro to the low 16 bits, so
    // versions compare as plain integers: 1.0.26 gives 0x0100001A.
    return static_cast<uint32_t>(v->major) << 24 | static_cast<uint32_t>(v->minor) << 16 | v->micro;
}

// ---------------------------------------------------------------- session_lib

// libusb's notifier of a new descriptor.
struct session_lib_notifier {
    static void LIBUSB_CALL added(int fd, short events, void* user_data) {
        static_cast<session_lib*>(user_data)->descriptor_added(fd, events);
    }
    static void LIBUSB_CALL removed(int fd, void* user_data) {
        static_cast<session_lib*>(user_data)->descriptor_removed(fd);
    }
};

session_lib::session_lib() {
    if (libusb_init(&ctx) != 0) {
        ctx = nullptr;
        logging(FT_LOG_LEVEL_ERROR, "Failed to init libusb\r\n");
        return;
    }
    if (::pipe(wake_pipe) == 0) {
        for (int fd : wake_pipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        libusb_set_pollfd_notifiers(ctx, &session_lib_notifier::added, &session_lib_notifier::removed, this);
        // The context's own descriptors, there before the notifiers: read
        // once, while no other thread can use the context.
        if (const libusb_pollfd** list = libusb_get_pollfds(ctx)) {
            for (const libusb_pollfd** entry = list; *entry; ++entry) descriptor_added((*entry)->fd, (*entry)->events);
            libusb_free_pollfds(list);
        } else {
            lock_guard guard(watch_lock);
            watch_lost = true;
        }
    } else {
        wake_pipe[0] = wake_pipe[1] = -1;
    }
    logging(FT_LOG_LEVEL_INFO, "Start event thread\r\n");
    try {
        start_libusb_thread();
    } catch (...) {
        stopped.store(true);
        libusb_set_pollfd_notifiers(ctx, nullptr, nullptr, nullptr);
        libusb_exit(ctx);
        ctx = nullptr;
        close_wake_pipe();
        throw;
    }
}

session_lib::~session_lib() {
    if (!ctx) return;
    logging(FT_LOG_LEVEL_INFO, "stop event thread\r\n");
    stop_libusb_thread();
    // Every handle is closed by now, so every transfer has ended; a caller
    // that waited for one may still be on its way out of libusb.  It gets a
    // short while; the context is not destroyed under it.  A caller that
    // counts itself later sees `closing` and waits its own way.
    closing.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (waiting.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        libusb_interrupt_event_handler(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waiting.load() > 0) {
        logging(FT_LOG_LEVEL_ERROR, "a caller is still inside libusb; its context is left\r\n");
        ctx = nullptr;
        return;
    }
    logging(FT_LOG_LEVEL_INFO, "reset device list\r\n");
    libusb_set_pollfd_notifiers(ctx, nullptr, nullptr, nullptr);
    libusb_exit(ctx);
    ctx = nullptr;
    close_wake_pipe();
}

void session_lib::close_wake_pipe() {
    for (int& fd : wake_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void session_lib::descriptor_added(int fd, short events) {
    {
        lock_guard guard(watch_lock);
        try {
            auto it = std::find_if(watched.begin(), watched.end(), [fd](const watched_fd& w) { return w.fd == fd; });
            if (it != watched.end())
                it->events = events;
            else
                watched.push_back(watched_fd{fd, events});
        } catch (const std::bad_alloc&) {
            watch_lost = true;
        }
    }
    wake_event_thread();
}

void session_lib::descriptor_removed(int fd) {
    {
        lock_guard guard(watch_lock);
        watched.erase(std::remove_if(watched.begin(), watched.end(), [fd](const watched_fd& w) { return w.fd == fd; }),
                      watched.end());
    }
    // The wait may hold the descriptor, which is closed next.
    wake_event_thread();
}

void session_lib::wake_event_thread() const {
    const char byte = 1;
    // A full pipe already wakes the wait.
    [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &byte, 1);
}

void session_lib::start_libusb_thread() {
    if (!ctx) return;
    stopped.store(false);
    {
        // Set before the thread exists: a `wait_event_pass` that comes before the first round must
        // see a running loop and wait, not return at once.
        lock_guard guard(pass_lock);
        loop_running = true;
    }
    try {
        event_thread = std::thread(&session_lib::libusb_thread, this);
    } catch (...) {
        // No thread will ever count a pass now, so a waiter must find the loop marked as not
        // running.
        lock_guard guard(pass_lock);
        loop_running = false;
        throw;
    }
}

void session_lib::stop_libusb_thread() {
    if (stopped.exchange(true)) return;
    // The loop looks at the flag between its rounds; waking the wait it is
    // in (or the next one, if it is between two) ends it at once instead of
    // after the round's time-out.
    libusb_interrupt_event_handler(ctx);
    kick();
    if (event_thread.joinable()) event_thread.join();
}

void session_lib::kick() {
    // A kick wants the events handled now, not after the callers' grace.
    last_left.store(0);
    {
        lock_guard guard(pass_lock);
        kicked = true;
    }
    park_cond.notify_all();
}

bool session_lib::callers_active() const {
    if (waiting.load() > 0) return true;
    const auto left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_left.load()));
    return std::chrono::steady_clock::now() < left + std::chrono::milliseconds(PARK_MS);
}

void session_lib::park() {
    unique_lock guard(pass_lock);
    // Not woken when the last caller leaves: a caller that transfers again
    // soon finds the event thread still parked, so callers that transfer
    // back to back keep it parked, looking again once per PARK_MS, instead
    // of waking it (and its wait on libusb's descriptors) once per transfer.
    // It goes back to those descriptors PARK_MS after the last caller left.
    while (!kicked && !stopped.load() && callers_active())
        guard.wait_until(park_cond, std::chrono::steady_clock::now() + std::chrono::milliseconds(PARK_MS));
    kicked = false;
}

bool session_lib::poll_round(std::vector<pollfd>& fds) {
    if (wake_pipe[0] < 0) return false;
    fds.clear();
    {
        lock_guard guard(watch_lock);
        if (watch_lost) return false;
        try {
            // First: a descriptor added or removed after this copy was
            // taken writes to it.
            fds.push_back(pollfd{wake_pipe[0], POLLIN, 0});
            for (const watched_fd& w : watched) fds.push_back(pollfd{w.fd, w.events, 0});
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    int timeout_ms = static_cast<int>(EVENT_ROUND_SECONDS * 1000);
    if (libusb_pollfds_handle_timeouts(ctx) == 0) {
        // libusb's transfer time-outs are not among the descriptors here:
        // wake for the next one.
        timeval next{};
        if (libusb_get_next_timeout(ctx, &next) == 1) {
            const long next_ms = next.tv_sec * 1000 + (next.tv_usec + 999) / 1000;
            timeout_ms = static_cast<int>(std::min<long>(timeout_ms, next_ms));
        }
    }
    // Without libusb's event lock: a caller that waits for its transfer
    // takes the lock and handles its completion itself meanwhile.  Every
    // completion, hotplug event, time-out (a timer descriptor), change of
    // the descriptors and libusb_interrupt_event_handler makes one of them
    // ready.
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
        char drained[64];
        while (::read(wake_pipe[0], drained, sizeof drained) > 0) {}
    }
    if (stopped.load()) return true;
    if (waiting.load() > 0) {
        // A waiting caller handles the events: taking the lock between two
        // of its rounds would take its completion away from it.
        park();
        return true;
    }
    if (libusb_try_lock_events(ctx) == 0) {
        if (libusb_event_handling_ok(ctx)) {
            timeval none{0, 0};
            libusb_handle_events_locked(ctx, &none);
        }
        libusb_unlock_events(ctx);
        return true;
    }
    if (waiting.load() > 0) {
        // A caller started waiting meanwhile: it handles the events.
        park();
        return true;
    }
    // libusb itself handles them (a synchronous call, a device close):
    // until it lets go of the lock.
    libusb_lock_event_waiters(ctx);
    if (libusb_event_handler_active(ctx)) {
        timeval round{EVENT_ROUND_SECONDS, 0};
        libusb_wait_for_event(ctx, &round);
    }
    libusb_unlock_event_waiters(ctx);
    return true;
}

void session_lib::libusb_thread() {
    const inside_library own_thread;  // joined by the teardown: never run it here
    std::vector<pollfd> fds;
    bool can_poll = true;
    while (!stopped.load()) {
        if (callers_active()) {
            park();
        } else if (can_poll) {
            // An idle device wakes this loop once per round.
            can_poll = poll_round(fds);
        } else {
            // No descriptors to wait on: libusb's own loop, holding its
            // event lock (callers then wait for this thread's completions).
            // A signal that interrupts the wait (the JVM sends some) is no
            // failure: leaving here would stop every completion, and the
            // cancellation that FT_Close waits for would never be delivered.
            timeval timeout{EVENT_ROUND_SECONDS, 0};
            const int result = libusb_handle_events_timeout_completed(ctx, &timeout, nullptr);
            if (result != 0 && result != LIBUSB_ERROR_INTERRUPTED) break;
        }
        {
            lock_guard guard(pass_lock);
            ++event_passes;
        }
        pass_done.notify_all();
    }
    {
        lock_guard guard(pass_lock);
        loop_running = false;
    }
    pass_done.notify_all();
}

bool session_lib::handle_events_until(const std::atomic<bool>& done) {
    return handle_events_until(done, std::chrono::steady_clock::time_point::max());
}

bool session_lib::handle_events_until(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline) {
    waiting.fetch_add(1);
    if (closing.load() || !ctx) {
        waiting.fetch_sub(1);
        return false;
    }
    // One round lasts the event thread's round, or what is left of the wait.
    const auto round_for = [deadline] {
        timeval round{EVENT_ROUND_SECONDS, 0};
        if (deadline == std::chrono::steady_clock::time_point::max()) return round;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left < std::chrono::seconds(EVENT_ROUND_SECONDS)) {
            const long long us = left.count() > 0 ? left.count() : 0;
            round.tv_sec = static_cast<time_t>(us / 1000000);
            round.tv_usec = static_cast<suseconds_t>(us % 1000000);
        }
        return round;
    };
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        if (libusb_try_lock_events(ctx) == 0) {
            // One round at a time, letting go of the lock after each, as
            // libusb's own loop does: other waiters wake when it is let go.
            if (!done.load() && libusb_event_handling_ok(ctx)) {
                timeval round = round_for();
                libusb_handle_events_locked(ctx, &round);
            }
            libusb_unlock_events(ctx);
            continue;
        }
        // Another thread handles events: it wakes this one after each
        // completion it ran and when it lets go of the lock.
        libusb_lock_event_waiters(ctx);
        if (!done.load() && libusb_event_handler_active(ctx)) {
            timeval round = round_for();
            libusb_wait_for_event(ctx, &round);
        }
        libusb_unlock_event_waiters(ctx);
    }
    // Before the count drops: the event thread, seeing no caller, then sees
    // this one's leave as recent.
    last_left.store(std::chrono::steady_clock::now().time_since_epoch().count());
    waiting.fetch_sub(1);
    return true;
}

void session_lib::wake_waiters() {
    // The handler's round ends, and letting go of the lock wakes every
    // waiter; a handler between two rounds finds the interruption at once.
    if (ctx && waiting.load() > 0) libusb_interrupt_event_handler(ctx);
}

// Shows the visitor each attached device until it returns false. After a stop, or when libusb
// returns an error, the visitor is not called at all.
void session_lib::get_device_list(const device_visitor& visitor) {
    if (stopped.load()) return;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return;
    for (ssize_t i = 0; i < count; ++i) {
        if (!visitor(list[i])) break;
    }
    // The 1 also drops the list's reference on each device, so a visitor that keeps a device past
    // its call must take its own, as `device_ref` does.
    libusb_free_device_list(list, 1);
}

void session_lib::wait_event_pass() {
    if (!ctx) return;
    unique_lock guard(pass_lock);
    const uint64_t seen = event_passes;
    guard.unlock();
    // The round under way ends now, or the next one at once if the thread
    // is between two; either is counted after `seen`.
    libusb_interrupt_event_handler(ctx);
    kick();
    guard.lock();
    while (event_passes == seen && loop_running) guard.wait(pass_done);
}

namespace {

int LIBUSB_CALL hotplug_event(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user_data) {
    static_cast<usb_hotplug_sink*>(user_data)->usb_device_event(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;  // stay registered
}

}  // namespace

int session_lib::register_hotplug(usb_hotplug_sink& sink) {
    if (!ctx || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return 0;
    libusb_hotplug_callback_handle registered = 0;
    if (libusb_hotplug_register_callback(
            ctx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &hotplug_event, &sink, &registered) != 0)
        return 0;
    return registered;
}

void session_lib::deregister_hotplug(int handle) {
    if (ctx && handle != 0) libusb_hotplug_deregister_callback(ctx, handle);
}

// ----------------------------------------------------------------- device_ref

device_ref::device_ref(usb_device* device) : raw(device ? libusb_ref_device(device) : nullptr) {}

device_ref::~device_ref() {
    if (raw) libusb_unref_device(raw);
}

// Takes over the other reference without counting it again. The self-assignment test matters:
// without it the object would drop its own reference and end up null.
device_ref& device_ref::operator=(device_ref&& other) noexcept {
    if (this != &other) {
        if (raw) libusb_unref_device(raw);
        raw = other.raw;
        other.raw = nullptr;
    }
    return *this;
}

// ----------------------------------------------------------------- device_lib

device_lib::~device_lib() {
    if (config) libusb_free_config_descriptor(config);
}

uint8_t device_lib::get_bus() const { return libusb_get_bus_number(raw); }
uint8_t device_lib::get_port() const { return libusb_get_port_number(raw); }
uint8_t device_lib::get_device_address() const { return libusb_get_device_address(raw); }
int device_lib::get_topology(uint8_t* out) const { return libusb_get_port_numbers(raw, out, 7); }
usb_speed device_lib::get_usb_speed() const {
    switch (libusb_get_device_speed(raw)) {
        case LIBUSB_SPEED_LOW:
            return usb_speed::low;
        case LIBUSB_SPEED_FULL:
            return usb_speed::full;
        case LIBUSB_SPEED_HIGH:
            return usb_speed::high;
        case LIBUSB_SPEED_SUPER:
            return usb_speed::super;
        case LIBUSB_SPEED_SUPER_PLUS:
            return usb_speed::super_plus;
        default:
            return usb_speed::unknown;
    }
}

// Byte 0: address; bytes 1..n: port path from the root hub down; byte n+1:
// bus number when there is room for it (n <= 6).  Built by value, so byte i
// is bits 8i..8i+7 whatever the host's byte order.
uint64_t device_lib::get_uid() const {
    uint8_t bytes[8] = {};
    bytes[0] = get_device_address();
    // libusb fills the port list from the end of the room it is given and
    // moves it to the front, leaving stale bytes behind: copy only n.
    uint8_t path[7] = {};
    int n = get_topology(path);
    // A negative count, for a path deeper than 7, leaves both path and bus out of the key, and
    // only the address remains.
    if (n > 0) std::memcpy(bytes + 1, path, static_cast<size_t>(n));
    if (n >= 0 && n <= 6) bytes[n + 1] = get_bus();
    uint64_t key = 0;
    // Starts at byte 7 so that byte 0 ends up lowest. Address 5 on ports 1 and 4 of bus 2 gives
    // bytes 05 01 04 02 and the key 0x02040105.
    for (int i = 7; i >= 0; --i) key = (key << 8) | bytes[i];
    return key;
}

const libusb_device_descriptor* device_lib::get_device_descriptor() {
    auto* copy = reinterpret_cast<libusb_device_descriptor*>(descriptor);
    if (!descriptor_read) {
        if (!raw || libusb_get_device_descriptor(raw, copy) != 0) return nullptr;
        descriptor_read = true;
    }
    return copy;
}

const libusb_config_descriptor* device_lib::get_active_config_descriptor() {
    if (!raw) return nullptr;
    if (config) return config;  // owned until this view goes; pointers handed out stay valid
    if (libusb_get_active_config_descriptor(raw, &config) != 0) {
        config = nullptr;
        return nullptr;
    }
    return config;
}

// Either output may be null. On failure neither is written.
bool device_lib::get_vid_pid(uint16_t* vid, uint16_t* pid) {
    const libusb_device_descriptor* desc = get_device_descriptor();
    if (!desc) return false;
    if (vid) *vid = desc->idVendor;
    if (pid) *pid = desc->idProduct;
    return true;
}

// ----------------------------------------------------------------- handle_lib

handle_lib::handle_lib(usb_device* device, session_lib* events) : events(events) {
    int result = libusb_open(device, &raw_handle);
    if (result != 0) {
        raw_handle = nullptr;
        uint16_t vid = 0;
        uint16_t pid = 0;
        device_lib(device).get_vid_pid(&vid, &pid);
        logging(FT_LOG_LEVEL_ERROR, "Failed to open device %04X:%04X, reason:%s\r\n", vid, pid,
                libusb_error_name(result));
    }
}

handle_lib::handle_lib(handle_lib&& other) noexcept
    : events(other.events), raw_handle(other.raw_handle), claimed(std::move(other.claimed)) {
    other.raw_handle = nullptr;
    other.claimed.clear();
}

handle_lib::~handle_lib() {
    if (!raw_handle) return;
    release_interfaces();
    libusb_close(raw_handle);
}

void handle_lib::release_interfaces() {
    for (int number : claimed) libusb_release_interface(raw_handle, number);
    claimed.clear();
}

bool handle_lib::claim_interface(int number) {
    // Claiming twice succeeds without another libusb call; only successful claims enter the set,
    // so release walks exactly those.
    if (claimed.count(number)) return true;
    int result = libusb_claim_interface(raw_handle, number);
    if (result != 0) {
        logging(FT_LOG_LEVEL_INFO, "Failed to claim interface %d, %s\r\n", number, libusb_error_name(result));
        return false;
    }
    claimed.insert(number);
    return true;
}

bool handle_lib::control_xfr(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                             uint16_t length) {
    int result =
        libusb_control_transfer(raw_handle, request_type, request, value, index, data, length, CTRL_TRANSFER_TIMEOUT);
    // Only a full transfer counts: 4 bytes received for a request of 8 is a failure, while a
    // request of length 0 succeeds with result 0.
    if (result == static_cast<int>(length)) return true;
    logging(FT_LOG_LEVEL_ERROR, "Ctrl transfer req_type:%02X req:%02X value:%04X index:%04X len:%d error:%s\r\n",
            request_type, request, value, index, static_cast<int>(length), libusb_error_name(result));
    return false;
}

bool handle_lib::vendor_get(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    return control_xfr(0xC0, request, value, index, data, length);  // vendor, device to host, device
}

bool handle_lib::vendor_set(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length) {
    return control_xfr(0x40, request, value, index, data, length);  // vendor, host to device, device
}

bool handle_lib::class_set(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                           uint16_t length) {
    // The direction bit stays 0, host to device: recipient 1 (interface) becomes request type
    // 0x21.
    return control_xfr(static_cast<uint8_t>(recipient | LIBUSB_REQUEST_TYPE_CLASS), request, value, index, data,
                       length);
}

bool handle_lib::set_sel(uint8_t u1, uint16_t u2) {
    // Each latency is sent twice, as system and as device exit latency, with U2 low byte first:
    // `u2` = 0x0123 goes out as 23 01 23 01.
    uint8_t data[6] = {u1,
                       u1,
                       static_cast<uint8_t>(u2 & 0xFF),
                       static_cast<uint8_t>(u2 >> 8),
                       static_cast<uint8_t>(u2 & 0xFF),
                       static_cast<uint8_t>(u2 >> 8)};
    return control_xfr(0x00, LIBUSB_REQUEST_SET_SEL, 0, 0, data, sizeof data);
}

bool handle_lib::bulk_xfr(uint8_t endpoint, uint8_t* data, int length) {
    return bulk_xfr_status(endpoint, data, length) == usb_result::completed;
}

usb_result handle_lib::bulk_xfr_status(uint8_t endpoint, uint8_t* data, int length) {
    int transferred = 0;
    int result = libusb_bulk_transfer(raw_handle, endpoint, data, length, &transferred, CTRL_TRANSFER_TIMEOUT);
    if (result == 0) return usb_result::completed;
    logging(FT_LOG_LEVEL_ERROR, "libusb_bulk_transfer error:%s\n", libusb_error_name(result));
    return usb_result_of_error(result);
}

usb_result handle_lib::bulk_xfr_ext(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                                    unsigned timeout_ms) {
    return usb_result_of_error(libusb_bulk_transfer(raw_handle, endpoint, data, length, transferred, timeout_ms));
}

int handle_lib::get_descriptor(uint8_t type, uint8_t index, uint8_t* data, int length) {
    return libusb_get_descriptor(raw_handle, type, index, data, length);
}

usb_device* handle_lib::get_device() const { return raw_handle ? libusb_get_device(raw_handle) : nullptr; }

bool handle_lib::get_vid_pid(uint16_t* vid, uint16_t* pid) const {
    usb_device* device = get_device();
    return device && device_lib(device).get_vid_pid(vid, pid);
}

bool handle_lib::get_str_desc_ascii(uint8_t index, char* buffer, int size) {
    // Leaves an empty string if the read fails, so `size` must be at least 1. Index 0, which a
    // device uses for "no such string", fails in libusb and returns false.
    buffer[0] = 0;
    return libusb_get_string_descriptor_ascii(raw_handle, index, reinterpret_cast<unsigned char*>(buffer), size) >= 0;
}

bool handle_lib::get_serial_number(char* buffer, int size) {
    device_lib device(get_device());
    const libusb_device_descriptor* desc = device.get_device_descriptor();
    return desc && get_str_desc_ascii(desc->iSerialNumber, buffer, size);
}

bool handle_lib::get_description(char* buffer, int size) {
    device_lib device(get_device());
    const libusb_device_descriptor* desc = device.get_device_descriptor();
    return desc && get_str_desc_ascii(desc->iProduct, buffer, size);
}

bool handle_lib::reset_device() {
    // Also empties `claimed`; otherwise `claim_interface` would report success after the reset
    // without claiming anything. Callers must claim their interfaces again.
    release_interfaces();
    return libusb_reset_device(raw_handle) == 0;
}

bool handle_lib::set_auto_detach_kernel_driver() { return libusb_set_auto_detach_kernel_driver(raw_handle, 1) == 0; }

int handle_lib::max_packet_size(uint8_t endpoint) const {
    libusb_device* device = get_device();
    if (!device) return 0;
    const int size = libusb_get_max_packet_size(device, endpoint);
    return size > 0 ? size : 0;
}

usb_result handle_lib::clear_halt(uint8_t endpoint) {
    return raw_handle ? usb_result_of_error(libusb_clear_halt(raw_handle, endpoint)) : usb_result::no_device;
}

// --------------------------------------------------------------- usb_transfer

// The door's one completion trampoline: libusb's transfer becomes the
// library's completion record.
struct usb_transfer_completion {
    static void LIBUSB_CALL run(libusb_transfer* t) {
        auto* self = static_cast<usb_transfer*>(t->user_data);
        const usb_completion done{self, self->user_data_, usb_result_of_status(t->status),
                                  t->actual_length > 0 ? static_cast<uint32_t>(t->actual_length) : 0, t->buffer};
        self->done_(done);  // may reset or destroy *self
    }
};

usb_transfer::usb_transfer() : raw(libusb_alloc_transfer(0)) {}

usb_transfer::usb_transfer(usb_transfer&& other) noexcept
    : raw(other.raw), done_(other.done_), user_data_(other.user_data_) {
    other.raw = nullptr;
    if (raw) raw->user_data = this;
}

usb_transfer& usb_transfer::operator=(usb_transfer&& other) noexcept {
    if (this != &other) {
        reset();
        raw = other.raw;
        done_ = other.done_;
        user_data_ = other.user_data_;
        other.raw = nullptr;
        if (raw) raw->user_data = this;
    }
    return *this;
}

void usb_transfer::fill_bulk(handle_lib& usb, uint8_t endpoint, uint8_t* buffer, uint32_t length, unsigned timeout_ms,
                             usb_completion_fn done, void* user_data) {
    done_ = done;
    user_data_ = user_data;
    if (raw)
        libusb_fill_bulk_transfer(raw, usb.raw_handle, endpoint, buffer, static_cast<int>(length),
                                  &usb_transfer_completion::run, this, timeout_ms);
}

void usb_transfer::fill_interrupt(handle_lib& usb, uint8_t endpoint, uint8_t* buffer, uint32_t length,
                                  usb_completion_fn done, void* user_data) {
    done_ = done;
    user_data_ = user_data;
    if (raw)
        libusb_fill_interrupt_transfer(raw, usb.raw_handle, endpoint, buffer, static_cast<int>(length),
                                       &usb_transfer_completion::run, this, 0);
}

usb_result usb_transfer::submit() {
    return raw ? usb_result_of_error(libusb_submit_transfer(raw)) : usb_result::no_memory;
}

void usb_transfer::cancel() {
    if (raw) libusb_cancel_transfer(raw);
}

void usb_transfer::reset() {
    if (raw) libusb_free_transfer(raw);
    raw = nullptr;
}

}  // namespace vezari3do
