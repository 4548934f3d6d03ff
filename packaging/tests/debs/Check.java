// Runs from the installed package with only /usr/share/java/fifolynx.jar on
// the class path (as a source-file program), under
//   fifolynx-emulate --device ft601,loopback -- java -cp /usr/share/java/fifolynx.jar Check.java
// Lists, opens the emulated FT601, writes a block, waits until the chip's
// loopback has put it into the receive ring, reads and compares it, closes;
// then loops a block through the device API (io.github.fifolynx).
public class Check {
    public static void main(String[] args) throws Exception {
        FTDIcom.Fifolynx ft = new FTDIcom.Fifolynx();
        long[] locations = ft.getAvailableDevices();
        if (locations == null || locations.length == 0) fail("no device listed");
        long handle = ft.openPort(locations[0]);
        if (handle <= 0) fail("openPort: " + handle);
        int pid = ft.getPID(handle);
        byte[] block = new byte[4096];
        for (int i = 0; i < block.length; i++) block[i] = (byte) (i * 13 + 5);
        ft.write(handle, block);
        long deadline = System.nanoTime() + 20_000_000_000L;
        while (ft.available(handle) < block.length && System.nanoTime() < deadline) Thread.sleep(10);
        byte[] got = new byte[block.length];
        int n = ft.read(handle, got, got.length);
        ft.closePort(handle);
        if (n != block.length || !java.util.Arrays.equals(block, got)) fail("read back " + n + " bytes, not the block");
        System.out.printf("java: pid %04x, %d bytes looped back%n", pid, n);
        // The device API from the same jar: a block out and back through a stream.
        try (io.github.fifolynx.Ft60xDevice dev = io.github.fifolynx.Ft60x.open(locations[0]);
             io.github.fifolynx.PipeReader in = dev.reader(0x82, 4096, 2, 20_000, false)) {
            dev.write(0x02, block, 0, block.length, 20_000);
            java.nio.ByteBuffer back = java.nio.ByteBuffer.allocate(block.length);
            while (back.hasRemaining()) in.read(back);
            if (!java.util.Arrays.equals(block, back.array())) fail("the device API read back other bytes");
            System.out.printf("java: device API %s over %s, %d bytes looped back%n", io.github.fifolynx.Ft60x.version(),
                              io.github.fifolynx.Ft60x.libraryVersion(), block.length);
        }
    }

    static void fail(String why) {
        System.out.println("java: " + why);
        System.exit(1);
    }
}
