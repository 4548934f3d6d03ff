package io.github.fifolynx.emulator;

/**
 * A device plugged into the emulator, as {@link EmulatorControl#plug} and
 * {@link EmulatorControl#devices} report it.
 *
 * @param id the emulator's number for the device, which every other command
 *     of {@link EmulatorControl} takes (the devices of {@code --device} are 0, 1, ... in the order given)
 * @param location the USB location id the host sees: {@code bus << 8 | address}
 *     (0x0102 is bus 1, address 2), the value {@code FTDIcom.Fifolynx.openPort} takes
 * @param kind the device kind: {@code ft601}, {@code ft600}, {@code ft603},
 *     {@code hub} or {@code mouse}
 */
public record EmulatedDevice(int id, long location, String kind) {}
