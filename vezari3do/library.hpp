// USB access layer: the one door between the device library and libusb
// (scripts/check-libusb-door.sh keeps it so).  Above it the library speaks
// its own words: a request ends with a usb_result, a completion arrives as a
// usb_completion record, a device is an opaque usb_device.  Only this header
// and library.cpp (and, for the descriptors it parses, device_checks.*) name
// libusb; libusb's header is included by library.cpp alone.
//
// session_lib owns the context, its event thread and the hotplug
// registration calls, device_lib is a short-lived view of one enumerated
// device, device_ref holds one reference on a device, handle_lib owns one
// opened device handle and its claimed interfaces, usb_transfer owns one
// asynchronous transfer.
#pragma once

#include "sync.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct pollfd;  // <poll.h>

// libusb's own types, declared only: above the door they are opaque.
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;
struct libusb_device_descriptor;
struct libusb_config_descriptor;

namespace vezari3do {

constexpr unsigned CTRL_TRANSFER_TIMEOUT = 1000;  // ms, every control transfer and session command

// An enumerated device, as the device list and the hotplug events hand it
// out.  Only the door looks inside.
using usb_device = ::libusb_device;

// How a USB request ended (a transfer's completion, a submission, a
// synchronous request).  What each means to the API is decided in one table,
// status.hpp.
enum class usb_result : uint8_t {
    completed,  // done (an IN transfer may have received fewer bytes than asked)
    error,      // a transfer error (for a synchronous request: failed, or cancelled)
    timed_out,
    cancelled,
    stall,  // the endpoint halted
    no_device,
    overflow,   // the device sent more than was asked
    no_memory,  // the host refused the memory (usbfs ENOMEM)
    other,
};

// libusb's numbers in these words: an error code (0 and the LIBUSB_ERROR
// values) and a transfer status (libusb_transfer_status).  The door's own
// translation, open for its tests.
usb_result usb_result_of_error(int libusb_error);
usb_result usb_result_of_status(int libusb_transfer_status);
// For log lines, which have always shown libusb's words for a failure: the
// error's name ("LIBUSB_ERROR_TIMEOUT") and its number (-7).
const char* usb_result_name(usb_result result);
int usb_result_code(usb_result result);

// The speed a device runs at.
enum class usb_speed : uint8_t { unknown, low, full, high, super, super_plus };

// The libusb in use: major << 24 | minor << 16 | micro.  Needs no context.
uint32_t usb_library_version();

// Whether an open file of some process has claimed interface `number` of the
// device at bus/address, as the host's USB stack reports it (Linux: the
// interface is bound to the driver "usbfs"); false where that cannot be told
// (other systems, a node this user may not open).  Sends nothing to the device.
bool usb_interface_claimed(uint8_t bus, uint8_t address, unsigned number);

// Whoever takes hotplug events.  Told on a thread that handles libusb events
// (normally the event thread): it must not wait there.
class usb_hotplug_sink {
  public:
    virtual void usb_device_event(usb_device* device, bool arrived) = 0;

  protected:
    ~usb_hotplug_sink() = default;
};

class session_lib {
  public:
    // Length of one event-handling round of the idle event thread (seconds).
    static constexpr long EVENT_ROUND_SECONDS = 10;

    using device_visitor = std::function<bool(usb_device*)>;

    session_lib();
    ~session_lib();
    session_lib(const session_lib&) = delete;
    session_lib& operator=(const session_lib&) = delete;

    void start_libusb_thread();
    // Wakes the event loop and joins its thread.
    void stop_libusb_thread();
    // Calls visitor for each device in libusb's list order until it returns false.
    void get_device_list(const device_visitor& visitor);
    // Wakes the event loop and returns once the event thread has finished the
    // event-handling call it is in, or at once when its loop is not running.
    // Not from the event thread.
    void wait_event_pass();

    // Hotplug events: registers `sink` for the arrivals and departures of
    // every device and returns the registration's handle (> 0), or 0 when
    // libusb offers no hotplug events, has no context or refused.
    int register_hotplug(usb_hotplug_sink& sink);
    // Deregisters; an event already on its way may still reach the sink (see
    // wait_event_pass).  0 is ignored.
    void deregister_hotplug(int handle);

