import FTDIcom.Fifolynx;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Lists the FT60x devices, then sends blocks to the first one and checks that
 * they come back (on a device whose FIFO loops OUT channel 0 back to IN
 * channel 0). Exits 0 when everything checked out, 1 when a check failed.
 *
 * <p>Options: {@code --blocks N} (default 16), {@code --block-size BYTES}
 * (default 4096), {@code --expect-device} (fail when nothing is listed).
 */
public final class FifolynxDemo {
    private static final long TIMEOUT_NS = 30_000_000_000L;
    // Unread bytes in flight are kept well under the 65535 the receive ring holds.
    private static final int MAX_IN_FLIGHT = 32 * 1024;

    public static void main(String[] args) throws InterruptedException {
        int blocks = 16;
        int blockSize = 4096;
        boolean expectDevice = false;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--blocks" -> blocks = Integer.parseInt(args[++i]);
                case "--block-size" -> blockSize = Integer.parseInt(args[++i]);
                case "--expect-device" -> expectDevice = true;
                default -> {
                    System.err.println("unknown option " + args[i]);
                    System.exit(2);
                }
            }
        }
        if (blockSize <= 0 || blockSize > MAX_IN_FLIGHT || blocks <= 0) {
            System.err.println("block size must be 1 to " + MAX_IN_FLIGHT + " bytes, blocks at least 1");
            System.exit(2);
        }
        System.exit(run(new Fifolynx(), blocks, blockSize, expectDevice));
    }

    static int run(Fifolynx ft, int blocks, int blockSize, boolean expectDevice) throws InterruptedException {
        // fifolynx's own version comes from fifolynx.jar's manifest; the
        // native library reports the version of the library underneath it
        // (libusb on Linux and macOS, the driver-access layer on Windows).
        String own = Fifolynx.class.getPackage().getImplementationVersion();
        int version = ft.getDLLVersion();
        System.out.printf("fifolynx %s; device library underneath: version 0x%08X (%d.%d.%d)%n",
                own != null ? own : "(unknown: not loaded from fifolynx.jar)", version, version >>> 24,
                (version >>> 16) & 0xFF, version & 0xFFFF);

        long[] locations = ft.getAvailableDevices();
        if (locations == null) {
            System.out.println("could not list the devices");
            return 1;
        }
        System.out.printf("%d FT60x device(s) listed%n", locations.length);
        // The Java interface tells location ids only; the product id needs a short open.
        for (int i = 0; i < locations.length; i++) {
            long handle = ft.openPort(locations[i]);
            if (handle > 0) {
                int pid = ft.getPID(handle);
                ft.closePort(handle);
                System.out.printf("  [%d] location 0x%04X  product id 0x%04X%s%n",
                        i, locations[i], pid, chipName(pid));
            } else {
                System.out.printf("  [%d] location 0x%04X  (cannot be opened: status %d)%n",
                        i, locations[i], -handle);
            }
        }
        if (locations.length == 0) {
            System.out.println("nothing to send to");
            return expectDevice ? 1 : 0;
        }

        long location = locations[0];
        long handle = ft.openPort(location);
        if (handle <= 0) {
            System.out.printf("open of location 0x%04X failed: status %d%n", location, -handle);
            return 1;
        }
        try {
            return loopback(ft, handle, location, blocks, blockSize);
        } finally {
            ft.closePort(handle);
            System.out.printf("closed location 0x%04X%n", location);
        }
    }

    static int loopback(Fifolynx ft, long handle, long location, int blocks, int blockSize)
            throws InterruptedException {
        final int total = blocks * blockSize;
        final byte[] sent = new byte[total];
        for (int i = 0; i < total; i++) sent[i] = (byte) (i / blockSize * 37 + i);
        System.out.printf("location 0x%04X open: writing %d blocks of %d bytes to pipe 0x02%n",
                location, blocks, blockSize);

        AtomicLong received = new AtomicLong();
        AtomicReference<String> writerProblem = new AtomicReference<>();
        final int n = blocks;
        Thread writer = new Thread(() -> {
            long deadline = System.nanoTime() + TIMEOUT_NS;
            for (int b = 0; b < n; b++) {
                long offset = (long) b * blockSize;
                while (offset + blockSize - received.get() > MAX_IN_FLIGHT) {
                    if (System.nanoTime() > deadline) {
                        writerProblem.set("no room after block " + b);
                        return;
                    }
                    Thread.onSpinWait();
                }
                ft.write(handle, Arrays.copyOfRange(sent, (int) offset, (int) offset + blockSize));
            }
        }, "demo-writer");

        byte[] got = new byte[total];
        byte[] buf = new byte[65536];
        int have = 0;
        long start = System.nanoTime();
        long deadline = start + TIMEOUT_NS;
        writer.start();
        while (have < total && System.nanoTime() < deadline) {
            int r = ft.read(handle, buf, Math.min(buf.length, total - have));
            if (r < 0) break;
            System.arraycopy(buf, 0, got, have, r);
            have += r;
            received.set(have);
            if (r == 0) Thread.sleep(1);
        }
        long elapsed = System.nanoTime() - start;
        writer.join();
        if (writerProblem.get() != null) System.out.println("writer: " + writerProblem.get());

        System.out.printf("received %d of %d bytes through notifications in %.1f ms (%.1f KiB/s)%n",
                have, total, elapsed / 1e6, have / 1024.0 / (elapsed / 1e9));
        if (have < total) {
            System.out.println("check FAILED: not every byte came back");
            return 1;
        }
        int mismatch = Arrays.mismatch(sent, got);
        if (mismatch >= 0) {
            System.out.printf("check FAILED: first difference at byte %d (block %d)%n", mismatch, mismatch / blockSize);
            return 1;
        }
        System.out.println("check OK: every block came back intact and in order");
        return 0;
    }

    static String chipName(int pid) {
        return switch (pid) {
            case 0x601E -> " (FT600 product id)";
            case 0x601F -> " (FT601 product id)";
            default -> "";
        };
    }
}
