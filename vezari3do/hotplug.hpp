// The session's device tracker: a registry of hotplug clients and the worker
// that relays libusb hotplug events to the session.  libusb hotplug events are
// requested only while a client is registered; the bridge registers none, so
// the session then keeps its list by rescanning.
#pragma once

#include "d3er_api.h"
#include "device_cache.hpp"
#include "library.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace vezari3do {

class hotplug {
public:
    // Told about each listed device that arrives (true) or leaves (false).
    // Runs with the session lock held: it must not call back into the library.
    using client = std::function<void(bool arrived, const FT_DEVICE_INFO& info)>;

    hotplug(device_cache::relay arrived, device_cache::relay left, session_lib& usb);
    // Deregisters the libusb callback, empties the registry, stops the worker.
    ~hotplug();
    hotplug(const hotplug&) = delete;
    hotplug& operator=(const hotplug&) = delete;

    // Returns a client id (> 0), or 0 when libusb offers no hotplug events.
    int register_client(client fn);
    void deregister_client(int id);
    bool has_clients() const;

    void device_arrived(const FT_DEVICE_INFO& info) const { tell(true, info); }
    void device_left(const FT_DEVICE_INFO& info) const { tell(false, info); }

private:
    void tell(bool arrived, const FT_DEVICE_INFO& info) const;
    static int LIBUSB_CALL on_event(libusb_context* ctx, libusb_device* device, libusb_hotplug_event event,
                                    void* user_data);

    session_lib& usb;               // outlives this object (the session's first member)
    mutable std::mutex lock;        // guards clients, next_id and registered
    std::map<int, client> clients;  // guarded by lock
    int next_id = 1;                // guarded by lock
    bool registered = false;        // guarded by lock
    device_cache cache;             // last member: its worker starts after the rest is built
};

}  // namespace vezari3do
