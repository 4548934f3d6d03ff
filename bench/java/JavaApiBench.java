// The device API of io.github.fifolynx against FTDIcom.Fifolynx, on an
// emulated looping FT601: warm-up, interleaved rounds, median and spread.
//   fifolynx-emulate --device ft601 -- java -Dfifolynx.streamLoop=PATH -cp fifolynx.jar JavaApiBench.java [MiB] [rounds]
// Each round loops the same bytes through the chip with every path in turn
// (the order rotates from round to round): the streams against the C
// asynchronous path at the same block size and depth (bench/stream_loop.c,
// -Dfifolynx.streamLoop), writes and reads timed apart (all bytes written,
// then all read back: a chip that serves one session at a time needs them
// apart), and against FTDIcom.Fifolynx for 1 MiB looped; it prints each
// ratio's median and spread over the rounds and the bytes each Java path
// allocated per MiB moved (ThreadMXBean, the threads that moved them).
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
    /** Seconds of the writes and of the reads (or of the whole loop), and the bytes the moving threads allocated. */
    record Result(double write, double read, long allocated) {
        double total() {
            return write + read;
        }
    }

    interface Path {
        Result run(long location, long bytes) throws Exception;
    }

    record Named(String name, Path path, long bytes) {}

    static long allocated() {
        return ((com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean()).getCurrentThreadAllocatedBytes();
    }

    /** The streams: all bytes written through a PipeWriter, then read back through a PipeReader. */
    static Path streams(int block, int depth) {
        return (location, bytes) -> {
            try (Ft60xDevice dev = Ft60x.open(location)) {
                ByteBuffer buf = ByteBuffer.allocateDirect(block);
                long t0;
                long t1;
                long alloc;
                try (PipeWriter w = dev.writer(0x02, block, depth, 10_000, false)) {
                    t0 = System.nanoTime();
                    long before = allocated();
                    for (long at = 0; at < bytes; at += block) {
                        buf.clear();
                        while (buf.hasRemaining()) w.write(buf);
                    }
                    w.flush();
                    alloc = allocated() - before;
                    t1 = System.nanoTime();
                }
                long t2;
                try (PipeReader r = dev.reader(0x82, block, depth, 10_000, false)) {
                    long start = System.nanoTime();
                    long before = allocated();
                    for (long got = 0; got < bytes; ) {
                        buf.clear();
                        got += r.read(buf);
                    }
                    alloc += allocated() - before;
                    t2 = System.nanoTime();
                    return new Result((t1 - t0) / 1e9, (t2 - start) / 1e9, alloc);
                }
            }
        };
    }

    /** The C asynchronous path (bench/stream_loop.c), a process of its own on the same chip. */
    static Path c(String program, int block, int depth) {
        return (location, bytes) -> {
            Process p = new ProcessBuilder(program, Long.toString(location), Long.toString(bytes),
                                           Integer.toString(block), Integer.toString(depth))
                            .redirectError(ProcessBuilder.Redirect.INHERIT)
                            .start();
            String[] out = new String(p.getInputStream().readAllBytes()).trim().split("\\s+");
            if (p.waitFor() != 0 || out.length != 2) throw new IllegalStateException(program + " failed");
            return new Result(Double.parseDouble(out[0]), Double.parseDouble(out[1]), 0);
        };
    }

    /** FTDIcom.Fifolynx: a 64 KiB block written, then received through the ring, block after block. */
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
                    if (sent < bytes && sent - got < block.length) {
                        ft.write(h, block);
                        sent += block.length;
                    }
                    int n = ft.read(h, in, in.length);
                    got += n;
                    if (n == 0) Thread.onSpinWait();
                }
                return new Result(0, (System.nanoTime() - t0) / 1e9, allocated() - before);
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
        paths.add(new Named("C async 64 KiB x 8", c(loop, 65536, 8), big));
        paths.add(new Named("streams 64 KiB x 8", streams(65536, 8), big));
        paths.add(new Named("C async 1 MiB x 4", c(loop, 1 << 20, 4), big));
        paths.add(new Named("streams 1 MiB x 4", streams(1 << 20, 4), big));
        paths.add(new Named("FTDIcom.Fifolynx 1 MiB", legacy(), 1 << 20));
        paths.add(new Named("streams 1 MiB x 4, 1 MiB", streams(1 << 20, 4), 1 << 20));
        int n = paths.size();
        Result[][] res = new Result[n][rounds];
        double[] allocPerMiB = new double[n];
        for (Named p : paths) p.path().run(location, Math.min(p.bytes(), 4 << 20)); // warm-up
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < n; k++) {
                int i = (k + r) % n; // the order rotates from round to round
                Named p = paths.get(i);
                res[i][r] = p.path().run(location, p.bytes());
                double mibs = p.bytes() / (double) (1 << 20);
                allocPerMiB[i] = Math.max(allocPerMiB[i], res[i][r].allocated() / mibs);
                System.err.printf("round %d: %s: write %.3f s, read %.3f s%n", r + 1, p.name(), res[i][r].write(),
                                  res[i][r].read());
            }
        }
        System.out.printf("%-44s %24s%n", "rate ratio (time of the baseline / time of the path)", "median (min-max)");
        ratio("streams ÷ C async, write, 64 KiB x 8", res[1], res[0], Result::write, rounds);
        ratio("streams ÷ C async, read, 64 KiB x 8", res[1], res[0], Result::read, rounds);
        ratio("streams ÷ C async, write, 1 MiB x 4", res[3], res[2], Result::write, rounds);
        ratio("streams ÷ C async, read, 1 MiB x 4", res[3], res[2], Result::read, rounds);
        ratio("streams ÷ FTDIcom.Fifolynx, 1 MiB looped", res[5], res[4], Result::total, rounds);
        System.out.printf("%n%-26s %12s%n", "path", "alloc B/MiB (max of the rounds)");
        for (int i = 0; i < n; i++) {
            if (!paths.get(i).name().startsWith("C ")) {
                System.out.printf("%-26s %12.0f%n", paths.get(i).name(), allocPerMiB[i]);
            }
        }
    }

    static void ratio(String what, Result[] path, Result[] base, java.util.function.ToDoubleFunction<Result> side,
                      int rounds) {
        double[] q = new double[rounds];
        for (int r = 0; r < rounds; r++) q[r] = side.applyAsDouble(base[r]) / side.applyAsDouble(path[r]);
        System.out.printf("%-44s %8.2f (%.2f-%.2f)%n", what, median(q), min(q), max(q));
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
