// USB access layer: the only place the device library calls libusb
// (scripts/check-libusb-door.sh keeps it so).  session_lib owns the context,
// its event thread and the hotplug registration calls, device_lib is a
// short-lived view of one enumerated device, device_ref holds one reference
// on a device, handle_lib owns one opened device handle and its claimed
// interfaces, usb_transfer owns one async transfer.
#pragma once

#include "sync.hpp"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vezari3do {

constexpr unsigned CTRL_TRANSFER_TIMEOUT = 1000;  // ms, every control transfer and session command

// The libusb in use: major << 24 | minor << 16 | micro.  Needs no context.
uint32_t usb_library_version();

// Whether an open file of some process has claimed interface `number` of the
// device at bus/address, as the host's USB stack reports it (Linux: the
// interface is bound to the driver "usbfs"); false where that cannot be told
// (other systems, a node this user may not open).  Sends nothing to the device.
bool usb_interface_claimed(uint8_t bus, uint8_t address, unsigned number);
// libusb's name of an error code (LIBUSB_ERROR_*), for log text.
const char* usb_error_name(int code);

class session_lib {
  public:
    // Length of one event-handling round of the idle event thread (seconds).
    static constexpr long EVENT_ROUND_SECONDS = 10;

    using device_visitor = std::function<bool(libusb_device*)>;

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

    // libusb's hotplug events: registers `callback` (arrivals and departures
    // of every device) and returns its registration handle (> 0), or 0 when
    // libusb offers no hotplug events, has no context or refused.  The
    // callback runs on a thread that handles events.
    libusb_hotplug_callback_handle register_hotplug(libusb_hotplug_callback_fn callback, void* user_data);
    // Deregisters; a callback already on its way may still run (see
    // wait_event_pass).  0 is ignored.
    void deregister_hotplug(libusb_hotplug_callback_handle handle);

    libusb_context* get_context() const { return ctx; }
    // Event-handling calls the event thread has finished (each is one of
    // its wake-ups).
    uint64_t event_pass_count() EXCLUDES(pass_lock) {
        lock_guard guard(pass_lock);
        return event_passes;
    }
    bool running() const { return !stopped.load(); }

  private:
    void libusb_thread();

    libusb_context* ctx = nullptr;    // set once in the constructor, cleared in the destructor
    std::thread event_thread;         // started/joined by the owner thread
    std::atomic<bool> stopped{true};  // written by the owner, read by the event thread
    // Leaf lock: guards the two fields below, which tell waiters how far the
    // event thread has got; taken by it once per event-handling call.
    mutex pass_lock;
    std::condition_variable pass_done;                // notified after each event-handling call and when the loop ends
    uint64_t event_passes GUARDED_BY(pass_lock) = 0;  // event-handling calls finished
    bool loop_running GUARDED_BY(pass_lock) = false;  // the event loop has not ended
};

// View of one enumerated device.  Takes no reference: whoever supplied the
// pointer (device list or open handle) must outlive it.
class device_lib {
  public:
    explicit device_lib(libusb_device* device) : raw(device) {}
    ~device_lib();
    device_lib(const device_lib&) = delete;
    device_lib& operator=(const device_lib&) = delete;

    libusb_device* get_raw() const { return raw; }
    uint8_t get_bus() const;
    uint8_t get_port() const;
    uint8_t get_device_address() const;
    int get_topology(uint8_t* out) const;  // room for 7 entries
    int get_usb_speed() const;
    uint64_t get_uid() const;

    bool get_device_descriptor(libusb_device_descriptor* out) const;
    const libusb_device_descriptor* get_device_descriptor();
    const libusb_config_descriptor* get_active_config_descriptor();
    bool get_vid_pid(uint16_t* vid, uint16_t* pid);

  private:
    // Owner thread only: a view lives within one call of its creator.
    libusb_device* raw;
    std::optional<libusb_device_descriptor> descriptor;  // cached on first use
    libusb_config_descriptor* config = nullptr;          // owned; freed by the destructor
};

// One reference on a device: taken by the constructor, dropped by the
// destructor, so that the device outlives a queued event.  Move-only.
class device_ref {
  public:
    explicit device_ref(libusb_device* device);
    ~device_ref();
    device_ref(device_ref&& other) noexcept : raw(other.raw) { other.raw = nullptr; }
    device_ref& operator=(device_ref&& other) noexcept;
    device_ref(const device_ref&) = delete;
    device_ref& operator=(const device_ref&) = delete;

