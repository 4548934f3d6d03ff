// The FT60x wire protocol as this library speaks it: the endpoints, vendor
// requests and registers, little-endian fields, the 20-byte session command,
// the 12-byte notification, the chip configuration records and the FT603
// firmware text.  Every wire fact of the handlers has its one home here (the
// configuration record sizes and offsets come from the public FT_CHIP_CONFIG_*
// values of d3er_types.h).  Every function here is pure (bytes in, decoded
// record out), so that the handlers and the fuzz targets decode device
// answers the same way.
#pragma once

#include "d3er_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vezari3do::protocol {

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---- FT600/FT601 endpoints, vendor requests and registers ----

constexpr uint8_t SESSION_ENDPOINT = 0x01;    // bulk OUT, interface 0: the session commands
constexpr uint8_t INTERRUPT_ENDPOINT = 0x81;  // interrupt IN, interface 0: the notifications
constexpr uint8_t FIFO_OUT_ENDPOINT = 0x02;   // bulk OUT of channel 0; channel i on 0x02 + i
constexpr uint8_t FIFO_IN_ENDPOINT = 0x82;    // bulk IN of channel 0; channel i on 0x82 + i

constexpr uint16_t FT600_PRODUCT_ID = 0x601E;  // the ids of a chip whose identity register cannot be read
constexpr uint16_t FT601_PRODUCT_ID = 0x601F;

// Vendor requests (device recipient).
constexpr uint8_t MEMORY_ACCESS_REQUEST = 3;     // value: address >> 16, index: address & 0xFFFF
constexpr uint16_t MEMORY_ACCESS_CHUNK = 512;    // bytes per memory request at most
constexpr uint8_t CHIP_CONFIG_REQUEST = 0xCF;    // IN with value 1: read the record; OUT with value 0: write it
constexpr uint8_t CHIP_REVISION_REQUEST = 0xF1;  // IN: the chip revision, u32 LE

// Registers, read and written with MEMORY_ACCESS_REQUEST (u32 LE).
constexpr uint32_t USB_COM_CON = 0x18000;
constexpr uint32_t USB_COM_CON_BIT = 0x200000;  // bit 21
constexpr uint32_t CHIP_IDENTITY_REGISTER = 0x18400;
constexpr uint32_t FT601_IDENTITY_BIT = 0x2000000;  // bit 25: an FT601, clear: an FT600

// Revision A: the U1/U2 exit latencies of the SET_SEL request sent at set-up.
constexpr uint8_t REVISION_A_SET_SEL_U1 = 0xFF;
constexpr uint16_t REVISION_A_SET_SEL_U2 = 0x7FF;

// ---- Session commands (FT600/FT601, bulk OUT endpoint 0x01) ----

constexpr size_t SESSION_COMMAND_SIZE = 20;

// Codes of the session command (byte 5).
enum class session_command : uint8_t {
    stop_session = 0,
    start_session = 1,
    enable_streaming = 2,
    flush_epc = 3,
    gpio_read = 0x10,  // revision A: asks for a status message with the GPIO levels
};

using session_frame = std::array<uint8_t, SESSION_COMMAND_SIZE>;

// Byte 4 is the endpoint (or, for the GPIO read, the request bits), byte 5
// the code, bytes 8-11 the length (LE); the rest is zero.
inline session_frame make_session_command(session_command code, uint8_t endpoint, uint32_t length) {
    session_frame frame{};
    frame[4] = endpoint;
    frame[5] = static_cast<uint8_t>(code);
    store_le32(frame.data() + 8, length);
    return frame;
}

// ---- Notifications (interrupt IN endpoint 0x81) ----

constexpr uint16_t NOTIFICATION_SIZE = 12;
constexpr size_t NOTIFICATION_ENDPOINT_OFFSET = 4;
constexpr size_t NOTIFICATION_TYPE_OFFSET = 5;
constexpr size_t NOTIFICATION_LENGTH_OFFSET = 6;  // u16 LE

// A data notification: which IN endpoint holds how many bytes.  Reads bytes
// 4 to 7 of a message of NOTIFICATION_SIZE bytes.
inline FT_NOTIFICATION_INFO decode_notification(const uint8_t* message) {
    FT_NOTIFICATION_INFO info{};
    info.data_length = load_le16(message + NOTIFICATION_LENGTH_OFFSET);
    info.ep_addr = message[NOTIFICATION_ENDPOINT_OFFSET];
    return info;
}

