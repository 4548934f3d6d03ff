#include "hotplug.hpp"

namespace vezari3do {

hotplug::hotplug(session_lib& usb, device_events& sink) : usb(usb), cache(sink) {}

hotplug::~hotplug() {
    lock_guard guard(lock);
    if (handle == 0) return;  // the worker is joined when `cache` goes
    usb.deregister_hotplug(handle);
    handle = 0;
    // libusb calls hotplug callbacks without its own callback lock, so the
    // deregistration does not wait for a callback that is already on its way,
    // while this object (the callback's user data) goes next.  Later
    // dispatches skip the callback; one under way runs inside an
    // event-handling call of the event thread (the other threads that handle
    // events, inside the library's own transfers, have ended by teardown).
    // Waiting until the event thread finished the call it is in waits such a
    // callback out; its event, if queued, is dropped with the worker's queue.
    // (Taking libusb's event lock instead can starve for seconds: the event
    // thread takes it again at once.)
    usb.wait_event_pass();
}

bool hotplug::listen() {
    lock_guard guard(lock);
    if (handle != 0) return true;
    handle = usb.register_hotplug(*this);
    return handle != 0;
}

// Runs on a thread that handles libusb events (normally the event thread):
// only queue, so that the session's lock is never taken on the thread that
// completes the handles' transfers.
void hotplug::usb_device_event(usb_device* device, bool arrived) { cache.push(device, arrived); }

}  // namespace vezari3do
