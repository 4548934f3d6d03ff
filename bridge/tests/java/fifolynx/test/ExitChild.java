package fifolynx.test;

import FTDIcom.Fifolynx;
import java.io.ByteArrayOutputStream;

/**
 * The program that {@link ExitTest} runs in child JVMs: opens the emulated
 * FT601 (rig id and location id in the arguments), brings the receive path
 * into the state asked for, prints "ready" and ends the way asked for,
 * without closePort. Mode "receive" is the next process: it opens the device
 * and takes back a burst it loops through the chip.
 *
 * <pre>ExitChild ID LOCATION (full|reading) (return|exit|throw)
 * ExitChild ID LOCATION receive BYTES</pre>
 */
public final class ExitChild {
    static final int RING = 65536;

    private ExitChild() {}

    public static void main(String[] args) throws Exception {
        Emulator.Device chip = new Emulator.Device(args[0], Emulator.parseHex(args[1]));
        String state = args[2];
        Fifolynx ft = new Fifolynx();
        waitFor("the device to be listed", () -> ft.getAvailableDevicesNum() == 1);
        long handle = ft.openPort(chip.location());
        if (handle <= 0) throw new IllegalStateException("openPort gave " + handle);
        if (state.equals("receive")) {
            receive(ft, handle, Integer.parseInt(args[3]));
            ft.closePort(handle);
            return;
        }
        // Shutdown hooks must run to their end, however the program ends.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> System.out.println("hook ran")));
        try (Emulator rig = Emulator.connect()) {
            if (state.equals("full")) {
                // More than the ring holds: the rest waits in the chip.
                for (int at = 0; at < 3 * RING; at += 16 * 1024) ft.write(handle, Streams.pattern(at, 16 * 1024));
                waitFor("a full ring", () -> ft.available(handle) == RING - 1);
            } else {
                // Announced but never sent: the filler's read waits on an
                // empty chip.
                rig.notify(chip, 0x82, 4096);
                waitFor("the filler's read", () -> inFlight(rig, chip) > 0);
            }
        }
        System.out.println("ready");
        System.out.flush();
        switch (args[3]) {
            case "return" -> {}
            case "exit" -> System.exit(0);
            case "throw" -> throw new IllegalStateException("the program fails with the port open");
            default -> throw new IllegalArgumentException(args[3]);
        }
    }

    static int inFlight(Emulator rig, Emulator.Device chip) {
        try {
            return Integer.parseInt(rig.command("in-flight " + chip.id() + " 0x82")[0]);
        } catch (java.io.IOException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Writes a burst that the chip loops back, and checks that it all comes back in order. */
    static void receive(Fifolynx ft, long handle, int total) throws InterruptedException {
        byte[] sent = Streams.pattern(7, total);
        for (int at = 0; at < total; at += 32 * 1024) {
            byte[] block = new byte[Math.min(32 * 1024, total - at)];
            System.arraycopy(sent, at, block, 0, block.length);
            ft.write(handle, block);
        }
        ByteArrayOutputStream got = new ByteArrayOutputStream(total);
        byte[] buf = new byte[8192];
        long deadline = System.nanoTime() + 60_000_000_000L;
        while (got.size() < total && System.nanoTime() < deadline) {
            int n = ft.read(handle, buf, Math.min(buf.length, total - got.size()));
            if (n > 0) got.write(buf, 0, n);
            else Thread.sleep(1);
        }
        byte[] back = got.toByteArray();
        if (!java.util.Arrays.equals(sent, back)) {
            int at = 0;
            while (at < back.length && back[at] == sent[at]) at++;
            System.out.println("received " + back.length + " of " + total + " bytes, first difference at " + at);
            System.exit(5);
        }
        System.out.println("received " + total + " bytes in order");
    }

    interface Condition {
        boolean holds();
    }

    static void waitFor(String what, Condition condition) throws InterruptedException {
        long deadline = System.nanoTime() + 20_000_000_000L;
        while (!condition.holds()) {
            if (System.nanoTime() > deadline) throw new IllegalStateException("timed out waiting for " + what);
            Thread.sleep(2);
        }
    }
}