    // Blocks until `done` is set, handling libusb's events on the calling
    // thread meanwhile, or waiting while another thread handles them
    // (libusb's event lock and event waiters), so that a transfer whose
    // caller waits for it completes on that caller's thread with no thread
    // switch.  While callers wait here the event thread stays out of their
    // way.  `done` must be set inside a completion of this context, or be
    // followed by wake_waiters().  False (at once) without a context: the
    // caller then waits its own way.  Never from a completion or with a
    // lock held that a completion takes.
    bool handle_events_until(const std::atomic<bool>& done);
    // The same, giving up at `deadline` (then `done` may still be unset).
    bool handle_events_until(const std::atomic<bool>& done, std::chrono::steady_clock::time_point deadline);
    // Wakes the threads in handle_events_until so that they look at their
    // `done` again; for a `done` set outside a completion.
    void wake_waiters();
    // Makes the event thread handle events now if it stays out of the way
    // of waiting callers, for a thread that waits for completions without
    // handling events (a pipe's drain, a request's teardown, a poll for an
    // asynchronous result).
    void kick() EXCLUDES(pass_lock);
    // Callers inside handle_events_until.
    int waiting_callers() const { return waiting.load(); }

    libusb_context* get_context() const { return ctx; }
    // Event-handling calls the event thread has finished (each is one of
    // its wake-ups).
    uint64_t event_pass_count() EXCLUDES(pass_lock) {
        lock_guard guard(pass_lock);
        return event_passes;
    }
    bool running() const { return !stopped.load(); }

    // How long the event thread stays out of the way before it looks again
    // whether callers still handle events (milliseconds): the longest a
    // completion nobody waits for waits after the last waiting caller left.
    static constexpr long PARK_MS = 2;

  private:
    void libusb_thread();
    // One round of the event thread: waits for libusb's file descriptors
    // without libusb's event lock, then handles what is ready unless
    // another thread does.  False when libusb offers no descriptors.
    bool poll_round(std::vector<::pollfd>& fds) EXCLUDES(pass_lock);
    // Stays out of the way while callers handle events and until PARK_MS
    // after the last one left, looking again once per PARK_MS, or until
    // kicked or stopped.
    void park() EXCLUDES(pass_lock);
    // A caller handles events, or one left less than PARK_MS ago.
    bool callers_active() const;

    // libusb's notifiers of an added and a removed descriptor (called
    // through library.cpp's session_lib_notifier, on the thread that opened
    // or closed a device, with none of libusb's locks held): they keep
    // `watched` and wake the event thread's wait, whose copy of the
    // descriptors may be older.
    void descriptor_added(int fd, short events) EXCLUDES(watch_lock);
    void descriptor_removed(int fd) EXCLUDES(watch_lock);
    void wake_event_thread() const;
    friend struct session_lib_notifier;
    void close_wake_pipe();

    struct watched_fd {
        int fd;
        short events;
    };

