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

    /** Version word of the device library in use (0 when it cannot be read). */
    public native int getDLLVersion();

    /** Rescans the bus; number of listed devices, 0 on failure. */
    public native long getAvailableDevicesNum();

    /** Rescans the bus; location ids of the listed devices in list order, null on failure. */
    public native long[] getAvailableDevices();

    /** Opens the listed device with this location id: a handle, or a negated status code. */
    public native long openPort(long location);

    /** Closes a handle returned by {@link #openPort}. */
    public native void closePort(long handle);

    /** USB product id of the open device (0 to 65535). */
    public native int getPID(long handle);

    /** Sends all of {@code data} to the device's first OUT pipe; blocks until the transfer ended. */
    public native void write(long handle, byte[] data);

    /**
     * Copies up to {@code length} unread bytes (no more than the array holds)
     * into {@code buffer} from index 0; never waits. Elements past the count
     * keep their contents. Returns the count, or -1 when the array could not
     * be written.
     */
    public native int read(long handle, byte[] buffer, int length);

    /** Number of unread bytes in the receive ring (0 to 65535). */
    public native int available(long handle);
}
