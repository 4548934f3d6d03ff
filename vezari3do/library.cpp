// USB access layer over libusb-1.0.
#include "library.hpp"

#include "inside.hpp"
#include "logging.hpp"

#include <cstring>

#if defined(__linux__)
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace vezari3do {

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

uint32_t usb_library_version() {
    const libusb_version* v = libusb_get_version();
    return static_cast<uint32_t>(v->major) << 24 | static_cast<uint32_t>(v->minor) << 16 | v->micro;
}

const char* usb_error_name(int code) { return libusb_error_name(code); }

// ---------------------------------------------------------------- session_lib

session_lib::session_lib() {
    if (libusb_init(&ctx) != 0) {
        ctx = nullptr;
        logging(FT_LOG_LEVEL_ERROR, "Failed to init libusb\r\n");
        return;
    }
    logging(FT_LOG_LEVEL_INFO, "Start event thread\r\n");
    try {
        start_libusb_thread();
    } catch (...) {
        stopped.store(true);
        libusb_exit(ctx);
        ctx = nullptr;
        throw;
    }
}

session_lib::~session_lib() {
    if (!ctx) return;
    logging(FT_LOG_LEVEL_INFO, "stop event thread\r\n");
    stop_libusb_thread();
    logging(FT_LOG_LEVEL_INFO, "reset device list\r\n");
    libusb_exit(ctx);
    ctx = nullptr;
}

void session_lib::start_libusb_thread() {
    if (!ctx) return;
    stopped.store(false);
    {
        lock_guard guard(pass_lock);
        loop_running = true;
    }
    try {
        event_thread = std::thread(&session_lib::libusb_thread, this);
    } catch (...) {
        lock_guard guard(pass_lock);
        loop_running = false;
        throw;
    }
}

void session_lib::stop_libusb_thread() {
    if (stopped.exchange(true)) return;
    // The loop looks at the flag between event-handling calls; waking the
    // call it is in (or the next one, if it is between two) ends it at once
    // instead of after the call's time-out.
    libusb_interrupt_event_handler(ctx);
    if (event_thread.joinable()) event_thread.join();
}

void session_lib::libusb_thread() {
    const inside_library own_thread;  // joined by the teardown: never run it here
    while (!stopped.load()) {
        // Long rounds: libusb wakes the call for every completion, hotplug
        // event and transfer time-out, and stop and wait_event_pass wake it
        // with libusb_interrupt_event_handler, so an idle device costs one
        // wake-up per round and nothing waits for a round to end.
        timeval timeout{EVENT_ROUND_SECONDS, 0};
        // A signal that interrupts the wait (the JVM sends some) is no
        // failure: leaving here would stop every completion, and the
        // cancellation that FT_Close waits for would never be delivered.
        const int result = libusb_handle_events_timeout_completed(ctx, &timeout, nullptr);
        {
            lock_guard guard(pass_lock);
            ++event_passes;
        }
        pass_done.notify_all();
        if (result != 0 && result != LIBUSB_ERROR_INTERRUPTED) break;
    }
    {
        lock_guard guard(pass_lock);
        loop_running = false;
    }
    pass_done.notify_all();
}

void session_lib::get_device_list(const device_visitor& visitor) {
    if (stopped.load()) return;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return;
    for (ssize_t i = 0; i < count; ++i) {
        if (!visitor(list[i])) break;
    }
    libusb_free_device_list(list, 1);
}

void session_lib::wait_event_pass() {
    if (!ctx) return;
    unique_lock guard(pass_lock);
    const uint64_t seen = event_passes;
    guard.unlock();
    // The call under way ends now, or the next one at once if the thread is
    // between two; either is counted after `seen`.
    libusb_interrupt_event_handler(ctx);
    guard.lock();
    while (event_passes == seen && loop_running) guard.wait(pass_done);
}

libusb_hotplug_callback_handle session_lib::register_hotplug(libusb_hotplug_callback_fn callback, void* user_data) {
    if (!ctx || libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) return 0;
    libusb_hotplug_callback_handle registered = 0;
    if (libusb_hotplug_register_callback(
            ctx,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, callback, user_data, &registered) != 0)
        return 0;
    return registered;
}

void session_lib::deregister_hotplug(libusb_hotplug_callback_handle handle) {
    if (ctx && handle != 0) libusb_hotplug_deregister_callback(ctx, handle);
}

// ----------------------------------------------------------------- device_ref

device_ref::device_ref(libusb_device* device) : raw(device ? libusb_ref_device(device) : nullptr) {}

device_ref::~device_ref() {
    if (raw) libusb_unref_device(raw);
}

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
int device_lib::get_usb_speed() const { return libusb_get_device_speed(raw); }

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
    if (n > 0) std::memcpy(bytes + 1, path, static_cast<size_t>(n));
    if (n >= 0 && n <= 6) bytes[n + 1] = get_bus();
    uint64_t key = 0;
    for (int i = 7; i >= 0; --i) key = (key << 8) | bytes[i];
    return key;
}

bool device_lib::get_device_descriptor(libusb_device_descriptor* out) const {
    if (!raw) return false;
    return libusb_get_device_descriptor(raw, out) == 0;
}

