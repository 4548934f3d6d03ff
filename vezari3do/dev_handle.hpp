// Device handles: one open FT60x device.  dev_ops is the abstract interface of
// every chip handler; dev_handle is their common base and owns the USB handle,
// the FIFO channels with their pipes and the notification callback.
#pragma once

#include "d3er_api.h"
#include "library.hpp"
#include "thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace vezari3do {

class pipe;

class dev_ops {
  public:
    virtual uint8_t get_fifo_id_from_ep(uint8_t endpoint) const = 0;
    virtual bool create(FT_TRANSFER_CONF* confs) = 0;
    virtual bool get_firmware_version(uint32_t* out) = 0;
    virtual bool get_chip_config(void* buffer) = 0;
    virtual bool set_chip_config(void* buffer) = 0;
    virtual bool set_gpio_direction(uint8_t mask, uint8_t direction) = 0;
    virtual bool set_gpio_level(uint8_t mask, uint8_t level) = 0;
    virtual bool set_gpio_pull(uint8_t mask, uint8_t pull) = 0;
    virtual bool get_gpio_level(uint8_t mask, uint8_t* out) = 0;
    virtual bool memory_access(bool write, uint32_t address, uint8_t* data, uint16_t length) = 0;
    virtual bool get_chip_crc(uint16_t* out) = 0;
    virtual bool enter_dfu_mode() = 0;
    virtual bool setup_pipe(uint8_t endpoint, const FT_TRANSFER_CONF* conf, const FT_PIPE_TRANSFER_CONF* pipe_conf) = 0;
    virtual FT_STATUS read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                     uint32_t timeout_ms, bool stop_on_underrun) = 0;
    virtual FT_STATUS read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                           void* overlapped, bool stop_on_underrun) = 0;
    virtual bool stop_session_Ex(uint8_t endpoint) = 0;
    virtual FT_STATUS SetStreamPipe(pipe* p, uint32_t size) = 0;
    virtual FT_STATUS ClearStreamPipe(pipe* p) = 0;
    virtual FT_STATUS write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                    uint32_t timeout_ms) = 0;
    virtual FT_STATUS write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                          void* overlapped) = 0;

  protected:
    ~dev_ops() = default;  // never destroyed through dev_ops
};

// One FIFO channel: pipe 0 is the IN pipe, pipe 1 the OUT pipe.
struct fifo_interface {
    // Both set by the opening thread before the handle is published, only
    // read afterwards.
    std::unique_ptr<pipe> pipes[2];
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

    FT_STATUS read(uint8_t channel, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms);
    FT_STATUS write(uint8_t channel, uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms);
    // Start an asynchronous transfer on the channel's IN or OUT pipe into
    // `slot` (an async_slot); FT_IO_PENDING when it started.  Never block.
    FT_STATUS read_async(uint8_t channel, uint8_t* buffer, uint32_t length, void* slot);
    FT_STATUS write_async(uint8_t channel, uint8_t* buffer, uint32_t length, void* slot);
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
    // The common body of the handlers' asynchronous slots: starts the
    // transfer on `p`, preceded by `command` unless null.
    FT_STATUS start_async(pipe* p, uint8_t* buffer, uint32_t length, const void* command, void* slot);

    uint64_t uid;        // immutable after construction
    handle_lib usb_lib;  // immutable after construction (libusb is thread-safe)
    // Built by create() on the opening thread before the handle is published;
    // afterwards only read (the pipes guard their own transfers).
    std::unique_ptr<fifo_interface[]> fifo_interfaces;
    // Written by FT_SetNotificationCallback / FT_ClearNotificationCallback,
    // read as one pair by the notification completion.
    mutable mutex callback_lock;
    FT_NOTIFICATION_CALLBACK callback GUARDED_BY(callback_lock) = nullptr;  // guarded by callback_lock
    void* callback_context GUARDED_BY(callback_lock) = nullptr;             // guarded by callback_lock
    size_t fifo_interface_count = 0;                                        // as fifo_interfaces
};

}  // namespace vezari3do
