package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The bridge on an emulated FT601 that loops OUT channel 0 (pipe 0x02) back
 * to IN channel 0 (pipe 0x82) and announces the bytes by notification.
 */
class DeviceTest extends PluggedFt601 {
    static final int FT601_PID = 0x601F;

    @BeforeAll
    static void plug() throws Exception {
        // FIFOLYNX_CHIP runs the same suite on another FT601, e.g. an older revision.
        plug("ft601,loopback");
    }

    @Override
    void afterClose() {
        assertEquals(0, ft.available(0), "a test left bytes in the ring");
    }

    @Test
    void listsTheDeviceByItsLocation() {
        assertEquals(1, ft.getAvailableDevicesNum());
        assertArrayEquals(new long[] {chip.location()}, ft.getAvailableDevices());
    }

    @Test
    void openGivesAHandleThatReadsTheProductId() {
        long h = open();
        assertEquals(FT601_PID, ft.getPID(h));
    }

    @Test
    void writeSendsExactlyTheJavaBytes() throws Exception {
        long h = open();
        byte[][] blocks = {Streams.pattern(0, 1), Streams.pattern(1, 1000), new byte[0], Streams.pattern(1001, 4103)};
        ByteArrayOutputStream all = new ByteArrayOutputStream();
        for (byte[] b : blocks) {
            ft.write(h, b);
            all.write(b);
        }
        byte[] sent = all.toByteArray();
        assertArrayEquals(sent, rig.traffic(chip, OUT_PIPE));
        // The loopback brings the same bytes back, in order.
        assertArrayEquals(sent, Streams.receive(ft, h, sent.length, 8192, 10_000));
    }

    @Test
    void loopbackCarriesAStreamAcrossTheRingsEndIntactAndInOrder() throws Exception {
        long h = open();
        // 4000-byte notifications do not divide the ring, so crossing its end
        // takes the callback's two-part read.
        final int block = 4000;
        final int blocks = 41;  // 164000 bytes: the ring's end is crossed twice
        final int inFlight = 32 * 1024;  // never more unread than the ring holds
        AtomicLong received = new AtomicLong();
        AtomicReference<Throwable> writerFailure = new AtomicReference<>();
        Thread writer = new Thread(() -> {
            try {
                for (int i = 0; i < blocks; i++) {
                    final long sent = (long) i * block;
                    Streams.await("room in flight", 20_000, () -> sent - received.get() <= inFlight - block);
                    ft.write(h, Streams.pattern(i * block, block));
                }
            } catch (Throwable t) {
                writerFailure.set(t);
            }
        });
        writer.start();
        // Reads of varying sizes, some larger than what is unread.
        int[] sizes = {1, 333, 4096, 70000};
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        long deadline = System.nanoTime() + 30_000_000_000L;
        for (int k = 0; got.size() < blocks * block; k++) {
            byte[] buf = new byte[sizes[k % sizes.length]];
            int n = ft.read(h, buf, buf.length);
            assertTrue(n >= 0 && n <= buf.length);
            assertTrue(ft.available(h) <= 65535);
            got.write(buf, 0, n);
            received.set(got.size());
            if (n == 0) {
                assertTrue(System.nanoTime() < deadline, "stream stalled at " + got.size());
                Thread.sleep(1);
            }
        }
        writer.join();
        assertEquals(null, writerFailure.get());
        assertArrayEquals(Streams.pattern(0, blocks * block), got.toByteArray());
    }

    @Test
    void unreadBytesAreNeverOverwrittenAndTheRestFollowsAsRoomFrees() throws Exception {
        long h = open();
        // 90000 bytes announced while Java reads nothing: the ring keeps the
        // first 65535, the rest waits in the device until Java makes room,
        // with no further announcement.
        byte[] stream = Streams.pattern(0, 90000);
        for (int i = 0; i < 3; i++) ft.write(h, Arrays.copyOfRange(stream, i * 30000, (i + 1) * 30000));
        Streams.await("a full ring", 10_000, () -> ft.available(h) == 65535);
        assertArrayEquals(Arrays.copyOfRange(stream, 0, 65535), Streams.receive(ft, h, 65535, 65536, 1000));
        assertArrayEquals(Arrays.copyOfRange(stream, 65535, 90000),
                Streams.receive(ft, h, 90000 - 65535, 65536, 10_000));
    }

    @Test
    void readCopiesNoMoreThanTheArrayHoldsAndLeavesTheRestAlone() throws Exception {
        long h = open();
        byte[] data = Streams.pattern(7, 100);
        ft.write(h, data);
        Streams.await("the loopback", 10_000, () -> ft.available(h) == 100);

        byte[] small = new byte[10];
        assertEquals(10, ft.read(h, small, 1000), "length beyond the array");
        assertArrayEquals(Arrays.copyOfRange(data, 0, 10), small);
        assertEquals(90, ft.available(h));

        byte[] big = new byte[500];
        Arrays.fill(big, (byte) 0x77);
        assertEquals(90, ft.read(h, big, 500));
        assertArrayEquals(Arrays.copyOfRange(data, 10, 100), Arrays.copyOfRange(big, 0, 90));
        byte[] rest = new byte[410];
        Arrays.fill(rest, (byte) 0x77);
        assertArrayEquals(rest, Arrays.copyOfRange(big, 90, 500));
        assertEquals(0, ft.read(h, big, 500));
    }

