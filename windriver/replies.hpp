// The reply buffers of the driver's requests, decoded.  Pure functions with
// no Win32 types, so that the same code runs in the layer and, built
// natively, in the fuzz targets.
#pragma once

#include "d3er_types.h"

#include <cstddef>
#include <cstdint>

namespace fifolynx::win {

// Buffer sizes of the requests.
inline constexpr uint32_t device_info_record_size = 104;
inline constexpr uint32_t chip_config_size = FT_CHIP_CONFIG_SIZE_600;
inline constexpr uint32_t device_descriptor_size = 18;
inline constexpr uint32_t vendor_read_chunk = 512;
inline constexpr uint32_t vendor_read_size = vendor_read_chunk + 10;
inline constexpr uint32_t descriptor_area_size = 514;
inline constexpr uint32_t descriptor_request_size = 530;
inline constexpr uint32_t notification_message_size = 4;
inline constexpr uint32_t chip_identity_address = 0x18400;
inline constexpr uint16_t notification_features_mask = 0x3C;  // optional_features bits 2-5

uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
void put_u16(uint8_t* p, uint16_t v);

// Copies a NUL-terminated text of at most `from_size` bytes into `to`,
// cutting it so that it always ends in NUL within `to_size` (> 0) bytes.
void copy_text(char* to, size_t to_size, const uint8_t* from, size_t from_size);

// The device information reply: status (0 on success), id, serial number
// and description, the texts always terminated within their fields.
struct device_info_reply {
    uint32_t status;
    uint32_t id;
    char serial_number[16];
    char description[32];
};
device_info_reply parse_device_info(const uint8_t (&reply)[device_info_record_size]);

// The chip type from the identity register (bit 25: FT601).
uint32_t type_from_identity(uint32_t identity);
// The chip type from the device descriptor's product id; FT_DEVICE_UNKNOWN
// for any other.
uint32_t type_from_device_descriptor(const uint8_t (&descriptor)[device_descriptor_size]);
// The bulk packet size the device descriptor's USB version implies.
uint16_t packet_size_from_device_descriptor(const uint8_t (&descriptor)[device_descriptor_size]);

// Whether a string descriptor reply (bLength, type, UTF-16LE units) holds
// exactly `text`, compared unit by unit on the low byte.
bool string_descriptor_equals(const uint8_t (&area)[descriptor_area_size], const char* text);

// Whether the chip configuration reply enables notifications on any channel.
bool notifications_enabled(const uint8_t (&config)[chip_config_size]);

// One notification-wait reply.
struct notification_message {
    enum kind_t : uint8_t {
        data,     // bytes waiting on a pipe
        gpio,     // GPIO levels; ends the reader
        ended,    // an empty message: aborted, failed or unplugged
        ignored,  // another type: skipped, the reader goes on
    } kind;
    FT_NOTIFICATION_INFO data_info;       // kind == data
    FT_GPIO_NOTIFICATION_INFO gpio_info;  // kind == gpio
};
notification_message decode_notification_message(const uint8_t (&message)[notification_message_size]);

}  // namespace fifolynx::win
