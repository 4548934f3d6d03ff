package io.github.fifolynx;

/**
 * The device went away (unplugged, or its link failed) while it was open.
 * Only {@link Ft60xDevice#close()} is left to do with it; plugged in again, it
 * is listed anew and must be opened again.  Status 30
 * (FT_DEVICE_NOT_CONNECTED).
 */
public class DeviceGoneException extends FifolynxException {
    private static final long serialVersionUID = 1L;

    /**
     * An exception for a device that is gone.
     *
     * @param what what failed
     */
    public DeviceGoneException(String what) {
        super(what, Status.DEVICE_NOT_CONNECTED);
    }
}
