package io.github.fifolynx;

/**
 * One listed FT60x device, as {@link Ft60x#devices()} saw it.
 *
 * @param location the location id: bus &lt;&lt; 8 | device address on Linux
 *     and macOS, the driver's location on Windows; what {@link
 *     Ft60x#open(long)} takes
 * @param type 600, 601 or 603 (an FT601 is listed as 600 until it has been
 *     opened once), 3 for an unknown type
 * @param vendorId the USB vendor id
 * @param productId the USB product id
 * @param serialNumber the serial number (at most 16 characters)
 * @param description the product string
 * @param openHere whether this process has the device open
 * @param heldElsewhere whether another process has it open (it cannot be
 *     opened here then); false where the system cannot tell
 */
public record DeviceInfo(long location, int type, int vendorId, int productId, String serialNumber,
                         String description, boolean openHere, boolean heldElsewhere) {
    /** Built by the natives: id is vendor &lt;&lt; 16 | product. */
    DeviceInfo(long location, int type, int id, int flags, String serialNumber, String description,
               boolean heldElsewhere) {
        this(location, type, id >>> 16, id & 0xFFFF, serialNumber, description, (flags & 1) != 0 && !heldElsewhere,
             heldElsewhere);
    }
}
