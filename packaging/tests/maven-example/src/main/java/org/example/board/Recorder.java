package org.example.board;

import io.github.fifolynx.DeviceGoneException;
import io.github.fifolynx.Ft60x;
import io.github.fifolynx.Ft60xDevice;
import io.github.fifolynx.PipeReader;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/** Records what a board streams on its first IN pipe into a file, with the device API. */
public final class Recorder {
    private Recorder() {}

    /** Copies `bytes` from the board at `location` into `file`; false when the board went away first. */
    public static boolean record(long location, Path file, long bytes) throws IOException {
        try (Ft60xDevice board = Ft60x.open(location);
             PipeReader in = board.reader(0x82, 1 << 20, 4, 5000, false);
             FileChannel out = FileChannel.open(file, StandardOpenOption.CREATE, StandardOpenOption.WRITE)) {
            ByteBuffer buf = ByteBuffer.allocateDirect(1 << 20);
            for (long done = 0; done < bytes; ) {
                buf.clear().limit((int) Math.min(buf.capacity(), bytes - done));
                done += in.read(buf);
                out.write(buf.flip());
            }
            return true;
        } catch (DeviceGoneException e) {
            return false;
        }
    }
}
