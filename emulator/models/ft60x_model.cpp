// FT600/FT601 USB 3.0 FIFO bridge: vendor requests, chip configuration
// record, registers, session commands on 0x01, FIFO channels on 0x02-0x05 /
// 0x82-0x85 and messages on the interrupt endpoint 0x81.  Revisions 0x105
// and below also answer SET_SEL and the GPIO read command.
#include "fifolynx/emu/models.hpp"

#include "reply_bytes.hpp"

#include <algorithm>

namespace fifolynx::emu {

namespace {

using detail::answer_in;
using detail::put_le16;
using detail::put_le32;
using detail::vendor_in;
using detail::vendor_out;

constexpr uint32_t newest_revision_a = 0x105;
constexpr size_t max_notified_length = 0xFFFF;
constexpr size_t bulk_packet = 1024;  // FIFO endpoints at super speed

// The chip keeps its USB strings in the record as string descriptors, one
// after the other.
size_t put_string(std::span<uint8_t> area, size_t at, const std::string& text) {
    // Two header bytes plus two per character: "AB" has length 6 and is stored as 06 03 41 00 42
    // 00, so the next string starts at at + 6.
    const size_t length = 2 + 2 * text.size();
    // A string that does not fit is left out whole rather than cut, and at comes back unchanged,
    // so the next string takes its place. The length must fit in one byte, which allows at most
    // 126 characters.
    if (at + length > area.size() || length > 0xFF) return at;
    area[at] = uint8_t(length);
    area[at + 1] = 0x03;
    for (size_t i = 0; i < text.size(); ++i) {
        area[at + 2 + 2 * i] = uint8_t(text[i]);
        area[at + 3 + 2 * i] = 0;
    }
    return at + length;
}

}  // namespace

ft60x_model::ft60x_model(ft60x_options options) : options_(std::move(options)) {
    const uint16_t pid = options_.pid.value_or(options_.ft601 ? 0x601F : 0x601E);
    keep_out_bytes_ = options_.keep_out_bytes;
    loopback_ = options_.loopback;
    auto_notify_ = options_.auto_notify;
    announce_ = options_.announce;
    // Zero lets a read complete with whatever bytes are waiting. With 1024, a 4096-byte read that
    // has received 2048 bytes stays parked for more, while one that received 2148 completes,
    // because its last packet was short.
    stream_packet_ = options_.read_ending == read_end::short_packet ? bulk_packet : 0;
    gpio0_ = options_.gpio0;
    gpio1_ = options_.gpio1;
    gpio_answer_ = options_.gpio_answer;
    gpio_delay_ = options_.gpio_delay;
    set_sel_refused_ = options_.set_sel_refused;

    std::span<uint8_t> cfg(config_);
    put_le16(cfg, 0, options_.vid);
    put_le16(cfg, 2, pid);
    // The three strings share 128 bytes from offset 4. They are a copy separate from the ones
    // set_string() stores below, so writing the record later does not change the string
    // descriptors.
    auto strings = cfg.subspan(4, 128);
    size_t at = put_string(strings, 0, options_.manufacturer);
    at = put_string(strings, at, options_.description);
    put_string(strings, at, options_.serial);
    config_[132] = 0x09;  // interrupt interval
    config_[133] = 0xE0;  // self powered, remote wake-up
    put_le16(cfg, 134, 96);
    config_[ft60x_cfg_fifo_mode] = options_.fifo_mode;
    config_[ft60x_cfg_channel_config] = options_.channel_config;
    put_le16(cfg, ft60x_cfg_optional_features, options_.optional_features);
    put_le32(cfg, ft60x_cfg_gpio, options_.gpio_config);

    for (uint32_t i = 0; i < 4; ++i) {
        memory_[ft60x_reg_usb_com_con + i] = 0;
        memory_[ft60x_reg_identity + i] = 0;
    }
    memory_[ft60x_reg_identity] = 0x01;
    // Registers are stored one byte per address, low byte first, so offset 3 holds bits 24 to 31,
    // the part of the identity that marks an FT601.
    if (options_.ft601) memory_[ft60x_reg_identity + 3] = uint8_t(ft60x_identity_ft601 >> 24);

    set_string(1, options_.manufacturer);
    set_string(2, options_.description);
    set_string(3, options_.serial);
}

// The timer thread uses mutex_, the queues and the condition variable, so it has to end while all
// members still exist. The stop request also wakes its waits, which take the stop token. Without a
// delayed GPIO answer the thread was never started.
ft60x_model::~ft60x_model() {
    if (gpio_timer_.joinable()) {
        gpio_timer_.request_stop();
        gpio_timer_.join();
    }
}

std::vector<uint8_t> ft60x_model::device_descriptor() const {
    device_descriptor_fields d;
    d.bcd_usb = 0x0300;
    d.device_class = 0xEF;
    d.device_subclass = 0x02;
    d.device_protocol = 0x01;
    d.vendor_id = options_.vid;
    // Same choice as in the constructor, taken from options_ and not from the record: a host that
    // rewrites the record does not change the ids reported here.
    d.product_id = options_.pid.value_or(options_.ft601 ? 0x601F : 0x601E);
    d.bcd_device = 0x0000;
    return device_descriptor_bytes(d);
}

// Reads config_ without locking, so the caller must hold mutex_. Values above 4 count as layout 0:
// a stored 7 gives four channels in both directions.
unsigned ft60x_model::channel_layout() const {
    const uint8_t value = config_[ft60x_cfg_channel_config];
    return value <= 4 ? value : 0;
}

std::vector<uint8_t> ft60x_model::config_descriptor() const {
    // Needed here, unlike in device_descriptor(), because the layout comes from config_, which the
    // host or a setter can change at any time. The endpoint checks called below rely on this lock.
    std::lock_guard lock(mutex_);
    config_fields c;
    interface_fields session;
    session.number = 0;
    session.endpoints.push_back({.address = ft60x_session_ep, .attributes = 0x02, .max_packet_size = 1024});
    session.endpoints.push_back(
        {.address = ft60x_notification_ep, .attributes = 0x03, .max_packet_size = 16, .interval = 9});
    interface_fields fifo;
    fifo.number = 1;
    // Layout 1 yields 0x02, 0x82, 0x03 and 0x83; layout 3 yields 0x02 alone. Using the same checks
    // as submit() keeps the descriptor and the accepted endpoints in step.
    for (uint8_t ep = 0x02; ep <= 0x05; ++ep) {
        if (is_out_endpoint_valid(ep)) fifo.endpoints.push_back({.address = ep, .attributes = 0x02});
        const uint8_t in = uint8_t(ep | 0x80);
        if (is_in_endpoint_valid(in)) fifo.endpoints.push_back({.address = in, .attributes = 0x02});
    }
    c.interfaces = {session, fifo};
    return config_descriptor_bytes(c);
}

bool ft60x_model::is_in_endpoint_valid(uint8_t ep) const {
    if (ep == ft60x_notification_ep) return true;
    // 0x82 becomes channel 0 and 0x85 channel 3. The result is signed so that endpoint numbers
    // below 2 turn negative and fail the range tests instead of wrapping.
    const int channel = (ep & 0x7F) - 2;
    switch (channel_layout()) {
        case 0:
            return channel >= 0 && channel < 4;
        case 1:
            return channel >= 0 && channel < 2;
        case 2:
        case 4:
            return channel == 0;
        default:
            return false;  // 3: OUT only
    }
}

bool ft60x_model::is_out_endpoint_valid(uint8_t ep) const {
    if (ep == ft60x_session_ep) return true;
    // The direction bit is not masked off: an IN address such as 0x82 becomes 128 and fails each
    // range test.
    const int channel = ep - 2;
    switch (channel_layout()) {
        case 0:
            return channel >= 0 && channel < 4;
        case 1:
            return channel >= 0 && channel < 2;
        case 2:
        case 3:
            return channel == 0;
        default:
            return false;  // 4: IN only
    }
}

control_result ft60x_model::on_control(const setup_packet& setup, std::span<uint8_t> data) {
    const uint8_t type = setup.request_type;
    if (type == vendor_in && setup.request == ft60x_request_revision) {
        std::array<uint8_t, 4> revision{};
        put_le32(revision, 0, options_.revision);
        return answer_in(data, revision, revision_fault_);
    }
    // The pair of direction and value selects the action: IN with 1 reads the record, OUT with 0
    // writes it. Any other pair stalls here and does not reach standard_control().
    if (setup.request == ft60x_request_config) {
        if (type == vendor_in && setup.value == 1) return answer_in(data, config_, config_fault_);
        if (type == vendor_out && setup.value == 0) {
            if (config_write_fails_) return {usb_status::stall, 0};
            const size_t n = std::min(data.size(), config_.size());
            // Takes effect at once, since the channel layout and the notification bits are read
            // from config_ whenever they are needed. A short payload replaces only the front of
            // the record.
            std::copy_n(data.begin(), n, config_.begin());
            ++config_writes_;
            return {usb_status::ok, data.size()};
        }
        return {usb_status::stall, 0};
    }
    if (setup.request == ft60x_request_register && (type == vendor_in || type == vendor_out)) {
        // One chunk of the chip's address space; the chip takes at most 512
        // bytes per request.
        if (data.size() > ft60x_register_chunk) return {usb_status::stall, 0};
        // value carries the upper half and index the lower: value 0x0001 with index 0x0020
        // addresses 0x00010020.
        const uint32_t address = uint32_t(setup.value) << 16 | setup.index;
        if (type == vendor_in) {
            if (register_read_fails_) return {usb_status::stall, 0};
            // Only reads that succeed are logged. The cast loses nothing, because longer requests
            // were stalled above.
            register_reads_.emplace_back(address, uint16_t(data.size()));
            for (size_t i = 0; i < data.size(); ++i) {
                // Bytes never written read as zero; find() keeps a read from adding entries to the
                // map.
                auto it = memory_.find(address + uint32_t(i));
                data[i] = it == memory_.end() ? 0 : it->second;
            }
            return {usb_status::ok, data.size()};
        }
        if (register_write_fails_) return {usb_status::stall, 0};
        // The chunk is logged whole, in arrival order, while memory_ keeps only the latest value
        // of each byte.
        register_writes_.push_back({address, {data.begin(), data.end()}});
        for (size_t i = 0; i < data.size(); ++i) memory_[address + uint32_t(i)] = data[i];
        return {usb_status::ok, data.size()};
    }
    if (type == 0x00 && setup.request == usb_request_set_sel) {
        // A refused request is stalled before it is recorded, so set_sel_requests() lists accepted
        // payloads only.
        if (data.size() != 6 || set_sel_refused_) return {usb_status::stall, 0};
        std::array<uint8_t, 6> payload{};
        std::copy_n(data.begin(), 6, payload.begin());
        set_sel_.push_back(payload);
        return {usb_status::ok, 6};
    }
    return standard_control(setup, data);
}

void ft60x_model::on_submit(const std::shared_ptr<transfer_request>& request, batch& out) {
    const uint8_t ep = request->endpoint();
    // Session bookkeeping for FIFO endpoints that are not streaming. After a start of 4096, a
    // 1024-byte request leaves 3072, an 8192-byte one then brings it to 0, and the next is counted
    // in without_session_. This only counts: the transfer is served all the same.
    if (ep != ft60x_notification_ep && ep != ft60x_session_ep && !streaming_.count(ep)) {
        uint64_t& granted = granted_[ep];
        const uint64_t asked = request->data().size();
        if (granted == 0)
            ++without_session_[ep];
        else
            granted -= std::min(granted, asked);
    }
    if (ep == ft60x_notification_ep) {
        message_in(request, out);
    } else if (request->is_in()) {
        // resume_held() runs several requests through one batch, so completions may be there
        // already. Remembering the size keeps the leftovers of earlier ones from being announced
        // again.
        const size_t first_new = out.size();
        stream_in(request, out);
        announce_leftovers(first_new, out);
    } else if (ep == ft60x_session_ep) {
        // The command is neither recorded nor carried out. The endpoint is not marked as halted,
        // so commands work again as soon as the fault is switched off.
        if (session_fails_) {
            out.emplace_back(request, usb_status::stall, 0);
            return;
        }
        if (!take_out(request)) return;
        const auto bytes = request->data();
        // Queued before the command runs, so the host sees its write end before any GPIO answer
        // that the command triggers.
        out.emplace_back(request, usb_status::ok, bytes.size());
        take_session_command(bytes, out);
    } else {
        if (!take_out(request)) return;
        const auto bytes = request->data();
        record_out(ep, bytes);
        out.emplace_back(request, usb_status::ok, bytes.size());
        // The OUT endpoint number minus 2 is the channel: data written to 0x03 is channel 1 and
        // comes back on 0x83.
        if (loopback_) queue_bytes(unsigned(ep - 2), bytes, auto_notify_, out);
    }
}

void ft60x_model::take_session_command(std::span<const uint8_t> bytes, batch& out) {
    auto command = parse_session_command(bytes);
    // Malformed commands are kept too, so session_commands() shows everything that arrived; they
    // just have no effect.
    commands_.push_back(command);
    if (!command.well_formed) return;
    switch (static_cast<session_code>(command.code)) {
        case session_code::start:
            // Grants add up: two starts of 4096 cover 8192 bytes of requests.
            granted_[command.endpoint] += command.length;
            break;
        case session_code::streaming:
            streaming_[command.endpoint] = command.length;
            break;
        case session_code::stop:
            // Ends both kinds of session, but leaves parked requests and bytes still waiting for
            // the host where they are.
            streaming_.erase(command.endpoint);
            granted_.erase(command.endpoint);
            break;
        case session_code::flush:
            // Whatever the chip still holds for the host on that channel is gone.
            if (command.endpoint & 0x80) clear_stream(command.endpoint);
            break;
        case session_code::gpio:
            // The write still completes normally on a newer revision; no status message follows
            // and the read is not counted.
            if (options_.revision > newest_revision_a || command.endpoint != 0) break;
            ++gpio_reads_;
            if (gpio_answer_ == gpio_reply::immediate) {
                queue_gpio_status(out);
            } else if (gpio_answer_ == gpio_reply::delayed) {
                const auto due = std::chrono::steady_clock::now() + gpio_delay_;
                // Kept sorted, because set_gpio_reply() may shorten the delay between two
                // commands, and the later command is then due first. upper_bound leaves answers
                // with equal times in order of arrival.
                gpio_due_.insert(std::upper_bound(gpio_due_.begin(), gpio_due_.end(), due), due);
                // The thread is started by the first delayed answer and then serves all later
                // ones. It blocks on mutex_ until the caller lets go of it.
                if (!gpio_timer_.joinable())
                    gpio_timer_ = std::jthread([this](std::stop_token stop) { gpio_timer_loop(stop); });
                // The loop may be asleep with nothing to do or waiting for a later time, so it has
                // to look at the front again.
                gpio_wake_.notify_all();
            }
            break;
        default:
            break;
    }
}

// Holds mutex_ except while it waits or delivers. After each wake-up it starts over from the front
// entry, since the list may have changed in between.
void ft60x_model::gpio_timer_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (gpio_due_.empty()) {
            gpio_wake_.wait(lock, stop, [this] { return !gpio_due_.empty(); });
            continue;
        }
        const auto due = gpio_due_.front();
        if (std::chrono::steady_clock::now() < due) {
            // Ends at the due time, on a stop request, or early when an answer due sooner has been
            // put in front.
            gpio_wake_.wait_until(lock, stop, due,
                                  [this, due] { return !gpio_due_.empty() && gpio_due_.front() < due; });
            continue;
        }
        gpio_due_.pop_front();
        batch work;
        // The pin levels are read now, not when the command arrived, so a set_gpio_levels() during
        // the delay shows in the answer.
        queue_gpio_status(work);
        // Completions run without the lock, as in the other paths, so one that leads back into the
        // model does not find mutex_ held by this thread.
        lock.unlock();
        deliver(std::move(work));
        lock.lock();
    }
}

