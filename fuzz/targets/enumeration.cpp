// What enumeration reads from libusb: the device descriptor and the active
// configuration that the chip-family checks examine, and the serial number
// and product strings that go into the device list and are matched when a
// device is opened by its text.
//
// Input: the 18-byte device descriptor; a flag byte (bit 0: a configuration
// was read); the interface count; per interface its alternate setting count
// (mod 4) and per setting class, subclass, protocol, endpoint count (mod 10)
// and per endpoint address, attributes and wMaxPacketSize (LE); then the
// serial number and the product string as libusb's ASCII conversion writes
// them: a length byte and that many bytes each.
#include "device_checks.hpp"
#include "fuzz_support.hpp"

#include <libusb.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

libusb_device_descriptor read_device(fuzz::reader& in) {
    libusb_device_descriptor d{};
    d.bLength = in.byte();
    d.bDescriptorType = in.byte();
    d.bcdUSB = in.le16();
    d.bDeviceClass = in.byte();
    d.bDeviceSubClass = in.byte();
    d.bDeviceProtocol = in.byte();
    d.bMaxPacketSize0 = in.byte();
    d.idVendor = in.le16();
    d.idProduct = in.le16();
    d.bcdDevice = in.le16();
    d.iManufacturer = in.byte();
    d.iProduct = in.byte();
    d.iSerialNumber = in.byte();
    d.bNumConfigurations = in.byte();
    return d;
}

// A configuration as libusb hands it out: every array exactly as long as
// its count says (each its own allocation, so that a read past one is seen).
struct built_config {
    libusb_config_descriptor config{};
    std::unique_ptr<libusb_interface[]> interfaces;
    std::vector<std::unique_ptr<libusb_interface_descriptor[]>> settings;
    std::vector<std::unique_ptr<libusb_endpoint_descriptor[]>> endpoints;
};

std::unique_ptr<built_config> read_config(fuzz::reader& in) {
    auto b = std::make_unique<built_config>();
    const uint8_t count = in.byte() % 33;  // libusb's limit is 32 interfaces
    b->config.bNumInterfaces = count;
    b->interfaces = std::make_unique<libusb_interface[]>(count);
    for (uint8_t i = 0; i < count; ++i) {
        const int alts = in.byte() % 4;
        auto settings = std::make_unique<libusb_interface_descriptor[]>(static_cast<size_t>(alts));
        for (int a = 0; a < alts; ++a) {
            libusb_interface_descriptor& s = settings[a];
            s.bInterfaceNumber = i;
            s.bInterfaceClass = in.byte();
            s.bInterfaceSubClass = in.byte();
            s.bInterfaceProtocol = in.byte();
            s.bNumEndpoints = in.byte() % 10;
            auto eps = std::make_unique<libusb_endpoint_descriptor[]>(s.bNumEndpoints);
            for (uint8_t e = 0; e < s.bNumEndpoints; ++e) {
                eps[e].bEndpointAddress = in.byte();
                eps[e].bmAttributes = in.byte();
                eps[e].wMaxPacketSize = in.le16();
            }
            s.endpoint = eps.get();
            b->endpoints.push_back(std::move(eps));
        }
        b->interfaces[i].altsetting = settings.get();
        b->interfaces[i].num_altsetting = alts;
        b->settings.push_back(std::move(settings));
    }
    b->config.interface = b->interfaces.get();
    return b;
}

// What libusb_get_string_descriptor_ascii leaves in a buffer of `room`
// bytes: at most room - 1 bytes (any value; a unit of 0 gives a NUL) and a
// terminator.  The caller cleared the first byte before.
size_t write_string(fuzz::reader& in, char* to, int room, char* model) {
    const size_t length = std::min<size_t>(in.byte(), static_cast<size_t>(room - 1));
    to[0] = 0;
    model[0] = 0;
    for (size_t i = 0; i < length; ++i) to[i] = model[i] = static_cast<char>(in.byte());
    to[length] = model[length] = 0;
    return length;
}

