// The chip-family checks of the device table as pure functions of the
// descriptors libusb parsed: whether an enumerated device is an FT600/FT601
// or an FT603 in its normal operating configuration.  config may be null
// (libusb could not read it); libusb's structures hold as many interfaces,
// alternate settings and endpoints as their counts say.
#pragma once

#include "d3er_types.h"

// libusb's parsed descriptors, declared only; device_checks.cpp reads them.
struct libusb_device_descriptor;
struct libusb_config_descriptor;

namespace vezari3do {

class device_lib;

// Both parts on one enumerated device: the genuine checks of the chip table.
bool ft600_descriptors_match(device_lib& device);
bool ft603_descriptors_match(device_lib& device);

// The device descriptor's part, then the active configuration's part.
bool ft600_device_matches(const libusb_device_descriptor& device);
bool ft600_config_matches(const libusb_config_descriptor* config);
bool ft603_device_matches(const libusb_device_descriptor& device);
bool ft603_config_matches(const libusb_config_descriptor* config);

// Where the string descriptors go in a device record.  The serial number is
// read with room for 32 bytes from its field on; the description, read next,
// overwrites whatever ran past 16 characters.  Whatever libusb writes (at most
// room - 1 bytes and a NUL) stays inside the record.
struct device_text_fields {
    char* serial;
    int serial_room;
    char* description;
    int description_room;
};
device_text_fields text_fields(FT_DEVICE_INFO& info);

// Whether the record's serial number (which may run on into the description)
// or description is text; reads no further than the two fields.
bool device_text_matches(const FT_DEVICE_INFO& info, const char* text, bool serial);

}  // namespace vezari3do
