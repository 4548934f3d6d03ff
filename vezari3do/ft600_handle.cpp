#include "ft600_handle.hpp"

#include "device_checks.hpp"
#include "interrupt_transfer.hpp"
#include "library_pin.hpp"
#include "logging.hpp"
#include "pipe.hpp"
#include "status.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>

namespace vezari3do {

namespace {

using protocol::load_le32;
using protocol::store_le32;

}  // namespace

std::optional<uint32_t> ft600_handle::read_chip_revision(handle_lib& usb) {
    uint8_t raw[4] = {};
    if (!usb.vendor_get(protocol::CHIP_REVISION_REQUEST, 0, 0, raw, sizeof raw)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to get chip revision\r\n");
        return std::nullopt;
    }
    return load_le32(raw);
}

// The configuration is read only for a device whose own descriptor fits.
bool ft600_handle::is_geniune_device(device_lib& device) { return ft600_descriptors_match(device); }

ft600_handle::ft600_handle(handle_lib&& usb, uint32_t revision, FT_DEVICE_INFO& info)
    : dev_handle(std::move(usb)), firmware_version(revision) {
    update_device_type(info);
}

ft600_handle::~ft600_handle() {
    // The request goes first: once this returns its completion can no
    // longer run, so nothing reaches this handle from the event thread.
    notification.reset();
    // The chip would stay in streaming mode for the next open.
    stop_streaming_pipes();
}

void ft600_handle::update_device_type(FT_DEVICE_INFO& info) {
    uint8_t raw[4] = {};
    if (dev_handle::memory_access(false, protocol::CHIP_IDENTITY_REGISTER, raw, sizeof raw)) {
        info.type = (load_le32(raw) & protocol::FT601_IDENTITY_BIT) ? FT_DEVICE_601 : FT_DEVICE_600;
        return;
    }
    uint16_t product = 0;
    if (!usb_lib.get_vid_pid(nullptr, &product)) return;
    if (product == protocol::FT600_PRODUCT_ID)
        info.type = FT_DEVICE_600;
    else if (product == protocol::FT601_PRODUCT_ID)
        info.type = FT_DEVICE_601;
}

uint8_t ft600_handle::get_fifo_id_from_ep(uint8_t endpoint) const {
    return static_cast<uint8_t>((endpoint & 0x7F) - protocol::FIFO_OUT_ENDPOINT);
}

// Set-up of an opened chip, in the order of its USB traffic: the USB_COM_CON
// fix of some firmware, the two interfaces, the chip configuration, the
// notification request, then the FIFO channels and their pipes.
bool ft600_handle::create(FT_TRANSFER_CONF* confs_arg) {
    const FT_TRANSFER_CONF* confs = transfer_confs_or_defaults(confs_arg);

    if (!enable_usb_com_con_bit()) return false;
    if (!claim_interfaces()) return false;

    uint8_t config[protocol::FT600_CHIP_CONFIG_SIZE] = {};
    if (!get_chip_config(config)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to get FT600 chip configuration!\r\n");
        return false;
    }

    arm_notification_request();

    const std::optional<protocol::ft600_config> parsed = check_chip_config(config);
    if (!parsed) return false;
    log_chip_mode(*parsed);

    if (!create_fifo_interfaces(parsed->channel_count)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to init FT600 FIFO interface!\r\n");
        return false;
    }
    return create_channel_pipes(confs, *parsed);
}

// Firmware 0x107 to 0x109 needs bit 21 of USB_COM_CON set; it is written only
// when it was clear.
bool ft600_handle::enable_usb_com_con_bit() {
    if (firmware_version <= 0x106 || firmware_version > 0x109) return true;
    uint8_t raw[4] = {};
    if (!memory_access(false, protocol::USB_COM_CON, raw, sizeof raw)) {
        logging(FT_LOG_LEVEL_INFO, "Failed to read USB_COM_CON register\r\n");
        return false;
    }
    const uint32_t value = load_le32(raw);
    if (!(value & protocol::USB_COM_CON_BIT)) {
        store_le32(raw, value | protocol::USB_COM_CON_BIT);
        if (!memory_access(true, protocol::USB_COM_CON, raw, sizeof raw)) {
            logging(FT_LOG_LEVEL_INFO, "Failed to write USB_COM_CON register\r\n");
            return false;
        }
    }
    return true;
}

bool ft600_handle::claim_interfaces() {
    if (!usb_lib.claim_interface(0)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to claim FT600 session interface\r\n");
        return false;
    }
    if (!usb_lib.claim_interface(1)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to claim FT600 fifo interface\r\n");
        return false;
    }
    return true;
}

void ft600_handle::arm_notification_request() {
    // Whether the request started is not examined: without it the device
    // works, only without notifications.
    notification = std::make_unique<interrupt_transfer>(usb_lib, INTERRUPT_ENDPOINT, &ft600_handle::intr_cb, this,
                                                        protocol::NOTIFICATION_SIZE);
}

// Logs the optional features (and the settings this library wants changed),
// then whether the record is usable; none when it is not.
std::optional<protocol::ft600_config> ft600_handle::check_chip_config(
    const uint8_t (&config)[protocol::FT600_CHIP_CONFIG_SIZE]) {
    protocol::config_fault fault = protocol::config_fault::none;
    std::optional<protocol::ft600_config> parsed = protocol::parse_ft600_config(config, &fault);
    const uint16_t optional_features = protocol::load_le16(config + protocol::OPTIONAL_FEATURES_OFFSET);
    logging(FT_LOG_LEVEL_INFO, "Optional features:%X\r\n", optional_features);
    if (!(optional_features & protocol::FEATURE_DISABLE_CANCEL_SESSION_UNDERRUN))
        logging(FT_LOG_LEVEL_ERROR, "Please turn off disable cancel session during FIFO underrun.\r\n");
    if (optional_features & protocol::FEATURE_NOTIFICATION_CHANNELS)
        logging(FT_LOG_LEVEL_ERROR, "Please enable disable notification on all channels.\r\n");
    if (!parsed) {
        logging(FT_LOG_LEVEL_ERROR, fault == protocol::config_fault::wrong_mode
                                        ? "Wrong FT600 chip configuration!\r\n"
                                        : "Wrong FT600 channel configuration!\r\n");
    }
    return parsed;
}

void ft600_handle::log_chip_mode(const protocol::ft600_config& config) const {
    logging(FT_LOG_LEVEL_INFO, "firmware_version=0x%0x\n", firmware_version);
    if (config.fifo_mode == protocol::FIFO_MODE_245)
        logging(FT_LOG_LEVEL_INFO, "FIFO_MODE_245\n");
    else if (config.fifo_mode == protocol::FIFO_MODE_600)
        logging(FT_LOG_LEVEL_INFO, "FIFO_MODE_600\n");
    else
        logging(FT_LOG_LEVEL_INFO, "FIFO_MODE UNKNOWN!!!\n");
    logging(FT_LOG_LEVEL_INFO, "channel_count=%d\n", static_cast<int>(config.channel_count));
}

// A one-channel chip has its one direction only; otherwise each channel gets
// its OUT pipe, then its IN pipe.
bool ft600_handle::create_channel_pipes(const FT_TRANSFER_CONF* confs, const protocol::ft600_config& config) {
    const size_t channel_count = config.channel_count;
    if (channel_count == 1 && config.channel_config == protocol::CONFIG_ONE_CHANNEL_IN)
        return create_pipe(0, protocol::FIFO_IN_ENDPOINT, &confs[0]);
    if (channel_count == 1 && config.channel_config == protocol::CONFIG_ONE_CHANNEL_OUT)
        return create_pipe(0, protocol::FIFO_OUT_ENDPOINT, &confs[0]);
    for (size_t i = 0; i < channel_count; ++i) {
        const auto channel = static_cast<uint8_t>(i);
        if (!create_pipe(channel, static_cast<uint8_t>(protocol::FIFO_OUT_ENDPOINT + i), &confs[i])) return false;
        if (!create_pipe(channel, static_cast<uint8_t>(protocol::FIFO_IN_ENDPOINT + i), &confs[i])) return false;
    }
    return true;
}

bool ft600_handle::create_fifo_interfaces(size_t count) {
    dev_handle::create_fifo_interfaces(count);
    if (firmware_version <= 0x10F) {
        for (size_t i = 0; i < fifo_interface_count; ++i) {
            fifo_interfaces[i].pipes[0] = std::make_unique<pause_on_short_packet_pipe>();
            fifo_interfaces[i].pipes[1] = std::make_unique<pause_on_short_packet_pipe>();
        }
    }
    return true;
}

bool ft600_handle::get_firmware_version(uint32_t* out) {
    if (!out) return false;
    *out = firmware_version;
    return true;
}

bool ft600_handle::get_chip_config(void* buffer) {
    return usb_lib.vendor_get(protocol::CHIP_CONFIG_REQUEST, 1, 0, static_cast<uint8_t*>(buffer),
                              buffer ? protocol::FT600_CHIP_CONFIG_SIZE : 0);
}

bool ft600_handle::set_chip_config(void* buffer) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (bytes) {
        uint8_t* features = bytes + protocol::OPTIONAL_FEATURES_OFFSET;
        protocol::store_le16(features, protocol::load_le16(features) & ~protocol::FEATURES_CLEARED_ON_WRITE);
    }
    return usb_lib.vendor_set(protocol::CHIP_CONFIG_REQUEST, 0, 0, bytes, bytes ? protocol::FT600_CHIP_CONFIG_SIZE : 0);
}

