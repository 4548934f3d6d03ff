// Emulated USB devices for the rig: FT600/FT601 (current and older
// revisions), FT603, a hub and a mouse.
//
// Each model is a plain C++ object behind the usb_function boundary.  It keeps
// its state under its own mutex, so the rig's ioctl thread, libusb's threads
// (through the rig) and a test thread may all call it at once.  The bytes a
// transfer moves change hands under that mutex, as on the bus: the model
// hands them to the request with set_partial() (IN: the bytes written into
// it; OUT: the payload the chip took) before it acts on them, so a cancel or
// an unplug that comes before the completion reports them, and a request
// the host discarded first moves nothing.  Completions are collected under
// the lock and delivered after it is released.  The rig therefore never
// holds its own lock while it calls submit() or control().
//
// Test API conventions: "channel" is a FIFO channel number (0-based), "ep" an
// endpoint address.  Fault switches can be flipped at any time.
#pragma once

#include "fifolynx/emu/testbed.hpp"
#include "fifolynx/emu/usb_function.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace fifolynx::emu {

// Descriptors are built with the rig's builders (testbed.hpp:
// device_descriptor_bytes, config_descriptor_bytes).

// ---------------------------------------------------------------------------
// FT600/FT601 wire formats

inline constexpr uint8_t ft60x_session_ep = 0x01;
inline constexpr uint8_t ft60x_notification_ep = 0x81;
inline constexpr uint8_t ft60x_request_revision = 0xF1;  // vendor IN, 4 bytes LE
inline constexpr uint8_t ft60x_request_config = 0xCF;    // wValue 1 IN / 0 OUT, 152 bytes
inline constexpr uint8_t ft60x_request_register = 3;     // wValue addr>>16, wIndex addr&0xFFFF
inline constexpr uint8_t usb_request_set_sel = 48;       // standard OUT, 6 bytes
inline constexpr size_t ft60x_config_size = 152;
inline constexpr size_t ft60x_register_chunk = 512;
inline constexpr uint32_t ft60x_reg_usb_com_con = 0x18000;
inline constexpr uint32_t ft60x_reg_identity = 0x18400;
inline constexpr uint32_t ft60x_identity_ft601 = 0x2000000;  // bit 25
inline constexpr size_t ft60x_notification_size = 12;

// Offsets in the 152-byte chip configuration record.
inline constexpr size_t ft60x_cfg_fifo_mode = 138;
inline constexpr size_t ft60x_cfg_channel_config = 139;
inline constexpr size_t ft60x_cfg_optional_features = 140;   // u16 LE
inline constexpr uint16_t ft60x_notification_bits = 0x003C;  // optional_features: channel i is bit 2 + i
inline constexpr size_t ft60x_cfg_gpio = 148;                // u32 LE

enum class session_code : uint8_t {
    stop = 0,
    start = 1,
    streaming = 2,
    flush = 3,
    gpio = 0x10,  // older revisions: GPIO command, byte 4 = request bits (0 = read)
};

// One transfer the chip took on endpoint 0x01, as it arrived.
struct session_command {
    std::vector<uint8_t> raw;  // the bytes as sent
    bool well_formed = false;  // exactly 20 bytes
    uint8_t endpoint = 0;      // byte 4
    uint8_t code = 0;          // byte 5
    uint32_t length = 0;       // bytes 8-11
};

// 20-byte command as the host library sends it (for tests that compare).
std::array<uint8_t, 20> encode_session_command(uint8_t endpoint, uint8_t code, uint32_t length);
session_command parse_session_command(std::span<const uint8_t> bytes);

// 12-byte messages on endpoint 0x81.
std::array<uint8_t, 12> data_notification(uint8_t in_endpoint, uint16_t length);
std::array<uint8_t, 12> gpio_status_message(bool gpio0, bool gpio1);

// ---------------------------------------------------------------------------
// Common base: strings, claims, endpoint queues, faults shared by all models

// How a control request that may be made to fail is answered.
enum class reply_fault {
    none,         // answered normally
    stall,        // the request stalls
    short_reply,  // IN: fewer bytes than asked for
};

class emulated_device : public usb_function {
  public:
    ~emulated_device() override;

