// The device tracker's worker: hands queued libusb hotplug events to the
// tracker's sink off the event thread.  Events come only while the tracker
// listens; until then the worker waits idle, from construction to destruction.
#pragma once

#include "device_events.hpp"
#include "library.hpp"
#include "sync.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

namespace vezari3do {

class device_cache {
  public:
    // Starts the worker at once.  The sink is told on the worker, one event
    // at a time, with no lock of this object held; it must outlive this object.
    explicit device_cache(device_events& sink);
    // Tells the worker to stop, wakes and joins it, and drops queued events.
    ~device_cache();
    device_cache(const device_cache&) = delete;
    device_cache& operator=(const device_cache&) = delete;

    // Queues an event; takes its own reference on the device until handled.
    // Never waits for the sink: safe on libusb's event thread.
    void push(usb_device* device, bool arrival);

  private:
    struct event {
        device_ref device;  // referenced while queued
        bool arrival;
    };
    void run();

    device_events& sink;           // immutable; outlives this object
    mutex lock;                    // leaf: nothing is taken while it is held
    std::condition_variable wake;  // signalled on push and on stop
    std::deque<event> queue GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
    std::thread worker;  // started in the constructor, joined in the destructor
};

}  // namespace vezari3do
