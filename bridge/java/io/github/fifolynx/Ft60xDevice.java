package io.github.fifolynx;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.util.Objects;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;

/**
 * One open FT60x device (from {@link Ft60x#open(long)}): blocking transfers on
 * its pipes, streams that keep several transfers in flight, and its state.
 *
 * <p>Pipes: an FT600/FT601 channel n has the OUT pipe {@code 0x02 + n} (host
 * to chip) and the IN pipe {@code 0x82 + n} (chip to host); an FT603 uses
 * {@code 0x01 + n} and {@code 0x81 + n}.  A pipe the device lacks gives a
 * {@link FifolynxException} with status 6 (FT_INVALID_PARAMETER).
 *
 * <p>Time-outs are in milliseconds; 0 means no time-out (the call waits until
 * the transfer ends); a negative value is refused.
 *
 * <p>Threads: every method may be called from any thread.  Transfers on
 * different pipes run in parallel; on one pipe they run in the order they
 * were started.  {@link #close()} may be called while other threads are
 * inside a transfer: those end promptly with an {@link
 * AsynchronousCloseException}.
 */
public final class Ft60xDevice implements AutoCloseable {
    private final long handle;
    private final long location;
    private final Object pins = new Object();
    private int inside; // guarded by pins: calls using the handle
    private boolean closed; // guarded by pins
    private volatile boolean gone;
    private final Set<PipeStream> streams = ConcurrentHashMap.newKeySet();

    Ft60xDevice(long handle, long location) {
        this.handle = handle;
        this.location = location;
    }

    /**
     * The location id the device was opened at.
     *
     * @return the location id
     */
    public long location() {
        return location;
    }

    /**
     * The USB product id (0x601F for an FT601).
     *
     * @return the product id
     * @throws ClosedChannelException when the device was closed
     * @throws DeviceGoneException when it was unplugged
     */
    public int productId() throws ClosedChannelException, DeviceGoneException {
        return vidPid() & 0xFFFF;
    }

    /**
     * The USB vendor id.
     *
     * @return the vendor id
     * @throws ClosedChannelException when the device was closed
     * @throws DeviceGoneException when it was unplugged
     */
    public int vendorId() throws ClosedChannelException, DeviceGoneException {
        return vidPid() >>> 16;
    }

    private int vidPid() throws ClosedChannelException, DeviceGoneException {
        enter();
        try {
            long r = Native.vidPid(handle);
            if (Native.status(r) != Status.OK) {
                gone = true;
                throw new DeviceGoneException("device at 0x" + Long.toHexString(location));
            }
            return Native.count(r);
        } finally {
            leave();
        }
    }

    /**
     * Whether the device is still attached and open: false once it was
     * closed, or unplugged (seen through the USB library's hotplug events,
     * or a transfer that found it gone).
     *
     * @return true while it can be used
     */
    public boolean isConnected() {
        if (gone) return false;
        try {
            enter();
        } catch (ClosedChannelException e) {
            return false;
        }
        try {
            if (Native.status(Native.vidPid(handle)) != Status.OK) gone = true;
            return !gone;
        } finally {
            leave();
        }
    }

    /**
     * Reads from an IN pipe into the buffer's remaining space, blocking until
     * the read ends: when the space is full, when the chip ends the transfer
     * with a short packet, or at the time-out.  The buffer's position
     * advances by the count.
     *
     * @param pipe an IN pipe id, such as 0x82
     * @param dst the buffer (direct buffers avoid a copy)
     * @param timeoutMillis the time-out, 0 for none
     * @return the bytes read; a read that timed out after some bytes
     *     arrived returns their count
     * @throws TransferTimeoutException when nothing arrived within the
     *     time-out
     * @throws DeviceGoneException when the device was unplugged
     * @throws AsynchronousCloseException when {@link #close()} ended the read
     * @throws ClosedChannelException when the device is closed
     * @throws FifolynxException for every other failure, with its status
     */
    public int read(int pipe, ByteBuffer dst, long timeoutMillis) throws java.io.IOException {
        Objects.requireNonNull(dst, "dst");
        if (dst.isReadOnly()) throw new ReadOnlyBufferException();
        checkPipe(pipe, true);
        int n = dst.remaining();
        if (n == 0) return 0;
        int moved;
        if (dst.isDirect()) {
            moved = transfer(pipe, dst, null, dst.position(), n, timeoutMillis, false);
        } else {
            moved = transfer(pipe, null, dst.array(), dst.arrayOffset() + dst.position(), n, timeoutMillis, false);
        }
        dst.position(dst.position() + moved);
        return moved;
    }