    std::optional<std::string> string_descriptor(uint8_t index) const override;
    control_result control(const setup_packet& setup, std::span<uint8_t> data) final;
    void submit(std::shared_ptr<transfer_request> request) final;
    int claim_interface(int number) override;
    void release_interface(int number) override;
    int reset() override;

    // Strings (index 0 is the language list, the rig's business).
    void set_string(uint8_t index, std::string text);
    void set_string_unreadable(uint8_t index, bool unreadable = true);

    // Claims.
    void refuse_claim(int interface, int error = EBUSY);  // error 0: allow again
    std::set<int> claimed_interfaces() const;
    int resets() const;

    // Endpoint faults.
    void stall_next(uint8_t ep);                       // one-shot, bulk or interrupt
    void hang_endpoint(uint8_t ep, bool hang = true);  // IN requests park until discarded
    // OUT requests on out_ep: the model takes the next `after_bytes` bytes
    // as usual (whole requests that fit), then takes nothing: every request
    // from the first that does not fit parks, whole, until release_out
    // (they then go on in order), a discard (cancel, time-out) or an unplug
    // (no_device).  parked(out_ep) counts them.
    void hold_out(uint8_t out_ep, size_t after_bytes = 0);
    void release_out(uint8_t out_ep);
    // Completes the oldest request parked on IN endpoint ep (an armed
    // interrupt request, a bulk read waiting for data) with `status`, as the
    // bus would: stall leaves the endpoint halted (every later request
    // stalls at once) until the host sends CLEAR_FEATURE(ENDPOINT_HALT);
    // overflow hands over a full buffer; error is a protocol error.  False
    // when nothing was parked there.
    bool fail_parked(uint8_t ep, usb_status status);
    bool halted(uint8_t ep) const;
    int halt_clears(uint8_t ep) const;  // CLEAR_FEATURE(ENDPOINT_HALT) requests for ep
    // The device went away: every parked request completes with no_device,
    // and so does every later transfer and control request.
    void disconnect();
    bool disconnected() const;

    // Endpoint-level view (the chip classes add channel-level helpers).
    size_t parked(uint8_t ep) const;         // requests waiting on ep (not discarded)
    size_t pending_on(uint8_t in_ep) const;  // bytes or messages waiting for the host
    // What the host wrote to ep: everything, or, once more than that was
    // written, at least its most recent out_record_limit bytes (the oldest
    // go, so that a long run does not keep every byte it moved).
    std::vector<uint8_t> out_on(uint8_t out_ep) const;
    static constexpr size_t out_record_limit = size_t{64} << 20;
    void clear_out(uint8_t out_ep);
    // Wait (test helper) until at least n requests are parked on ep.
    bool wait_parked(uint8_t ep, size_t n, std::chrono::milliseconds timeout) const;

  protected:
    emulated_device() = default;

    struct completion {
        completion(std::shared_ptr<transfer_request> r, usb_status s, size_t n, uint8_t ep = 0)
            : request(std::move(r)), status(s), actual(n), endpoint(ep) {}
        std::shared_ptr<transfer_request> request;
        usb_status status;
        size_t actual;
        uint8_t endpoint;      // IN completions of stream_in and message_in
        bool message = false;  // a message endpoint's
    };
    using batch = std::vector<completion>;

    // Called with mutex_ held.
    virtual control_result on_control(const setup_packet& setup, std::span<uint8_t> data) = 0;
    virtual void on_submit(const std::shared_ptr<transfer_request>& request, batch& out) = 0;
    virtual bool is_in_endpoint_valid(uint8_t ep) const = 0;
    virtual bool is_out_endpoint_valid(uint8_t ep) const = 0;

    // Standard requests every device answers (SET_CONFIGURATION,
    // SET_INTERFACE, CLEAR/SET_FEATURE, GET_STATUS, GET_CONFIGURATION,
    // GET_INTERFACE); anything else stalls.
    static control_result standard_control(const setup_packet& setup, std::span<uint8_t> data);

