package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertTrue;

import FTDIcom.Fifolynx;
import java.io.ByteArrayOutputStream;
import java.util.function.BooleanSupplier;

/** Helpers shared by the device tests. */
final class Streams {
    private Streams() {}

    /** Bytes of a recognisable stream: position-dependent, period 251. */
    static byte[] pattern(int start, int length) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; i++) b[i] = (byte) ((start + i) % 251 ^ 0x5A);
        return b;
    }

    /** Polls until the condition holds; fails after the deadline. */
    static void await(String what, long timeoutMs, BooleanSupplier condition) throws InterruptedException {
        long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
        while (!condition.getAsBoolean()) {
            assertTrue(System.nanoTime() < deadline, "timed out waiting for " + what);
            Thread.sleep(2);
        }
    }

    /** Reads exactly n bytes from the ring, polling, with the given array size per read. */
    static byte[] receive(Fifolynx ft, long handle, int n, int chunk, long timeoutMs) throws InterruptedException {
        ByteArrayOutputStream got = new ByteArrayOutputStream(n);
        byte[] buf = new byte[chunk];
        long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
        while (got.size() < n) {
            int r = ft.read(handle, buf, Math.min(chunk, n - got.size()));
            assertTrue(r >= 0, "read failed");
            got.write(buf, 0, r);
            if (r == 0) {
                assertTrue(System.nanoTime() < deadline,
                        "timed out after " + got.size() + " of " + n + " bytes");
                Thread.sleep(1);
            }
        }
        return got.toByteArray();
    }
}
