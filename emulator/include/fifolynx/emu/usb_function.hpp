// The boundary between the emulated-device rig and the device models.
//
// The rig (testbed.hpp) owns the umockdev testbed and answers the usbdevfs
// ioctls that the real libusb issues; everything a device does is decided by a
// usb_function: its descriptors, its answers to control requests and what it
// does with each bulk or interrupt transfer.  Models are plain C++ objects and
// know nothing of umockdev.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fifolynx::emu {

struct setup_packet {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

// Outcome of a transfer as the host sees it (mapped by the rig to URB status).
enum class usb_status {
    ok,         // 0
    stall,      // -EPIPE
    error,      // -EPROTO
    overflow,   // -EOVERFLOW
    no_device,  // -ENODEV (also what every later ioctl gets after unplug)
    // -ETIME: the device did not answer within the bus turn-around time (a
    // host controller's transaction time-out).  libusb reports it as
    // LIBUSB_TRANSFER_ERROR: its own LIBUSB_TRANSFER_TIMED_OUT exists only
    // for a transfer whose own time-out expired, which libusb ends by
    // discarding the URB (the rig sees a discard, never a status).
    timed_out,
};

struct control_result {
    usb_status status = usb_status::ok;
    size_t actual = 0;  // IN: bytes written into data (short answers allowed); OUT: bytes taken
};

// One bulk or interrupt URB as the model sees it.  The model completes it at
// once inside submit() or keeps the shared_ptr and completes it later from any
// thread.  After the host discarded it (time-out, cancel) complete() is a no-op
// and discarded() is true; the rig reports the bytes already moved as `actual`.
class transfer_request {
  public:
    virtual ~transfer_request() = default;
    uint8_t endpoint() const { return endpoint_; }
    bool is_in() const { return (endpoint_ & 0x80) != 0; }
    bool is_interrupt() const { return interrupt_; }
    // IN: room to fill; OUT: the payload.  Valid until completed or discarded.
    std::span<uint8_t> data() const { return data_; }
    // Bytes already moved, for partial progress before a discard.  False
    // when the request had already been discarded (or completed): then the
    // host never gets those bytes.
    virtual bool set_partial(size_t actual) = 0;
    virtual void complete(usb_status status, size_t actual) = 0;
    virtual bool discarded() const = 0;

  protected:
    transfer_request(uint8_t endpoint, bool interrupt, std::span<uint8_t> data)
        : endpoint_(endpoint), interrupt_(interrupt), data_(data) {}

  private:
    uint8_t endpoint_;
    bool interrupt_;
    std::span<uint8_t> data_;
};

class usb_function {
  public:
    virtual ~usb_function() = default;

    // Descriptors as the device would report them.
    virtual std::vector<uint8_t> device_descriptor() const = 0;
    virtual std::vector<uint8_t> config_descriptor() const = 0;  // whole configuration (wTotalLength bytes)
    // String descriptor text for index (ASCII); nullopt: the request stalls.
    virtual std::optional<std::string> string_descriptor(uint8_t index) const = 0;

    // Control transfer on endpoint 0 that is not a GET_DESCRIPTOR the rig
    // answers from the descriptors above.  IN: fill data (size = wLength);
    // OUT: data holds the payload.
    virtual control_result control(const setup_packet& setup, std::span<uint8_t> data) = 0;

    // Bulk or interrupt transfer.
    virtual void submit(std::shared_ptr<transfer_request> request) = 0;

    // Interface claim on behalf of a host (the rig already answers EBUSY when
    // another open file holds it).  Return 0 or an errno value to refuse.
    virtual int claim_interface(int number) {
        (void)number;
        return 0;
    }
    virtual void release_interface(int number) { (void)number; }
    // USBDEVFS_RESET.  Return 0 or an errno value.
    virtual int reset() { return 0; }
};

}  // namespace fifolynx::emu
