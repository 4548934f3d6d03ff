// Arrivals and departures of listed devices for the JNI layer of the Java
// device API (bridge/java_api.cpp), over the session's hotplug clients.
#pragma once

#include "d3er_types.h"

namespace vezari3do {

// Called on the tracker's worker with the session lock held, for each listed
// device that arrives (true) or leaves (false): it must not call into the
// library and must return at once.
using device_watch_fn = void (*)(void* context, bool arrived, const FT_DEVICE_INFO& info);

// Starts telling `fn`; from then on the device list is kept by libusb's
// hotplug events.  Returns an id (> 0), or 0 when there is no session or
// libusb offers no hotplug events.
int watch_devices(device_watch_fn fn, void* context);
// Stops telling the watcher `id`; when it returns, `fn` is not running for
// it and is not called for it again.
void unwatch_devices(int id);

}  // namespace vezari3do