void ft60x_model::queue_gpio_status(batch& out) {
    auto message = gpio_status_message(gpio0_, gpio1_);
    push_message(ft60x_notification_ep, {message.begin(), message.end()}, out);
}

void ft60x_model::queue_bytes(unsigned channel, std::span<const uint8_t> bytes, bool notify, batch& out) {
    const uint8_t in_ep = uint8_t(0x82 + channel);
    const size_t first_new = out.size();
    push_stream(in_ep, bytes, out);  // may complete reads that were waiting
    // The length field has 16 bits: larger amounts take several messages.
    // A channel whose notification bit is off announces nothing.
    for (size_t left = notify && notifies_on(in_ep) ? bytes.size() : 0; left > 0;) {
        // 70000 bytes are announced as 65535 and then 4465.
        const size_t n = std::min(left, max_notified_length);
        auto message = data_notification(in_ep, uint16_t(n));
        push_message(ft60x_notification_ep, {message.begin(), message.end()}, out);
        left -= n;
    }
    // After the arrival's own messages: what a waiting read left is
    // announced again only once it was announced at all.
    announce_leftovers(first_new, out);
}

void ft60x_model::announce_leftovers(size_t first_new, batch& out) {
    if (announce_ != announce_mode::leftover) return;
    // One message per IN endpoint whose reads (completions first_new and
    // later) left bytes waiting: the amount still waiting, at most what the
    // length field holds.
    std::set<uint8_t> read_from;
    // The endpoints are collected before anything is sent, because push_message() appends to out
    // and could invalidate c. The set also merges several reads: three on 0x82 that leave 300
    // bytes cause one message of 300. Completed interrupt messages are skipped.
    for (size_t i = first_new; i < out.size(); ++i) {
        const completion& c = out[i];
        if (!c.message && c.endpoint >= 0x82 && c.endpoint <= 0x85) read_from.insert(c.endpoint);
    }
    for (uint8_t ep : read_from) {
        if (!notifies_on(ep)) continue;
        // Read after the completions, so it is what remains now. Unlike a new arrival, a larger
        // amount is not split: 70000 waiting bytes are announced as 65535.
        const size_t left = std::min(stream_waiting(ep), max_notified_length);
        if (left == 0) continue;
        auto message = data_notification(ep, uint16_t(left));
        push_message(ft60x_notification_ep, {message.begin(), message.end()}, out);
    }
}

