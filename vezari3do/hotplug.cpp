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
    handle = usb.register_hotplug(&hotplug::on_event, this);
    return handle != 0;
}

// Runs on a thread that handles libusb events (normally the event thread):
// only queue, so that the session's lock is never taken on the thread that
// completes the handles' transfers.
int LIBUSB_CALL hotplug::on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user_data) {
    auto* self = static_cast<hotplug*>(user_data);
    self->cache.push(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;
}

}  // namespace vezari3do
