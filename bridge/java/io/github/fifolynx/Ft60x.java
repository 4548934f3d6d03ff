package io.github.fifolynx;

import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * The FT60x devices attached to this machine: the device list, opening a
 * device, and arrivals and departures.  The entry point of the device API;
 * see {@link Ft60xDevice} for transfers.
 *
 * <pre>{@code
 * for (DeviceInfo d : Ft60x.devices()) System.out.println(d);
 * try (Ft60xDevice dev = Ft60x.open(Ft60x.devices().get(0).location());
 *      PipeReader in = dev.reader(0x82, 1 << 20, 4, 5000, false)) {
 *     ByteBuffer buf = ByteBuffer.allocateDirect(1 << 20);
 *     int n = in.read(buf);
 * }
 * }</pre>
 *
 * <p>All methods may be called from any thread.  This API and the class
 * {@code FTDIcom.Fifolynx} share one native library and may be used in one
 * process, on different devices.
 */
public final class Ft60x {
    private static final Object LIFECYCLE = new Object();
    private static final Set<Long> OPEN = new HashSet<>(); // guarded by LIFECYCLE
    private static final List<DeviceListener> LISTENERS = new CopyOnWriteArrayList<>();
    private static int hotplug = -1; // guarded by Ft60x.class: the watch's id, 0 for none, -1 not asked yet
    private static Thread events; // guarded by Ft60x.class

    private Ft60x() {}

    /**
     * The version of fifolynx, such as {@code "1.0.0"}.
     *
     * @return the version of the native library
     */
    public static String version() {
        Native.load();
        return Native.version();
    }

    /**
     * The version of the USB library underneath: libusb's on Linux and macOS
     * (such as {@code "1.0.26"}), the driver-access layer's on Windows.
     *
     * @return major.minor.micro
     */
    public static String libraryVersion() {
        Native.load();
        int v = Native.libraryVersion();
        return (v >>> 24) + "." + ((v >>> 16) & 0xFF) + "." + (v & 0xFFFF);
    }

    /**
     * Rescans the bus and lists the FT60x devices this user may open, in the
     * library's list order.  Devices whose node this user may not open are
     * not listed.
     *
     * @return the devices; empty when none is attached
     * @throws FifolynxException when the list could not be made (the USB
     *     library could not be initialised)
     */
    public static List<DeviceInfo> devices() throws FifolynxException {
        Native.load();
        int[] status = new int[1];
        DeviceInfo[] list = Native.list(status);
        if (list == null) throw new FifolynxException("list the devices", status[0]);
        return List.of(list);
    }

    /**
     * Opens the device at a location id (see {@link DeviceInfo#location()}).
     *
     * @param location the location id
     * @return the open device; close it when done
     * @throws FifolynxException status 2 (FT_DEVICE_NOT_FOUND) when no listed
     *     device is there; status 3 (FT_DEVICE_NOT_OPENED) when it is open in
     *     this process already, or another program holds it, or its set-up
     *     failed
     */
    public static Ft60xDevice open(long location) throws FifolynxException {
        if (location < 0 || location > 0xFFFFFFFFL) {
            throw new IllegalArgumentException("location id out of range: " + location);
        }
        return open(4, location, null, String.format("open location 0x%x", location));
    }

    /**
     * Opens the first listed device with this serial number.
     *
     * @param serialNumber the serial number, 1 to 32 characters
     * @return the open device; close it when done
     * @throws FifolynxException as {@link #open(long)}
     */
    public static Ft60xDevice openBySerialNumber(String serialNumber) throws FifolynxException {
        Objects.requireNonNull(serialNumber, "serialNumber");
        if (serialNumber.isEmpty() || serialNumber.length() > 32) {
            throw new IllegalArgumentException("a serial number has 1 to 32 characters: '" + serialNumber + "'");
        }
        return open(1, 0, serialNumber, "open serial number '" + serialNumber + "'");
    }

    private static Ft60xDevice open(int mode, long location, String serial, String what) throws FifolynxException {
        Native.load();
        watch(false);
        synchronized (LIFECYCLE) {
            // One open per device in this process: say so plainly.
            long at = location;
            for (DeviceInfo d : devices()) {
                if (serial == null ? d.location() == location : d.serialNumber().equals(serial)) {
                    at = d.location();
                    break;
                }
            }
            if (OPEN.contains(at)) {
                throw new FifolynxException(what + ": already open in this process", Status.DEVICE_NOT_OPENED);
            }
            long handle = Native.open(mode, location, serial);
            if (handle < 0) throw new FifolynxException(what, (int) -handle);
            OPEN.add(at);
            return new Ft60xDevice(handle, at);
        }
    }

    /** FT_Close, and the wait for the device's calls, under the lock that opens take. */
    static void closed(long location, Runnable close) {
        synchronized (LIFECYCLE) {
            try {
                close.run();
            } finally {
                OPEN.remove(location);
            }
        }
    }

    /**
     * Adds a listener for arrivals and departures of FT60x devices.  Events
     * reach every listener on one dedicated daemon thread.  On Linux and
     * macOS they come from the USB library's hotplug events; where there are
     * none (Windows), the thread rescans the bus twice a second.
     *
     * @param listener the listener
     */
    public static void addListener(DeviceListener listener) {
        LISTENERS.add(Objects.requireNonNull(listener, "listener"));
        watch(true);
    }

    /**
     * Removes a listener; it is not told of later events.
     *
     * @param listener the listener
     */
    public static void removeListener(DeviceListener listener) {
        LISTENERS.remove(listener);
    }

    /**
     * Listens to the library's hotplug events once (they keep the device
     * list current, for isConnected too) and starts the event thread for
     * them.  Without hotplug events (Windows) the thread has to rescan the
     * bus, which the Windows driver's list does by opening every device: it
     * is started only for listeners, never for an open alone.
     */
    private static synchronized void watch(boolean forListeners) {
        Native.load();
        if (hotplug < 0) hotplug = Native.watchStart();
        if (events != null || (hotplug == 0 && !forListeners)) return;
        final int id = hotplug;
        Thread t = new Thread(() -> run(id), "fifolynx-device-events");
        t.setDaemon(true);
        t.start();
        events = t;
    }

    private static void run(int id) {
        if (id > 0) {
            for (;;) {
                DeviceEvent e = Native.watchNext(60_000);
                if (e != null) tell(e);
            }
        }
        Map<Long, DeviceInfo> known = null;
        for (;;) {
            try {
                Map<Long, DeviceInfo> now = new HashMap<>();
                for (DeviceInfo d : devices()) now.put(d.location(), d);
                if (known != null) {
                    for (DeviceInfo d : known.values()) {
                        if (!now.containsKey(d.location())) tell(new DeviceEvent(false, d));
                    }
                    for (DeviceInfo d : now.values()) {
                        if (!known.containsKey(d.location())) tell(new DeviceEvent(true, d));
                    }
                }
                known = now;
            } catch (FifolynxException e) {
                // No list this time (the USB library failed): try again at the next round.
            }
            try {
                Thread.sleep(500);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private static void tell(DeviceEvent e) {
        for (DeviceListener l : LISTENERS) {
            try {
                l.deviceChanged(e);
            } catch (RuntimeException ignored) {
                // One listener's fault does not keep the event from the others.
            }
        }
    }
}