bool ft60x_model::notifies_on(uint8_t in_ep) const {
    // An endpoint below 0x82 wraps to a huge number, and the test for channel < 4 rejects it
    // before it is used as a shift count.
    const unsigned channel = unsigned(in_ep - 0x82);
    // The low byte comes first, and channel n is bit n + 2: a value of 0x0014 enables channels 0
    // and 2.
    const unsigned features = config_[ft60x_cfg_optional_features] | config_[ft60x_cfg_optional_features + 1] << 8;
    return channel < 4 && (features & (0x4u << channel)) != 0;
}

// notify replaces the auto_notify_ setting for this call, but the channel's bit in the optional
// features still has to be on for an arrival message.
void ft60x_model::inject(unsigned channel, std::span<const uint8_t> bytes, bool notify) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        queue_bytes(channel, bytes, notify, work);
    }
    deliver(std::move(work));
}

// Sends the message as given, whatever the feature bits say and whatever is queued, so it can
// announce data that is not there.
void ft60x_model::notify(uint8_t in_endpoint, uint16_t length) {
    auto message = data_notification(in_endpoint, length);
    send_raw_interrupt(message);
}

void ft60x_model::send_raw_interrupt(std::span<const uint8_t> message) {
    batch work;
    {
        std::lock_guard lock(mutex_);
        // The content is not checked. A message longer than the interrupt request that receives it
        // completes that request with overflow.
        push_message(ft60x_notification_ep, {message.begin(), message.end()}, work);
    }
    deliver(std::move(work));
}

