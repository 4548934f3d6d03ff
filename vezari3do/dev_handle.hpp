// Device handles: one open FT60x device.  dev_ops is the abstract interface of
// every chip handler; dev_handle is their common base and owns the USB handle,
// the FIFO channels with their pipes and the notification callback.
#pragma once

#include "d3er_types.h"
#include "library.hpp"
#include "protocol.hpp"
#include "sync.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vezari3do {

class pipe;
struct async_slot;

// The operations of a chip handler.  Each line says whether the operation
// may block, which locks it runs under or takes, and what it reports.  No
// operation takes the session lock or a handle's callback lock.  "Pinned":
// an FT_* call holds the handle in the live-handle registry; "set-up": runs
// inside FT_Create's create(), under the session lock, before the handle is
// published.  Failures are logged where the USB access layer does not log
// them already.
class dev_ops {
  public:
    // Channel of a pipe id (FT600/FT601: (id & 0x7F) - 2; FT603: - 1), not
    // checked against the channels there are.  Pure; pinned.
    virtual uint8_t get_fifo_id_from_ep(uint8_t endpoint) const = 0;
    // Configures the chip and builds its channels and pipes from `confs` (one
    // record per channel, or null for the defaults).  Set-up; blocks for its
    // control transfers and session commands (1000 ms each) and, revision A,
    // the GPIO read (up to 4001 ms) and the settle pause; arms the interrupt
    // requests (their locks).  False on failure.
    virtual bool create(FT_TRANSFER_CONF* confs) = 0;
    // FT600/FT601: the revision read at open, no I/O; FT603: reads the
    // configuration head (one control transfer).  Pinned.  False on failure.
    virtual bool get_firmware_version(uint32_t* out) = 0;
    // Reads (get) or writes (set) the chip configuration record of
    // chip_config_size() bytes: one control transfer, blocks up to 1000 ms.
    // Pinned or set-up; no lock.  False on failure or a null buffer.
    virtual bool get_chip_config(void* buffer) = 0;
    // The record's size (FT600/FT601 152, FT603 428).  Pure.
    virtual uint32_t chip_config_size() const = 0;
    virtual bool set_chip_config(void* buffer) = 0;
    // GPIO writes: no handler supports them (false, no I/O).
    virtual bool set_gpio_direction(uint8_t mask, uint8_t direction) = 0;
    virtual bool set_gpio_level(uint8_t mask, uint8_t level) = 0;
    virtual bool set_gpio_pull(uint8_t mask, uint8_t pull) = 0;
    // Revision A only: a session command, then waits up to 4001 ms for the
    // status message under the status event's leaf lock; set-up.  Others
    // false, no I/O.
    virtual bool get_gpio_level(uint8_t mask, uint8_t* out) = 0;
    // Register access: control transfers of 512 bytes at most, each up to
    // 1000 ms; set-up (and the FT600/FT601 constructor).  False on failure.
    virtual bool memory_access(bool write, uint32_t address, uint8_t* data, uint16_t length) = 0;
    // No handler supports them (false, no I/O); nothing calls them.
    virtual bool get_chip_crc(uint16_t* out) = 0;
    virtual bool enter_dfu_mode() = 0;
    // Prepares one endpoint before its pipe is bound (FT600/FT601: flushes an
    // IN endpoint with a session command, up to 1000 ms, unless the record
    // says no_epc_flush).  Set-up.  False on failure.
    virtual bool setup_pipe(uint8_t endpoint, const FT_TRANSFER_CONF* conf, const FT_PIPE_TRANSFER_CONF* pipe_conf) = 0;
    // One synchronous transfer on a set-up pipe (FT600/FT601: after its
    // start-session command unless the pipe is streaming).  Pinned, under
    // the pipe's transfer mutex when the pipe is thread-safe; takes the
    // pipe's flight lock and its pieces' locks; blocks up to the time-out
    // (timeout_ms, 0: the pipe's own).  The status is the pipe transfer's
    // meaning of its end (status.hpp): FT_OK, FT_TIMEOUT, FT_IO_ERROR,
    // FT_OPERATION_ABORTED (stopped or closed), FT_DEVICE_NOT_CONNECTED,
    // FT_INVALID_PARAMETER, FT_INSUFFICIENT_RESOURCES (not even one packet
    // fits in usbfs), FT_OTHER_ERROR; *transferred always set.
    // stop_on_underrun is the channel's flag, which no handler acts on: a
    // read ends at its first short piece whatever the flag says.
    virtual FT_STATUS read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                     uint32_t timeout_ms, bool stop_on_underrun) = 0;
    // Starts one transfer into the library's state of an FT_OVERLAPPED
    // record and returns without waiting for it: FT_IO_PENDING once
    // started, FT_NOT_SUPPORTED where the handler has no asynchronous
    // transfers.  Pinned.
    virtual FT_STATUS read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                           async_slot* overlapped, bool stop_on_underrun) = 0;
    // Ends the chip's transfer session on the endpoint (FT600/FT601: one
    // session command, up to 1000 ms; FT603: false, no I/O).
    virtual bool stop_session_Ex(uint8_t endpoint) = 0;
    // Streaming mode on or off for a set-up pipe, with no transfer in flight
    // on it (FT600/FT601: a session command, up to 1000 ms, under the pipe's
    // stream lock, so that switches of one pipe run one at a time and those
    // of different pipes at once; revision A and FT603: FT_OK, no effect).
    // Pinned, any thread.  FT_OK, FT_INVALID_PARAMETER (no such pipe), or
    // the request's meaning of a failed command (status.hpp: FT_IO_ERROR,
    // FT_TIMEOUT, FT_DEVICE_NOT_CONNECTED, FT_INSUFFICIENT_RESOURCES,
    // FT_OTHER_ERROR).
    virtual FT_STATUS SetStreamPipe(pipe* p, uint32_t size) = 0;
    virtual FT_STATUS ClearStreamPipe(pipe* p) = 0;
    // As read_from_pipe, for an OUT pipe: exactly the caller's bytes.
    virtual FT_STATUS write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                    uint32_t timeout_ms) = 0;
    // As read_from_pipe_Async, for an OUT pipe.
    virtual FT_STATUS write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                          async_slot* overlapped) = 0;

  protected:
    ~dev_ops() = default;  // never destroyed through dev_ops
};