    // Helpers for derived models, mutex_ held.
    // Byte-stream IN endpoint: a request takes up to its length, completes
    // short with what there is, parks when nothing is there.
    void stream_in(const std::shared_ptr<transfer_request>& request, batch& out);
    void push_stream(uint8_t in_ep, std::span<const uint8_t> bytes, batch& out);
    void clear_stream(uint8_t in_ep);
    size_t stream_waiting(uint8_t in_ep) const;  // bytes not yet taken on a stream endpoint
    // Message IN endpoint (interrupt): each request takes one whole message,
    // oldest request first.
    void message_in(const std::shared_ptr<transfer_request>& request, batch& out);
    void push_message(uint8_t in_ep, std::vector<uint8_t> message, batch& out);
    void record_out(uint8_t out_ep, std::span<const uint8_t> bytes);
    // The chip takes an OUT request's whole payload: handed over at once, so
    // that a cancel or an unplug before the completion reports it taken.
    // False when the host had discarded the request first: the chip never
    // saw it, and the model does nothing with it.
    static bool take_out(const std::shared_ptr<transfer_request>& request);
    // Runs a batch built under the lock (call without the lock).
    void deliver(batch work);

    mutable std::mutex mutex_;
    mutable std::condition_variable parked_changed_;  // notified under mutex_

  private:
    struct in_queue {
        std::deque<uint8_t> bytes;                  // stream endpoints
        std::deque<std::vector<uint8_t>> messages;  // message endpoints
        std::deque<std::shared_ptr<transfer_request>> parked;
        // The oldest parked request when it already holds `filled` bytes
        // (whole packets; see stream_packet_), else null.
        std::shared_ptr<transfer_request> filling;
        size_t filled = 0;
    };
    void resume_held(uint8_t ep, batch& out);
    bool take_within_hold(uint8_t ep, size_t bytes);  // false: the request parks
    void serve_stream(uint8_t ep, in_queue& q, batch& out);
    void serve_messages(uint8_t ep, in_queue& q, batch& out);
    in_queue& queue(uint8_t ep);

    // guarded by mutex_
    std::map<uint8_t, std::string> strings_;
    std::set<uint8_t> unreadable_strings_;
    std::map<int, int> claim_errors_;
    std::set<int> claimed_;
    int resets_ = 0;
    std::set<uint8_t> stall_next_;
    std::set<uint8_t> halted_;
    std::map<uint8_t, int> halt_clears_;
    std::set<uint8_t> hung_eps_;
    std::map<uint8_t, size_t> held_out_;                   // OUT endpoint -> bytes still taken before holding
    std::vector<std::shared_ptr<transfer_request>> hung_;  // held IN and OUT requests, in submit order
    std::map<uint8_t, in_queue> in_;
    std::map<uint8_t, std::vector<uint8_t>> out_;
    bool disconnected_ = false;

  protected:
    // guarded by mutex_; set by derived constructors
    bool keep_out_bytes_ = true;
    // How a stream request that asks for more than is waiting ends.  0: at
    // once with what there is (a chip that sends a short or zero-length
    // packet as soon as it runs dry).  Otherwise the max packet size: the
    // bytes go out as packets, a short one ends the request, and a request
    // that took only whole packets keeps waiting for more (or for its
    // time-out or cancel, which hand over what it took).
    size_t stream_packet_ = 0;
};

// ---------------------------------------------------------------------------
// FT600 / FT601

// How the chip announces bytes waiting on its IN channels (data messages on
// 0x81).
enum class announce_mode {
    new_data,  // each arrival is announced once, never again
    leftover,  // as new_data, and after each bulk IN read that leaves bytes
               // waiting, the bytes still waiting are announced again
};

// How the chip ends a bulk IN read that asks for more than it holds.
enum class read_end {
    at_once,       // at once with what it holds (a short or zero-length packet)
    short_packet,  // only with a short packet: holding a whole number of
                   // 1024-byte packets, it sends them and the read waits for
                   // more data, its time-out or a cancel
};

enum class gpio_reply {
    immediate,  // status message queued as the command arrives
    never,      // the command is taken but never answered
    delayed,    // answered after ft60x_options::gpio_delay
};

