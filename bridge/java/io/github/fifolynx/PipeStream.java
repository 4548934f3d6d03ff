package io.github.fifolynx;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;

/**
 * What a {@link PipeReader} and a {@link PipeWriter} share: their direct
 * blocks, the native records of the transfers in flight on them, the
 * streaming mode they turned on, and how they end.  The methods of a stream
 * run under its monitor.
 */
abstract class PipeStream {
    final Ft60xDevice device;
    final int pipe;
    final int depth;
    final int timeout;
    final boolean streaming;
    final String what;
    final ByteBuffer[] blocks;
    final boolean[] inFlight;
    long records; // guarded by this; 0 once freed
    boolean open = true; // guarded by this
    IOException failed; // guarded by this: the failure the stream reports from then on

    PipeStream(Ft60xDevice device, int pipe, int blockSize, int depth, long timeoutMillis, boolean streaming,
               String what) throws IOException {
        this.device = device;
        this.pipe = pipe;
        this.depth = depth;
        this.timeout = Ft60xDevice.timeout(timeoutMillis);
        this.streaming = streaming;
        this.what = what;
        blocks = new ByteBuffer[depth];
        inFlight = new boolean[depth];
        for (int i = 0; i < depth; i++) blocks[i] = ByteBuffer.allocateDirect(blockSize);
        device.enter();
        try {
            long r = Native.newRecords(device.handle(), depth);
            if (r < 0) throw device.failure(what, (int) -r);
            records = r;
            if (streaming) {
                int s = Native.streamPipe(device.handle(), pipe, blockSize, true);
                if (s != Status.OK) {
                    Native.releaseRecords(records);
                    records = 0;
                    throw device.failure(what + ": streaming mode", s);
                }
            }
        } finally {
            device.leave();
        }
    }

    /**
     * Whether the stream is open: not closed, and its device not closed.
     *
     * @return true while it can be used
     */
    public synchronized boolean isOpen() {
        return open && !device.isClosed();
    }

    /** Ends the stream for its close: the transfers in flight, the streaming mode, the records. */
    synchronized void end() {
        open = false;
        device.forget(this);
        try {
            device.enter();
        } catch (ClosedChannelException e) {
            release(); // the device's close ended the transfers
            return;
        }
        try {
            stop();
        } finally {
            device.leave();
        }
    }

    /** The device was closed: its transfers have ended; free the records. */
    synchronized void release() {
        open = false;
        if (records == 0) return;
        for (int i = 0; i < depth; i++) {
            if (inFlight[i]) Native.await(records, i, -1);
            inFlight[i] = false;
        }
        Native.releaseRecords(records);
        records = 0;
    }

    /** Cancels the transfers in flight, waits for them, turns the streaming mode off, frees the records. */
    synchronized void stop() {
        if (records == 0) return;
        for (int i = 0; i < depth; i++) {
            if (inFlight[i]) Native.cancel(records, i);
        }
        for (int i = 0; i < depth; i++) {
            if (inFlight[i]) Native.await(records, i, -1);
            inFlight[i] = false;
        }
        if (streaming) Native.streamPipe(device.handle(), pipe, 0, false);
        Native.releaseRecords(records);
        records = 0;
    }
}
