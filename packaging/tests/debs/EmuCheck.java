// Runs from the installed packages with only /usr/share/java/fifolynx.jar and
// /usr/share/java/fifolynx-emulator.jar on the class path (as a source-file
// program), under the emulator's defaults:
//   fifolynx-emulate -- java -cp fifolynx.jar:fifolynx-emulator.jar EmuCheck.java
// Through the control client: the one default device is an FT601; a plugged
// FT600 is listed by the library too; a block written to the FT601 is in the
// emulator's traffic log of pipe 0x02 and, since an FT601 loops back unless
// told otherwise, comes back into the receive ring.
import io.github.fifolynx.emulator.EmulatedDevice;
import io.github.fifolynx.emulator.EmulatorControl;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;

public class EmuCheck {
    public static void main(String[] args) throws Exception {
        try (EmulatorControl emulator = EmulatorControl.connect()) {
            List<EmulatedDevice> devices = emulator.devices();
            if (devices.size() != 1 || !devices.get(0).kind().equals("ft601")) fail("default devices: " + devices);
            EmulatedDevice chip = devices.get(0);
            EmulatedDevice plugged = emulator.plug("ft600");

            FTDIcom.Fifolynx ft = new FTDIcom.Fifolynx();
            long deadline = System.nanoTime() + 20_000_000_000L;
            while (ft.getAvailableDevicesNum() < 2 && System.nanoTime() < deadline) Thread.sleep(10);
            long[] locations = ft.getAvailableDevices();
            if (locations == null || !contains(locations, plugged.location()) || !contains(locations, chip.location()))
                fail("listed " + Arrays.toString(locations) + ", not both " + chip + " and " + plugged);

            long handle = ft.openPort(chip.location());
            if (handle <= 0) fail("openPort: " + handle);
            byte[] block = new byte[4096];
            for (int i = 0; i < block.length; i++) block[i] = (byte) (i * 7 + 3);
            ft.write(handle, block);
            byte[] sent = emulator.awaitTraffic(chip, 0x02, block.length, Duration.ofSeconds(20));
            if (!Arrays.equals(block, sent)) fail("traffic of pipe 0x02: " + sent.length + " bytes, not the block");
            deadline = System.nanoTime() + 20_000_000_000L;
            while (ft.available(handle) < block.length && System.nanoTime() < deadline) Thread.sleep(10);
            byte[] got = new byte[block.length];
            int n = ft.read(handle, got, got.length);
            ft.closePort(handle);
            if (n != block.length || !Arrays.equals(block, got)) fail("read back " + n + " bytes, not the block");
            System.out.printf("emulator-java: %d devices, %d bytes in the traffic log and looped back%n",
                              locations.length, n);
        }
    }

    static boolean contains(long[] values, long value) {
        for (long v : values)
            if (v == value) return true;
        return false;
    }

    static void fail(String why) {
        System.out.println("emulator-java: " + why);
        System.exit(1);
    }
}
