// Byte layouts of the FT600/FT601 session command and of the 12-byte messages
// on the notification endpoint.
#include "fifolynx/emu/models.hpp"

namespace fifolynx::emu {

namespace {

// The caller must make sure that four bytes follow at. Each byte is widened before the shift, as a
// promoted int could overflow at 24 bits.
uint32_t get_le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

std::array<uint8_t, 20> encode_session_command(uint8_t endpoint, uint8_t code, uint32_t length) {
    std::array<uint8_t, 20> b{};
    b[4] = endpoint;
    b[5] = code;
    // Little-endian: 0x12345 is stored as 45 23 01 00. Bytes not set here stay 0.
    for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(length >> (8 * i));
    return b;
}

// The raw bytes are kept for any size. With a size other than 20 the fields keep their defaults,
// so check well_formed first.
session_command parse_session_command(std::span<const uint8_t> bytes) {
    session_command c;
    c.raw.assign(bytes.begin(), bytes.end());
    c.well_formed = bytes.size() == 20;
    if (c.well_formed) {
        c.endpoint = bytes[4];
        c.code = bytes[5];
        c.length = get_le32(bytes, 8);
    }
    return c;
}

std::array<uint8_t, 12> data_notification(uint8_t in_endpoint, uint16_t length) {
    std::array<uint8_t, 12> m{};
    m[4] = in_endpoint;
    // Low byte first: 0x1234 is sent as 34 12.
    m[6] = uint8_t(length);
    m[7] = uint8_t(length >> 8);
    return m;
}

std::array<uint8_t, 12> gpio_status_message(bool gpio0, bool gpio1) {
    std::array<uint8_t, 12> m{};
    // One bit per pin, so both pins high give 0x0C.
    m[4] = uint8_t((gpio0 ? 0x04 : 0) | (gpio1 ? 0x08 : 0));
    m[5] = static_cast<uint8_t>(session_code::gpio);
    return m;
}

}  // namespace fifolynx::emu
