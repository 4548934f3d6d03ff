// The one road from the device tracker up to the session: the tracker tells
// its sink about each device that libusb reports arriving or leaving.
#pragma once

#include <cstdint>

namespace vezari3do {

class device_lib;

// Implemented by the session.  Called on the tracker's worker thread, one
// event at a time and with no tracker lock held, so an implementation may
// take the session lock.  Nothing is called back into the tracker.
class device_events {
  public:
    // `device` is a view of the arrived device, valid for the call; `key` is
    // its identity key (device_lib::get_uid).
    virtual void device_arrived(device_lib& device, uint64_t key) = 0;
    // The identity key of a device that left.
    virtual void device_left(uint64_t key) = 0;

  protected:
    ~device_events() = default;
};

}  // namespace vezari3do