// What the revision-A status request makes of one completed message.
struct status_message {
    enum kind_t : uint8_t {
        bad_length,   // not NOTIFICATION_SIZE bytes: ignored
        data,         // a data notification (type other than the GPIO code): delivered as such
        bad_id,       // a status with either of the top two bits set: ignored
        gpio_status,  // the GPIO levels
    } kind;
    FT_NOTIFICATION_INFO data_info;  // kind == data
    bool gpio0;                      // kind == gpio_status
    bool gpio1;                      // kind == gpio_status
};

// length is what the transfer delivered; message has room for
// NOTIFICATION_SIZE bytes whatever the length.
inline status_message classify_status_message(const uint8_t* message, int length) {
    constexpr uint8_t GPIO0_LEVEL_BIT = 1u << 2;
    constexpr uint8_t GPIO1_LEVEL_BIT = 1u << 3;
    status_message out{status_message::bad_length, {}, false, false};
    if (length != NOTIFICATION_SIZE) return out;
    const uint8_t bits = message[NOTIFICATION_ENDPOINT_OFFSET];
    if (message[NOTIFICATION_TYPE_OFFSET] != static_cast<uint8_t>(session_command::gpio_read)) {
        out.kind = status_message::data;
        out.data_info = decode_notification(message);
    } else if (bits & 0xC0) {
        out.kind = status_message::bad_id;
    } else {
        out.kind = status_message::gpio_status;
        out.gpio0 = (bits & GPIO0_LEVEL_BIT) != 0;
        out.gpio1 = (bits & GPIO1_LEVEL_BIT) != 0;
    }
    return out;
}

// ---- FT600/FT601 chip configuration record (152 bytes) ----

constexpr size_t FT600_CHIP_CONFIG_SIZE = FT_CHIP_CONFIG_SIZE_600;

enum : uint8_t { FIFO_MODE_245 = 0, FIFO_MODE_600 = 1 };
enum : uint8_t {
    CONFIG_QUAD_CHANNEL = 0,
    CONFIG_DOUBLE_CHANNEL = 1,
    CONFIG_ONE_CHANNEL = 2,
    CONFIG_ONE_CHANNEL_OUT = 3,
    CONFIG_ONE_CHANNEL_IN = 4,
};

struct ft600_config {
    uint8_t fifo_mode;       // FIFO_MODE_*, or another value (logged as unknown)
    uint8_t channel_config;  // CONFIG_*
    uint16_t optional_features;
    uint32_t gpio_config;
    size_t channel_count;  // 1, 2 or 4
};

constexpr size_t FIFO_MODE_OFFSET = FT_CHIP_CONFIG_600_FIFO_MODE;                  // u8
constexpr size_t CHANNEL_CONFIG_OFFSET = FT_CHIP_CONFIG_600_CHANNEL_CONFIG;        // u8
constexpr size_t OPTIONAL_FEATURES_OFFSET = FT_CHIP_CONFIG_600_OPTIONAL_FEATURES;  // u16 LE
constexpr size_t GPIO_CONFIG_OFFSET = 148;                                         // u32 LE

// Bits of the optional features.
constexpr uint16_t FEATURE_DISABLE_CANCEL_SESSION_UNDERRUN = 0x0002;  // this library wants it set
constexpr uint16_t FEATURE_NOTIFICATION_CHANNELS = 0x003C;            // bits 2-5, one per channel; wanted clear
constexpr uint16_t FEATURES_CLEARED_ON_WRITE = 0x0C00;                // bits 10 and 11: cleared in a record written

// Bits of the GPIO configuration (revision A reads the directions at set-up).
constexpr uint32_t GPIO0_DIRECTION_BIT = 1u << 4;
constexpr uint32_t GPIO1_DIRECTION_BIT = 1u << 5;

enum class config_fault { none, wrong_mode, wrong_channels };

// The fields set-up needs, or the fault that makes the record unusable: a
// 245 FIFO takes one channel only, and the channel setting must be known.
inline std::optional<ft600_config> parse_ft600_config(const uint8_t (&record)[FT600_CHIP_CONFIG_SIZE],
                                                      config_fault* fault = nullptr) {
    ft600_config c{};
    c.fifo_mode = record[FIFO_MODE_OFFSET];
    c.channel_config = record[CHANNEL_CONFIG_OFFSET];
    c.optional_features = load_le16(record + OPTIONAL_FEATURES_OFFSET);
    c.gpio_config = load_le32(record + GPIO_CONFIG_OFFSET);
    auto fail = [&](config_fault f) -> std::optional<ft600_config> {
        if (fault) *fault = f;
        return std::nullopt;
    };
    if (c.fifo_mode == FIFO_MODE_245 && c.channel_config != CONFIG_ONE_CHANNEL &&
        c.channel_config != CONFIG_ONE_CHANNEL_OUT && c.channel_config != CONFIG_ONE_CHANNEL_IN)
        return fail(config_fault::wrong_mode);
    switch (c.channel_config) {
        case CONFIG_QUAD_CHANNEL:
            c.channel_count = 4;
            break;
        case CONFIG_DOUBLE_CHANNEL:
            c.channel_count = 2;
            break;
        case CONFIG_ONE_CHANNEL:
        case CONFIG_ONE_CHANNEL_OUT:
        case CONFIG_ONE_CHANNEL_IN:
            c.channel_count = 1;
            break;
        default:
            return fail(config_fault::wrong_channels);
    }
    if (fault) *fault = config_fault::none;
    return c;
}

