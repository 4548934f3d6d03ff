#include "device_watch.hpp"

#include "api_state.hpp"
#include "library.hpp"
#include "session.hpp"

namespace vezari3do {

int watch_devices(device_watch_fn fn, void* context) {
    if (!fn) return 0;
    try {
        session* s = get_session();
        if (!s) return 0;
        return s->register_hotplug_client(
            [fn, context](bool arrived, const FT_DEVICE_INFO& info) { fn(context, arrived, info); });
    } catch (...) {
        return 0;
    }
}

void unwatch_devices(int id) {
    if (id <= 0) return;
    // The clients are told under the session lock, which deregistering
    // takes: when it returns, no call for this id is running.
    if (session* s = get_session()) s->deregister_hotplug_client(id);
}

bool held_elsewhere(const FT_DEVICE_INFO& info) {
    if (info.flags & FT_FLAGS_OPENED) return false;
    return usb_interface_claimed(static_cast<uint8_t>(info.loc_id >> 8), static_cast<uint8_t>(info.loc_id & 0xFF), 0);
}

}  // namespace vezari3do
