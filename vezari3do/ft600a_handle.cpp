#include "ft600a_handle.hpp"

#include "logging.hpp"
#include "pipe.hpp"

#include <chrono>
#include <thread>

namespace vezari3do {

namespace {

void pause_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

ft600a_handle::ft600a_handle(handle_lib&& usb, uint32_t revision, FT_DEVICE_INFO& info)
    : ft600_handle(std::move(usb), revision, info) {}

ft600a_handle::~ft600a_handle() {
    // The status request and the chip's sessions go first; the data request,
    // the pipes and the USB handle follow in ft600_handle's destructor.
    safely_stop_device();
}

bool ft600a_handle::create(FT_TRANSFER_CONF* confs) {
    if (!usb_lib.claim_interface(0)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to claim FT600 session interface\r\n");
        return false;
    }

    uint8_t config[protocol::FT600_CHIP_CONFIG_SIZE] = {};
    if (!get_chip_config(config)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to get FT600 chip configuration!\r\n");
        return false;
    }

    if (!usb_lib.set_sel(protocol::REVISION_A_SET_SEL_U1, protocol::REVISION_A_SET_SEL_U2))
        logging(FT_LOG_LEVEL_ERROR, "Failed to update U1\r\n");

    // Armed before the data request of ft600_handle::create, so that the
    // answer to the GPIO read below can only land here.
    status_request = std::make_unique<interrupt_transfer>(usb_lib, INTERRUPT_ENDPOINT, &ft600a_handle::intr_cb, this,
                                                          protocol::NOTIFICATION_SIZE);
    if (!status_request->started()) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to submit FT600 interrupt request\r\n");
        return false;
    }

    uint8_t level = 0;
    if (!get_gpio_level(3, &level)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to get FT600 GPIO level\r\n");
        level = 0;
    }
    const uint32_t gpio_config = protocol::load_le32(config + protocol::GPIO_CONFIG_OFFSET);
    gpio0_level.store((level & 0x1) != 0);
    gpio1_level.store((level & 0x2) != 0);
    gpio0_direction.store((gpio_config & protocol::GPIO0_DIRECTION_BIT) != 0);
    gpio1_direction.store((gpio_config & protocol::GPIO1_DIRECTION_BIT) != 0);

    // Interface 0 is held already; the USB_COM_CON step does not apply to
    // these revisions.
    if (!ft600_handle::create(confs)) return false;

    pause_ms(SETTLE_PAUSE_MS);  // the chip needs this before the first transfer
    return true;
}

void ft600a_handle::safely_stop_device() {
    status_request.reset();  // cancelled and waited for
    stop_pipes();
    pause_ms(STOP_PAUSE_MS);
    for (size_t i = 0; i < fifo_interface_count; ++i) {
        for (const auto& p : fifo_interfaces[i].pipes) {  // pipe 0 (IN), then pipe 1 (OUT)
            // A pipe never set up has endpoint 0: stop_session sends nothing.
            if (p && p->get_ep_addr() != 0) stop_session(p->get_ep_addr());
        }
    }
    pause_ms(STOP_PAUSE_MS);
}

bool ft600a_handle::reset_device() {
    // The status request is not armed again: after a reset the handle has
    // no claimed interfaces to carry it.
    safely_stop_device();
    return ft600_handle::reset_device();
}

bool ft600a_handle::send_gpio_command(uint8_t request_bits) {
    protocol::session_frame command =
        protocol::make_session_command(protocol::session_command::gpio_read, request_bits, 0);
    return usb_lib.bulk_xfr(SESSION_ENDPOINT, command.data(), static_cast<int>(command.size()));
}

bool ft600a_handle::get_gpio_level(uint8_t, uint8_t* out) {
    // Without the status request nobody would take the answer: fail at once
    // instead of waiting the whole time-out.
    if (!out || !status_request) return false;
    status_event.wait_ms(0);  // clears an earlier, unrelated status
    if (!send_gpio_command(0)) return false;
    if (!status_event.wait_ms(GPIO_READ_TIMEOUT_MS)) return false;
    *out = static_cast<uint8_t>((gpio1_level.load() ? 0x2 : 0) | (gpio0_level.load() ? 0x1 : 0));
    return true;
}

ft600a_handle::gpio_shadow ft600a_handle::get_gpio_shadow() const {
    return {gpio0_level.load(), gpio1_level.load(), gpio0_direction.load(), gpio1_direction.load()};
}

// GPIO writes and pulls serve library functions the bridge never calls.
bool ft600a_handle::set_gpio_direction(uint8_t, uint8_t) { return false; }
bool ft600a_handle::set_gpio_level(uint8_t, uint8_t) { return false; }
bool ft600a_handle::set_gpio_pull(uint8_t, uint8_t) { return false; }

FT_STATUS ft600a_handle::read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                        uint32_t timeout_ms, bool stop_on_underrun) {
    return ft600_handle::read_from_pipe(p, buffer, length, transferred, timeout_ms, stop_on_underrun);
}