bool ft600_handle::enter_dfu_mode() {
    return false;  // firmware update is not supported by this library
}

bool ft600_handle::setup_pipe(uint8_t endpoint, const FT_TRANSFER_CONF* conf, const FT_PIPE_TRANSFER_CONF*) {
    if (conf && conf->no_epc_flush == 0 && (endpoint & 0x80)) {
        if (!flush_epc_buffer(endpoint)) {
            logging(FT_LOG_LEVEL_INFO, "Failed to flush FT600 EPC buffer\r\n");
            return false;
        }
    }
    return true;
}

FT_STATUS ft600_handle::read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                       uint32_t timeout_ms, bool stop_on_underrun) {
    // The command's failure is logged by the USB layer; the transfer is
    // attempted all the same and reports its own outcome.
    // One operation on the pipe: the command, then the pieces.
    const protocol::session_frame command =
        protocol::make_session_command(session_command::start_session, p->get_ep_addr(), length);
    (void)stop_on_underrun;
    return p->read(buffer, length, transferred, timeout_ms, p->is_streaming() ? nullptr : &command);
}

FT_STATUS ft600_handle::write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                      uint32_t timeout_ms) {
    const protocol::session_frame command =
        protocol::make_session_command(session_command::start_session, p->get_ep_addr(), length);
    return p->write(buffer, length, transferred, timeout_ms, p->is_streaming() ? nullptr : &command);
}

