package FTDIcom;

/**
 * FT60x USB 3.0 FIFO bridge devices, through the native library "fifolynx".
 *
 * <p>Devices are chosen by location id. One device at a time streams into a
 * process-wide 65536-byte receive ring: {@link #available} and {@link #read}
 * drain it without touching the device, so they may be polled. A value returned
 * by {@link #openPort} is a device handle when positive and a negated status
 * code when negative.
 *
 * <p>The native library is loaded, in this order, from the absolute path in the
 * system property {@code fifolynx.library} when it is set; by name from
 * {@code java.library.path}; or from the copy this jar carries for the running
 * platform ({@code native/<os>-<arch>/}), extracted into a per-user cache.
 */
public class Fifolynx {
    static {
        NativeLoader.load();
    }

    /**
     * Creates an accessor. Every instance works on the same process-wide state
     * (one device list, one receive ring), so one instance is enough; loading
     * the class loads the native library.
     *
     * @throws UnsatisfiedLinkError (when the class is first used) if the native
     *     library cannot be loaded; its message lists every place tried
     */
    public Fifolynx() {}

    /**
     * The version word of the device library in use, as
     * {@code major << 24 | minor << 16 | micro}: on Linux and macOS that of
     * the libusb it was built with (0x0100001A for libusb 1.0.26); on Windows
     * the fixed version word of the driver-access layer.
     *
     * @return the version word, or 0 when it cannot be read (the library then
     *     prints "error reading library version" to standard output)
     */
    public native int getDLLVersion();

    /**
     * Rescans the bus and counts the FT60x devices this process can open.
     * A device whose node this user may not open is not counted (see the
     * udev rule); {@code fifolynx-probe list} shows those.
     *
     * @return the number of listed devices: 0 when there are none, and also 0
     *     when the bus could not be scanned
     */
    public native long getAvailableDevicesNum();

    /**
     * Rescans the bus and lists the FT60x devices by location id.
     *
     * @return the location ids ({@code bus << 8 | address} on Linux) in list
     *     order, each a value for {@link #openPort}; an empty array when no
     *     device is attached; {@code null} when the bus could not be scanned or
     *     memory ran out
     */
    public native long[] getAvailableDevices();

    /**
     * Opens the listed device with this location id and connects it to the
     * receive ring: from now on the bytes its notifications announce are read
     * into the ring. A device still connected from an earlier call is
     * disconnected first (it stays open; its data are no longer received).
     *
     * @param location a location id from {@link #getAvailableDevices}
     * @return a positive handle for the other methods; or a negative value,
     *     the negated status of the device layer:
     *     {@code -2} (device not found: no listed device has this location, it
     *     was unplugged, or this user may not open it),
     *     {@code -3} (device not opened: it was found but its interfaces
     *     could not be claimed or its configuration not read, e.g. another
     *     program or handle holds it),
     *     {@code -5} (insufficient resources: the receive thread could not be
     *     started; the device is closed again),
     *     {@code -6} (invalid parameter),
     *     {@code -32} (other error, e.g. the library could not be initialised);
     *     any other negative value is likewise a negated status of the
     *     {@code FT_*} C API ({@code d3er_api.h})
     */
    public native long openPort(long location);

    /**
     * Closes a handle returned by {@link #openPort}. When it is the connected
     * device, its receive thread stops first (a read under way is cancelled);
     * bytes already in the ring stay readable. A closed, unknown or zero
     * handle is ignored.
     *
     * @param handle a handle from {@link #openPort}
     */
    public native void closePort(long handle);

    /**
     * The USB product id of an open device.
     *
     * @param handle a handle from {@link #openPort}
     * @return the product id, 0 to 65535 (0x601F for an FT601, 0x601E for an
     *     FT600); 0 when the handle is not open
     */
    public native int getPID(long handle);

    /**
     * Sends all of {@code data} to the device's first OUT pipe (0x02) and
     * returns when the transfer has ended. Java learns nothing of the
     * outcome: a failed or short transfer, and a write on a closed, unknown
     * or zero handle, return normally (the device layer reports an invalid
     * handle and sends nothing). A {@code null} array sends nothing. Handle
     * values may be reused by a later {@link #openPort}, so a closed handle
     * must not be used again.
     *
     * @param handle a handle from {@link #openPort}
     * @param data the bytes to send; the array is copied before the transfer
     */
    public native void write(long handle, byte[] data);

    /**
     * Copies up to {@code length} unread bytes (no more than the array holds)
     * from the receive ring into {@code buffer} from index 0; never waits and
     * does no I/O. Elements past the count keep their contents. The handle is
     * not used: the ring holds what the connected device sent, and what
     * remains of a device closed since.
     *
     * @param handle a handle from {@link #openPort} (not used)
     * @param buffer where the bytes go
     * @param length the most bytes to copy
     * @return the number of bytes copied (0 when the ring is empty or
     *     {@code length <= 0}), or -1 when {@code buffer} is {@code null} or
     *     could not be written
     */
    public native int read(long handle, byte[] buffer, int length);

    /**
     * The number of unread bytes in the receive ring; does no I/O.
     *
     * @param handle a handle from {@link #openPort} (not used: see {@link #read})
     * @return the count, 0 to 65535
     */
    public native int available(long handle);
}
