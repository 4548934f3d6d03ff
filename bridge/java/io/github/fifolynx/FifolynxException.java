package io.github.fifolynx;

import java.io.IOException;

/**
 * A call of the device library failed.  It carries the library's status code
 * and its text, such as {@code "FT_IO_ERROR: ..."}.
 */
public class FifolynxException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The status code of the device library. */
    private final int status;

    /**
     * An exception for a status of the device library.
     *
     * @param what what failed, such as {@code "read from pipe 0x82"}
     * @param status the status code (FT_STATUS)
     */
    public FifolynxException(String what, int status) {
        super(what + ": " + text(status));
        this.status = status;
    }

    /**
     * The status code of the device library (FT_STATUS: 4 is FT_IO_ERROR, 19
     * FT_TIMEOUT, 30 FT_DEVICE_NOT_CONNECTED, and so on).
     *
     * @return the status code
     */
    public int status() {
        return status;
    }

    /**
     * The library's text for a status code, such as {@code "FT_TIMEOUT: the
     * transfer did not end within its time-out"}.
     *
     * @param status a status code
     * @return its name and meaning; {@code "unknown status"} for a value that
     *     is not a status code
     */
    public static String text(int status) {
        Native.load();
        return Native.statusText(status);
    }

    static FifolynxException of(String what, int status) {
        if (status == Status.DEVICE_NOT_CONNECTED) return new DeviceGoneException(what);
        if (status == Status.TIMEOUT) return new TransferTimeoutException(what, 0);
        return new FifolynxException(what, status);
    }
}
