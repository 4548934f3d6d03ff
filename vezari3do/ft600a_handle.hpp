// Handler for FT600/FT601 chips of revision 0x105 and lower ("revision A").
//
// Such a chip reports its GPIO levels through status messages on the same
// interrupt endpoint 0x81 as the data notifications, so this handler keeps a
// second interrupt request there (the status request) beside the data
// request of ft600_handle.  Whichever of the two takes a data notification
// delivers it to the callback; a status message taken by the data request
// reaches the callback as a data notification.  It reads the GPIO levels during set-up, lets the
// chip settle afterwards, never enters streaming mode, and stops every
// transfer session of the chip explicitly before the handle goes.
#pragma once

#include "ft600_handle.hpp"
#include "event_handle.hpp"
#include "interrupt_transfer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vezari3do {

class ft600a_handle : public ft600_handle {
  public:
    // The newest chip revision that this handler serves.
    static constexpr uint32_t LAST_REVISION = 0x105;

    ft600a_handle(handle_lib&& usb, uint32_t revision, FT_DEVICE_INFO& info);
    ~ft600a_handle() override;

    bool create(FT_TRANSFER_CONF* confs) override;
    bool set_gpio_direction(uint8_t mask, uint8_t direction) override;
    bool set_gpio_level(uint8_t mask, uint8_t level) override;
    bool set_gpio_pull(uint8_t mask, uint8_t pull) override;
    // Asks the chip for its levels and waits for the status message: bit 0 is
    // GPIO 0, bit 1 GPIO 1.  The mask is not used.
    bool get_gpio_level(uint8_t mask, uint8_t* out) override;
    FT_STATUS read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                             bool stop_on_underrun) override;
    FT_STATUS read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                   async_slot* overlapped, bool stop_on_underrun) override;
    bool stop_session_Ex(uint8_t endpoint) override;
    // A revision-A chip never runs in streaming mode: both do nothing.
    FT_STATUS SetStreamPipe(pipe* p, uint32_t size) override;
    FT_STATUS ClearStreamPipe(pipe* p) override;
    // These revisions have no streaming mode.
    bool supports_streaming() const override { return false; }
    FT_STATUS write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) override;
    FT_STATUS write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                  async_slot* overlapped) override;
    bool reset_device() override;

    // Ends the status request, then stops the chip's transfer session of
    // every pipe that was set up (IN before OUT, channel by channel), between
    // two short pauses.  Runs at close, at reset and after a failed set-up.
    void safely_stop_device();

    // Completion of the status request (libusb event-handling thread).
    static void intr_cb(interrupt_transfer& request, const usb_completion& done);

    struct gpio_shadow {
        bool gpio0_level;
        bool gpio1_level;
        bool gpio0_direction;
        bool gpio1_direction;
    };
    gpio_shadow get_gpio_shadow() const;
    bool has_status_request() const { return status_request != nullptr; }
    // The data request's and the status request's channel (owner thread).
    bool notification_channel_ended() const override;

    static constexpr unsigned GPIO_READ_TIMEOUT_MS = 4001;
    static constexpr unsigned SETTLE_PAUSE_MS = 500;  // after the set-up
    static constexpr unsigned STOP_PAUSE_MS = 10;     // around the stop-session commands

  private:
    bool send_gpio_command(uint8_t request_bits);

    // Levels: written by the status completion (event thread) and the
    // set-up; directions: written by the set-up.  Atomic, read anywhere.
    std::atomic<bool> gpio0_level{false};
    std::atomic<bool> gpio1_level{false};
    std::atomic<bool> gpio0_direction{false};
    std::atomic<bool> gpio1_direction{false};
    event_handle status_event;  // internally synchronised; set by every valid status message
    // The armed status request.  Set by create() before the handle is
    // published; destroyed by safely_stop_device() on the owner thread
    // (close or reset), after which no completion can reach this handle.
    std::unique_ptr<interrupt_transfer> status_request;
};

}  // namespace vezari3do
