package fifolynx.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import FTDIcom.Fifolynx;
import java.util.Arrays;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The bridge in a JVM of its own on a bus without FT60x devices (the rig shows
 * only a hub), so the ring is as the library left it at load.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class NoDeviceTest {
    private final Fifolynx ft = new Fifolynx();

    @Test
    @Order(1)
    void ringIsEmptyRightAfterLoading() {
        assertEquals(0, ft.available(0));
        byte[] buf = new byte[64];
        Arrays.fill(buf, (byte) 0x33);
        for (int length : new int[] {1, 64, 1000}) {
            assertEquals(0, ft.read(0, buf, length));
        }
        byte[] untouched = new byte[64];
        Arrays.fill(untouched, (byte) 0x33);
        assertArrayEquals(untouched, buf);
    }

    @Test
    void versionIsTheUsbLibrarysVersion() {
        int expected = Integer.decode(System.getProperty("fifolynx.expectedVersion"));
        assertEquals(expected, ft.getDLLVersion());
    }

    @Test
    void nothingIsListed() {
        assertEquals(0, ft.getAvailableDevicesNum());
        long[] ids = ft.getAvailableDevices();
        assertNotNull(ids, "an empty bus lists an empty array, not null");
        assertEquals(0, ids.length);
    }

    @ParameterizedTest
    @ValueSource(longs = {0x0101, 0x0307, 0, -1, 0x1_0000_0101L})
    void openingAnUnlistedLocationGivesDeviceNotFound(long location) {
        assertEquals(-2, ft.openPort(location));
        assertEquals(0, ft.available(0));
    }

    @ParameterizedTest
    @ValueSource(ints = {0, -1, Integer.MIN_VALUE})
    void readOfNoLengthCopiesNothing(int length) {
        byte[] buf = {7, 7};
        assertEquals(0, ft.read(0, buf, length));
        assertEquals(0, ft.read(0, null, length));
        assertArrayEquals(new byte[] {7, 7}, buf);
    }

    @Test
    void readIntoNoArrayFails() {
        assertEquals(-1, ft.read(0, null, 10));
    }

    @Test
    void entryPointsOnTheNullHandleReportNothingAndDoNotCrash() {
        assertEquals(0, ft.getPID(0));
        ft.write(0, new byte[] {1, 2, 3});
        ft.write(0, new byte[0]);
        ft.write(0, null);
        ft.closePort(0);
        assertEquals(0, ft.available(0));
    }
}
