// The session's device tracker: owns the libusb hotplug registration, the
// worker that takes libusb's events off the event thread, and the wait that
// makes sure no callback outlives the tracker.  Finished events go to one
// sink (device_events, the session); the tracker never calls anything else
// above it.  libusb hotplug events are requested only once the session asks
// the tracker to listen (when its first hotplug client registers); the bridge
// registers none, so the session then keeps its list by rescanning.
#pragma once

#include "device_cache.hpp"
#include "device_events.hpp"
#include "library.hpp"
#include "sync.hpp"

namespace vezari3do {

class hotplug final : private usb_hotplug_sink {
  public:
    // Starts the worker; registers nothing yet.  `usb` and `sink` outlive it.
    hotplug(session_lib& usb, device_events& sink);
    // Deregisters the libusb callback and waits until a callback already on
    // its way has returned, then stops the worker.  Not from a libusb callback.
    ~hotplug();
    hotplug(const hotplug&) = delete;
    hotplug& operator=(const hotplug&) = delete;

    // Registers the libusb hotplug callback unless it already is; false when
    // libusb offers no hotplug events (or refused the registration).
    bool listen();

  private:
    // Runs on a thread that handles libusb events (normally the event
    // thread): only queues.
    void usb_device_event(usb_device* device, bool arrived) override;

    session_lib& usb;  // immutable; outlives this object (the session's first member)
    // Guards the registration.  Held across libusb's register and deregister
    // calls and the wait for the event thread; usb_device_event never takes it.
    mutex lock;
    // 0 while none is registered (libusb's start at 1)
    int handle GUARDED_BY(lock) = 0;
    device_cache cache;  // last member: its worker starts after the rest is built
};

}  // namespace vezari3do
