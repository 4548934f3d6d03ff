// The device API of io.github.fifolynx against FTDIcom.Fifolynx, on an
// emulated looping FT601: warm-up, interleaved rounds, median and spread.
//   fifolynx-emulate --device ft601 -- java -Dfifolynx.streamLoop=PATH -cp fifolynx.jar JavaApiBench.java [MiB] [rounds]
// Each round loops the same bytes through the chip with every path in turn
// (the order rotates from round to round): the streams against the C
// asynchronous path at the same block size and depth (bench/stream_loop.c,
// -Dfifolynx.streamLoop), and against FTDIcom.Fifolynx for 1 MiB; it prints
// each ratio over the rounds and the bytes each Java path allocated per MiB
// moved (ThreadMXBean, the threads that moved them).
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
    /** Seconds from the first transfer to the last byte read, and the bytes the moving threads allocated. */
    record Result(double seconds, long allocated) {}

    interface Path {
        Result run(long location, long bytes) throws Exception;
    }

    record Named(String name, Path path, long bytes, String baseline) {}

    static long allocated() {
        return ((com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean()).getCurrentThreadAllocatedBytes();
    }

    static Path streams(int block, int depth) {
        return (location, bytes) -> {
            try (Ft60xDevice dev = Ft60x.open(location);
                 PipeWriter w = dev.writer(0x02, block, depth, 10_000, false);
                 PipeReader r = dev.reader(0x82, block, depth, 10_000, false)) {
                AtomicLong writerAlloc = new AtomicLong();
                ByteBuffer out = ByteBuffer.allocateDirect(block);
                ByteBuffer in = ByteBuffer.allocateDirect(block);
                Thread writer = new Thread(() -> {
                    try {
                        long before = allocated();
                        for (long at = 0; at < bytes; at += block) {
                            out.clear();
                            while (out.hasRemaining()) w.write(out);
                        }
                        w.flush();
                        writerAlloc.set(allocated() - before);
                    } catch (Exception e) {
                        throw new RuntimeException(e);
                    }
                });
                long t0 = System.nanoTime();
                writer.start();
                long before = allocated();
                for (long got = 0; got < bytes; ) {
                    in.clear();
                    got += r.read(in);
                }
                long after = allocated();
                writer.join();
                double seconds = (System.nanoTime() - t0) / 1e9;
                return new Result(seconds, after - before + writerAlloc.get());
            }
        };
    }

    /** The C asynchronous path (bench/stream_loop.c), a process of its own on the same emulated chip. */
    static Path c(String program, int block, int depth) {
        return (location, bytes) -> {
            Process p = new ProcessBuilder(program, Long.toString(location), Long.toString(bytes),
                                           Integer.toString(block), Integer.toString(depth))
                            .redirectError(ProcessBuilder.Redirect.INHERIT)
                            .start();
            String out = new String(p.getInputStream().readAllBytes()).trim();
            if (p.waitFor() != 0) throw new IllegalStateException(program + " failed");
            return new Result(Double.parseDouble(out), 0);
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
                long t0 = System.nanoTime();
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
                return new Result((System.nanoTime() - t0) / 1e9, allocated() - before);
            } finally {
                ft.closePort(h);
            }
        };
    }

    public static void main(String[] args) throws Exception {
        long mib = args.length > 0 ? Long.parseLong(args[0]) : 64;
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 7;
        String loop = System.getProperty("fifolynx.streamLoop");
        long location = Ft60x.devices().get(0).location();
        long big = mib << 20;
        List<Named> paths = new ArrayList<>();
        paths.add(new Named("C async 64 KiB x 8", c(loop, 65536, 8), big, null));
        paths.add(new Named("streams 64 KiB x 8", streams(65536, 8), big, "C async 64 KiB x 8"));
        paths.add(new Named("C async 1 MiB x 4", c(loop, 1 << 20, 4), big, null));
        paths.add(new Named("streams 1 MiB x 4", streams(1 << 20, 4), big, "C async 1 MiB x 4"));
        paths.add(new Named("FTDIcom.Fifolynx", legacy(), 1 << 20, null));
        paths.add(new Named("streams 1 MiB x 4, 1 MiB", streams(1 << 20, 4), 1 << 20, "FTDIcom.Fifolynx"));
        int n = paths.size();
        double[][] rate = new double[n][rounds];
        double[] allocPerMiB = new double[n];
        for (Named p : paths) p.path().run(location, Math.min(p.bytes(), 4 << 20)); // warm-up
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < n; k++) {
                int i = (k + r) % n; // the order rotates from round to round
                Named p = paths.get(i);
                Result res = p.path().run(location, p.bytes());
                rate[i][r] = p.bytes() / res.seconds() / (1 << 20);
                allocPerMiB[i] = Math.max(allocPerMiB[i], res.allocated() / (p.bytes() / (double) (1 << 20)));
            }
        }
        System.out.printf("%-26s %12s %28s %16s%n", "path", "MiB/s median", "ratio: median (min-max)", "alloc B/MiB max");
        for (int i = 0; i < n; i++) {
            Named p = paths.get(i);
            String ratio = "";
            if (p.baseline() != null) {
                int b = -1;
                for (int j = 0; j < n; j++) {
                    if (paths.get(j).name().equals(p.baseline())) b = j;
                }
                double[] q = new double[rounds];
                for (int r = 0; r < rounds; r++) q[r] = rate[i][r] / rate[b][r];
                ratio = String.format("%.2f (%.2f-%.2f) of %s", median(q), min(q), max(q), p.baseline());
            }
            System.out.printf("%-26s %12.1f %28s %16.0f%n", p.name(), median(rate[i]), ratio, allocPerMiB[i]);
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
