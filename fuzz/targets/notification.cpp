// The interrupt messages of endpoint 0x81 on both revisions: the 12-byte data
// notification as the data completion decodes it, and the revision-A status
// message checks of the status completion.  Also the session command frame
// the same bytes describe, built and read back.
//
// Input: the 12-byte message, then one byte: the length the transfer
// delivered (absent: 12).
#include "fuzz_support.hpp"
#include "protocol.hpp"

namespace p = vezari3do::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reader in(data, size);
    uint8_t message[p::NOTIFICATION_SIZE];
    in.bytes(message, sizeof message);
    const int length = size > p::NOTIFICATION_SIZE ? in.byte() : p::NOTIFICATION_SIZE;

    // The data completion: the bridge sizes its read by data_length and
    // picks the pipe by ep_addr.
    const FT_NOTIFICATION_INFO info = p::decode_notification(message);
    FUZZ_CHECK(info.data_length <= 0xFFFF);
    FUZZ_CHECK(info.data_length == (uint32_t{message[6]} | uint32_t{message[7]} << 8));
    FUZZ_CHECK(info.ep_addr == message[4]);

    // The status completion (revision A).
    const p::status_message status = p::classify_status_message(message, length);
    if (length != p::NOTIFICATION_SIZE) {
        FUZZ_CHECK(status.kind == p::status_message::bad_length);
    } else if (message[5] != 0x10) {
        FUZZ_CHECK(status.kind == p::status_message::data);
        FUZZ_CHECK(status.data_info.data_length == info.data_length && status.data_info.ep_addr == info.ep_addr);
    } else if (message[4] & 0xC0) {
        FUZZ_CHECK(status.kind == p::status_message::bad_id);
    } else {
        FUZZ_CHECK(status.kind == p::status_message::gpio_status);
        FUZZ_CHECK(status.gpio0 == ((message[4] >> 2) & 1) && status.gpio1 == ((message[4] >> 3) & 1));
    }
    if (status.kind != p::status_message::gpio_status) FUZZ_CHECK(!status.gpio0 && !status.gpio1);

    // Every session command code, with the message's endpoint and a length
    // from its bytes 8-11: the frame carries them where the chip reads them
    // and nothing else.
    static constexpr p::session_command codes[] = {p::session_command::stop_session, p::session_command::start_session,
                                                   p::session_command::enable_streaming, p::session_command::flush_epc,
                                                   p::session_command::gpio_read};
    const uint32_t frame_length = p::load_le32(message + 8);
    for (p::session_command code : codes) {
        const p::session_frame frame = p::make_session_command(code, message[4], frame_length);
        FUZZ_CHECK(frame.size() == 20);
        FUZZ_CHECK(frame[4] == message[4] && frame[5] == static_cast<uint8_t>(code));
        FUZZ_CHECK(p::load_le32(frame.data() + 8) == frame_length);
        for (size_t i = 0; i < frame.size(); ++i)
            if (i != 4 && i != 5 && (i < 8 || i > 11)) FUZZ_CHECK(frame[i] == 0);
    }
    return 0;
}
