// Byte helpers the chip models share: little-endian fields of their records
// and the answer to a vendor IN request, with the reply faults a test may
// ask for.
#pragma once

#include "fifolynx/emu/models.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fifolynx::emu::detail {

inline constexpr uint8_t vendor_in = 0xC0;
inline constexpr uint8_t vendor_out = 0x40;

inline void put_le16(std::span<uint8_t> b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

inline void put_le32(std::span<uint8_t> b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Copies as much of `bytes` as the request has room for (half of it for a
// short reply), or stalls.
inline control_result answer_in(std::span<uint8_t> room, std::span<const uint8_t> bytes, reply_fault fault) {
    if (fault == reply_fault::stall) return {usb_status::stall, 0};
    size_t n = std::min(room.size(), bytes.size());
    if (fault == reply_fault::short_reply) n = n / 2;
    std::copy_n(bytes.begin(), n, room.begin());
    return {usb_status::ok, n};
}

}  // namespace fifolynx::emu::detail