    /**
     * Reads into {@code buffer[offset, offset + length)}, as {@link #read(int,
     * ByteBuffer, long)}.
     *
     * @param pipe an IN pipe id
     * @param buffer the array
     * @param offset where the bytes go
     * @param length at most this many bytes, at least 1
     * @param timeoutMillis the time-out, 0 for none
     * @return the bytes read
     * @throws java.io.IOException as {@link #read(int, ByteBuffer, long)}
     */
    public int read(int pipe, byte[] buffer, int offset, int length, long timeoutMillis) throws java.io.IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length <= 0) throw new IllegalArgumentException("length must be at least 1: " + length);
        checkPipe(pipe, true);
        return transfer(pipe, null, buffer, offset, length, timeoutMillis, false);
    }

    /**
     * Writes the buffer's remaining bytes to an OUT pipe, blocking until the
     * chip took them or the time-out.  The buffer's position advances by the
     * count.
     *
     * @param pipe an OUT pipe id, such as 0x02
     * @param src the bytes
     * @param timeoutMillis the time-out, 0 for none
     * @return the bytes written; a write that timed out after the chip took
     *     some returns their count
     * @throws java.io.IOException as {@link #read(int, ByteBuffer, long)}
     */
    public int write(int pipe, ByteBuffer src, long timeoutMillis) throws java.io.IOException {
        Objects.requireNonNull(src, "src");
        checkPipe(pipe, false);
        int n = src.remaining();
        if (n == 0) return 0;
        int moved;
        if (src.isDirect()) {
            moved = transfer(pipe, src, null, src.position(), n, timeoutMillis, true);
        } else if (src.hasArray()) {
            moved = transfer(pipe, null, src.array(), src.arrayOffset() + src.position(), n, timeoutMillis, true);
        } else {
            byte[] copy = new byte[n];
            src.get(src.position(), copy);
            moved = transfer(pipe, null, copy, 0, n, timeoutMillis, true);
        }
        src.position(src.position() + moved);
        return moved;
    }

    /**
     * Writes {@code buffer[offset, offset + length)}, as {@link #write(int,
     * ByteBuffer, long)}.
     *
     * @param pipe an OUT pipe id
     * @param buffer the array
     * @param offset the first byte
     * @param length how many, at least 1
     * @param timeoutMillis the time-out, 0 for none
     * @return the bytes written
     * @throws java.io.IOException as {@link #read(int, ByteBuffer, long)}
     */
    public int write(int pipe, byte[] buffer, int offset, int length, long timeoutMillis) throws java.io.IOException {
        Objects.checkFromIndexSize(offset, length, Objects.requireNonNull(buffer, "buffer").length);
        if (length <= 0) throw new IllegalArgumentException("length must be at least 1: " + length);
        checkPipe(pipe, false);
        return transfer(pipe, null, buffer, offset, length, timeoutMillis, true);
    }

    /**
     * A stream from an IN pipe that keeps {@code depth} reads of {@code
     * blockSize} bytes in flight (see {@link PipeReader}).
     *
     * @param pipe an IN pipe id
     * @param blockSize bytes per read: a multiple of 1024 from 1024 to 16 MiB
     * @param depth reads in flight, 1 to 64
     * @param timeoutMillis how long a read of the stream waits for data, 0
     *     for no limit
     * @param streaming whether to run the pipe in the chip's streaming mode
     *     (FT600/FT601 of revision 0x106 and later), with the block size as
     *     the streaming size
     * @return the stream; close it before the device
     * @throws java.io.IOException when the reads could not be started
     */
    public PipeReader reader(int pipe, int blockSize, int depth, long timeoutMillis, boolean streaming)
            throws java.io.IOException {
        checkPipe(pipe, true);
        checkStream(blockSize, depth, timeoutMillis);
        return new PipeReader(this, pipe, blockSize, depth, timeoutMillis, streaming);
    }

    /**
     * A stream to an OUT pipe that keeps up to {@code depth} writes of {@code
     * blockSize} bytes in flight (see {@link PipeWriter}).
     *
     * @param pipe an OUT pipe id
     * @param blockSize bytes per write: a multiple of 1024 from 1024 to 16 MiB
     * @param depth writes in flight, 1 to 64
     * @param timeoutMillis how long a write of the stream waits for room,
     *     and {@link PipeWriter#close()} for what is in flight; 0 for no limit
     * @param streaming whether to run the pipe in the chip's streaming mode
     * @return the stream; close it before the device
     * @throws java.io.IOException when the stream could not be set up
     */
    public PipeWriter writer(int pipe, int blockSize, int depth, long timeoutMillis, boolean streaming)
            throws java.io.IOException {
        checkPipe(pipe, false);
        checkStream(blockSize, depth, timeoutMillis);
        return new PipeWriter(this, pipe, blockSize, depth, timeoutMillis, streaming);
    }

    /**
     * Closes the device: ends every transfer in flight (their callers get an
     * {@link AsynchronousCloseException}), waits until every call on it has
     * returned, closes its open streams and releases the device.  Does
     * nothing when it is closed already.
     */
    @Override
    public void close() {
        synchronized (pins) {
            if (closed) return;
            closed = true;
        }
        Ft60x.closed(location, () -> {
            Native.close(handle);
            boolean interrupted = false;
            synchronized (pins) {
                while (inside > 0) {
                    try {
                        pins.wait();
                    } catch (InterruptedException e) {
                        interrupted = true;
                    }
                }
            }
            for (PipeStream s : streams) s.release();
            streams.clear();
            if (interrupted) Thread.currentThread().interrupt();
        });
    }

    // --- for the streams and the blocking calls

    long handle() {
        return handle;
    }

    boolean isClosed() {
        synchronized (pins) {
            return closed;
        }
    }

    void markGone() {
        gone = true;
    }

    void opened(PipeStream stream) {
        streams.add(stream);
    }

    void forget(PipeStream stream) {
        streams.remove(stream);
    }

    /** Pins the handle for one call: close waits for the call before it is done. */
    void enter() throws ClosedChannelException {
        synchronized (pins) {
            if (closed) throw new ClosedChannelException();
            inside++;
        }
    }

    void leave() {
        synchronized (pins) {
            if (--inside == 0 && closed) pins.notifyAll();
        }
    }

    /** Turns a failed status into its exception. */
    java.io.IOException failure(String what, int status) {
        if (status == Status.OPERATION_ABORTED || status == Status.INVALID_HANDLE) {
            if (isClosed()) return new AsynchronousCloseException();
        }
        if (status == Status.DEVICE_NOT_CONNECTED) gone = true;
        if (status == Status.INVALID_PARAMETER) {
            return new FifolynxException(what + ": no such pipe on this device", status);
        }
        return FifolynxException.of(what, status);
    }

    private int transfer(int pipe, ByteBuffer direct, byte[] array, int offset, int length, long timeoutMillis,
                         boolean write) throws java.io.IOException {
        int timeout = timeout(timeoutMillis);
        enter();
        long r;
        try {
            r = Native.transfer(handle, pipe, direct, array, offset, length, timeout, write);
        } finally {
            leave();
        }
        int status = Native.status(r);
        int moved = Native.count(r);
        if (status == Status.OK) return moved;
        String what = String.format("%s pipe 0x%02x", write ? "write to" : "read from", pipe);
        if (status == Status.TIMEOUT) {
            if (moved > 0) return moved;
            throw new TransferTimeoutException(what, 0);
        }
        throw failure(what, status);
    }

    /** A time-out for the natives: -1 for none. */
    static int timeout(long timeoutMillis) {
        if (timeoutMillis < 0) throw new IllegalArgumentException("negative time-out: " + timeoutMillis);
        if (timeoutMillis == 0) return -1;
        return (int) Math.min(timeoutMillis, Integer.MAX_VALUE);
    }

    private static void checkPipe(int pipe, boolean in) {
        int channel = (pipe & 0x7F) - 1; // 0x01/0x81 is an FT603's channel 0
        if (pipe < 0 || pipe > 0xFF || ((pipe & 0x80) != 0) != in || channel < 0 || channel > 4) {
            throw new IllegalArgumentException(
                String.format("0x%02x is not an %s pipe id", pipe, in ? "IN (0x81 to 0x85)" : "OUT (0x01 to 0x05)"));
        }
    }

    private static void checkStream(int blockSize, int depth, long timeoutMillis) {
        if (blockSize < 1024 || blockSize > (16 << 20) || blockSize % 1024 != 0) {
            throw new IllegalArgumentException("block size must be a multiple of 1024 from 1024 to 16 MiB: " + blockSize);
        }
        if (depth < 1 || depth > 64) throw new IllegalArgumentException("depth must be 1 to 64: " + depth);
        timeout(timeoutMillis);
    }
}
