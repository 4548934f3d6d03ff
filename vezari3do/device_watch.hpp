// What the JNI layer of the Java device API (bridge/java_api.cpp) asks of the
// device library beyond the FT_* functions: arrivals and departures of listed
// devices, over the session's hotplug clients, and whether another process
// holds a device.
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

// Whether another process holds the listed device: not opened by this one,
// and its interface claimed (see usb_interface_claimed).
bool held_elsewhere(const FT_DEVICE_INFO& info);

}  // namespace vezari3do
