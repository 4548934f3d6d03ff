// FT603: no session commands and no notification channel.  Channel i uses
// interface i + 1 with bulk endpoints 0x81 + i (IN) and 0x01 + i (OUT);
// interface 0 carries 0x85 / 0x05 for the single-channel mode.  The 428-byte
// configuration record tells which channels have which directions and
// carries the firmware version text.
#include "fifolynx/emu/models.hpp"

#include "reply_bytes.hpp"

#include <algorithm>
#include <stdexcept>

namespace fifolynx::emu {

namespace {

using detail::answer_in;
using detail::put_le16;
using detail::vendor_in;
using detail::vendor_out;

// Longest part of the version text that fits in the record; the constructor cuts anything beyond
// it.
constexpr size_t firmware_text_size = 16;
constexpr unsigned single_channel = 4;

}  // namespace

ft603_model::ft603_model(ft603_options options) : options_(std::move(options)) {
    // Interface n from 1 up uses endpoint n, so five interfaces take 0x01 to 0x04 and leave 0x05
    // to interface 0. A sixth would collide with it, and a single one would leave no numbered
    // channel.
    if (options_.interfaces < 2 || options_.interfaces > 5)
        throw std::invalid_argument("an FT603 has 2 to 5 interfaces");
    keep_out_bytes_ = options_.keep_out_bytes;
    loopback_ = options_.loopback;
    put_le16(config_, 0, options_.vid);
    put_le16(config_, 2, options_.pid);
    // Bit i of each mask becomes its own byte: in_channels 0b0101 is stored as 1, 0, 1, 0. These
    // bytes are only reported to the host; which endpoints accept transfers depends on
    // options_.interfaces alone.
    for (unsigned i = 0; i < 4; ++i) {
        config_[ft603_cfg_in + i] = (options_.in_channels >> i) & 1;
        config_[ft603_cfg_out + i] = (options_.out_channels >> i) & 1;
    }
    std::copy_n(options_.firmware.begin(), std::min(options_.firmware.size(), firmware_text_size),
                config_.begin() + ft603_cfg_firmware);
    set_string(1, options_.manufacturer);
    set_string(2, options_.description);
    set_string(3, options_.serial);
}

std::vector<uint8_t> ft603_model::device_descriptor() const {
    device_descriptor_fields d;
    d.bcd_usb = 0x0300;
    d.vendor_id = options_.vid;
    d.product_id = options_.pid;
    d.bcd_device = 0x0001;
    return device_descriptor_bytes(d);
}

std::vector<uint8_t> ft603_model::config_descriptor() const {
    config_fields c;
    // Three interfaces, for example, give 0x85/0x05 on interface 0, 0x81/0x01 on interface 1 and
    // 0x82/0x02 on interface 2. The endpoint checks below must accept the same set, because
    // submit() stalls whatever they refuse.
    for (unsigned number = 0; number < options_.interfaces; ++number) {
        interface_fields f;
        f.number = uint8_t(number);
        f.interface_class = 0xFF;
        f.interface_subclass = 0x06;
        f.interface_protocol = options_.protocol;
        // Interface 0 is the single-channel interface (channel 4).
        const uint8_t out = uint8_t(number == 0 ? 0x05 : number);
        f.endpoints.push_back({.address = uint8_t(out | 0x80), .attributes = 0x02});
        f.endpoints.push_back({.address = out, .attributes = 0x02});
        c.interfaces.push_back(std::move(f));
    }
    return config_descriptor_bytes(c);
}

bool ft603_model::is_out_endpoint_valid(uint8_t ep) const {
    // With three interfaces the bound is 0x01 + 3 - 1 = 0x03, exclusive, so 0x01 and 0x02 pass,
    // and 0x05 passes for any count.
    return ep == 0x05 || (ep >= 0x01 && ep < 0x01 + options_.interfaces - 1);
}

bool ft603_model::is_in_endpoint_valid(uint8_t ep) const {
    return (ep & 0x80) != 0 && is_out_endpoint_valid(uint8_t(ep & 0x7F));
}

// control() already holds mutex_ here, so the record and the request log are used directly.
control_result ft603_model::on_control(const setup_packet& setup, std::span<uint8_t> data) {
    if (setup.request == ft603_request_config && setup.request_type == vendor_in)
        return answer_in(data, config_, config_fault_);
    if (setup.request == ft603_request_config && setup.request_type == vendor_out) {
        std::copy_n(data.begin(), std::min(data.size(), config_.size()), config_.begin());
        return {usb_status::ok, data.size()};
    }
    if (setup.request == ft603_request_single_channel && setup.request_type == vendor_out) {
        // The value is only logged for single_channel_requests(); endpoints and routing stay as
        // they are.
        single_channel_.push_back(setup.value);
        return {usb_status::ok, data.size()};
    }
    return standard_control(setup, data);
}

void ft603_model::on_submit(const std::shared_ptr<transfer_request>& request, batch& out) {
    if (request->is_in()) {
        stream_in(request, out);
        return;
    }
    // False means the host had discarded the request first: its bytes are then neither recorded
    // nor looped back, and no completion is due.
    if (!take_out(request)) return;
    const auto bytes = request->data();
    record_out(request->endpoint(), bytes);
    // Queued ahead of the loopback, so deliver() completes the write before any read that its
    // bytes satisfy. Both happen after the lock is released, which also keeps the payload from
    // being completed while it is copied below.
    out.emplace_back(request, usb_status::ok, bytes.size());
    if (loopback_) push_stream(uint8_t(request->endpoint() | 0x80), bytes, out);
}

void ft603_model::inject(unsigned channel, std::span<const uint8_t> bytes) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        // Channel 4 and anything above it go to 0x85, the IN endpoint of interface 0; channel 7 is
        // clamped to 4.
        push_stream(uint8_t(0x81 + std::min(channel, single_channel)), bytes, work);
    }
    deliver(std::move(work));
}

// pending_on() takes the lock itself, so none is taken here.
size_t ft603_model::pending(unsigned channel) const { return pending_on(uint8_t(0x81 + channel)); }

std::vector<uint8_t> ft603_model::out_bytes(unsigned channel) const { return out_on(uint8_t(0x01 + channel)); }

std::array<uint8_t, ft603_config_size> ft603_model::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void ft603_model::set_config(std::span<const uint8_t, ft603_config_size> record) {
    std::lock_guard lock(mutex_);
    std::copy(record.begin(), record.end(), config_.begin());
}

std::vector<uint16_t> ft603_model::single_channel_requests() const {
    std::lock_guard lock(mutex_);
    return single_channel_;
}

// Applies from the next OUT request on; bytes already looped back stay queued for the host.
void ft603_model::set_loopback(bool on) {
    std::lock_guard lock(mutex_);
    loopback_ = on;
}

void ft603_model::set_config_fault(reply_fault fault) {
    std::lock_guard lock(mutex_);
    config_fault_ = fault;
}

}  // namespace fifolynx::emu