// ---- FT603 requests, endpoints and configuration head (the first 44 of its 428 bytes) ----

constexpr size_t FT603_CHIP_CONFIG_SIZE = FT_CHIP_CONFIG_SIZE_603;
constexpr uint8_t FT603_CONFIG_REQUEST = 1;          // vendor IN: the record (or its head); OUT: write it
constexpr uint8_t FT603_SINGLE_CHANNEL_REQUEST = 4;  // vendor OUT, value: the host's single-channel mode
constexpr uint8_t FT603_FIFO_OUT_ENDPOINT = 0x01;    // channel i on 0x01 + i, interface i + 1
constexpr uint8_t FT603_FIFO_IN_ENDPOINT = 0x81;     // channel i on 0x81 + i
constexpr uint8_t FT603_SINGLE_OUT_ENDPOINT = 0x05;  // single-channel mode, interface 0
constexpr uint8_t FT603_SINGLE_IN_ENDPOINT = 0x85;

constexpr size_t FT603_CONFIG_HEAD_SIZE = 44;
constexpr size_t FT603_MAX_CHANNELS = 4;
constexpr size_t FT603_CONFIG_IN_OFFSET = 12;      // + channel: non-zero when the channel has an IN endpoint
constexpr size_t FT603_CONFIG_OUT_OFFSET = 16;     // + channel: non-zero when it has an OUT endpoint
constexpr size_t FT603_FIRMWARE_TEXT_OFFSET = 28;  // "major.minor.patch-..."

struct ft603_channels {
    size_t count;  // channels up to the first with neither direction, at most FT603_MAX_CHANNELS
    bool in[FT603_MAX_CHANNELS];
    bool out[FT603_MAX_CHANNELS];
};

inline ft603_channels parse_ft603_channels(const uint8_t (&head)[FT603_CONFIG_HEAD_SIZE]) {
    ft603_channels c{};
    while (c.count < FT603_MAX_CHANNELS &&
           (head[FT603_CONFIG_IN_OFFSET + c.count] != 0 || head[FT603_CONFIG_OUT_OFFSET + c.count] != 0)) {
        c.in[c.count] = head[FT603_CONFIG_IN_OFFSET + c.count] != 0;
        c.out[c.count] = head[FT603_CONFIG_OUT_OFFSET + c.count] != 0;
        ++c.count;
    }
    return c;
}

// Reads up to three '.'-separated decimal numbers from the start of text
// (NUL-terminated), as "%u.%u.%u" would; numbers that are missing stay 0.
// Overlong numbers wrap instead of being undefined.
inline void parse_version_numbers(const char* text, uint32_t (&numbers)[3]) {
    size_t at = 0;
    for (size_t n = 0; n < 3; ++n) {
        if (n > 0) {
            if (text[at] != '.') return;
            ++at;
        }
        if (text[at] < '0' || text[at] > '9') return;
        uint32_t value = 0;
        while (text[at] >= '0' && text[at] <= '9') value = value * 10u + static_cast<uint32_t>(text[at++] - '0');
        numbers[n] = value;
    }
}

// The firmware version of the text at FT603_FIRMWARE_TEXT_OFFSET: major << 24
// | minor << 16 | patch, the numbers or'ed as they are (a minor above 255
// runs into the major's bits).  The text ends at its '-'; without one it is
// not a version.
inline std::optional<uint32_t> parse_ft603_firmware_version(const uint8_t (&head)[FT603_CONFIG_HEAD_SIZE]) {
    constexpr size_t room = FT603_CONFIG_HEAD_SIZE - FT603_FIRMWARE_TEXT_OFFSET;
    const uint8_t* text_start = head + FT603_FIRMWARE_TEXT_OFFSET;
    const void* dash = std::memchr(text_start, '-', room);
    if (!dash) return std::nullopt;
    char text[room + 1] = {};
    std::memcpy(text, text_start, static_cast<size_t>(static_cast<const uint8_t*>(dash) - text_start));
    uint32_t numbers[3] = {};
    parse_version_numbers(text, numbers);
    return numbers[0] << 24 | numbers[1] << 16 | numbers[2];
}

}  // namespace vezari3do::protocol
