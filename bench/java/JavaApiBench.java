// The device API of io.github.fifolynx against FTDIcom.Fifolynx, on an
// emulated looping FT601: warm-up, interleaved rounds, median and spread.
//   fifolynx-emulate --device ft601 -- java -cp fifolynx.jar JavaApiBench.java [MiB per round] [rounds]
// Each round loops the same bytes through the chip with every path in turn
// (the order rotates from round to round) and prints each path's rate as a
// ratio to the first path of the table, and the bytes each path allocated
// per MiB moved (ThreadMXBean, the threads that moved them).
import FTDIcom.Fifolynx;
import io.github.fifolynx.Ft60x;
import io.github.fifolynx.Ft60xDevice;
import io.github.fifolynx.PipeReader;
import io.github.fifolynx.PipeWriter;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;

public class JavaApiBench {
    interface Path {
        /** Loops `bytes` through the chip; returns the bytes allocated by the moving threads. */
        long run(long location, long bytes) throws Exception;
    }

    record Named(String name, Path path) {}

    static long allocated() {
        return ((com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean()).getCurrentThreadAllocatedBytes();
    }

    static Path streams(int block, int depth) {
        return (location, bytes) -> {
            try (Ft60xDevice dev = Ft60x.open(location)) {
                AtomicLong writerAlloc = new AtomicLong();
                Thread writer = new Thread(() -> {
                    try (PipeWriter w = dev.writer(0x02, block, depth, 10_000, false)) {
                        ByteBuffer b = ByteBuffer.allocateDirect(block);
                        long before = allocated();
                        for (long at = 0; at < bytes; at += block) {
                            b.clear();
                            while (b.hasRemaining()) w.write(b);
                        }
                        w.flush();
                        writerAlloc.set(allocated() - before);
                    } catch (Exception e) {
                        throw new RuntimeException(e);
                    }
                });
                writer.start();
                long before;
                long after;
                try (PipeReader r = dev.reader(0x82, block, depth, 10_000, false)) {
                    ByteBuffer b = ByteBuffer.allocateDirect(block);
                    before = allocated();
                    for (long got = 0; got < bytes; ) {
                        b.clear();
                        got += r.read(b);
                    }
                    after = allocated();
                }
                writer.join();
                return after - before + writerAlloc.get();
            }
        };
    }

    static Path legacy() {
        return (location, bytes) -> {
            Fifolynx ft = new Fifolynx();
            long h = ft.openPort(location);
            if (h <= 0) throw new IllegalStateException("openPort: " + h);
            try {
                byte[] block = new byte[65536];
                byte[] in = new byte[65536];
                long before = allocated();
                long sent = 0;
                long got = 0;
                while (got < bytes) {
                    // Keep the chip's loopback at most one block ahead of the ring.
                    if (sent < bytes && sent - got < block.length) {
                        ft.write(h, block);
                        sent += block.length;
                    }
                    int n = ft.read(h, in, in.length);
                    got += n;
                    if (n == 0) Thread.onSpinWait();
                }
                return allocated() - before;
            } finally {
                ft.closePort(h);
            }
        };
    }

    public static void main(String[] args) throws Exception {
        long mib = args.length > 0 ? Long.parseLong(args[0]) : 64;
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 7;
        long location = Ft60x.devices().get(0).location();
        List<Named> paths = List.of(new Named("streams 1 MiB x 4", streams(1 << 20, 4)),
                                    new Named("streams 64 KiB x 8", streams(65536, 8)),
                                    new Named("FTDIcom.Fifolynx 1 MiB", legacy()));
        long[] sizes = {mib << 20, mib << 20, 1 << 20};
        double[][] rate = new double[paths.size()][rounds];
        double[] allocPerMiB = new double[paths.size()];
        for (int i = 0; i < paths.size(); i++) paths.get(i).path().run(location, sizes[i] / 4 + 65536); // warm-up
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < paths.size(); k++) {
                int i = (k + r) % paths.size();
                long t0 = System.nanoTime();
                long alloc = paths.get(i).path().run(location, sizes[i]);
                double s = (System.nanoTime() - t0) / 1e9;
                rate[i][r] = sizes[i] / s / (1 << 20);
                allocPerMiB[i] = Math.max(allocPerMiB[i], alloc / (sizes[i] / (double) (1 << 20)));
            }
        }
        System.out.printf("%-26s %12s %22s %16s%n", "path", "MiB/s median", "vs first: median (min-max)",
                          "alloc B/MiB max");
        for (int i = 0; i < paths.size(); i++) {
            double[] ratio = new double[rounds];
            for (int r = 0; r < rounds; r++) ratio[r] = rate[i][r] / rate[0][r];
            System.out.printf("%-26s %12.1f %10.2f (%.2f-%.2f) %16.0f%n", paths.get(i).name(), median(rate[i]),
                              median(ratio), min(ratio), max(ratio), allocPerMiB[i]);
        }
    }

    static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s[s.length / 2];
    }

    static double min(double[] v) {
        return Arrays.stream(v).min().orElse(0);
    }

    static double max(double[] v) {
        return Arrays.stream(v).max().orElse(0);
    }
}