struct ft60x_options {
    bool ft601 = true;  // false: FT600
    uint16_t vid = 0x0403;
    std::optional<uint16_t> pid;  // default 0x601F (FT601) / 0x601E (FT600)
    uint32_t revision = 0x110;    // answer of vendor request 0xF1
    uint8_t fifo_mode = 1;        // 0 = 245 mode, 1 = 600 mode
    uint8_t channel_config = 0;   // 0 four, 1 two, 2 one, 3 one OUT only, 4 one IN only
    // Bit 1: no cancelled session on a FIFO underrun; bits 2-5: notification
    // messages on FIFO channels 0-3.  The chip announces data only on the
    // channels whose bit is set (the default: all four).
    uint16_t optional_features = 0x003E;
    uint32_t gpio_config = 0;  // u32 at offset 148
    std::string manufacturer = "Fifolynx";
    std::string description = "Lynx SuperSpeed-FIFO Bridge";
    std::string serial = "FT601S0001";
    bool loopback = false;    // OUT channel i bytes come back on IN channel i
    bool auto_notify = true;  // announce loopback/injected bytes on 0x81
    announce_mode announce = announce_mode::new_data;
    read_end read_ending = read_end::at_once;
    bool keep_out_bytes = true;  // record OUT data for out_bytes()
    // Older revisions (<= 0x105).
    bool set_sel_refused = false;
    gpio_reply gpio_answer = gpio_reply::immediate;
    std::chrono::milliseconds gpio_delay{100};
    bool gpio0 = false;
    bool gpio1 = false;
};

struct register_write {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
};

class ft60x_model final : public emulated_device {
  public:
    explicit ft60x_model(ft60x_options options = {});
    ~ft60x_model() override;

    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;

    // Data.
    // Bytes for the host on IN channel; with notify a data message (or one per
    // 65535 bytes) is queued on 0x81.
    void inject(unsigned channel, std::span<const uint8_t> bytes, bool notify = true);
    void notify(uint8_t in_endpoint, uint16_t length);          // raw data message
    void send_raw_interrupt(std::span<const uint8_t> message);  // any length
    size_t pending(unsigned channel) const;                     // bytes waiting on IN channel
    std::vector<uint8_t> out_bytes(unsigned channel) const;     // bytes written to OUT channel (see out_on)
    size_t interrupts_pending() const;                          // messages not yet taken
    std::vector<session_command> session_commands() const;
    void clear_session_commands();
    // Streaming mode, per FIFO endpoint: on with an enable-streaming command
    // (code 2; its length is the streaming size), off with a stop-session
    // command (code 0).  A streaming endpoint moves data without sessions.
    std::optional<uint32_t> streaming_size(uint8_t ep) const;
    // Sessions: a start-session command (code 1) grants its endpoint that
    // many bytes of requests, added to what earlier commands granted (so the
    // commands of several transfers in flight may come first, in order);
    // each bulk request on a FIFO endpoint that is not streaming uses up its
    // length.  Requests submitted while nothing was granted are counted
    // here (the chip would not serve them).  A stop-session clears the grant.
    size_t requests_without_session(uint8_t ep) const;
    void set_auto_notify(bool on);
    void set_loopback(bool on);
    void set_announce(announce_mode mode);
    void set_read_end(read_end mode);

    // Chip configuration record (what 0xCF reads; writes by the host land here).
    std::array<uint8_t, ft60x_config_size> config() const;
    void set_config(std::span<const uint8_t, ft60x_config_size> record);
    void set_fifo_mode(uint8_t mode);
    void set_channel_config(uint8_t config);
    void set_optional_features(uint16_t features);
    void set_gpio_config(uint32_t value);
    int config_writes() const;

    // Registers: 32-bit words, little-endian, byte addressed.  Unknown
    // addresses read as 0.
    uint32_t read_register(uint32_t address) const;
    void write_register(uint32_t address, uint32_t value);
    std::vector<register_write> register_writes() const;                // host writes, in order
    std::vector<std::pair<uint32_t, uint16_t>> register_reads() const;  // (address, length)

    // Older revisions.
    std::vector<std::array<uint8_t, 6>> set_sel_requests() const;
    void set_gpio_levels(bool gpio0, bool gpio1);
    void set_gpio_reply(gpio_reply mode, std::chrono::milliseconds delay = std::chrono::milliseconds{100});
    void set_set_sel_refused(bool refused);
    int gpio_reads() const;

