// The chip-family checks of the device table: descriptor-only decisions
// whether an enumerated device is an FT600/FT601 or an FT603 in its normal
// operating configuration (each handler's is_geniune_device applies its
// pair), and where a device record keeps its text.  Nothing here opens the
// device.
#include "device_checks.hpp"

#include "library.hpp"

#include <libusb.h>

#include <cstddef>
#include <cstring>

namespace vezari3do {
namespace {

constexpr uint8_t VENDOR_SPECIFIC = 0xFF;
constexpr uint8_t TRANSFER_BULK = LIBUSB_TRANSFER_TYPE_BULK;            // bmAttributes 2
constexpr uint8_t TRANSFER_INTERRUPT = LIBUSB_TRANSFER_TYPE_INTERRUPT;  // bmAttributes 3

// The one alternate setting of an interface, or null when it has another count.
const libusb_interface_descriptor* single_setting(const libusb_interface& interface) {
    return interface.num_altsetting == 1 ? &interface.altsetting[0] : nullptr;
}

bool is_vendor_specific(const libusb_interface_descriptor& alt) {
    return alt.bInterfaceClass == VENDOR_SPECIFIC && alt.bInterfaceSubClass == VENDOR_SPECIFIC &&
           alt.bInterfaceProtocol == VENDOR_SPECIFIC;
}

// Interface 0 of an FT600/FT601: the session OUT endpoint and the
// notification IN endpoint, nothing else.
bool is_ft600_session_interface(const libusb_interface_descriptor& alt) {
    if (!is_vendor_specific(alt) || alt.bNumEndpoints != 2) return false;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        bool session = ep.bEndpointAddress == 0x01 && ep.bmAttributes == TRANSFER_BULK;
        bool notification = ep.bEndpointAddress == 0x81 && ep.bmAttributes == TRANSFER_INTERRUPT;
        if (!session && !notification) return false;
    }
    return true;
}

// Interface 1 of an FT600/FT601: up to four bulk FIFO channels in each direction.
bool is_ft600_fifo_interface(const libusb_interface_descriptor& alt) {
    if (!is_vendor_specific(alt) || alt.bNumEndpoints > 8) return false;
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[i];
        uint8_t number = ep.bEndpointAddress & 0x7F;
        if (ep.bmAttributes != TRANSFER_BULK || number < 0x02 || number > 0x05) return false;
    }
    return true;
}

}  // namespace

bool ft600_device_matches(const libusb_device_descriptor& desc) {
    return desc.bDeviceClass == 0xEF && desc.bDeviceSubClass == 0x02 && desc.bDeviceProtocol == 0x01 &&
           desc.bcdDevice == 0x0000;
}

bool ft600_config_matches(const libusb_config_descriptor* config) {
    if (!config || config->bNumInterfaces != 2) return false;
    const libusb_interface_descriptor* session = single_setting(config->interface[0]);
    const libusb_interface_descriptor* fifo = single_setting(config->interface[1]);
    if (!session || !fifo) return false;
    return is_ft600_session_interface(*session) && is_ft600_fifo_interface(*fifo);
}

bool ft603_device_matches(const libusb_device_descriptor& desc) {
    return desc.bDeviceClass == 0 && desc.bDeviceSubClass == 0 && desc.bDeviceProtocol == 0 && desc.bcdDevice == 0x0001;
}

bool ft603_config_matches(const libusb_config_descriptor* config) {
    if (!config || config->bNumInterfaces < 2 || config->bNumInterfaces > 5) return false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor* alt = single_setting(config->interface[i]);
        if (!alt || alt->bInterfaceClass != VENDOR_SPECIFIC || alt->bInterfaceSubClass != 0x06 ||
            (alt->bInterfaceProtocol != 2 && alt->bInterfaceProtocol != 3) || alt->bNumEndpoints != 2)
            return false;
    }
    return true;
}

// The configuration is read only for a device whose own descriptor fits.
bool ft600_descriptors_match(device_lib& device) {
    const libusb_device_descriptor* desc = device.get_device_descriptor();
    return desc && ft600_device_matches(*desc) && ft600_config_matches(device.get_active_config_descriptor());
}

bool ft603_descriptors_match(device_lib& device) {
    const libusb_device_descriptor* desc = device.get_device_descriptor();
    return desc && ft603_device_matches(*desc) && ft603_config_matches(device.get_active_config_descriptor());
}

device_text_fields text_fields(FT_DEVICE_INFO& info) {
    char* base = reinterpret_cast<char*>(&info);
    return {base + offsetof(FT_DEVICE_INFO, serial_number), 32, base + offsetof(FT_DEVICE_INFO, description),
            static_cast<int>(sizeof info.description)};
}

bool device_text_matches(const FT_DEVICE_INFO& info, const char* text, bool serial) {
    // The serial number may run on into the description (16 characters or
    // more); the comparison follows the bytes up to the terminator.
    const char* field = serial ? info.serial_number : info.description;
    size_t room = serial ? sizeof info.serial_number + sizeof info.description : sizeof info.description;
    size_t length = strnlen(field, room);
    return length < room && std::strcmp(field, text) == 0;
}

}  // namespace vezari3do
