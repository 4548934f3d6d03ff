package fifolynx.test;

import io.github.fifolynx.Ft60x;
import io.github.fifolynx.Ft60xDevice;

/**
 * A second process that holds a device: opens the location given as its
 * argument, says "held" and keeps the device open until its standard input
 * closes.
 */
public final class HoldChild {
    private HoldChild() {}

    public static void main(String[] args) throws Exception {
        try (Ft60xDevice dev = Ft60x.open(Long.decode(args[0]))) {
            System.out.println(dev.isConnected() ? "held" : "not connected");
            System.out.flush();
            while (System.in.read() >= 0) {}
        }
    }
}