    // Faults.
    void set_revision_fault(reply_fault fault);
    void set_config_fault(reply_fault fault);  // config read
    void set_config_write_fails(bool fails);
    void set_register_read_fails(bool fails);
    void set_register_write_fails(bool fails);
    void set_session_commands_fail(bool fail);  // transfers on 0x01 stall

    const ft60x_options& options() const { return options_; }  // as constructed

  private:
    control_result on_control(const setup_packet& setup, std::span<uint8_t> data) override;
    void on_submit(const std::shared_ptr<transfer_request>& request, batch& out) override;
    bool is_in_endpoint_valid(uint8_t ep) const override;
    bool is_out_endpoint_valid(uint8_t ep) const override;

    void take_session_command(std::span<const uint8_t> bytes, batch& out);
    void queue_bytes(unsigned channel, std::span<const uint8_t> bytes, bool notify, batch& out);
    void queue_gpio_status(batch& out);
    void announce_leftovers(size_t first_new, batch& out);
    // Whether the configuration record in force turns notification messages
    // on for IN endpoint `in_ep` (bits 2-5 of optional_features).  Under mutex_.
    bool notifies_on(uint8_t in_ep) const;
    void gpio_timer_loop(std::stop_token stop);
    unsigned channel_layout() const;  // 0..4, from channel_config (bad values: four channels)

    const ft60x_options options_;
    // guarded by mutex_
    std::array<uint8_t, ft60x_config_size> config_{};
    int config_writes_ = 0;
    std::map<uint32_t, uint8_t> memory_;
    std::vector<register_write> register_writes_;
    std::vector<std::pair<uint32_t, uint16_t>> register_reads_;
    std::vector<session_command> commands_;
    std::map<uint8_t, uint32_t> streaming_;      // endpoint -> streaming size
    std::map<uint8_t, uint64_t> granted_;        // endpoint -> session bytes not yet asked for
    std::map<uint8_t, size_t> without_session_;  // endpoint -> requests made outside a session
    std::vector<std::array<uint8_t, 6>> set_sel_;
    bool loopback_ = false;
    bool auto_notify_ = true;
    announce_mode announce_ = announce_mode::new_data;
    bool gpio0_ = false;
    bool gpio1_ = false;
    gpio_reply gpio_answer_ = gpio_reply::immediate;
    std::chrono::milliseconds gpio_delay_{100};
    bool set_sel_refused_ = false;
    int gpio_reads_ = 0;
    reply_fault revision_fault_ = reply_fault::none;
    reply_fault config_fault_ = reply_fault::none;
    bool config_write_fails_ = false;
    bool register_read_fails_ = false;
    bool register_write_fails_ = false;
    bool session_fails_ = false;
    std::deque<std::chrono::steady_clock::time_point> gpio_due_;
    std::condition_variable_any gpio_wake_;  // waits on mutex_
    // guarded by mutex_ (started with the first delayed answer); joined by the destructor
    std::jthread gpio_timer_;
};

// ---------------------------------------------------------------------------
// FT603

inline constexpr size_t ft603_config_size = 428;
inline constexpr uint8_t ft603_request_config = 1;          // vendor IN/OUT, 428 bytes
inline constexpr uint8_t ft603_request_single_channel = 4;  // vendor OUT, wValue, no data
inline constexpr size_t ft603_cfg_in = 12;                  // + channel
inline constexpr size_t ft603_cfg_out = 16;                 // + channel
inline constexpr size_t ft603_cfg_firmware = 28;            // 16 bytes of text

struct ft603_options {
    uint16_t vid = 0x0403;
    uint16_t pid = 0x6030;
    unsigned interfaces = 5;      // 2..5: interface 0 plus interfaces - 1 channels
    uint8_t protocol = 2;         // interface protocol, 2 or 3
    uint8_t in_channels = 0x0F;   // bit i: channel i has an IN endpoint (config byte 12+i)
    uint8_t out_channels = 0x0F;  // bit i: channel i has an OUT endpoint (config byte 16+i)
    std::string firmware = "1.2.3-rel";
    std::string manufacturer = "Fifolynx";
    std::string description = "Lynx FT603 SuperSpeed Bridge";
    std::string serial = "FT603S0001";
    bool loopback = false;  // OUT 0x01+i comes back on IN 0x81+i
    bool keep_out_bytes = true;
};

class ft603_model final : public emulated_device {
  public:
    explicit ft603_model(ft603_options options = {});

    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;

