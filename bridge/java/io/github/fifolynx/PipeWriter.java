package io.github.fifolynx;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.WritableByteChannel;
import java.util.Objects;

/**
 * A stream of bytes to an OUT pipe, sent in blocks of {@code blockSize}
 * bytes with up to {@code depth} writes in flight (from {@link
 * Ft60xDevice#writer(int, int, int, long, boolean)}).
 *
 * <p>{@link #write(ByteBuffer)} copies the bytes into the stream's direct
 * blocks (one copy) and sends each block as it fills; {@link #flush()} sends
 * a partial block and waits until the chip took everything.  Once running,
 * the stream allocates nothing per block.  A write that waits for room longer
 * than the time-out throws {@link TransferTimeoutException} (or returns the
 * bytes it took before); the stream stays usable.  A failed write is reported
 * by the next call.  One thread at a time should write a stream (the methods
 * are synchronized).
 */
public final class PipeWriter extends PipeStream implements WritableByteChannel {
    private int head; // the oldest write in flight
    private int fill; // the block being filled (not in flight)

    PipeWriter(Ft60xDevice device, int pipe, int blockSize, int depth, long timeoutMillis, boolean streaming)
            throws IOException {
        super(device, pipe, blockSize, depth, timeoutMillis, streaming, String.format("stream to pipe 0x%02x", pipe));
        device.opened(this);
    }

    /**
     * Takes the buffer's remaining bytes, sending each block as it fills.
     * Waits only when every block is in flight.
     *
     * @param src the bytes
     * @return the bytes taken: all of them, unless the time-out ended the
     *     wait for room after some were taken
     * @throws TransferTimeoutException when no room came within the time-out
     * @throws DeviceGoneException when the device was unplugged
     * @throws ClosedChannelException when the stream or the device is closed
     * @throws IOException for a failed transfer ({@link FifolynxException})
     */
    @Override
    public synchronized int write(ByteBuffer src) throws IOException {
        Objects.requireNonNull(src, "src");
        int total = 0;
        while (src.hasRemaining()) {
            ByteBuffer block = room(total);
            if (block == null) break;
            int n = Math.min(block.remaining(), src.remaining());
            block.put(block.position(), src, src.position(), n);
            block.position(block.position() + n);
            src.position(src.position() + n);
            total += n;
            if (!block.hasRemaining()) send();
        }
        return total;
    }

    /**
     * Takes {@code buffer[offset, offset + length)}, as {@link
     * #write(ByteBuffer)}.
     *
     * @param buffer the array
     * @param offset the first byte
     * @param length how many
     * @return the bytes taken
     * @throws IOException as {@link #write(ByteBuffer)}
     */
    public synchronized int write(byte[] buffer, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        int total = 0;
        while (total < length) {
            ByteBuffer block = room(total);
            if (block == null) break;
            int n = Math.min(block.remaining(), length - total);
            block.put(block.position(), buffer, offset + total, n);
            block.position(block.position() + n);
            total += n;
            if (!block.hasRemaining()) send();
        }
        return total;
    }

    /**
     * Sends what was taken and waits until the chip took all of it (each
     * wait at most the time-out).
     *
     * @throws IOException as {@link #write(ByteBuffer)}
     */
    public synchronized void flush() throws IOException {
        if (!open) throw new ClosedChannelException();
        // The block being filled has bytes only when it is not in flight
        // (an in-flight block keeps the position it was sent with).
        if (!inFlight[fill] && blocks[fill].position() > 0) send();
        while (anyInFlight()) waitOldest();
        if (failed != null) throw failed;
    }

    /**
     * An OutputStream over this stream; its flush flushes it and its close
     * closes it.
     *
     * @return the adapter
     */
    public OutputStream asOutputStream() {
        return new OutputStream() {
            private final byte[] one = new byte[1];

            @Override
            public void write(int b) throws IOException {
                one[0] = (byte) b;
                write(one, 0, 1);
            }

            @Override
            public void write(byte[] b, int off, int len) throws IOException {
                int done = 0;
                while (done < len) done += PipeWriter.this.write(b, off + done, len - done);
            }

            @Override
            public void flush() throws IOException {
                PipeWriter.this.flush();
            }

            @Override
            public void close() throws IOException {
                PipeWriter.this.close();
            }
        };
    }

    /**
     * Sends what was taken, waits for what is in flight (at most the
     * time-out for each write), turns the streaming mode off if the stream
     * turned it on and frees the native records.  When the wait gives up or
     * a write failed, the rest is cancelled, the stream is closed all the
     * same and the failure is thrown.  Does nothing when closed already.
     *
     * @throws IOException the failure of a write, or {@link
     *     TransferTimeoutException} when the chip did not take the rest in time
     */
    @Override
    public synchronized void close() throws IOException {
        if (!open) return;
        IOException failure = null;
        try {
            flush();
        } catch (IOException e) {
            failure = e;
        }
        end();
        if (failure != null) throw failure;
    }

    private boolean anyInFlight() {
        for (boolean b : inFlight) {
            if (b) return true;
        }
        return false;
    }

    /** The block to fill, waiting for the oldest write when it is in flight; null at a time-out after `taken` > 0. */
    private ByteBuffer room(int taken) throws IOException {
        if (!open) throw new ClosedChannelException();
        if (failed != null) throw failed;
        while (inFlight[fill]) {
            try {
                waitOldest();
            } catch (TransferTimeoutException e) {
                if (taken > 0) return null;
                throw e;
            }
            if (failed != null) throw failed;
        }
        return blocks[fill];
    }

    /** Sends the block being filled, and moves on to the next. */
    private void send() throws IOException {
        ByteBuffer b = blocks[fill];
        int n = b.position();
        device.enter();
        try {
            int s = Native.submit(records, fill, pipe, b, 0, n, true);
            if (s != Status.IO_PENDING) {
                failed = device.failure(what, s);
                throw failed;
            }
        } finally {
            device.leave();
        }
        inFlight[fill] = true;
        fill = (fill + 1) % depth;
    }

    /** Waits for the oldest write in flight; it is done unless this throws a time-out. */
    private void waitOldest() throws IOException {
        device.enter();
        long r;
        try {
            r = Native.await(records, head, timeout);
        } finally {
            device.leave();
        }
        int status = Native.status(r);
        if (status == Status.TIMEOUT) throw new TransferTimeoutException(what, 0);
        int i = head;
        inFlight[i] = false;
        blocks[i].clear();
        head = (head + 1) % depth;
        if (status != Status.OK && failed == null) failed = device.failure(what, status);
    }
}