size_t ft60x_model::pending(unsigned channel) const { return pending_on(uint8_t(0x82 + channel)); }

std::vector<uint8_t> ft60x_model::out_bytes(unsigned channel) const { return out_on(uint8_t(0x02 + channel)); }

// This endpoint is fed with messages only, so the result counts messages, not bytes.
size_t ft60x_model::interrupts_pending() const { return pending_on(ft60x_notification_ep); }

std::vector<session_command> ft60x_model::session_commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

void ft60x_model::clear_session_commands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

// nullopt means the endpoint is not streaming, which differs from a stream started with size 0.
std::optional<uint32_t> ft60x_model::streaming_size(uint8_t ep) const {
    std::lock_guard lock(mutex_);
    auto it = streaming_.find(ep);
    if (it == streaming_.end()) return std::nullopt;
    return it->second;
}

size_t ft60x_model::requests_without_session(uint8_t ep) const {
    std::lock_guard lock(mutex_);
    auto it = without_session_.find(ep);
    return it == without_session_.end() ? 0 : it->second;
}

void ft60x_model::set_auto_notify(bool on) {
    std::lock_guard lock(mutex_);
    auto_notify_ = on;
}

// Switching the mode sends nothing by itself; bytes already waiting are considered at the next
// read or arrival.
void ft60x_model::set_announce(announce_mode mode) {
    std::lock_guard lock(mutex_);
    announce_ = mode;
}

