package io.github.fifolynx;

/**
 * Told of arrivals and departures of FT60x devices (see {@link
 * Ft60x#addListener(DeviceListener)}).  All listeners are called on one
 * dedicated thread of the API ("fifolynx-device-events"), one event after
 * the other; a listener that throws is not told again of that event, the
 * others are.  A listener should return quickly.
 */
@FunctionalInterface
public interface DeviceListener {
    /**
     * A device arrived or left.
     *
     * @param event what happened, and to which device
     */
    void deviceChanged(DeviceEvent event);
}
