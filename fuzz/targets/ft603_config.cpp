// The FT603 configuration head (vendor request 1, first 44 bytes): the
// channel layout set-up builds and the firmware version text.
//
// Input: the 44-byte head (zero-padded).
#include "fuzz_support.hpp"
#include "protocol.hpp"

#include <string>

namespace p = vezari3do::protocol;

namespace {

// An independent reading of the text for the versions that "%u.%u.%u" reads
// without overflow: up to three dot-separated numbers of at most 9 digits.
bool reference_version(const std::string& text, uint32_t (&numbers)[3]) {
    size_t at = 0;
    for (size_t n = 0; n < 3 && at < text.size(); ++n) {
        if (n > 0) {
            if (text[at] != '.') break;
            ++at;
        }
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) break;
        if (at - start > 9) return false;
        numbers[n] = static_cast<uint32_t>(std::stoul(text.substr(start, at - start)));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in(data, size);
    uint8_t head[p::FT603_CONFIG_HEAD_SIZE];
    in.bytes(head, sizeof head);

    const p::ft603_channels channels = p::parse_ft603_channels(head);
    // set-up claims interfaces 1..count and makes endpoints 0x81 + i and 0x01 + i
    FUZZ_CHECK(channels.count <= p::FT603_MAX_CHANNELS);
    for (size_t i = 0; i < channels.count; ++i) {
        FUZZ_CHECK(channels.in[i] || channels.out[i]);
        FUZZ_CHECK(channels.in[i] == (head[p::FT603_CONFIG_IN_OFFSET + i] != 0));
        FUZZ_CHECK(channels.out[i] == (head[p::FT603_CONFIG_OUT_OFFSET + i] != 0));
    }
    for (size_t i = channels.count; i < p::FT603_MAX_CHANNELS; ++i) FUZZ_CHECK(!channels.in[i] && !channels.out[i]);
    if (channels.count < p::FT603_MAX_CHANNELS)
        FUZZ_CHECK(head[p::FT603_CONFIG_IN_OFFSET + channels.count] == 0 &&
                   head[p::FT603_CONFIG_OUT_OFFSET + channels.count] == 0);

    const auto version = p::parse_ft603_firmware_version(head);
    const char* text_start = reinterpret_cast<const char*>(head + p::FT603_FIRMWARE_TEXT_OFFSET);
    const size_t room = p::FT603_CONFIG_HEAD_SIZE - p::FT603_FIRMWARE_TEXT_OFFSET;
    const std::string field(text_start, room);
    const size_t dash = field.find('-');
    FUZZ_CHECK(version.has_value() == (dash != std::string::npos));
    if (version) {
        // The text is what comes before the dash, up to its first NUL.
        std::string text = field.substr(0, dash);
        text = text.substr(0, text.find('\0'));
        uint32_t numbers[3] = {};
        if (reference_version(text, numbers))
            FUZZ_CHECK(*version == (numbers[0] << 24 | numbers[1] << 16 | numbers[2]));
    }
    return 0;
}
