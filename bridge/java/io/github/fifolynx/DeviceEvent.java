package io.github.fifolynx;

/**
 * A device arrived or left.
 *
 * @param arrived true when it arrived, false when it left
 * @param device the device as it was listed
 */
public record DeviceEvent(boolean arrived, DeviceInfo device) {}
