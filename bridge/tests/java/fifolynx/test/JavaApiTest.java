package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import FTDIcom.Fifolynx;
import io.github.fifolynx.DeviceEvent;
import io.github.fifolynx.DeviceGoneException;
import io.github.fifolynx.DeviceInfo;
import io.github.fifolynx.FifolynxException;
import io.github.fifolynx.Ft60x;
import io.github.fifolynx.Ft60xDevice;
import io.github.fifolynx.PipeReader;
import io.github.fifolynx.PipeWriter;
import io.github.fifolynx.TransferTimeoutException;
import io.github.fifolynx.emulator.EmulatedDevice;
import io.github.fifolynx.emulator.EmulatorControl;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * The device API of io.github.fifolynx on emulated FT601s that loop OUT
 * channel n back to IN channel n: each test plugs its own chip.
 */
class JavaApiTest {
    static EmulatorControl rig;
    final List<EmulatedDevice> plugged = new ArrayList<>();
    final List<AutoCloseable> opened = new ArrayList<>();

    @BeforeAll
    static void connect() throws IOException {
        rig = EmulatorControl.connect();
    }

    @AfterAll
    static void disconnect() throws IOException {
        rig.close();
    }

    @AfterEach
    void cleanUp() throws Exception {
        for (AutoCloseable c : opened) c.close();
        for (EmulatedDevice d : plugged) {
            try {
                rig.unplug(d);
            } catch (IOException alreadyGone) {
                // the test unplugged it itself
            }
        }
    }

    EmulatedDevice plug(String description) throws Exception {
        EmulatedDevice d = rig.plug(description);
        plugged.add(d);
        await("the plugged device to be listed", 10_000, () -> listed(d.location()));
        return d;
    }

    Ft60xDevice open(EmulatedDevice d) throws Exception {
        Ft60xDevice dev = Ft60x.open(d.location());
        opened.add(dev);
        return dev;
    }

    static boolean listed(long location) {
        try {
            return Ft60x.devices().stream().anyMatch(i -> i.location() == location);
        } catch (FifolynxException e) {
            return false;
        }
    }

