package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The receive path under load, on an emulated looping FT601 that announces the
 * way FIFOLYNX_CHIP says (announce=new or announce=leftover): bursts larger
 * than the ring while Java does not read, closes while the ring is full and
 * notifications keep coming, a read split at the ring's end.
 */
class ReceiveTest extends PluggedFt601 {
    @BeforeAll
    static void plug() throws Exception {
        plug("ft601,loopback,keep_out_bytes=0");
    }

    @Override
    void afterClose() {
        drainTheRing();
    }

    static int threads() {
        String[] tasks = new File("/proc/self/task").list();
        return tasks == null ? -1 : tasks.length;
    }

    /** Writes `total` bytes of the pattern from `start` in blocks of `block`. */
    void writeBlocks(long h, int start, int total, int block) {
        for (int at = 0; at < total; at += block) ft.write(h, Streams.pattern(start + at, Math.min(block, total - at)));
    }

    @Test
    void burstWrittenWhileJavaDoesNotReadArrivesWholeAndInOrder() throws Exception {
        long h = open();
        final int total = 1 << 20;
        // The chip holds far more than the ring; the filler takes what fits
        // and waits for room, the rest waits in the chip.
        writeBlocks(h, 0, total, 64 * 1024);
        Streams.await("a full ring", 20_000, () -> ft.available(h) == RING - 1);
        assertArrayEquals(Streams.pattern(0, total), Streams.receive(ft, h, total, 8192, 60_000));
        // And the path goes on working: the next round arrives as well.
        writeBlocks(h, total, 200_000, 64 * 1024);
        assertArrayEquals(Streams.pattern(total, 200_000), Streams.receive(ft, h, 200_000, 4096, 60_000));
    }

    @Test
    void threadsStayBoundedWhileNotificationsPileUp() throws Exception {
        int before = threads();
        assertTrue(before > 0, "/proc/self/task unreadable");
        long h = open();
        // 210 blocks of 320 bytes: over 200 notifications, more bytes than
        // the ring holds, and Java reads nothing meanwhile.
        final int block = 320;
        final int blocks = 210;
        int most = 0;
        for (int i = 0; i < blocks; i++) {
            ft.write(h, Streams.pattern(i * block, block));
            most = Math.max(most, threads());
        }
        // The notifications come in one per pause; count threads all along
        // until the ring is full.
        long deadline = System.nanoTime() + 120_000_000_000L;
        while (ft.available(h) < RING - 1) {
            assertTrue(System.nanoTime() < deadline, "ring not full: " + ft.available(h));
            most = Math.max(most, threads());
            Thread.sleep(20);
        }
        assertTrue(most - before <= 6, "threads: " + before + " before the open, up to " + most + " after");
        assertArrayEquals(Streams.pattern(0, block * blocks), Streams.receive(ft, h, block * blocks, 8192, 120_000));
    }

    @Test
    void closeDuringAFullRingWithNotificationsComingReturnsAndTheNextOpenWorks() throws Exception {
        long h = open();
        AtomicReference<Throwable> writerFailure = new AtomicReference<>();
        // Notifications keep coming while the ring is full: the writer loops
        // small blocks until the close.
        writeBlocks(h, 0, 3 * RING, 16 * 1024);
        Streams.await("a full ring", 20_000, () -> ft.available(h) == RING - 1);
        AtomicInteger written = new AtomicInteger();
        Thread writer = new Thread(() -> {
            try {
                for (int i = 0; i < 30; i++) {
                    ft.write(h, Streams.pattern(i, 100));
                    written.incrementAndGet();
                }
            } catch (Throwable t) {
                writerFailure.set(t);
            }
        });
        writer.start();
        // The close meets notifications coming.
        Streams.await("the writer under way", 20_000, () -> written.get() >= 3);
        long started = System.nanoTime();
        ft.closePort(h);
        long tookMs = (System.nanoTime() - started) / 1_000_000;
        handle = 0;
        writer.join();
        assertEquals(RING - 1, ft.available(0), "the ring keeps what it held");
        assertArrayEquals(Streams.pattern(0, RING - 1), Streams.receive(ft, 0, RING - 1, RING, 1000));
        // Generous bound: the promise is "about a second" while the chip delivers.
        assertTrue(tookMs < 3000, "closePort took " + tookMs + " ms");
        // Nothing reads after the close: the filler has ended when closePort
        // returns (bridge.test_receive pins that down), so the drained ring
        // stays empty.
        assertEquals(0, ft.available(0), "bytes arrived after closePort returned");

        rig.clear(chip);
        long again = open();
        // What the first connection left in the chip is flushed at open;
        // the new connection receives its own bytes.
        byte[] data = Streams.pattern(42, 5000);
        ft.write(again, data);
        byte[] got = Streams.receive(ft, again, data.length, 8192, 20_000);
        assertArrayEquals(data, got);
        assertEquals(0, ft.available(again), "more than the new connection's bytes arrived");
    }

    @Test
    void readSplitAtTheRingsEndThenMoreArrivesInOrder() throws Exception {
        long h = open();
        // Bring the write index to 100 bytes before the ring's end.
        final int lead = RING - 100;
        writeBlocks(h, 0, lead, 30_000);
        assertArrayEquals(Streams.pattern(0, lead), Streams.receive(ft, h, lead, RING, 20_000));
        // 1000 bytes: 100 up to the end, 900 from the start.  A re-announcing
        // chip announces the 900 again after the first part; that must cost
        // neither bytes nor order.
        writeBlocks(h, lead, 1000, 1000);
        assertArrayEquals(Streams.pattern(lead, 1000), Streams.receive(ft, h, 1000, 4096, 20_000));
        writeBlocks(h, lead + 1000, 3000, 3000);
        assertArrayEquals(Streams.pattern(lead + 1000, 3000), Streams.receive(ft, h, 3000, 4096, 20_000));
        assertEquals(0, ft.available(h));
    }

    @Test
    void largeWriteOf16MiBReachesTheChip() throws Exception {
        long h = open();
        final int total = 16 << 20;
        rig.clear(chip);
        byte[] data = Streams.pattern(3, total);
        ft.write(h, data);
        // The loopback brings it back; compare all of it, draining as it comes.
        assertArrayEquals(data, Streams.receive(ft, h, total, RING, 240_000));
    }
}