    libusb_context* ctx = nullptr;  // set once in the constructor, cleared in the destructor
    // A pipe the event thread also waits on, written by descriptor_added:
    // both ends set once in the constructor, closed in the destructor;
    // -1 when none (the event thread then runs libusb's own loop).
    int wake_pipe[2] = {-1, -1};
    // Leaf lock: guards the descriptors the event thread waits on.  Kept by
    // the notifiers, not read from libusb_get_pollfds at each wait: that
    // list points into libusb's own records, which a thread closing a
    // device may free while the event thread reads them.
    mutex watch_lock;
    std::vector<watched_fd> watched GUARDED_BY(watch_lock);
    // A descriptor could not be recorded (out of memory): the event thread
    // runs libusb's own loop from then on.
    bool watch_lost GUARDED_BY(watch_lock) = false;
    std::thread event_thread;         // started/joined by the owner thread
    std::atomic<bool> stopped{true};  // written by the owner, read by the event thread
    // Leaf lock: guards the two fields below, which tell waiters how far the
    // event thread has got; taken by it once per event-handling call.
    mutex pass_lock;
    std::condition_variable pass_done;                // notified after each event-handling call and when the loop ends
    uint64_t event_passes GUARDED_BY(pass_lock) = 0;  // event-handling calls finished
    bool loop_running GUARDED_BY(pass_lock) = false;  // the event loop has not ended
    bool kicked GUARDED_BY(pass_lock) = false;        // kick() since the event thread last looked
    std::condition_variable park_cond;                // kick() and stop wake the parked event thread
    // Callers inside handle_events_until (sequentially consistent with
    // their `done`: a finisher that stored `done` and then sees 0 needs to
    // wake nobody).
    std::atomic<int> waiting{0};
    // When the last caller left handle_events_until (steady clock ticks),
    // stored by each caller as it leaves; the event thread parks on until
    // PARK_MS after it.
    std::atomic<std::chrono::steady_clock::rep> last_left{0};
    // Set by the destructor before it waits for `waiting` to drop to 0; a
    // caller that sees it (after counting itself) leaves libusb alone.
    std::atomic<bool> closing{false};
};

// View of one enumerated device.  Takes no reference: whoever supplied the
// pointer (device list or open handle) must outlive it.
class device_lib {
  public:
    explicit device_lib(usb_device* device) : raw(device) {}
    ~device_lib();
    device_lib(const device_lib&) = delete;
    device_lib& operator=(const device_lib&) = delete;

    usb_device* get_raw() const { return raw; }
    uint8_t get_bus() const;
    uint8_t get_port() const;
    uint8_t get_device_address() const;
    int get_topology(uint8_t* out) const;  // room for 7 entries
    usb_speed get_usb_speed() const;
    uint64_t get_uid() const;
    bool get_vid_pid(uint16_t* vid, uint16_t* pid);

    // libusb's parsed descriptors, for the chip checks (device_checks.*),
    // which may look inside them; cached until the view goes.
    const libusb_device_descriptor* get_device_descriptor();
    const libusb_config_descriptor* get_active_config_descriptor();

  private:
    // Owner thread only: a view lives within one call of its creator.
    usb_device* raw;
    // libusb's device descriptor (18 bytes, checked in library.cpp), read
    // on first use.
    alignas(8) unsigned char descriptor[18] = {};
    bool descriptor_read = false;
    libusb_config_descriptor* config = nullptr;  // owned; freed by the destructor
};

// One reference on a device: taken by the constructor, dropped by the
// destructor, so that the device outlives a queued event.  Move-only.
class device_ref {
  public:
    explicit device_ref(usb_device* device);
    ~device_ref();
    device_ref(device_ref&& other) noexcept : raw(other.raw) { other.raw = nullptr; }
    device_ref& operator=(device_ref&& other) noexcept;
    device_ref(const device_ref&) = delete;
    device_ref& operator=(const device_ref&) = delete;

    usb_device* get() const { return raw; }

  private:
    usb_device* raw;  // referenced; null after a move
};

// Owner of one opened libusb device handle and of the interfaces claimed on it.
class handle_lib {
  public:
    // `events` (may be null) is the session whose context the device
    // belongs to: its callers then handle events while they wait for
    // their transfers.
    explicit handle_lib(usb_device* device, session_lib* events = nullptr);
    ~handle_lib();
    handle_lib(handle_lib&& other) noexcept;
    handle_lib& operator=(handle_lib&&) = delete;
    handle_lib(const handle_lib&) = delete;
    handle_lib& operator=(const handle_lib&) = delete;

    bool opened() const { return raw_handle != nullptr; }
    void release_interfaces();
    bool claim_interface(int number);

