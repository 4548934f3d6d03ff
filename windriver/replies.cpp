/*
 * Turns raw reply bytes into values the rest of the layer can use, and holds the little-endian
 * helpers that requests are built with. Fields are put together byte by byte, so neither alignment
 * nor the host's byte order matters. The functions share no state and can be called in any order.
 * Fixed-size replies are taken as array references, so a buffer of another size does not compile.
 */
#include "replies.hpp"

#include <algorithm>
#include <cstring>

namespace fifolynx::win {

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void copy_text(char* to, size_t to_size, const uint8_t* from, size_t from_size) {
    size_t n = strnlen(reinterpret_cast<const char*>(from), from_size);
    n = std::min(n, to_size - 1);
    std::memcpy(to, from, n);
    std::memset(to + n, 0, to_size - n);
}

device_info_reply parse_device_info(const uint8_t (&reply)[device_info_record_size]) {
    device_info_reply out{};
    out.status = get_u32(reply);
    out.id = get_u32(&reply[8]);
    copy_text(out.serial_number, sizeof out.serial_number, &reply[24], 16);
    // The reply has 64 bytes for the description but the result only 32, so a longer text is cut
    // to 31 characters and a NUL.
    copy_text(out.description, sizeof out.description, &reply[40], 64);
    return out;
}

// Relies on FT_DEVICE_601 being one above FT_DEVICE_600: 0x02000000 has bit 25 set and gives
// FT_DEVICE_601.
uint32_t type_from_identity(uint32_t identity) { return FT_DEVICE_600 + ((identity >> 25) & 1); }

uint32_t type_from_device_descriptor(const uint8_t (&descriptor)[device_descriptor_size]) {
    const uint16_t product = get_u16(&descriptor[10]);
    return product == 0x601F ? FT_DEVICE_601 : product == 0x601E ? FT_DEVICE_600 : FT_DEVICE_UNKNOWN;
}

uint16_t packet_size_from_device_descriptor(const uint8_t (&descriptor)[device_descriptor_size]) {
    const uint16_t bcd_usb = get_u16(&descriptor[2]);
    if (bcd_usb >= 0x0300) return 1024;
    if (bcd_usb >= 0x0210) return 512;
    return 64;
}

bool string_descriptor_equals(const uint8_t (&area)[descriptor_area_size], const char* text) {
    // The length byte counts its two-byte header: 6 means two units, four bytes of text. A length
    // below 2 counts as empty text.
    const size_t b_length = std::min<size_t>(area[0], descriptor_area_size);
    const size_t units = b_length < 2 ? 0 : (b_length - 2) / 2;
    if (units != std::strlen(text)) return false;
    for (size_t i = 0; i < units; ++i)
        if (static_cast<char>(area[2 + 2 * i]) != text[i]) return false;
    return true;
}

bool notifications_enabled(const uint8_t (&config)[chip_config_size]) {
    return (get_u16(&config[FT_CHIP_CONFIG_600_OPTIONAL_FEATURES]) & notification_features_mask) != 0;
}

notification_message decode_notification_message(const uint8_t (&message)[notification_message_size]) {
    notification_message out{notification_message::ignored, {}, {}};
    switch (message[1]) {
        case 0x00: {
            const uint8_t pipe = message[0];
            // For example, the bytes 82 00 00 02 mean that 512 bytes wait on pipe 0x82.
            const uint32_t length = get_u16(&message[2]);
            if (pipe == 0 || length == 0) {
                out.kind = notification_message::ended;
            } else {
                out.kind = notification_message::data;
                out.data_info = FT_NOTIFICATION_INFO{length, pipe};
            }
            break;
        }
        case 0x10:
            out.kind = notification_message::gpio;
            out.gpio_info = FT_GPIO_NOTIFICATION_INFO{(message[0] >> 2) & 1u, (message[0] >> 3) & 1u};
            break;
        default:
            break;
    }
    return out;
}

}  // namespace fifolynx::win
