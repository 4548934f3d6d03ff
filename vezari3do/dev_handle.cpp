#include "dev_handle.hpp"

#include "logging.hpp"
#include "pipe.hpp"
#include "protocol.hpp"

#include <algorithm>

namespace vezari3do {

fifo_interface::fifo_interface() = default;
fifo_interface::~fifo_interface() = default;
fifo_interface::fifo_interface(fifo_interface&&) noexcept = default;
fifo_interface& fifo_interface::operator=(fifo_interface&&) noexcept = default;

dev_handle::dev_handle(handle_lib&& usb) : uid(device_lib(usb.get_device()).get_uid()), usb_lib(std::move(usb)) {}

dev_handle::~dev_handle() {
    // Transfers are ended while the pipes and the USB handle they use still exist; only then is
    // the table freed.
    close_pipes();
    fifo_interfaces.reset();
    fifo_interface_count = 0;
    // usb_lib goes last (member order): interfaces released, handle closed.
}

const FT_TRANSFER_CONF* dev_handle::transfer_confs_or_defaults(const FT_TRANSFER_CONF* confs) {
    static const FT_TRANSFER_CONF defaults[4] = {{sizeof(FT_TRANSFER_CONF), 0, {}, 0, 0, 0},
                                                 {sizeof(FT_TRANSFER_CONF), 0, {}, 0, 0, 0},
                                                 {sizeof(FT_TRANSFER_CONF), 0, {}, 0, 0, 0},
                                                 {sizeof(FT_TRANSFER_CONF), 0, {}, 0, 0, 0}};
    return confs ? confs : defaults;
}

bool dev_handle::reset_device() {
    logging(FT_LOG_LEVEL_INFO, "Reset device\r\n");
    stop_pipes();
    return usb_lib.reset_device();
}

bool dev_handle::create_fifo_interfaces(size_t count) {
    usb_lib.set_auto_detach_kernel_driver();
    // The table is built aside and moved in whole, so an allocation that throws leaves the old
    // table and count in place. The new pipes are unbound until create_pipe binds them.
    auto interfaces = std::make_unique<fifo_interface[]>(count);
    for (size_t i = 0; i < count; ++i) {
        interfaces[i].pipes[0] = std::make_unique<pipe>();
        interfaces[i].pipes[1] = std::make_unique<pipe>();
    }
    fifo_interfaces = std::move(interfaces);
    fifo_interface_count = count;
    return true;
}

pipe* dev_handle::get_pipe(uint8_t channel, bool out) const {
    // Valid channels run from 0 to count - 1; before the table exists the count is 0, so every
    // channel is refused here.
    if (channel >= fifo_interface_count) return nullptr;
    return fifo_interfaces[channel].pipes[out ? 1 : 0].get();
}

pipe* dev_handle::get_in_pipe(uint8_t channel) const {
    pipe* p = get_pipe(channel, false);
    return p && p->is_set_up() ? p : nullptr;
}

pipe* dev_handle::get_out_pipe(uint8_t channel) const {
    pipe* p = get_pipe(channel, true);
    return p && p->is_set_up() ? p : nullptr;
}

bool dev_handle::should_stop_reading_on_urb_underrun(uint8_t channel) const {
    return channel < fifo_interface_count && fifo_interfaces[channel].stop_on_underrun;
}

void dev_handle::set_callback(FT_NOTIFICATION_CALLBACK cb, void* context) {
    // Both fields change under one lock, so a notification can't pair a new function with the old
    // context.
    lock_guard guard(callback_lock);
    callback = cb;
    callback_context = context;
}

std::pair<FT_NOTIFICATION_CALLBACK, void*> dev_handle::get_callback() const {
    lock_guard guard(callback_lock);
    return {callback, callback_context};
}

FT_STATUS dev_handle::read(uint8_t channel, pipe& p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                           uint32_t timeout_ms) {
    const bool stop_on_underrun = should_stop_reading_on_urb_underrun(channel);
    if (!p.thread_safe_transfer()) return read_from_pipe(&p, buffer, length, transferred, timeout_ms, stop_on_underrun);
    lock_guard guard(p.get_transfer_mutex());
    return read_from_pipe(&p, buffer, length, transferred, timeout_ms, stop_on_underrun);
}

FT_STATUS dev_handle::write(pipe& p, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms) {
    if (!p.thread_safe_transfer()) return write_to_pipe(&p, buffer, length, transferred, timeout_ms);
    lock_guard guard(p.get_transfer_mutex());
    return write_to_pipe(&p, buffer, length, transferred, timeout_ms);
}

FT_STATUS dev_handle::read_async(uint8_t channel, pipe& p, uint8_t* buffer, uint32_t length, async_slot& slot) {
    return read_from_pipe_Async(&p, buffer, length, nullptr, &slot, should_stop_reading_on_urb_underrun(channel));
}

FT_STATUS dev_handle::write_async(pipe& p, uint8_t* buffer, uint32_t length, async_slot& slot) {
    return write_to_pipe_Async(&p, buffer, length, nullptr, &slot);
}

FT_STATUS dev_handle::start_async(pipe* p, uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                                  async_slot* slot) {
    if (!p || !slot) return FT_INVALID_PARAMETER;
    FT_STATUS status = FT_OK;
    std::shared_ptr<transfer_outcome> started = p->start(buffer, length, command, &status);
    if (!started) return status;
    slot->transfer = std::move(started);
    return FT_IO_PENDING;
}

bool dev_handle::create_pipe(uint8_t channel, uint8_t endpoint, const FT_TRANSFER_CONF* conf) {
    // Bit 7 of the endpoint address gives the direction: 0x82 is IN and selects pipe 0, 0x02 is
    // OUT and selects pipe 1.
    const bool in = (endpoint & 0x80) != 0;
    pipe* p = get_pipe(channel, !in);
    if (!p || !conf) return false;
    const FT_PIPE_TRANSFER_CONF* pipe_conf = &conf->pipe_conf[in ? 0 : 1];
    if (pipe_conf->pipe_not_used) return true;  // stays unbound: the pipe counts as absent
    // The handler prepares the chip before the pipe is bound, so a failure here leaves the pipe
    // absent.
    if (!setup_pipe(endpoint, conf, pipe_conf)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to setup EP%X\r\n", endpoint);
        return false;
    }
    fifo_interfaces[channel].stop_on_underrun = conf->stop_reading_on_urb_underrun != 0;
    return p->create(usb_lib, endpoint, pipe_conf);
}

void dev_handle::stop_pipes() {
    apply_on_all_pipes([](pipe& p) { p.stop(); });
}

void dev_handle::close_pipes() {
    apply_on_all_pipes([](pipe& p) { p.close(); });
}

void dev_handle::apply_on_all_pipes(const std::function<void(pipe&)>& fn) {
    for (size_t i = 0; i < fifo_interface_count; ++i)
        for (auto& p : fifo_interfaces[i].pipes)
            if (p) fn(*p);
}

bool dev_handle::memory_access(bool write, uint32_t address, uint8_t* data, uint16_t length) {
    uint16_t done = 0;
    while (done < length) {
        const uint16_t chunk = std::min<uint16_t>(protocol::MEMORY_ACCESS_CHUNK, length - done);
        const uint32_t at = address + done;
        const uint16_t value = static_cast<uint16_t>(at >> 16);
        const uint16_t index = static_cast<uint16_t>(at & 0xFFFF);
        const bool ok = write ? usb_lib.vendor_set(protocol::MEMORY_ACCESS_REQUEST, value, index, data + done, chunk)
                              : usb_lib.vendor_get(protocol::MEMORY_ACCESS_REQUEST, value, index, data + done, chunk);
        if (!ok) return false;
        done = static_cast<uint16_t>(done + chunk);
    }
    return true;
}

// GPIO, checksum and firmware-update operations serve library functions the
// bridge never calls; this handler family does not support them.
bool dev_handle::set_gpio_direction(uint8_t, uint8_t) { return false; }
bool dev_handle::set_gpio_level(uint8_t, uint8_t) { return false; }
bool dev_handle::set_gpio_pull(uint8_t, uint8_t) { return false; }
bool dev_handle::get_gpio_level(uint8_t, uint8_t*) { return false; }
bool dev_handle::get_chip_crc(uint16_t*) { return false; }
bool dev_handle::enter_dfu_mode() { return false; }

}  // namespace vezari3do
