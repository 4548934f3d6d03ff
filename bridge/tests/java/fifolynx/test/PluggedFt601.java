package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertTrue;

import FTDIcom.Fifolynx;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/**
 * What the suites on one emulated looping FT601 share: the rig and the chip
 * (plugged once per suite, as FIFOLYNX_CHIP says or the suite's default), a
 * handle per test that is closed after it, and a ring that each test starts
 * empty. A suite says what it wants of the ring a test leaves behind in
 * {@link #afterClose}.
 */
abstract class PluggedFt601 {
    static final int OUT_PIPE = 0x02;
    static final int IN_PIPE = 0x82;
    static final int RING = 65536;

    static Emulator rig;
    static Emulator.Device chip;
    final Fifolynx ft = new Fifolynx();
    long handle;

    /** Plugs the chip FIFOLYNX_CHIP names, else `fallback`; called from the suite's @BeforeAll. */
    static void plug(String fallback) throws Exception {
        rig = Emulator.connect();
        chip = rig.plug(System.getenv().getOrDefault("FIFOLYNX_CHIP", fallback));
        Fifolynx ft = new Fifolynx();
        Streams.await("the FT601 to be listed", 5000, () -> ft.getAvailableDevicesNum() == 1);
    }

    @AfterAll
    static void unplug() throws Exception {
        rig.close();
    }

    @BeforeEach
    void startWithAnEmptyRing() {
        // What an earlier, failed test left behind is not this test's business.
        drainTheRing();
    }

    @AfterEach
    void close() throws Exception {
        if (handle > 0) ft.closePort(handle);
        handle = 0;
        afterClose();
        rig.clear(chip);
    }

    /** Runs after the test's handle is closed, before the chip is cleared. */
    abstract void afterClose();

    void drainTheRing() {
        byte[] sink = new byte[RING];
        while (ft.read(0, sink, sink.length) > 0) {}
    }

    long open() {
        handle = ft.openPort(chip.location());
        assertTrue(handle > 0, "openPort gave " + handle);
        return handle;
    }
}
