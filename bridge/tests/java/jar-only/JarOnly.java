import FTDIcom.Fifolynx;

/**
 * Run as {@code java -cp fifolynx.jar JarOnly.java [list]}: nothing but the
 * jar on the class path.  Lists the devices and, without "list", opens the
 * first one and prints its product id.
 */
public class JarOnly {
    public static void main(String[] args) {
        try {
            Fifolynx ft = new Fifolynx();
            long[] ids = ft.getAvailableDevices();
            System.out.println("devices=" + (ids == null ? -1 : ids.length));
            if (args.length > 0 && args[0].equals("list")) return;
            if (ids == null || ids.length == 0) System.exit(2);
            long handle = ft.openPort(ids[0]);
            if (handle <= 0) {
                System.out.println("openPort failed: " + handle);
                System.exit(3);
            }
            System.out.printf("opened pid=0x%04x%n", ft.getPID(handle));
            ft.closePort(handle);
        } catch (UnsatisfiedLinkError e) {
            System.out.println("UnsatisfiedLinkError: " + e.getMessage());
            System.exit(4);
        }
    }
}