// The command is submitted as the transfer starts, so with several in
// flight on a pipe the chip gets the commands in the order of their
// transfers, each before its data.
FT_STATUS ft600_handle::read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                             async_slot* overlapped, bool) {
    if (transferred) *transferred = 0;
    const protocol::session_frame command =
        protocol::make_session_command(session_command::start_session, p->get_ep_addr(), length);
    return start_async(p, buffer, length, p->is_streaming() ? nullptr : &command, overlapped);
}

FT_STATUS ft600_handle::write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                            async_slot* overlapped) {
    if (transferred) *transferred = 0;
    const protocol::session_frame command =
        protocol::make_session_command(session_command::start_session, p->get_ep_addr(), length);
    return start_async(p, buffer, length, p->is_streaming() ? nullptr : &command, overlapped);
}

bool ft600_handle::stop_session_Ex(uint8_t endpoint) { return stop_session(endpoint); }

// The pipe's stream lock is held across the command and the flag, so that
// the switches of one pipe reach the chip one at a time and the flag always
// says what the last command that the chip took did.
FT_STATUS ft600_handle::SetStreamPipe(pipe* p, uint32_t size) {
    if (!p || !p->is_set_up()) return FT_INVALID_PARAMETER;
    lock_guard guard(p->get_stream_lock());
    const usb_result sent = send_session_command_status(session_command::enable_streaming, p->get_ep_addr(), size);
    if (sent != usb_result::completed) return request_status(sent);
    p->set_streaming(true);
    return FT_OK;
}

// Clearing ends the chip's streaming session on the pipe with a stop-session
// command; later transfers are preceded by their start-session command
// again.  The pipe stays streaming when the chip did not take the command.
FT_STATUS ft600_handle::ClearStreamPipe(pipe* p) {
    if (!p || !p->is_set_up()) return FT_INVALID_PARAMETER;
    lock_guard guard(p->get_stream_lock());
    const usb_result sent = send_session_command_status(session_command::stop_session, p->get_ep_addr(), 0);
    if (sent != usb_result::completed) return request_status(sent);
    p->set_streaming(false);
    return FT_OK;
}

void ft600_handle::stop_streaming_pipes() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CTRL_TRANSFER_TIMEOUT);
    apply_on_all_pipes([&](pipe& p) {
        lock_guard guard(p.get_stream_lock());
        if (!p.is_streaming()) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A time-out of 0 would be none at all.
        usb_result result = usb_result::timed_out;
        if (left.count() > 0) {
            protocol::session_frame command =
                protocol::make_session_command(session_command::stop_session, p.get_ep_addr(), 0);
            int sent = 0;
            result = usb_lib.bulk_xfr_ext(SESSION_ENDPOINT, command.data(), static_cast<int>(command.size()), &sent,
                                          static_cast<unsigned>(left.count()));
        }
        if (result == usb_result::completed) {
            p.set_streaming(false);
            return;
        }
        logging(FT_LOG_LEVEL_ERROR, "Failed to stop streaming on pipe 0x%02X at close: %s\r\n", p.get_ep_addr(),
                usb_result_name(result));
    });
}