    // channel 0..3 (endpoints 0x81+i / 0x01+i), 4 = single-channel mode (0x85 / 0x05)
    void inject(unsigned channel, std::span<const uint8_t> bytes);
    size_t pending(unsigned channel) const;
    std::vector<uint8_t> out_bytes(unsigned channel) const;

    std::array<uint8_t, ft603_config_size> config() const;
    void set_config(std::span<const uint8_t, ft603_config_size> record);
    std::vector<uint16_t> single_channel_requests() const;  // wValue of each request 4
    void set_loopback(bool on);
    void set_config_fault(reply_fault fault);

    const ft603_options& options() const { return options_; }

  private:
    control_result on_control(const setup_packet& setup, std::span<uint8_t> data) override;
    void on_submit(const std::shared_ptr<transfer_request>& request, batch& out) override;
    bool is_in_endpoint_valid(uint8_t ep) const override;
    bool is_out_endpoint_valid(uint8_t ep) const override;

    const ft603_options options_;
    // guarded by mutex_
    std::array<uint8_t, ft603_config_size> config_{};
    std::vector<uint16_t> single_channel_;
    bool loopback_ = false;
    reply_fault config_fault_ = reply_fault::none;
};

// ---------------------------------------------------------------------------
// Other devices on the bus

struct hub_options {
    uint16_t vid = 0x1D6B;
    uint16_t pid = 0x0003;
    bool super_speed = true;
};

// Hub (class 9): one interrupt IN endpoint 0x81 that never reports a change.
class hub_model final : public emulated_device {
  public:
    explicit hub_model(hub_options options = {});
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;

  private:
    control_result on_control(const setup_packet& setup, std::span<uint8_t> data) override;
    void on_submit(const std::shared_ptr<transfer_request>& request, batch& out) override;
    bool is_in_endpoint_valid(uint8_t ep) const override { return ep == 0x81; }
    bool is_out_endpoint_valid(uint8_t) const override { return false; }
    const hub_options options_;
};

struct mouse_options {
    uint16_t vid = 0x046D;
    uint16_t pid = 0xC077;
};

// HID boot mouse (class 3 on the interface): 4-byte reports on interrupt IN 0x81.
class mouse_model final : public emulated_device {
  public:
    explicit mouse_model(mouse_options options = {});
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    void move(int8_t dx, int8_t dy, uint8_t buttons = 0);

  private:
    control_result on_control(const setup_packet& setup, std::span<uint8_t> data) override;
    void on_submit(const std::shared_ptr<transfer_request>& request, batch& out) override;
    bool is_in_endpoint_valid(uint8_t ep) const override { return ep == 0x81; }
    bool is_out_endpoint_valid(uint8_t) const override { return false; }
    const mouse_options options_;
};

// ---------------------------------------------------------------------------
// Creation from the tool's "--device KIND,key=value,..." options.
//
// Kinds and keys (numbers in decimal, 0x hex or 0 octal; booleans
// 1/0/true/false/yes/no/on/off): model_kinds() and model_keys(kind) list
// them, and fifolynx-emulate --help prints that list.  Short names: rev =
// revision, channels = channel_config (the chip's code: 0 four channels, 1
// two, 2 one, 3 one OUT only, 4 one IN only), fifo = fifo_mode, desc =
// description.  A boolean given with no value ("loopback=") is true.  Where
// a device sits (bus, address, port, speed) and its node's mode are the
// rig's, not keys here.  An unknown kind or key, or a bad value, throws
// std::invalid_argument.
struct model_key {
    std::string name;
    std::string hint;  // "N", "BOOL", "TEXT", or the accepted words "a|b|c"
    bool boolean() const { return hint == "BOOL"; }
};
const std::vector<std::string>& model_kinds();
const std::map<std::string, std::string>& model_key_aliases();  // short name -> key
std::vector<model_key> model_keys(const std::string& kind);     // sorted by name
// The key a name (long or short) stands for, or none for an unknown name.
std::optional<model_key> find_model_key(const std::string& kind, const std::string& given);
std::shared_ptr<usb_function> make_model(const std::string& kind, const std::map<std::string, std::string>& keys);

}  // namespace fifolynx::emu