FT_STATUS ft600a_handle::write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                       uint32_t timeout_ms) {
    return ft600_handle::write_to_pipe(p, buffer, length, transferred, timeout_ms);
}

FT_STATUS ft600a_handle::read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                              async_slot* overlapped, bool stop_on_underrun) {
    return ft600_handle::read_from_pipe_Async(p, buffer, length, transferred, overlapped, stop_on_underrun);
}

FT_STATUS ft600a_handle::write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                             async_slot* overlapped) {
    return ft600_handle::write_to_pipe_Async(p, buffer, length, transferred, overlapped);
}

bool ft600a_handle::stop_session_Ex(uint8_t endpoint) { return stop_session(endpoint); }

FT_STATUS ft600a_handle::SetStreamPipe(pipe*, uint32_t) { return FT_OK; }

FT_STATUS ft600a_handle::ClearStreamPipe(pipe*) { return FT_OK; }

bool ft600a_handle::notification_channel_ended() const {
    return ft600_handle::notification_channel_ended() &&
           (!status_request || !status_request->started() || status_request->finished());
}

void ft600a_handle::intr_cb(interrupt_transfer& request, const usb_completion& done) {
    if (done.result != usb_result::completed) {
        retry_failed_request(request, done.result, "FT600 status");
        return;
    }
    auto* self = static_cast<ft600a_handle*>(request.owner());
    const uint8_t* message = done.buffer;
    const int length = static_cast<int>(done.actual_length);
    const protocol::status_message status = protocol::classify_status_message(message, length);
    switch (status.kind) {
        case protocol::status_message::bad_length:
            logging(FT_LOG_LEVEL_ERROR, "Invalid FT600 notification length %d\r\n", length);
            break;
        case protocol::status_message::data:
            // Not a status: a data notification that this request happened to
            // take instead of the data request (both wait on 0x81, and the chip
            // completes whichever waits longest).  Dropping it would leave the
            // announced bytes in the chip, and since the two requests take turns
            // that would be every other announcement; so it is delivered exactly
            // as the data request delivers its messages.
            logging(FT_LOG_LEVEL_ERROR, "Invalid FT600 notification type %d\r\n",
                    message[protocol::NOTIFICATION_TYPE_OFFSET]);
            self->deliver_data_message(request, message);
            return;  // re-armed by the delivery, after its pause
        case protocol::status_message::bad_id:
            logging(FT_LOG_LEVEL_ERROR, "Invalid FT600 notification id %d\r\n",
                    message[protocol::NOTIFICATION_ENDPOINT_OFFSET] >> 6);
            break;
        case protocol::status_message::gpio_status:
            self->gpio0_level.store(status.gpio0);
            self->gpio1_level.store(status.gpio1);
            self->status_event.set();
            break;
    }
    request.rearm();
}

}  // namespace vezari3do