    @Test
    void secondOpenOfAHeldDeviceFailsAndLeavesTheFirstWorking() throws Exception {
        long h = open();
        assertEquals(-3, ft.openPort(chip.location()));
        assertEquals(FT601_PID, ft.getPID(h));
        byte[] data = Streams.pattern(3, 3000);
        ft.write(h, data);
        assertArrayEquals(data, Streams.receive(ft, h, data.length, 4096, 10_000));
    }

    @ParameterizedTest
    @ValueSource(longs = {0x7F7F, 0})
    void unlistedLocationFailsAndKeepsTheConnectedDevice(long location) throws Exception {
        long h = open();
        assertNotEquals(chip.location(), location);
        assertEquals(-2, ft.openPort(location));
        byte[] data = Streams.pattern(9, 500);
        ft.write(h, data);
        assertArrayEquals(data, Streams.receive(ft, h, data.length, 4096, 10_000));
    }

    @Test
    void closedDeviceCanBeOpenedAgain() throws Exception {
        long first = open();
        ft.closePort(first);
        handle = 0;
        long again = open();
        assertEquals(FT601_PID, ft.getPID(again));
        byte[] data = Streams.pattern(11, 2000);
        ft.write(again, data);
        assertArrayEquals(data, Streams.receive(ft, again, data.length, 4096, 10_000));
    }

    @Test
    void listsDevicesInTheOrderOfTheirBusPosition() throws Exception {
        // The list is ordered by a position key that packs the address into
        // its lowest byte with the port path and then the bus above it, not by
        // location id: on one bus at one depth the port decides before the
        // address, so the device at port 3 comes first although its location
        // id is the larger.
        Emulator.Device atPort4 = rig.plug("ft601,bus=1,addr=9,port=4");
        Emulator.Device atPort3 = rig.plug("ft600,bus=1,addr=20,port=3");
        try {
            assertEquals(0x0109, atPort4.location());
            assertEquals(0x0114, atPort3.location());
            Streams.await("three devices", 5000, () -> ft.getAvailableDevicesNum() == 3);
            long[] ids = ft.getAvailableDevices();
            long[] sorted = ids.clone();
            Arrays.sort(sorted);
            long[] expected = {chip.location(), atPort4.location(), atPort3.location()};
            Arrays.sort(expected);
            assertArrayEquals(expected, sorted);
            int first = indexOf(ids, atPort3.location());
            int second = indexOf(ids, atPort4.location());
            assertTrue(first < second, "list order " + Arrays.toString(ids));
            assertArrayEquals(ids, ft.getAvailableDevices(), "a rescan keeps the list order");
        } finally {
            rig.unplug(atPort4);
            rig.unplug(atPort3);
        }
        Streams.await("one device again", 5000, () -> ft.getAvailableDevicesNum() == 1);
    }

    @Test
    void listingWhileDevicesComeAndGoGivesOnlyListedLocations() throws Exception {
        // Each listing rescans; devices plugged between the count and the copy
        // must not make the bridge copy more records than it made room for.
        java.util.Set<Long> known = java.util.concurrent.ConcurrentHashMap.newKeySet();
        known.add(chip.location());
        AtomicReference<Throwable> listerFailure = new AtomicReference<>();
        java.util.concurrent.atomic.AtomicBoolean done = new java.util.concurrent.atomic.AtomicBoolean();
        Thread lister = new Thread(() -> {
            try {
                while (!done.get()) {
                    long[] ids = ft.getAvailableDevices();
                    assertTrue(ids != null && ids.length >= 1 && ids.length <= 5, "listing " + Arrays.toString(ids));
                    for (long id : ids) assertTrue(known.contains(id), "unknown location " + id);
                }
            } catch (Throwable t) {
                listerFailure.set(t);
            }
        });
        lister.start();
        try {
            for (int round = 0; round < 3; round++) {
                java.util.List<Emulator.Device> plugged = new java.util.ArrayList<>();
                for (int i = 0; i < 4; i++) {
                    // Known before the plug: the lister may see the device
                    // before the rig's answer comes back.
                    final int address = 30 + i;
                    final long location = 1 << 8 | address;
                    known.add(location);
                    Emulator.Device d = rig.plug(String.format("ft601,bus=1,addr=%d,port=%d", address, 5 + i));
                    assertEquals(location, d.location());
                    plugged.add(d);
                }
                for (Emulator.Device d : plugged) rig.unplug(d);
            }
        } finally {
            done.set(true);
            lister.join();
        }
        assertEquals(null, listerFailure.get());
        Streams.await("one device again", 5000, () -> ft.getAvailableDevicesNum() == 1);
    }

