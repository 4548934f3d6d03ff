// The Windows driver's replies as the layer decodes them: the device
// information record, the device descriptor, a string descriptor compared
// with a caller's text, the chip configuration and the notification-wait
// message.  Built natively from windriver/replies.cpp.
//
// Input: one byte choosing the reply (mod 5), then its bytes (zero-padded);
// for the string descriptor the 514-byte area is followed by the caller's
// text (up to its first NUL).
#include "fuzz_support.hpp"
#include "replies.hpp"

#include <string>

namespace w = fifolynx::win;

namespace {

void device_info(fuzz::reader& in) {
    uint8_t reply[w::device_info_record_size];
    in.bytes(reply, sizeof reply);
    const w::device_info_reply r = w::parse_device_info(reply);
    FUZZ_CHECK(r.status == w::get_u32(reply));
    FUZZ_CHECK(r.id == w::get_u32(reply + 8));
    // The texts end inside their fields (the device list copies them out
    // whole) and are prefixes of what the driver wrote.
    const size_t serial = strnlen(r.serial_number, sizeof r.serial_number);
    const size_t description = strnlen(r.description, sizeof r.description);
    FUZZ_CHECK(serial < sizeof r.serial_number && description < sizeof r.description);
    FUZZ_CHECK(std::memcmp(r.serial_number, reply + 24, serial) == 0);
    FUZZ_CHECK(std::memcmp(r.description, reply + 40, description) == 0);
    for (size_t i = serial; i < sizeof r.serial_number; ++i) FUZZ_CHECK(r.serial_number[i] == 0);
    for (size_t i = description; i < sizeof r.description; ++i) FUZZ_CHECK(r.description[i] == 0);
    // Cut only where the field is full.
    FUZZ_CHECK(serial == strnlen(reinterpret_cast<const char*>(reply + 24), 15));
    FUZZ_CHECK(description == strnlen(reinterpret_cast<const char*>(reply + 40), 31));
    const uint32_t type = w::type_from_identity(w::get_u32(reply + 4));
    FUZZ_CHECK(type == FT_DEVICE_600 || type == FT_DEVICE_601);
}

void device_descriptor(fuzz::reader& in) {
    uint8_t d[w::device_descriptor_size];
    in.bytes(d, sizeof d);
    const uint32_t type = w::type_from_device_descriptor(d);
    FUZZ_CHECK(type == FT_DEVICE_600 || type == FT_DEVICE_601 || type == FT_DEVICE_UNKNOWN);
    FUZZ_CHECK((type == FT_DEVICE_601) == (d[10] == 0x1F && d[11] == 0x60));
    const uint16_t packet = w::packet_size_from_device_descriptor(d);
    FUZZ_CHECK(packet == 64 || packet == 512 || packet == 1024);
    FUZZ_CHECK((packet == 1024) == (w::get_u16(d + 2) >= 0x0300));
}

void string_descriptor(fuzz::reader& in) {
    static uint8_t area[w::descriptor_area_size];
    in.bytes(area, sizeof area);
    std::string text(reinterpret_cast<const char*>(in.rest()), in.left());
    text = text.substr(0, text.find('\0'));
    const bool equal = w::string_descriptor_equals(area, text.c_str());
    const size_t units = area[0] < 2 ? 0 : (area[0] - 2u) / 2;
    if (equal) {
        FUZZ_CHECK(text.size() == units);
        for (size_t i = 0; i < units; ++i) FUZZ_CHECK(static_cast<char>(area[2 + 2 * i]) == text[i]);
    }
    // Round trip: the caller's text as a device would describe it.
    if (text.size() <= 126) {
        static uint8_t own[w::descriptor_area_size];
        std::memset(own, 0, sizeof own);
        own[0] = static_cast<uint8_t>(2 + 2 * text.size());
        own[1] = 3;
        for (size_t i = 0; i < text.size(); ++i) own[2 + 2 * i] = static_cast<uint8_t>(text[i]);
        FUZZ_CHECK(w::string_descriptor_equals(own, text.c_str()));
        if (!text.empty()) FUZZ_CHECK(!w::string_descriptor_equals(own, text.substr(1).c_str()));
    }
}

void chip_config(fuzz::reader& in) {
    uint8_t config[w::chip_config_size];
    in.bytes(config, sizeof config);
    FUZZ_CHECK(w::notifications_enabled(config) == ((config[140] & 0x3C) != 0));
}

void notification(fuzz::reader& in) {
    uint8_t message[w::notification_message_size];
    in.bytes(message, sizeof message);
    const w::notification_message m = w::decode_notification_message(message);
    switch (m.kind) {
        case w::notification_message::data:
            // The bridge reads data_length bytes from ep_addr: never an empty read.
            FUZZ_CHECK(message[1] == 0);
            FUZZ_CHECK(m.data_info.ep_addr != 0 && m.data_info.ep_addr == message[0]);
            FUZZ_CHECK(m.data_info.data_length > 0 && m.data_info.data_length <= 0xFFFF);
            break;
        case w::notification_message::gpio:
            FUZZ_CHECK(message[1] == 0x10);
            FUZZ_CHECK(m.gpio_info.gpio0 <= 1 && m.gpio_info.gpio1 <= 1);
            break;
        case w::notification_message::ended:
            FUZZ_CHECK(message[1] == 0 && (message[0] == 0 || (message[2] == 0 && message[3] == 0)));
            break;
        case w::notification_message::ignored:
            FUZZ_CHECK(message[1] != 0 && message[1] != 0x10);
            break;
        default:
            FUZZ_CHECK(!"unknown kind");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in(data, size);
    switch (in.byte() % 5) {
        case 0:
            device_info(in);
            break;
        case 1:
            device_descriptor(in);
            break;
        case 2:
            string_descriptor(in);
            break;
        case 3:
            chip_config(in);
            break;
        case 4:
            notification(in);
            break;
    }
    return 0;
}