void check_config_shape(const libusb_config_descriptor& c, bool ft600) {
    // set-up claims interface 0 and 1 (FT600) or 0..count-1 (FT603) and
    // relies on one setting each
    if (ft600)
        FUZZ_CHECK(c.bNumInterfaces == 2);
    else
        FUZZ_CHECK(c.bNumInterfaces >= 2 && c.bNumInterfaces <= 5);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        FUZZ_CHECK(c.interface[i].num_altsetting == 1);
        const libusb_interface_descriptor& s = c.interface[i].altsetting[0];
        FUZZ_CHECK(s.bInterfaceClass == 0xFF);
        if (ft600) {
            FUZZ_CHECK(s.bNumEndpoints <= 8);
            for (int e = 0; e < s.bNumEndpoints; ++e) {
                const uint8_t address = s.endpoint[e].bEndpointAddress;
                if (i == 0)
                    FUZZ_CHECK(address == 0x01 || address == 0x81);
                else
                    FUZZ_CHECK((address & 0x7F) >= 2 && (address & 0x7F) <= 5);
            }
        } else {
            FUZZ_CHECK(s.bNumEndpoints == 2);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in(data, size);
    const libusb_device_descriptor device = read_device(in);
    const bool has_config = in.byte() & 1;
    const std::unique_ptr<built_config> built = read_config(in);
    const libusb_config_descriptor* config = has_config ? &built->config : nullptr;

    const bool ft600_device = vezari3do::ft600_device_matches(device);
    const bool ft603_device = vezari3do::ft603_device_matches(device);
    const bool ft600_config = vezari3do::ft600_config_matches(config);
    const bool ft603_config = vezari3do::ft603_config_matches(config);
    // The device table asks the FT600 check first; a device is never both.
    FUZZ_CHECK(!(ft600_device && ft603_device));
    FUZZ_CHECK(!(ft600_config && ft603_config));
    if (!config) FUZZ_CHECK(!ft600_config && !ft603_config);
    if (ft600_config) check_config_shape(*config, true);
    if (ft603_config) check_config_shape(*config, false);

    // The strings, into a record of its own allocation.
    auto info = std::make_unique<FT_DEVICE_INFO>();
    std::memset(info.get(), 0x5A, sizeof *info);
    const vezari3do::device_text_fields fields = vezari3do::text_fields(*info);
    FUZZ_CHECK(fields.serial == info->serial_number && fields.description == info->description);
    // Both regions end inside the record, before the handle.
    FUZZ_CHECK(fields.serial + fields.serial_room <= reinterpret_cast<char*>(&info->handle));
    FUZZ_CHECK(fields.description + fields.description_room <= reinterpret_cast<char*>(&info->handle));
    // The same writes on a model of the two fields.
    std::array<char, sizeof info->serial_number + sizeof info->description> model{};
    const size_t serial_length = write_string(in, fields.serial, fields.serial_room, model.data());
    write_string(in, fields.description, fields.description_room, model.data() + sizeof info->serial_number);

    FUZZ_CHECK(strnlen(info->description, sizeof info->description) < sizeof info->description);
    const std::string description(info->description);
    const std::string serial(model.data(), strnlen(model.data(), model.size()));
    FUZZ_CHECK(serial.size() < model.size());
    FUZZ_CHECK(vezari3do::device_text_matches(*info, description.c_str(), false));
    FUZZ_CHECK(vezari3do::device_text_matches(*info, serial.c_str(), true));
    FUZZ_CHECK(!vezari3do::device_text_matches(*info, (description + "x").c_str(), false));
    FUZZ_CHECK(!vezari3do::device_text_matches(*info, (serial + "x").c_str(), true));
    // A serial number shorter than its field is found by itself.
    if (serial_length < sizeof info->serial_number)
        FUZZ_CHECK(vezari3do::device_text_matches(*info, std::string(model.data(), serial_length).c_str(), true));
    return 0;
}