void ft60x_model::set_read_end(read_end mode) {
    std::lock_guard lock(mutex_);
    // A read already parked with whole packets is not released by the switch; it ends under the
    // new rule when more bytes come.
    stream_packet_ = mode == read_end::short_packet ? bulk_packet : 0;
}

void ft60x_model::set_loopback(bool on) {
    std::lock_guard lock(mutex_);
    loopback_ = on;
}

std::array<uint8_t, ft60x_config_size> ft60x_model::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void ft60x_model::set_config(std::span<const uint8_t, ft60x_config_size> record) {
    std::lock_guard lock(mutex_);
    std::copy(record.begin(), record.end(), config_.begin());
}

void ft60x_model::set_fifo_mode(uint8_t mode) {
    std::lock_guard lock(mutex_);
    config_[ft60x_cfg_fifo_mode] = mode;
}

void ft60x_model::set_channel_config(uint8_t config) {
    std::lock_guard lock(mutex_);
    // Requests parked on an endpoint that the new layout drops stay parked; only later submits are
    // checked against it.
    config_[ft60x_cfg_channel_config] = config;
}

void ft60x_model::set_optional_features(uint16_t features) {
    std::lock_guard lock(mutex_);
    put_le16(config_, ft60x_cfg_optional_features, features);
}

