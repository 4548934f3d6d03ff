// Worker that hands libusb hotplug events to the session off the event
// thread.  Events come only from a registered hotplug client; without one the
// worker waits idle from construction to destruction.
#pragma once

#include <libusb.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vezari3do {

class device_cache {
public:
    using relay = std::function<void(libusb_device*)>;

    // Starts the worker at once.  `arrived` and `left` run on the worker.
    device_cache(relay arrived, relay left);
    // Tells the worker to stop, wakes and joins it, and drops queued events.
    ~device_cache();
    device_cache(const device_cache&) = delete;
    device_cache& operator=(const device_cache&) = delete;

    // Queues an event; takes its own reference on the device until handled.
    void push(libusb_device* device, bool arrival);

private:
    struct event {
        libusb_device* device;  // referenced while queued
        bool arrival;
    };
    void run();

    const relay on_arrived;  // immutable
    const relay on_left;     // immutable
    std::mutex lock;
    std::condition_variable wake;  // signalled on push and on stop
    std::deque<event> queue;       // guarded by lock
    bool stopping = false;         // guarded by lock
    std::thread worker;            // started in the constructor, joined in the destructor
};

}  // namespace vezari3do