const libusb_device_descriptor* device_lib::get_device_descriptor() {
    if (!descriptor) {
        descriptor.emplace();
        if (!get_device_descriptor(&*descriptor)) {
            descriptor.reset();
            return nullptr;
        }
    }
    return &*descriptor;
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

bool device_lib::get_vid_pid(uint16_t* vid, uint16_t* pid) {
    const libusb_device_descriptor* desc = get_device_descriptor();
    if (!desc) return false;
    if (vid) *vid = desc->idVendor;
    if (pid) *pid = desc->idProduct;
    return true;
}

// ----------------------------------------------------------------- handle_lib

handle_lib::handle_lib(libusb_device* device) {
    int result = libusb_open(device, &raw_handle);
    if (result != 0) {
        raw_handle = nullptr;
        libusb_device_descriptor desc{};
        device_lib(device).get_device_descriptor(&desc);
        logging(FT_LOG_LEVEL_ERROR, "Failed to open device %04X:%04X, reason:%s\r\n", desc.idVendor, desc.idProduct,
                libusb_error_name(result));
    }
}

handle_lib::handle_lib(handle_lib&& other) noexcept : raw_handle(other.raw_handle), claimed(std::move(other.claimed)) {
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
    return control_xfr(static_cast<uint8_t>(recipient | LIBUSB_REQUEST_TYPE_CLASS), request, value, index, data,
                       length);
}

bool handle_lib::set_sel(uint8_t u1, uint16_t u2) {
    uint8_t data[6] = {u1,
                       u1,
                       static_cast<uint8_t>(u2 & 0xFF),
                       static_cast<uint8_t>(u2 >> 8),
                       static_cast<uint8_t>(u2 & 0xFF),
                       static_cast<uint8_t>(u2 >> 8)};
    return control_xfr(0x00, LIBUSB_REQUEST_SET_SEL, 0, 0, data, sizeof data);
}

bool handle_lib::bulk_xfr(uint8_t endpoint, uint8_t* data, int length) {
    return bulk_xfr_status(endpoint, data, length) == 0;
}

int handle_lib::bulk_xfr_status(uint8_t endpoint, uint8_t* data, int length) {
    int transferred = 0;
    int result = libusb_bulk_transfer(raw_handle, endpoint, data, length, &transferred, CTRL_TRANSFER_TIMEOUT);
    if (result == 0) return 0;
    logging(FT_LOG_LEVEL_ERROR, "libusb_bulk_transfer error:%s\n", libusb_error_name(result));
    return result;
}

int handle_lib::bulk_xfr_ext(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeout_ms) {
    return libusb_bulk_transfer(raw_handle, endpoint, data, length, transferred, timeout_ms);
}

int handle_lib::get_descriptor(uint8_t type, uint8_t index, uint8_t* data, int length) {
    return libusb_get_descriptor(raw_handle, type, index, data, length);
}

libusb_device* handle_lib::get_libusb_dev() const { return raw_handle ? libusb_get_device(raw_handle) : nullptr; }

bool handle_lib::get_device_descriptor(libusb_device_descriptor* out) const {
    return device_lib(get_libusb_dev()).get_device_descriptor(out);
}

bool handle_lib::get_str_desc_ascii(uint8_t index, char* buffer, int size) {
    buffer[0] = 0;
    return libusb_get_string_descriptor_ascii(raw_handle, index, reinterpret_cast<unsigned char*>(buffer), size) >= 0;
}

bool handle_lib::get_serial_number(char* buffer, int size) {
    libusb_device_descriptor desc{};
    if (!get_device_descriptor(&desc)) return false;
    return get_str_desc_ascii(desc.iSerialNumber, buffer, size);
}

bool handle_lib::get_description(char* buffer, int size) {
    libusb_device_descriptor desc{};
    if (!get_device_descriptor(&desc)) return false;
    return get_str_desc_ascii(desc.iProduct, buffer, size);
}

bool handle_lib::reset_device() {
    release_interfaces();
    return libusb_reset_device(raw_handle) == 0;
}

int handle_lib::set_auto_detach_kernel_driver() { return libusb_set_auto_detach_kernel_driver(raw_handle, 1); }

void handle_lib::init_interrupt(libusb_transfer* transfer, uint8_t endpoint, uint8_t* buffer, int length,
                                libusb_transfer_cb_fn callback, void* user_data) {
    libusb_fill_interrupt_transfer(transfer, raw_handle, endpoint, buffer, length, callback, user_data, 0);
}

void handle_lib::init_bulk(libusb_transfer* transfer, uint8_t endpoint, uint8_t* buffer, int length,
                           libusb_transfer_cb_fn callback, void* user_data, unsigned timeout_ms) {
    libusb_fill_bulk_transfer(transfer, raw_handle, endpoint, buffer, length, callback, user_data, timeout_ms);
}

int handle_lib::max_packet_size(uint8_t endpoint) const {
    libusb_device* device = get_libusb_dev();
    if (!device) return 0;
    const int size = libusb_get_max_packet_size(device, endpoint);
    return size > 0 ? size : 0;
}

int handle_lib::clear_halt(uint8_t endpoint) {
    return raw_handle ? libusb_clear_halt(raw_handle, endpoint) : LIBUSB_ERROR_NO_DEVICE;
}

}  // namespace vezari3do