    static void await(String what, long millis, BooleanSupplier condition) throws InterruptedException {
        long end = System.nanoTime() + millis * 1_000_000L;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() > end) fail("waited " + millis + " ms for " + what);
            Thread.sleep(10);
        }
    }

    static byte[] pattern(long start, int length) {
        byte[] b = new byte[length];
        for (int i = 0; i < length; i++) b[i] = (byte) ((start + i) * 31 + ((start + i) >>> 11));
        return b;
    }

    /** The future's exception, waited for at most `millis`. */
    static Throwable failureOf(CompletableFuture<?> f, long millis) throws InterruptedException {
        try {
            f.get(millis, TimeUnit.MILLISECONDS);
        } catch (ExecutionException e) {
            return e.getCause();
        } catch (TimeoutException e) {
            fail("the call did not end within " + millis + " ms");
        }
        return fail("the call ended without an exception");
    }

    @Test
    void theListNamesTheDeviceAndTheVersionsAreOwn() throws Exception {
        EmulatedDevice d = plug("ft601,serial=JAPI-LIST");
        DeviceInfo info = Ft60x.devices().stream().filter(i -> i.location() == d.location()).findFirst().get();
        assertEquals(0x0403, info.vendorId());
        assertEquals(0x601F, info.productId());
        assertEquals("JAPI-LIST", info.serialNumber());
        assertFalse(info.description().isEmpty());
        assertFalse(info.openHere());
        assertEquals(System.getProperty("fifolynx.projectVersion"), Ft60x.version());
        int expected = Integer.decode(System.getProperty("fifolynx.expectedVersion"));
        assertEquals((expected >>> 24) + "." + ((expected >>> 16) & 0xFF) + "." + (expected & 0xFFFF),
                     Ft60x.libraryVersion());
        try (Ft60xDevice dev = Ft60x.openBySerialNumber("JAPI-LIST")) {
            assertEquals(d.location(), dev.location());
            assertEquals(0x601F, dev.productId());
            assertTrue(Ft60x.devices().stream().anyMatch(i -> i.location() == d.location() && i.openHere()));
        }
    }

    @Test
    void blockingTransfersLoopBackWithArraysAndBuffers() throws Exception {
        Ft60xDevice dev = open(plug("ft601"));
        byte[] out = pattern(0, 65536);
        assertEquals(out.length, dev.write(0x02, out, 0, out.length, 5000));
        byte[] in = new byte[out.length];
        int got = 0;
        while (got < in.length) got += dev.read(0x82, in, got, in.length - got, 5000);
        assertArrayEquals(out, in);

        ByteBuffer direct = ByteBuffer.allocateDirect(4096).put(pattern(7, 4096)).flip();
        assertEquals(4096, dev.write(0x03, direct, 5000));
        assertFalse(direct.hasRemaining());
        ByteBuffer back = ByteBuffer.allocate(4096);
        while (back.hasRemaining()) dev.read(0x83, back, 5000);
        assertArrayEquals(pattern(7, 4096), back.array());
    }

    @Test
    void streamsMoveAGibibyteInOrder() throws Exception {
        Ft60xDevice dev = open(plug("ft601"));
        final long total = Long.getLong("fifolynx.streamBytes", 1L << 30);
        final int block = Integer.getInteger("fifolynx.streamBlock", 1 << 20);
        CompletableFuture<Void> writer = CompletableFuture.runAsync(() -> {
            try (PipeWriter w = dev.writer(0x02, block, 4, 10_000, false)) {
                ByteBuffer b = ByteBuffer.allocateDirect(block);
                for (long at = 0; at < total; at += block) {
                    b.clear();
                    b.put(pattern(at, block)).flip();
                    while (b.hasRemaining()) w.write(b);
                }
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        try (PipeReader r = dev.reader(0x82, block, 4, 10_000, false)) {
            ByteBuffer b = ByteBuffer.allocateDirect(block);
            byte[] got = new byte[block];
            for (long at = 0; at < total; at += block) {
                b.clear();
                while (b.hasRemaining()) r.read(b);
                b.flip().get(got);
                if (!java.util.Arrays.equals(pattern(at, block), got)) fail("wrong bytes in the block at " + at);
            }
        }
        writer.get(60, TimeUnit.SECONDS);
    }

    @Test
    void streamsInTheChipsStreamingModeSendNoSessionPerTransferAndStopAtClose() throws Exception {
        EmulatedDevice d = plug("ft601");
        Ft60xDevice dev = open(d);
        final int block = 65536;
        final int blocks = 64;
        try (PipeWriter w = dev.writer(0x03, block, 4, 10_000, true);
             PipeReader r = dev.reader(0x83, block, 4, 10_000, true)) {
            for (int i = 0; i < blocks; i++) {
                ByteBuffer b = ByteBuffer.wrap(pattern((long) i * block, block));
                while (b.hasRemaining()) w.write(b);
            }
            w.flush();
            byte[] in = new byte[block];
            for (int i = 0; i < blocks; i++) {
                ByteBuffer b = ByteBuffer.wrap(in);
                while (b.hasRemaining()) r.read(b);
                if (!java.util.Arrays.equals(pattern((long) i * block, block), in)) fail("wrong bytes in block " + i);
            }
        }
        // The session commands: streaming on and off for each pipe, and no
        // start-session for any of the 64 + 64 transfers.
        byte[] commands = rig.traffic(d, 0x01);
        int starts = 0;
        List<String> streaming = new ArrayList<>();
        for (int at = 0; at + 20 <= commands.length; at += 20) {
            int pipe = commands[at + 4] & 0xFF;
            int code = commands[at + 5];
            if (pipe != 0x03 && pipe != 0x83) continue;
            if (code == 1) starts++;
            if (code == 2 || code == 0) streaming.add(String.format("%d@%02x", code, pipe));
        }
        assertEquals(0, starts, "start-sessions sent for streaming transfers");
        assertEquals(List.of("2@03", "2@83", "0@83", "0@03"), streaming);
    }

    @Test
    void closingAWriterGivesUpAtItsTimeOutWhenTheChipTakesNothing() throws Exception {
        EmulatedDevice d = plug("ft601,loopback=0");
        Ft60xDevice dev = open(d);
        rig.command(String.format("hold %d 0x02 0", d.id()));
        PipeWriter w = dev.writer(0x02, 16384, 2, 300, false);
        w.write(ByteBuffer.allocate(2 * 16384));
        CompletableFuture<Void> closing = CompletableFuture.runAsync(() -> {
            try {
                w.close();
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        // Its time-out is 300 ms; 5 s is the test's own bound, so a close
        // that waits for ever fails here instead of hanging the suite.
        TransferTimeoutException e = assertInstanceOf(TransferTimeoutException.class, failureOf(closing, 5000).getCause());
        assertFalse(w.isOpen());
        assertEquals(19, e.status());
        rig.command(String.format("release %d 0x02", d.id()));
        // The device goes on: a blocking write now passes.
        assertEquals(4, dev.write(0x02, new byte[4], 0, 4, 5000));
    }

    @Test
    void adaptersAndZeroCopyBlocks() throws Exception {
        Ft60xDevice dev = open(plug("ft601"));
        byte[] out = pattern(3, 3 * 16384 + 100);
        try (PipeWriter w = dev.writer(0x04, 16384, 2, 5000, false);
             PipeReader r = dev.reader(0x84, 16384, 2, 5000, false)) {
            OutputStream os = w.asOutputStream();
            os.write(out);
            os.flush();
            byte[] in = new byte[out.length];
            ByteBuffer first = r.nextBlock();
            assertTrue(first.isReadOnly());
            int got = first.remaining();
            first.get(in, 0, got);
            InputStream is = r.asInputStream();
            while (got < in.length) got += is.read(in, got, in.length - got);
            assertArrayEquals(out, in);
        }
    }

    @Test
    void aStreamThatTimesOutStaysUsable() throws Exception {
        Ft60xDevice dev = open(plug("ft601"));
        TransferTimeoutException e =
            assertThrows(TransferTimeoutException.class, () -> dev.read(0x83, new byte[512], 0, 512, 200));
        assertEquals(19, e.status());
        try (PipeReader r = dev.reader(0x83, 4096, 4, 200, false)) {
            assertThrows(TransferTimeoutException.class, () -> r.read(ByteBuffer.allocate(4096)));
            byte[] out = pattern(11, 4096);
            dev.write(0x03, out, 0, out.length, 5000);
            ByteBuffer in = ByteBuffer.allocate(4096);
            while (in.hasRemaining()) r.read(in);
            assertArrayEquals(out, in.array());
        }
    }

    @Test
    void closeFromAnotherThreadEndsAWaitingRead() throws Exception {
        EmulatedDevice d = plug("ft601");
        Ft60xDevice dev = open(d);
        PipeReader r = dev.reader(0x85, 4096, 4, 0, false);
        CompletableFuture<Integer> blocked = new CompletableFuture<>();
        CompletableFuture<Integer> streamed = CompletableFuture.supplyAsync(() -> {
            try {
                return r.read(ByteBuffer.allocate(4096));
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        new Thread(() -> {
            try {
                blocked.complete(dev.read(0x84, new byte[512], 0, 512, 0));
            } catch (Throwable t) {
                blocked.completeExceptionally(t);
            }
        }).start();
        // Both are inside their waits once the chip has their reads parked.
        await("both reads to be parked in the chip", 10_000, () -> inFlight(d, 0x85) >= 4 && inFlight(d, 0x84) >= 1);
        dev.close();
        assertInstanceOf(AsynchronousCloseException.class, failureOf(blocked, 3000));
        Throwable t = failureOf(streamed, 3000);
        assertInstanceOf(AsynchronousCloseException.class, t.getCause());
        assertThrows(ClosedChannelException.class, () -> r.read(ByteBuffer.allocate(1)));
        assertFalse(dev.isConnected());
        r.close();
    }

    static int inFlight(EmulatedDevice d, int endpoint) {
        try {
            String[] w = rig.command(String.format("in-flight %d 0x%02x", d.id(), endpoint)).trim().split("\\s+");
            return Integer.parseInt(w[0]);
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
    }

    @Test
    void anUnplugEndsAStreamingReadAndWriteWithTheGoneException() throws Exception {
        EmulatedDevice d = plug("ft601,loopback=0");
        Ft60xDevice dev = open(d);
        PipeReader r = dev.reader(0x82, 65536, 4, 0, false);
        PipeWriter w = dev.writer(0x03, 65536, 2, 0, false);
        rig.command(String.format("hold %d 0x03 0", d.id()));
        CompletableFuture<Void> reading = CompletableFuture.runAsync(() -> {
            try {
                r.read(ByteBuffer.allocate(65536));
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        CompletableFuture<Void> writing = CompletableFuture.runAsync(() -> {
            try {
                ByteBuffer b = ByteBuffer.allocate(65536);
                for (;;) {
                    b.clear();
                    w.write(b);
                }
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        });
        await("the writes to be held", 10_000, () -> held(d) >= 2);
        long start = System.nanoTime();
        rig.unplug(d);
        assertInstanceOf(DeviceGoneException.class, failureOf(reading, 5000).getCause());
        assertInstanceOf(DeviceGoneException.class, failureOf(writing, 5000).getCause());
        long millis = (System.nanoTime() - start) / 1_000_000;
        assertTrue(millis < 1000, "the streams ended " + millis + " ms after the unplug");
        await("isConnected to say false", 5000, () -> !dev.isConnected());
        r.close();
        assertThrows(DeviceGoneException.class, w::close);
        dev.close();

        // Plugged in again, it can be opened and used.
        EmulatedDevice again = plug("ft601");
        Ft60xDevice reopened = open(again);
        byte[] out = pattern(5, 1024);
        reopened.write(0x02, out, 0, out.length, 5000);
        byte[] in = new byte[1024];
        int got = 0;
        while (got < in.length) got += reopened.read(0x82, in, got, in.length - got, 5000);
        assertArrayEquals(out, in);
    }

    static int held(EmulatedDevice d) {
        try {
            return Integer.parseInt(rig.command(String.format("held %d 0x03", d.id())).trim().split("\\s+")[0]);
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    @Test
    void theListenerIsToldOfAPlugAndAnUnplug() throws Exception {
        BlockingQueue<DeviceEvent> events = new LinkedBlockingQueue<>();
        List<String> threads = new ArrayList<>();
        io.github.fifolynx.DeviceListener l = e -> {
            threads.add(Thread.currentThread().getName());
            events.add(e);
        };
        Ft60x.addListener(l);
        try {
            EmulatedDevice d = plug("ft601,serial=JAPI-HOT");
            DeviceEvent in = next(events, d.location(), true);
            assertEquals("JAPI-HOT", in.device().serialNumber());
            rig.unplug(d);
            next(events, d.location(), false);
            assertTrue(threads.stream().allMatch("fifolynx-device-events"::equals), threads.toString());
        } finally {
            Ft60x.removeListener(l);
        }
    }

    static DeviceEvent next(BlockingQueue<DeviceEvent> events, long location, boolean arrived) throws Exception {
        long end = System.nanoTime() + 10_000_000_000L;
        while (System.nanoTime() < end) {
            DeviceEvent e = events.poll(100, TimeUnit.MILLISECONDS);
            if (e != null && e.device().location() == location && e.arrived() == arrived) return e;
        }
        return fail("no " + (arrived ? "arrival" : "departure") + " of 0x" + Long.toHexString(location));
    }

    @Test
    void badInputGetsAClearException() throws Exception {
        EmulatedDevice d = plug("ft601");
        Ft60xDevice dev = open(d);
        ByteBuffer readOnly = ByteBuffer.allocate(16).asReadOnlyBuffer();
        Object[][] cases = {
            {NullPointerException.class, (Executable) () -> dev.read(0x82, (ByteBuffer) null, 100)},
            {NullPointerException.class, (Executable) () -> dev.write(0x02, null, 0, 1, 100)},
            {ReadOnlyBufferException.class, (Executable) () -> dev.read(0x82, readOnly, 100)},
            {IllegalArgumentException.class, (Executable) () -> dev.read(0x82, new byte[4], 0, 0, 100)},
            {IndexOutOfBoundsException.class, (Executable) () -> dev.read(0x82, new byte[4], 0, -1, 100)},
            {IndexOutOfBoundsException.class, (Executable) () -> dev.write(0x02, new byte[4], 2, 4, 100)},
            {IllegalArgumentException.class, (Executable) () -> dev.read(0x82, new byte[4], 0, 4, -1)},
            {IllegalArgumentException.class, (Executable) () -> dev.read(0x02, new byte[4], 0, 4, 100)},
            {IllegalArgumentException.class, (Executable) () -> dev.write(0x82, new byte[4], 0, 4, 100)},
            {IllegalArgumentException.class, (Executable) () -> dev.reader(0x82, 1000, 4, 100, false)},
            {IllegalArgumentException.class, (Executable) () -> dev.reader(0x82, 4096, 0, 100, false)},
            {IllegalArgumentException.class, (Executable) () -> dev.writer(0x02, 4096, 2, -5, false)},
            {IllegalArgumentException.class, (Executable) () -> Ft60x.openBySerialNumber("")},
        };
        for (Object[] c : cases) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> expected = (Class<? extends Throwable>) c[0];
            assertThrows(expected, (Executable) c[1]);
        }
        assertThrows(IllegalArgumentException.class, () -> dev.read(0x86, new byte[4], 0, 4, 100));
        // A chip configured with one channel has no pipe 0x83.
        try (Ft60xDevice one = Ft60x.open(plug("ft601,channels=2").location())) {
            FifolynxException noPipe =
                assertThrows(FifolynxException.class, () -> one.read(0x83, new byte[4], 0, 4, 100));
            assertEquals(6, noPipe.status());
            assertTrue(noPipe.getMessage().contains("no such pipe"), noPipe.getMessage());
            assertThrows(FifolynxException.class, () -> one.reader(0x83, 4096, 2, 100, false));
        }
        FifolynxException twice = assertThrows(FifolynxException.class, () -> Ft60x.open(d.location()));
        assertEquals(3, twice.status());
        assertTrue(twice.getMessage().contains("already open"), twice.getMessage());
        assertThrows(FifolynxException.class, () -> Ft60x.open(0xFEFE));

        dev.close();
        dev.close(); // idempotent
        assertThrows(ClosedChannelException.class, () -> dev.read(0x82, new byte[4], 0, 4, 100));
        assertThrows(ClosedChannelException.class, () -> dev.reader(0x82, 4096, 1, 100, false));
        // The chip still works for the next open.
        Ft60xDevice again = open(d);
        again.write(0x02, new byte[] {1, 2, 3}, 0, 3, 5000);
        byte[] in = new byte[3];
        int got = 0;
        while (got < 3) got += again.read(0x82, in, got, 3 - got, 5000);
        assertArrayEquals(new byte[] {1, 2, 3}, in);
    }

    @Test
    void theListSaysWhenAnotherProcessHoldsTheDevice() throws Exception {
        EmulatedDevice d = plug("ft601");
        String classPath = String.join(":", System.getProperty("fifolynx.jar"), System.getProperty("fifolynx.testJar"));
        Process child = new ProcessBuilder(java.nio.file.Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                                           "-Dfifolynx.library=" + System.getProperty("fifolynx.library"), "-cp",
                                           classPath, "fifolynx.test.HoldChild", Long.toString(d.location()))
                            .redirectError(ProcessBuilder.Redirect.INHERIT)
                            .start();
        try {
            java.io.BufferedReader out =
                new java.io.BufferedReader(new java.io.InputStreamReader(child.getInputStream()));
            assertEquals("held", out.readLine(), "the child did not open the device");
            DeviceInfo info = Ft60x.devices().stream().filter(i -> i.location() == d.location()).findFirst().get();
            assertTrue(info.heldElsewhere(), info.toString());
            assertFalse(info.openHere());
            FifolynxException e = assertThrows(FifolynxException.class, () -> Ft60x.open(d.location()));
            assertEquals(3, e.status());
        } finally {
            child.getOutputStream().close();
            assertTrue(child.waitFor(10, TimeUnit.SECONDS), "the child did not end");
        }
        // Let go by the other process, it is free again and opens here.
        DeviceInfo free = Ft60x.devices().stream().filter(i -> i.location() == d.location()).findFirst().get();
        assertFalse(free.heldElsewhere(), free.toString());
        try (Ft60xDevice dev = Ft60x.open(d.location())) {
            assertEquals(0x601F, dev.productId());
            assertTrue(Ft60x.devices().stream().anyMatch(i -> i.location() == d.location() && i.openHere()
                                                              && !i.heldElsewhere()));
        }
    }

    @Test
    void bothApisWorkInOneProcessOnDifferentDevices() throws Exception {
        EmulatedDevice legacy = plug("ft601");
        EmulatedDevice modern = plug("ft601");
        Fifolynx ft = new Fifolynx();
        long handle = ft.openPort(legacy.location());
        assertTrue(handle > 0, "openPort gave " + handle);
        try {
            Ft60xDevice dev = open(modern);
            byte[] block = pattern(1, 8192);
            ft.write(handle, block);
            dev.write(0x02, block, 0, block.length, 5000);
            byte[] in = new byte[block.length];
            int got = 0;
            while (got < in.length) got += dev.read(0x82, in, got, in.length - got, 5000);
            assertArrayEquals(block, in);
            byte[] ring = new byte[block.length];
            int ringGot = 0;
            long end = System.nanoTime() + 10_000_000_000L;
            while (ringGot < ring.length && System.nanoTime() < end) ringGot = drain(ft, handle, ring, ringGot);
            assertEquals(block.length, ringGot, "the ring got its device's bytes");
            assertArrayEquals(block, ring);
        } finally {
            ft.closePort(handle);
        }
    }

    static int drain(Fifolynx ft, long handle, byte[] into, int at) throws InterruptedException {
        byte[] chunk = new byte[into.length - at];
        int n = ft.read(handle, chunk, chunk.length);
        System.arraycopy(chunk, 0, into, at, n);
        if (n == 0) Thread.sleep(10);
        return at + n;
    }
}