    libusb_device* get() const { return raw; }

  private:
    libusb_device* raw;  // referenced; null after a move
};

// Owner of one opened libusb device handle and of the interfaces claimed on it.
class handle_lib {
  public:
    explicit handle_lib(libusb_device* device);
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
    bool bulk_xfr(uint8_t endpoint, uint8_t* data, int length);
    // As bulk_xfr, with libusb's result (0 or a LIBUSB_ERROR code).
    int bulk_xfr_status(uint8_t endpoint, uint8_t* data, int length);
    // A synchronous bulk transfer with libusb's result, logging nothing.
    // Nothing calls it: the pipes run their transfers asynchronously, in
    // cancellable pieces.
    int bulk_xfr_ext(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeout_ms);
    // A standard GET_DESCRIPTOR request with libusb's result.  Nothing calls
    // it: the descriptors the library reads come from libusb's parsed copies
    // (device_lib) and its string descriptor request.
    int get_descriptor(uint8_t type, uint8_t index, uint8_t* data, int length);

    libusb_device* get_libusb_dev() const;
    libusb_device_handle* get_libusb_device_handle() const { return raw_handle; }
    bool get_device_descriptor(libusb_device_descriptor* out) const;
    bool get_str_desc_ascii(uint8_t index, char* buffer, int size);
    bool get_serial_number(char* buffer, int size);
    bool get_description(char* buffer, int size);
    bool reset_device();
    int set_auto_detach_kernel_driver();
    void init_interrupt(libusb_transfer* transfer, uint8_t endpoint, uint8_t* buffer, int length,
                        libusb_transfer_cb_fn callback, void* user_data);
    void init_bulk(libusb_transfer* transfer, uint8_t endpoint, uint8_t* buffer, int length,
                   libusb_transfer_cb_fn callback, void* user_data, unsigned timeout_ms);
    // wMaxPacketSize of the endpoint in the active configuration; 0 when unknown.
    int max_packet_size(uint8_t endpoint) const;
    // Synchronous CLEAR_FEATURE(ENDPOINT_HALT); not from a libusb completion.
    int clear_halt(uint8_t endpoint);

  private:
    // Immutable after construction (null when the open failed or after a
    // move); libusb's handle calls are thread-safe.
    libusb_device_handle* raw_handle = nullptr;
    std::set<int> claimed;  // owner thread only (open/close/reset)
};

// Owner of one libusb transfer for asynchronous use.  The owner must make sure
// the transfer is no longer in flight before destroying it; a completion may
// destroy (reset) the owner of its own transfer.  Move-only.
class usb_transfer {
  public:
    // Allocates a transfer; get() is null when libusb could not.
    usb_transfer() : transfer(libusb_alloc_transfer(0)) {}
    // Holds no transfer.
    explicit usb_transfer(std::nullptr_t) : transfer(nullptr) {}
    ~usb_transfer() { reset(); }
    usb_transfer(usb_transfer&& other) noexcept : transfer(other.transfer) { other.transfer = nullptr; }
    usb_transfer& operator=(usb_transfer&& other) noexcept {
        if (this != &other) {
            reset();
            transfer = other.transfer;
            other.transfer = nullptr;
        }
        return *this;
    }
    usb_transfer(const usb_transfer&) = delete;
    usb_transfer& operator=(const usb_transfer&) = delete;

    libusb_transfer* get() const { return transfer; }
    explicit operator bool() const { return transfer != nullptr; }
    bool submit_transfer() { return transfer && libusb_submit_transfer(transfer) >= 0; }
    // libusb's result of the submission (0 or a LIBUSB_ERROR code).
    int submit() { return transfer ? libusb_submit_transfer(transfer) : LIBUSB_ERROR_NO_MEM; }
    // Asks libusb to cancel the transfer in flight; its completion runs on
    // an event-handling thread, never inside this call.
    void cancel() {
        if (transfer) libusb_cancel_transfer(transfer);
    }
    // Frees the transfer (legal in its own completion) and holds none.
    void reset() {
        if (transfer) libusb_free_transfer(transfer);
        transfer = nullptr;
    }

  private:
    libusb_transfer* transfer;  // owned; null when empty
};

}  // namespace vezari3do