bool ft600_handle::reset_device() { return dev_handle::reset_device(); }

bool ft600_handle::send_session_command(session_command code, uint8_t endpoint, uint32_t length) {
    protocol::session_frame command = protocol::make_session_command(code, endpoint, length);
    return usb_lib.bulk_xfr(SESSION_ENDPOINT, command.data(), static_cast<int>(command.size()));
}

usb_result ft600_handle::send_session_command_status(session_command code, uint8_t endpoint, uint32_t length) {
    protocol::session_frame command = protocol::make_session_command(code, endpoint, length);
    return usb_lib.bulk_xfr_status(SESSION_ENDPOINT, command.data(), static_cast<int>(command.size()));
}

bool ft600_handle::start_session(uint8_t endpoint, uint32_t length) {
    return send_session_command(session_command::start_session, endpoint, length);
}

bool ft600_handle::stop_session(uint8_t endpoint) {
    return endpoint != 0 && send_session_command(session_command::stop_session, endpoint, 0);
}

bool ft600_handle::flush_epc_buffer(uint8_t endpoint) {
    return endpoint != 0 && send_session_command(session_command::flush_epc, endpoint, 0);
}

bool ft600_handle::enable_streaming_mode(uint8_t endpoint, uint32_t size) {
    return send_session_command(session_command::enable_streaming, endpoint, size);
}

void ft600_handle::start_notification_thread(FT_NOTIFICATION_CALLBACK callback, void* context,
                                             FT_NOTIFICATION_INFO info) {
    std::thread(&ft600_handle::NotificationReadThread_Fun, callback, context, info).detach();
}

std::atomic<ft600_handle::thread_starter> ft600_handle::notification_thread_starter{
    &ft600_handle::start_notification_thread};

bool ft600_handle::notification_channel_ended() const {
    return !notification || !notification->started() || notification->finished();
}

bool ft600_handle::retry_failed_request(interrupt_transfer& request, usb_result result, const char* what) {
    const char* failure = meaning_of(result).failure;
    if (!failure) {
        // Cancelled (teardown) or no device: the channel ends silently.
        request.finish();
        return false;
    }
    logging(FT_LOG_LEVEL_ERROR, "%s request failed: %s, re-arming\r\n", what, failure);
    const std::chrono::milliseconds pause(NOTIFICATION_PAUSE_MS);
    if (result == usb_result::stall)
        request.rearm_clearing_halt(pause);
    else
        request.rearm(pause);
    return true;
}

void ft600_handle::deliver_data_message(interrupt_transfer& request, const uint8_t* message) {
    const FT_NOTIFICATION_INFO info = protocol::decode_notification(message);
    const auto [callback, context] = get_callback();
    if (!callback) {
        // Dropped: nobody listens.  Taken again after the same pause as a
        // delivered one: a chip that announces after every read would
        // otherwise cost a completion and a message per read, for nothing.
        request.rearm(std::chrono::milliseconds(NOTIFICATION_PAUSE_MS));
        return;
    }
    // The thread is detached and nobody waits for it to leave the library's
    // code, so from now on dlclose must never unload that code.
    fifolynx::pin_this_library();
    try {
        notification_thread_starter.load()(callback, context, info);
    } catch (const std::exception&) {
        // No thread for this message (std::system_error): it is lost, the
        // channel goes on.
    }
    // The request takes its next message no earlier than the pause after
    // this hand-over, which keeps this request's callbacks that far apart.
    // The pause is the request's own: the completion returns at once, since
    // the event thread it runs on also completes every pipe's transfers.
    request.rearm(std::chrono::milliseconds(NOTIFICATION_PAUSE_MS));
}

void ft600_handle::intr_cb(interrupt_transfer& request, const usb_completion& done) {
    if (done.result != usb_result::completed) {
        retry_failed_request(request, done.result, "FT600 notification");
        return;
    }
    // Neither the received length nor the type byte is looked at: whatever
    // completes this request is a data message.
    static_cast<ft600_handle*>(request.owner())->deliver_data_message(request, done.buffer);
}

void ft600_handle::NotificationReadThread_Fun(FT_NOTIFICATION_CALLBACK callback, void* context,
                                              FT_NOTIFICATION_INFO info) {
    callback(context, E_FT_NOTIFICATION_CALLBACK_TYPE_DATA, &info);
}

}  // namespace vezari3do
