#include "hotplug.hpp"

#include <vector>

namespace vezari3do {

hotplug::hotplug(device_cache::relay arrived, device_cache::relay left, session_lib& usb)
    : usb(usb), cache(std::move(arrived), std::move(left)) {}

hotplug::~hotplug() {
    // No more events after this; the worker is joined when `cache` goes.
    // Under the lock, which also covers the registration (the event thread
    // never takes it: on_event only queues).
    std::lock_guard<std::mutex> guard(lock);
    usb.deregister_hotplug_cb();
    clients.clear();
    registered = false;
}

int hotplug::register_client(client fn) {
    std::lock_guard<std::mutex> guard(lock);
    if (!registered) {
        if (!usb.register_hotplug_cb(&hotplug::on_event, this))
            return 0;
        registered = true;
    }
    int id = next_id++;
    clients.emplace(id, std::move(fn));
    return id;
}

void hotplug::deregister_client(int id) {
    std::lock_guard<std::mutex> guard(lock);
    clients.erase(id);
}

bool hotplug::has_clients() const {
    std::lock_guard<std::mutex> guard(lock);
    return !clients.empty();
}

void hotplug::tell(bool arrived, const FT_DEVICE_INFO& info) const {
    std::vector<client> targets;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& entry : clients)
            targets.push_back(entry.second);
    }
    for (const client& fn : targets)
        fn(arrived, info);
}

// Runs on the libusb event thread: only queue, so that the session's lock is
// never taken on the thread that completes the handles' transfers.
int LIBUSB_CALL hotplug::on_event(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                  void* user_data) {
    auto* self = static_cast<hotplug*>(user_data);
    self->cache.push(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    return 0;
}

}  // namespace vezari3do
