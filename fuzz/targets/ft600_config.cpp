// The FT600/FT601 chip configuration record (vendor request 0xCF) and the
// chip revision answer (0xF1), as set-up decodes them.
//
// Input: the 152-byte record (zero-padded), then 4 bytes of revision.
#include "fuzz_support.hpp"
#include "protocol.hpp"

#include <cstdint>

namespace p = vezari3do::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in(data, size);
    uint8_t record[p::FT600_CHIP_CONFIG_SIZE];
    in.bytes(record, sizeof record);
    uint8_t revision_raw[4];
    in.bytes(revision_raw, sizeof revision_raw);

    p::config_fault fault = p::config_fault::wrong_channels;
    const auto parsed = p::parse_ft600_config(record, &fault);
    const uint8_t mode = record[p::FIFO_MODE_OFFSET];
    const uint8_t channels = record[p::CHANNEL_CONFIG_OFFSET];
    const bool one_channel = channels == p::CONFIG_ONE_CHANNEL || channels == p::CONFIG_ONE_CHANNEL_OUT ||
                             channels == p::CONFIG_ONE_CHANNEL_IN;
    if (parsed) {
        FUZZ_CHECK(fault == p::config_fault::none);
        FUZZ_CHECK(parsed->fifo_mode == mode && parsed->channel_config == channels);
        // set-up makes this many FIFO interfaces and indexes the caller's
        // four transfer records with the channel number
        FUZZ_CHECK(parsed->channel_count == 1 || parsed->channel_count == 2 || parsed->channel_count == 4);
        FUZZ_CHECK(parsed->channel_count == (channels == p::CONFIG_QUAD_CHANNEL     ? 4u
                                             : channels == p::CONFIG_DOUBLE_CHANNEL ? 2u
                                                                                    : 1u));
        FUZZ_CHECK(parsed->channel_count != 1 || one_channel);
        FUZZ_CHECK(mode != p::FIFO_MODE_245 || parsed->channel_count == 1);
        FUZZ_CHECK(parsed->optional_features == (record[140] | record[141] << 8));
        FUZZ_CHECK(parsed->gpio_config == (uint32_t(record[148]) | uint32_t(record[149]) << 8 |
                                           uint32_t(record[150]) << 16 | uint32_t(record[151]) << 24));
    } else {
        FUZZ_CHECK(fault != p::config_fault::none);
        if (fault == p::config_fault::wrong_mode)
            FUZZ_CHECK(mode == p::FIFO_MODE_245 && !one_channel);
        else
            FUZZ_CHECK(channels > p::CONFIG_ONE_CHANNEL_IN);
    }
    // A caller that does not ask for the fault gets the same answer.
    FUZZ_CHECK(p::parse_ft600_config(record).has_value() == parsed.has_value());

    // The revision and the USB_COM_CON register go through the same
    // little-endian helpers; a store reproduces the bytes it was loaded from.
    const uint32_t revision = p::load_le32(revision_raw);
    uint8_t again[4];
    p::store_le32(again, revision);
    FUZZ_CHECK(std::memcmp(again, revision_raw, 4) == 0);
    return 0;
}
