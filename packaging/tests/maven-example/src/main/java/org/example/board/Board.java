package org.example.board;

import FTDIcom.Fifolynx;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.time.Duration;

/** The application's link to its FT60x board. */
public final class Board implements AutoCloseable {
    private static final Fifolynx FT = new Fifolynx();
    private final long handle;

    /** Opens the board at this location id (from {@link #locations}). */
    public Board(long location) throws IOException {
        long h = FT.openPort(location);
        if (h < 0) throw new IOException("cannot open the board at 0x" + Long.toHexString(location) + ": status " + -h);
        handle = h;
    }

    /** The location ids of the attached boards. */
    public static long[] locations() throws IOException {
        long[] found = FT.getAvailableDevices();
        if (found == null) throw new IOException("cannot scan the bus");
        return found;
    }

    public void send(byte[] block) {
        FT.write(handle, block);
    }

    /** Waits for exactly n bytes from the board, at most for the timeout. */
    public byte[] receive(int n, Duration timeout) throws IOException, InterruptedException {
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] chunk = new byte[65536];
        long deadline = System.nanoTime() + timeout.toNanos();
        while (got.size() < n) {
            int k = FT.read(handle, chunk, n - got.size());
            if (k > 0) {
                got.write(chunk, 0, k);
            } else if (System.nanoTime() - deadline > 0) {
                throw new IOException("received " + got.size() + " of " + n + " bytes in " + timeout);
            } else {
                Thread.sleep(5);
            }
        }
        return got.toByteArray();
    }

    @Override
    public void close() {
        FT.closePort(handle);
    }
}
