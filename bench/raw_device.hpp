// The benchmarks' baseline: an emulated FT60x opened with plain libusb in a
// context of its own (no library code in between), its two interfaces
// claimed, optionally with an event thread handling that context's events as
// the library's own event thread does.
#ifndef FIFOLYNX_BENCH_RAW_DEVICE_HPP
#define FIFOLYNX_BENCH_RAW_DEVICE_HPP

#include <libusb.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace fifolynx::bench {

class raw_device {
  public:
    enum class events { none, own_thread };

    // Opens the device at `location` (bus << 8 | address); throws when it
    // cannot be opened or claimed.
    raw_device(uint32_t location, events handling) {
        if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init failed");
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && handle_ == nullptr; ++i) {
            const uint32_t loc = uint32_t(libusb_get_bus_number(list[i])) << 8 | libusb_get_device_address(list[i]);
            if (loc == location && libusb_open(list[i], &handle_) != 0) handle_ = nullptr;
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        if (handle_ != nullptr) libusb_set_auto_detach_kernel_driver(handle_, 1);
        if (handle_ == nullptr || libusb_claim_interface(handle_, 0) != 0 || libusb_claim_interface(handle_, 1) != 0) {
            if (handle_ != nullptr) libusb_close(handle_);
            libusb_exit(ctx_);
            throw std::runtime_error("raw open failed");
        }
        if (handling == events::own_thread) {
            events_ = std::thread([this] {
                while (!stop_.load()) {
                    timeval timeout{10, 0};
                    libusb_handle_events_timeout_completed(ctx_, &timeout, nullptr);
                }
            });
        }
    }
    ~raw_device() {
        if (events_.joinable()) {
            stop_.store(true);
            libusb_interrupt_event_handler(ctx_);
            events_.join();
        }
        libusb_release_interface(handle_, 1);
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        libusb_exit(ctx_);
    }
    raw_device(const raw_device&) = delete;
    raw_device& operator=(const raw_device&) = delete;

    libusb_device_handle* get() const { return handle_; }
    libusb_context* context() const { return ctx_; }

  private:
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread events_;  // handles ctx_'s events until stop_
};

}  // namespace fifolynx::bench

#endif
