package io.github.fifolynx;

/**
 * A transfer or a wait did not end within its time-out, and moved nothing
 * (a transfer that moved some bytes before its time-out returns their count
 * instead).  Status 19 (FT_TIMEOUT).  A stream that throws it stays usable:
 * its transfers go on, and the next call waits for them again.
 */
public class TransferTimeoutException extends FifolynxException {
    private static final long serialVersionUID = 1L;

    /** Bytes moved before the time-out. */
    private final int moved;

    /**
     * An exception for a time-out.
     *
     * @param what what timed out
     * @param moved bytes the transfer moved before it was ended (0 for a
     *     stream's wait, whose transfer goes on)
     */
    public TransferTimeoutException(String what, int moved) {
        super(what, Status.TIMEOUT);
        this.moved = moved;
    }

    /**
     * Bytes moved before the time-out ended the transfer.
     *
     * @return the count, 0 when nothing moved
     */
    public int moved() {
        return moved;
    }
}