// One FIFO channel: pipe 0 is the IN pipe, pipe 1 the OUT pipe.
struct fifo_interface {
    // Both set by the opening thread before the handle is published, only
    // read afterwards.
    std::unique_ptr<pipe> pipes[2];
    // From the channel's stop_reading_on_urb_underrun; handed to
    // read_from_pipe, where no handler acts on it (see there).
    bool stop_on_underrun = false;
    fifo_interface();
    ~fifo_interface();
    fifo_interface(fifo_interface&&) noexcept;
    fifo_interface& operator=(fifo_interface&&) noexcept;
};

class dev_handle : public dev_ops {
  public:
    explicit dev_handle(handle_lib&& usb);
    virtual ~dev_handle();
    virtual bool reset_device();
    virtual bool create_fifo_interfaces(size_t count);

    dev_handle(const dev_handle&) = delete;
    dev_handle& operator=(const dev_handle&) = delete;

    uint64_t get_uid() const { return uid; }
    handle_lib& get_usb_lib() { return usb_lib; }

    pipe* get_pipe(uint8_t channel, bool out) const;
    pipe* get_in_pipe(uint8_t channel) const;   // null when absent
    pipe* get_out_pipe(uint8_t channel) const;  // null when absent
    size_t get_fifo_interface_count() const { return fifo_interface_count; }
    bool should_stop_reading_on_urb_underrun(uint8_t channel) const;

    void set_callback(FT_NOTIFICATION_CALLBACK cb, void* context);
    // The registered pair, read together (the notification completion).
    std::pair<FT_NOTIFICATION_CALLBACK, void*> get_callback() const;

    // One transfer on a pipe of this device that the caller looked up (the
    // channel's IN pipe for a read, its OUT pipe for a write): synchronous,
    // under the pipe's transfer mutex when it is thread-safe, or started
    // into `slot` (FT_IO_PENDING when it started; never blocks).
    FT_STATUS read(uint8_t channel, pipe& p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                   uint32_t timeout_ms);
    FT_STATUS write(pipe& p, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms);
    FT_STATUS read_async(uint8_t channel, pipe& p, uint8_t* buffer, uint32_t length, async_slot& slot);
    FT_STATUS write_async(pipe& p, uint8_t* buffer, uint32_t length, async_slot& slot);
    // Whether the chip has the streaming mode (FT_SetStreamPipe); the
    // handler's SetStreamPipe and ClearStreamPipe are asked only when it has.
    virtual bool supports_streaming() const { return false; }

    bool create_pipe(uint8_t channel, uint8_t endpoint, const FT_TRANSFER_CONF* conf);
    // Cancels the transfers in flight on every pipe (they end with a
    // cancellation); the pipes stay usable.
    void stop_pipes();
    // The same, and every later transfer on the pipes fails at once: the
    // handle is going.  Any thread; the close path calls it before it waits
    // for the transfers that hold the handle.
    void close_pipes();
    void apply_on_all_pipes(const std::function<void(pipe&)>& fn);

    // dev_handle implements these dev_ops slots; handlers may override.
    bool set_gpio_direction(uint8_t mask, uint8_t direction) override;
    bool set_gpio_level(uint8_t mask, uint8_t level) override;
    bool set_gpio_pull(uint8_t mask, uint8_t pull) override;
    bool get_gpio_level(uint8_t mask, uint8_t* out) override;
    bool memory_access(bool write, uint32_t address, uint8_t* data, uint16_t length) override;
    bool get_chip_crc(uint16_t* out) override;
    bool enter_dfu_mode() override;

  protected:
    // The handlers' create() takes `confs`, or for a caller that passes none
    // zero records (every pipe used, thread-safe, flush at open), one per
    // channel.
    static const FT_TRANSFER_CONF* transfer_confs_or_defaults(const FT_TRANSFER_CONF* confs);
    // The common body of the handlers' asynchronous slots: starts the
    // transfer on `p`, preceded by `command` unless null.
    FT_STATUS start_async(pipe* p, uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                          async_slot* slot);

    uint64_t uid;        // immutable after construction
    handle_lib usb_lib;  // immutable after construction (libusb is thread-safe)
    // Built by create() on the opening thread before the handle is published;
    // afterwards only read (the pipes guard their own transfers).
    std::unique_ptr<fifo_interface[]> fifo_interfaces;
    // Written by FT_SetNotificationCallback / FT_ClearNotificationCallback,
    // read as one pair by the notification completion.
    mutable mutex callback_lock;
    FT_NOTIFICATION_CALLBACK callback GUARDED_BY(callback_lock) = nullptr;
    void* callback_context GUARDED_BY(callback_lock) = nullptr;
    size_t fifo_interface_count = 0;  // as fifo_interfaces
};

}  // namespace vezari3do
