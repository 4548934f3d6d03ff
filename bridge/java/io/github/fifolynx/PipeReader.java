package io.github.fifolynx;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.ReadableByteChannel;
import java.util.Objects;

/**
 * A stream of the bytes an IN pipe delivers, in order, with {@code depth}
 * reads of {@code blockSize} bytes kept in flight (from {@link
 * Ft60xDevice#reader(int, int, int, long, boolean)}).
 *
 * <p>{@link #read(ByteBuffer)} copies once, from the stream's own direct
 * blocks into the caller's buffer; {@link #nextBlock()} hands out the block
 * itself without a copy.  Once running, the stream allocates nothing per
 * block.
 *
 * <p>A read that waits longer than the stream's time-out throws {@link
 * TransferTimeoutException}; the reads stay in flight and the stream stays
 * usable.  An unplug ends the stream with {@link DeviceGoneException}; a
 * failed transfer with a {@link FifolynxException}, after which the stream
 * only throws that again.  One thread at a time should read a stream (the
 * methods are synchronized).
 */
public final class PipeReader extends PipeStream implements ReadableByteChannel {
    private final ByteBuffer[] views;
    private int head; // the oldest read in flight
    private int current = -1; // the block being drained, not in flight

    PipeReader(Ft60xDevice device, int pipe, int blockSize, int depth, long timeoutMillis, boolean streaming)
            throws IOException {
        super(device, pipe, blockSize, depth, timeoutMillis, streaming, String.format("stream from pipe 0x%02x", pipe));
        views = new ByteBuffer[depth];
        for (int i = 0; i < depth; i++) views[i] = blocks[i].asReadOnlyBuffer();
        device.enter();
        try {
            for (int i = 0; i < depth; i++) {
                IOException e = submit(i);
                if (e != null) {
                    stop();
                    throw e;
                }
            }
        } finally {
            device.leave();
        }
        device.opened(this);
    }

    /**
     * Reads what has arrived into the buffer's remaining space, waiting for
     * the next block when nothing has.
     *
     * @param dst the buffer
     * @return the bytes read, at least 1 unless {@code dst} has no room
     * @throws TransferTimeoutException when nothing arrived within the time-out
     * @throws DeviceGoneException when the device was unplugged
     * @throws ClosedChannelException when the stream or the device is closed
     * @throws IOException for a failed transfer ({@link FifolynxException})
     */
    @Override
    public synchronized int read(ByteBuffer dst) throws IOException {
        Objects.requireNonNull(dst, "dst");
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        int total = 0;
        while (dst.hasRemaining()) {
            ByteBuffer block = take(total == 0);
            if (block == null) break;
            int n = Math.min(block.remaining(), dst.remaining());
            dst.put(dst.position(), block, block.position(), n);
            dst.position(dst.position() + n);
            block.position(block.position() + n);
            total += n;
        }
        return total;
    }

    /**
     * Reads into {@code buffer[offset, offset + length)}, as {@link
     * #read(ByteBuffer)}.
     *
     * @param buffer the array
     * @param offset where the bytes go
     * @param length room there
     * @return the bytes read, at least 1 unless {@code length} is 0
     * @throws IOException as {@link #read(ByteBuffer)}
     */
    public synchronized int read(byte[] buffer, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        int total = 0;
        while (total < length) {
            ByteBuffer block = take(total == 0);
            if (block == null) break;
            int n = Math.min(block.remaining(), length - total);
            block.get(block.position(), buffer, offset + total, n);
            block.position(block.position() + n);
            total += n;
        }
        return total;
    }

    /**
     * The rest of the next block, without a copy: a read-only buffer over the
     * stream's own memory, valid until the next call on this stream.  Taking
     * it gives the block back to the chip at the next call.
     *
     * @return the bytes, at least 1
     * @throws IOException as {@link #read(ByteBuffer)}
     */
    public synchronized ByteBuffer nextBlock() throws IOException {
        ByteBuffer block = take(true);
        ByteBuffer view = views[current];
        view.limit(block.limit()).position(block.position());
        block.position(block.limit());
        return view;
    }

    /**
     * An InputStream over this stream; its close closes the stream.
     *
     * @return the adapter
     */
    public InputStream asInputStream() {
        return new InputStream() {
            private final byte[] one = new byte[1];

            @Override
            public int read() throws IOException {
                return PipeReader.this.read(one, 0, 1) == 1 ? one[0] & 0xFF : -1;
            }

            @Override
            public int read(byte[] b, int off, int len) throws IOException {
                if (len == 0) return 0;
                return PipeReader.this.read(b, off, len);
            }

            @Override
            public void close() {
                PipeReader.this.close();
            }
        };
    }

    /**
     * Ends the reads in flight, turns the streaming mode off if the stream
     * turned it on, and frees the stream's native records.  Bytes the chip
     * delivered into reads not yet taken are dropped.  Does nothing when
     * closed already.
     */
    @Override
    public synchronized void close() {
        if (open) end();
    }

    /** Starts read i; an exception when it could not be started. */
    private IOException submit(int i) {
        ByteBuffer b = blocks[i];
        int s = Native.submit(records, i, pipe, b, 0, b.capacity(), false);
        if (s != Status.IO_PENDING) return device.failure(what, s);
        inFlight[i] = true;
        return null;
    }

    /**
     * The block with bytes left, waiting for the oldest read when none has
     * (or null without waiting when `wait` is false and none has).
     */
    private ByteBuffer take(boolean wait) throws IOException {
        if (!open) throw new ClosedChannelException();
        if (current >= 0) {
            ByteBuffer b = blocks[current];
            if (b.hasRemaining()) return b;
            int done = current;
            current = -1;
            if (failed == null) {
                device.enter();
                try {
                    IOException e = submit(done);
                    if (e != null) failed = e;
                } finally {
                    device.leave();
                }
            }
        }
        for (;;) {
            if (failed != null && !inFlight[head]) throw failed;
            device.enter();
            long r;
            try {
                r = Native.await(records, head, wait ? timeout : 0);
            } finally {
                device.leave();
            }
            int status = Native.status(r);
            if (status == Status.TIMEOUT) {
                if (!wait) return null;
                throw new TransferTimeoutException(what, 0);
            }
            int i = head;
            inFlight[i] = false;
            head = (head + 1) % depth;
            if (status != Status.OK) {
                IOException e = device.failure(what, status);
                if (failed == null) failed = e;
                throw e;
            }
            int n = Native.count(r);
            ByteBuffer b = blocks[i];
            b.limit(n).position(0);
            if (n == 0) {
                // An empty transfer (a zero-length packet): give it back at once.
                device.enter();
                try {
                    IOException e = submit(i);
                    if (e != null && failed == null) failed = e;
                } finally {
                    device.leave();
                }
                continue;
            }
            current = i;
            return b;
        }
    }
}