    @Test
    void unreadBytesOutliveTheClose() throws Exception {
        long first = open();
        byte[] data = Streams.pattern(5, 100);
        ft.write(first, data);
        Streams.await("the loopback", 10_000, () -> ft.available(first) == 100);
        ft.closePort(first);
        handle = 0;
        assertEquals(100, ft.available(0), "closing does not touch the ring");
        long again = open();
        assertArrayEquals(data, Streams.receive(ft, again, 100, 4096, 1000));
    }

    @Test
    void closingWhileBytesAreAnnouncedIsSafe() throws Exception {
        // Each close races the notification of the block just written; no
        // callback may read through the closed handle, and whatever arrived
        // before the close is a prefix of what was sent.
        for (int round = 0; round < 10; round++) {
            long h = open();
            byte[] data = Streams.pattern(round, 4000);
            ft.write(h, data);
            Thread.sleep(round * 15);
            ft.closePort(h);
            handle = 0;
            int n = ft.available(0);
            assertTrue(n == 0 || n == 4000, "a notification is read whole or not at all: " + n);
            byte[] got = Streams.receive(ft, 0, n, 4096, 1000);
            assertArrayEquals(Arrays.copyOf(data, n), got);
        }
        // The device is still usable afterwards.
        long h = open();
        rig.clear(chip);
        byte[] data = Streams.pattern(77, 1234);
        ft.write(h, data);
        assertArrayEquals(data, Streams.receive(ft, h, data.length, 4096, 10_000));
    }

    static int indexOf(long[] values, long value) {
        for (int i = 0; i < values.length; i++) if (values[i] == value) return i;
        return -1;
    }

    /**
     * A 16 MiB write that the chip stops taking (before any byte, or after two
     * of the library's 2 MiB pieces) is ended by closePort or by an unplug:
     * write returns promptly, the chip took exactly the pieces before the
     * hold, and the chip works again after a re-open or a re-plug.  Java
     * learns no status from write; the native tests pin the status down.
     */
    @ParameterizedTest
    @CsvSource({"close, 0", "close, 2", "unplug, 0", "unplug, 2"})
    void aHeldWriteEndsPromptlyAtCloseOrUnplugAndTheChipWorksAgain(String end, int pieces) throws Exception {
        final String kind = "ft601,bus=7,loopback=0";
        Emulator.Device held = rig.plug(kind);
        long h = 0;
        try {
            Streams.await("the second FT601 to be listed", 5000, () -> ft.getAvailableDevicesNum() == 2);
            h = ft.openPort(held.location());
            assertTrue(h > 0, "openPort gave " + h);
            final long taken = pieces * (2L << 20);
            rig.hold(held, OUT_PIPE, taken);
            byte[] data = Streams.pattern(0, 16 << 20);
            final long writeHandle = h;
            Thread writer = new Thread(() -> ft.write(writeHandle, data));
            writer.start();
            final Emulator.Device holding = held;
            Streams.await("the write held by the chip", 10_000, () -> {
                try {
                    return rig.held(holding, OUT_PIPE) >= 1;
                } catch (java.io.IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            long started = System.nanoTime();
            if (end.equals("close")) {
                ft.closePort(h);
                h = 0;
            } else {
                rig.unplug(held);
            }
            writer.join(10_000);
            long tookMs = (System.nanoTime() - started) / 1_000_000;
            assertFalse(writer.isAlive(), "write did not return");
            assertTrue(tookMs < 1500, "write returned " + tookMs + " ms after the " + end);
            byte[] got = rig.traffic(held, OUT_PIPE);
            assertEquals(taken, got.length, "bytes the chip took");
            assertArrayEquals(Arrays.copyOf(data, got.length), got);

            if (end.equals("close")) {
                rig.release(held, OUT_PIPE);
            } else {
                ft.closePort(h);
                h = 0;
                held = rig.plug(kind);
                Streams.await("the FT601 plugged again", 5000, () -> ft.getAvailableDevicesNum() == 2);
            }
            rig.clear(held);
            h = ft.openPort(held.location());
            assertTrue(h > 0, "openPort again gave " + h);
            byte[] next = Streams.pattern(5, 100_000);
            ft.write(h, next);
            assertArrayEquals(next, rig.traffic(held, OUT_PIPE));
        } finally {
            if (h > 0) ft.closePort(h);
            try {
                rig.unplug(held);
            } catch (java.io.IOException alreadyGone) {
                // unplugged by the test
            }
            Streams.await("the second FT601 gone", 5000, () -> ft.getAvailableDevicesNum() == 1);
        }
    }
}
