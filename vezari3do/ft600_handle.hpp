// Handler for FT600 and FT601 chips (revision above 0x105; ft600a_handle
// handles the older ones).
#pragma once

#include "dev_handle.hpp"
#include "protocol.hpp"

#include <atomic>
#include <memory>
#include <optional>

namespace vezari3do {

class interrupt_transfer;

// The wire facts the handler family names most, by their short names (their
// home is protocol.hpp): the two endpoints of interface 0 and the codes of
// the 20-byte session command.
using protocol::INTERRUPT_ENDPOINT;
using protocol::session_command;
using protocol::SESSION_ENDPOINT;

class ft600_handle : public dev_handle {
  public:
    // The chip revision (vendor request 0xF1); none when the request failed
    // (logged).  The chip table's factory (session.cpp) picks the handler by
    // it: revision A gets ft600a_handle.
    static std::optional<uint32_t> read_chip_revision(handle_lib& usb);
    static bool is_geniune_device(device_lib& device);

    ft600_handle(handle_lib&& usb, uint32_t firmware_version, FT_DEVICE_INFO& info);
    ~ft600_handle() override;

    void update_device_type(FT_DEVICE_INFO& info);

    uint8_t get_fifo_id_from_ep(uint8_t endpoint) const override;
    bool create(FT_TRANSFER_CONF* confs) override;
    bool get_firmware_version(uint32_t* out) override;
    bool get_chip_config(void* buffer) override;
    uint32_t chip_config_size() const override { return protocol::FT600_CHIP_CONFIG_SIZE; }
    bool set_chip_config(void* buffer) override;
    bool enter_dfu_mode() override;
    bool setup_pipe(uint8_t endpoint, const FT_TRANSFER_CONF* conf, const FT_PIPE_TRANSFER_CONF* pipe_conf) override;
    FT_STATUS read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                             bool stop_on_underrun) override;
    FT_STATUS read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                   async_slot* overlapped, bool stop_on_underrun) override;
    bool stop_session_Ex(uint8_t endpoint) override;
    FT_STATUS SetStreamPipe(pipe* p, uint32_t size) override;
    FT_STATUS ClearStreamPipe(pipe* p) override;
    FT_STATUS write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                            uint32_t timeout_ms) override;
    FT_STATUS write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                  async_slot* overlapped) override;
    bool reset_device() override;
    bool create_fifo_interfaces(size_t count) override;
    bool supports_streaming() const override { return true; }

    bool start_session(uint8_t endpoint, uint32_t length);
    bool stop_session(uint8_t endpoint);
    bool flush_epc_buffer(uint8_t endpoint);
    bool enable_streaming_mode(uint8_t endpoint, uint32_t size);
    // Ends the streaming mode of every pipe that is still streaming, with the
    // stop-session command FT_ClearStreamPipe sends, all of them within one
    // command time-out (CTRL_TRANSFER_TIMEOUT) together.  A pipe whose
    // command failed, or for which no time was left, is logged as
    //   "Failed to stop streaming on pipe 0x<ep> at close: <usb_result_name>\r\n"
    // and the close goes on.  Runs as the handle goes (FT_Close, the
    // session's teardown), after its pipes were closed and once no call
    // holds it; takes each pipe's stream lock in turn.
    void stop_streaming_pipes();

    // Completion of the data notification request (libusb event thread).
    static void intr_cb(interrupt_transfer& request, const usb_completion& done);
    // A completion other than success on a request of endpoint 0x81.
    // Cancel and unplug end the request (false).  Anything else (stall,
    // overflow, protocol error, time-out) is logged at level 1 as
    //   "<what> request failed: <stall|overflow|error|timed out>, re-arming\r\n"
    // and the request is armed again after the usual pause, a stall after
    // clearing the halt (true): one bad packet does not end the channel.
    // Like every completion it never waits: the request keeps the pause.
    static bool retry_failed_request(interrupt_transfer& request, usb_result result, const char* what);
    // Body of one notification thread; gets everything by value and never
    // touches the device handle.
    static void NotificationReadThread_Fun(FT_NOTIFICATION_CALLBACK callback, void* context, FT_NOTIFICATION_INFO info);

    // Starts the detached thread of one notification; may throw
    // std::system_error.  Replaceable so that a failing start can be staged.
    using thread_starter = void (*)(FT_NOTIFICATION_CALLBACK, void*, FT_NOTIFICATION_INFO);
    static void start_notification_thread(FT_NOTIFICATION_CALLBACK callback, void* context, FT_NOTIFICATION_INFO info);
    static std::atomic<thread_starter> notification_thread_starter;

    // The notification requests on 0x81 will never be armed again: each was
    // not started, or ended (cancel, unplug, a failed re-arm).  For tests
    // that must know the channel is over before they look at the bus.
    virtual bool notification_channel_ended() const;

    // The pause after handing a notification to its thread, before the
    // request is armed again (the request waits it out, not the event thread).
    static constexpr unsigned NOTIFICATION_PAUSE_MS = 100;

  protected:
    // The one delivery of a data message from endpoint 0x81, for the data
    // request and for a data message that the revision-A status request
    // took (libusb event thread): decoded, handed to a new thread that calls
    // the registered callback, and `request` re-armed NOTIFICATION_PAUSE_MS
    // after the hand-over; without a callback the message is dropped and the
    // request re-armed at once.  Never waits.
    void deliver_data_message(interrupt_transfer& request, const uint8_t* message);
    bool send_session_command(session_command code, uint8_t endpoint, uint32_t length);
    usb_result send_session_command_status(session_command code, uint8_t endpoint, uint32_t length);

    uint32_t firmware_version;  // immutable after construction
    // The armed notification request; set by create() before publication,
    // destroyed first at close.
    std::unique_ptr<interrupt_transfer> notification;

  private:
    // The steps of create(), in their order.
    bool enable_usb_com_con_bit();
    bool claim_interfaces();
    void arm_notification_request();
    std::optional<protocol::ft600_config> check_chip_config(const uint8_t (&config)[protocol::FT600_CHIP_CONFIG_SIZE]);
    void log_chip_mode(const protocol::ft600_config& config) const;
    bool create_channel_pipes(const FT_TRANSFER_CONF* confs, const protocol::ft600_config& config);
};

}  // namespace vezari3do