void ft60x_model::set_gpio_config(uint32_t value) {
    std::lock_guard lock(mutex_);
    put_le32(config_, ft60x_cfg_gpio, value);
}

// Counts accepted writes by the host; set_config() and the other setters do not add to it.
int ft60x_model::config_writes() const {
    std::lock_guard lock(mutex_);
    return config_writes_;
}

// Puts the low byte first: 0x01 at offset 0 and 0x02 at offset 3 give 0x02000001. Neither this nor
// write_register() appears in the logs of host accesses, and the register faults do not affect
// them.
uint32_t ft60x_model::read_register(uint32_t address) const {
    std::lock_guard lock(mutex_);
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i)
        if (auto it = memory_.find(address + i); it != memory_.end()) value |= uint32_t(it->second) << (8 * i);
    return value;
}

void ft60x_model::write_register(uint32_t address, uint32_t value) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < 4; ++i) memory_[address + i] = uint8_t(value >> (8 * i));
}

std::vector<register_write> ft60x_model::register_writes() const {
    std::lock_guard lock(mutex_);
    return register_writes_;
}

std::vector<std::pair<uint32_t, uint16_t>> ft60x_model::register_reads() const {
    std::lock_guard lock(mutex_);
    return register_reads_;
}

std::vector<std::array<uint8_t, 6>> ft60x_model::set_sel_requests() const {
    std::lock_guard lock(mutex_);
    return set_sel_;
}

void ft60x_model::set_gpio_levels(bool gpio0, bool gpio1) {
    std::lock_guard lock(mutex_);
    gpio0_ = gpio0;
    gpio1_ = gpio1;
}

// Governs later commands only: answers already scheduled keep their time and are sent even if the
// mode changes.
void ft60x_model::set_gpio_reply(gpio_reply mode, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    gpio_answer_ = mode;
    gpio_delay_ = delay;
}

void ft60x_model::set_set_sel_refused(bool refused) {
    std::lock_guard lock(mutex_);
    set_sel_refused_ = refused;
}

int ft60x_model::gpio_reads() const {
    std::lock_guard lock(mutex_);
    return gpio_reads_;
}

void ft60x_model::set_revision_fault(reply_fault fault) {
    std::lock_guard lock(mutex_);
    revision_fault_ = fault;
}

void ft60x_model::set_config_fault(reply_fault fault) {
    std::lock_guard lock(mutex_);
    config_fault_ = fault;
}

void ft60x_model::set_config_write_fails(bool fails) {
    std::lock_guard lock(mutex_);
    config_write_fails_ = fails;
}

void ft60x_model::set_register_read_fails(bool fails) {
    std::lock_guard lock(mutex_);
    register_read_fails_ = fails;
}

void ft60x_model::set_register_write_fails(bool fails) {
    std::lock_guard lock(mutex_);
    register_write_fails_ = fails;
}

void ft60x_model::set_session_commands_fail(bool fail) {
    std::lock_guard lock(mutex_);
    session_fails_ = fail;
}

}  // namespace fifolynx::emu