    bool control_xfr(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                     uint16_t length);
    bool vendor_get(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
    bool vendor_set(uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
    // A class request, host to device.  Part of the layer's request set for
    // the D3ER functions this library does not export; nothing calls it.
    bool class_set(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
    bool set_sel(uint8_t u1, uint16_t u2);  // standard USB 3 SET_SEL (request 48, 6 bytes)
    // A synchronous bulk transfer with the command time-out; a failure is
    // logged as "libusb_bulk_transfer error:<name>".
    bool bulk_xfr(uint8_t endpoint, uint8_t* data, int length);
    usb_result bulk_xfr_status(uint8_t endpoint, uint8_t* data, int length);
    // A synchronous bulk transfer with its own time-out (0: none), logging
    // nothing.
    usb_result bulk_xfr_ext(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    // A standard GET_DESCRIPTOR request: the bytes read, or a negative
    // number on failure.  Nothing calls it: the descriptors the library
    // reads come from libusb's parsed copies (device_lib) and its string
    // descriptor request.
    int get_descriptor(uint8_t type, uint8_t index, uint8_t* data, int length);

    usb_device* get_device() const;
    // For the tests, which drive libusb beside the library.
    libusb_device_handle* get_libusb_device_handle() const { return raw_handle; }
    // The device descriptor's vendor and product ids.
    bool get_vid_pid(uint16_t* vid, uint16_t* pid) const;
    bool get_str_desc_ascii(uint8_t index, char* buffer, int size);
    bool get_serial_number(char* buffer, int size);
    bool get_description(char* buffer, int size);
    bool reset_device();
    bool set_auto_detach_kernel_driver();
    // wMaxPacketSize of the endpoint in the active configuration; 0 when unknown.
    int max_packet_size(uint8_t endpoint) const;
    // Synchronous CLEAR_FEATURE(ENDPOINT_HALT); not from a completion.
    usb_result clear_halt(uint8_t endpoint);
    // The session that handles this handle's events, or null.
    session_lib* event_session() const { return events; }

  private:
    friend class usb_transfer;
    session_lib* events = nullptr;  // immutable after construction; outlives the handle
    // Immutable after construction (null when the open failed or after a
    // move); libusb's handle calls are thread-safe.
    libusb_device_handle* raw_handle = nullptr;
    std::set<int> claimed;  // owner thread only (open/close/reset)
};

class usb_transfer;

// What a completion hands to its function: which transfer completed, the
// user data it was set up with, how it ended and what it moved.
struct usb_completion {
    usb_transfer* transfer;  // the owner may reset or destroy it from here on
    void* user_data;
    usb_result result;
    uint32_t actual_length;  // bytes moved
    uint8_t* buffer;         // the transfer's buffer
};
// Runs on a libusb event-handling thread, never inside a call of the door.
using usb_completion_fn = void (*)(const usb_completion& done);

// Owner of one libusb transfer for asynchronous use.  The owner must make sure
// the transfer is no longer in flight before destroying it; a completion may
// destroy (reset) the owner of its own transfer.  Move-only, and never moved
// while in flight.
class usb_transfer {
  public:
    // Allocates a transfer; empty (false) when libusb could not.
    usb_transfer();
    // Holds no transfer.
    explicit usb_transfer(std::nullptr_t) noexcept {}
    ~usb_transfer() { reset(); }
    usb_transfer(usb_transfer&& other) noexcept;
    usb_transfer& operator=(usb_transfer&& other) noexcept;
    usb_transfer(const usb_transfer&) = delete;
    usb_transfer& operator=(const usb_transfer&) = delete;

    explicit operator bool() const { return raw != nullptr; }
    // Sets the transfer up on an endpoint of `usb`: `done` gets the
    // completion record with `user_data`.  Time-out 0: none.
    void fill_bulk(handle_lib& usb, uint8_t endpoint, uint8_t* buffer, uint32_t length, unsigned timeout_ms,
                   usb_completion_fn done, void* user_data);
    void fill_interrupt(handle_lib& usb, uint8_t endpoint, uint8_t* buffer, uint32_t length, usb_completion_fn done,
                        void* user_data);
    // Submits it: completed when it is in flight (its completion follows),
    // else why not (no_memory also when this holds no transfer).
    usb_result submit();
    // Asks libusb to cancel the transfer in flight; its completion runs on
    // an event-handling thread, never inside this call.
    void cancel();
    // Frees the transfer (legal in its own completion) and holds none.
    void reset();

  private:
    friend struct usb_transfer_completion;  // the door's one trampoline (library.cpp)
    libusb_transfer* raw = nullptr;         // owned; null when empty
    // Set by fill_*, read by the completion; the transfer is in flight
    // between, so libusb's submission orders the two.
    usb_completion_fn done_ = nullptr;
    void* user_data_ = nullptr;
};

}  // namespace vezari3do
