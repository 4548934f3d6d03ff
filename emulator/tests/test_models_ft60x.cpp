// The FT600/FT601 model driven directly through usb_function, no rig.
#include "test_models_request.hpp"

#include <array>
#include <optional>
#include <thread>

namespace fifolynx::emu::test {
namespace {

using namespace std::chrono_literals;

// Drives the chip model with fake USB requests and checks both sides: how each request ended and
// what the model recorded. Host traffic goes through send and receive, which submit a request and
// hand it back at once, so it may still be parked when a test looks at it. Chip-side events come
// from inject, notify and the fault setters. Channel n (0 to 3) uses OUT endpoint 0x02 + n and IN
// endpoint 0x82 + n, while 0x01 takes commands and 0x81 carries notification messages. Order
// within a test matters, since grants, queued messages and pending bytes add up.
constexpr uint8_t vin = 0xC0;
// Request type bytes of control transfers: both mean a vendor request to the device, and bit 7
// alone differs, set in 0xC0 for data towards the host.
constexpr uint8_t vout = 0x40;
// Transfer types as bmAttributes of an endpoint descriptor holds them: 2 is bulk, 3 is interrupt.
constexpr uint8_t ep_bulk_type = 2;
constexpr uint8_t ep_interrupt_type = 3;

// Does not wait for the transfer. A test can ignore the result, or hold on to it and see a parked
// request end later.
std::shared_ptr<fake_request> send(usb_function& fn, uint8_t ep, std::vector<uint8_t> bytes) {
    auto r = fake_request::out(ep, std::move(bytes));
    fn.submit(r);
    return r;
}

// The last argument of in is true for the notification endpoint alone, so one helper serves bulk
// and notification reads. With nothing to deliver the request comes back unfinished, and later
// chip activity completes it.
std::shared_ptr<fake_request> receive(usb_function& fn, uint8_t ep, size_t room) {
    auto r = fake_request::in(ep, room, ep == ft60x_notification_ep);
    fn.submit(r);
    return r;
}

// Codes used in these tests: 0 stops streaming, 1 grants length bytes, 2 starts streaming with
// length as its size, 3 flushes an IN channel.
std::vector<uint8_t> command(uint8_t ep, uint8_t code, uint32_t length) {
    auto c = encode_session_command(ep, code, length);
    return {c.begin(), c.end()};
}

// --- session commands -------------------------------------------------------

TEST(Ft60xModel, SessionCommandsAreParsedFromTheirByteLayout) {
    ft60x_model chip;
    // Written out by hand, not through encode_session_command, so the parser is held to the layout
    // itself: endpoint at byte 4, code at byte 5, length little-endian at bytes 8 to 11 (78 56 34
    // 12 is 0x12345678).
    const std::vector<uint8_t> start{0, 0, 0, 0, 0x83, 1, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(send(chip, 0x01, start)->status(), usb_status::ok);
    send(chip, 0x01, command(0x05, 0, 0));
    send(chip, 0x01, command(0x02, 2, 0x10000));
    send(chip, 0x01, std::vector<uint8_t>(19, 0xAA));  // not a command

    auto list = chip.session_commands();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_TRUE(list[0].well_formed);
    EXPECT_EQ(list[0].endpoint, 0x83);
    EXPECT_EQ(list[0].code, 1);
    EXPECT_EQ(list[0].length, 0x12345678u);
    EXPECT_EQ(list[0].raw, start);
    EXPECT_EQ(list[1].code, 0);
    EXPECT_EQ(list[1].endpoint, 0x05);
    EXPECT_EQ(list[2].code, 2);
    EXPECT_EQ(list[2].length, 0x10000u);
    // A transfer of 19 bytes is one short of a command. It is still listed, with its raw bytes,
    // and marked as not well formed.
    EXPECT_FALSE(list[3].well_formed);
    EXPECT_EQ(list[3].raw.size(), 19u);
}

TEST(Ft60xModel, StreamingModeNeedsNoSessionAndStopEndsIt) {
    ft60x_model chip;
    // The 3000 bytes feed the three 1000-byte reads below. The false leaves out the notification
    // message, which these reads do not need.
    chip.inject(0, bytes_of(3000), false);
    EXPECT_EQ(receive(chip, 0x82, 1000)->actual(), 1000u);
    EXPECT_EQ(chip.requests_without_session(0x82), 1u);  // served all the same, but counted
    // From here the channel streams, so the next read is served without raising the count.
    send(chip, 0x01, command(0x82, 2, 4096));
    EXPECT_EQ(chip.streaming_size(0x82), std::optional<uint32_t>(4096));
    EXPECT_EQ(chip.streaming_size(0x83), std::nullopt);
    EXPECT_EQ(receive(chip, 0x82, 1000)->actual(), 1000u);
    EXPECT_EQ(chip.requests_without_session(0x82), 1u);
    // Stopping brings the session rule back: the third read gets its bytes but is counted as the
    // second one without a session.
    send(chip, 0x01, command(0x82, 0, 0));
    EXPECT_EQ(chip.streaming_size(0x82), std::nullopt);
    EXPECT_EQ(receive(chip, 0x82, 1000)->actual(), 1000u);
    EXPECT_EQ(chip.requests_without_session(0x82), 2u);
}

// The commands of several transfers in flight may all come before their data.
TEST(Ft60xModel, SessionGrantsAddUpAndRequestsUseThemInOrder) {
    ft60x_model chip;
    // Three grants of 2048 make 6144 bytes, exactly what the six requests of 1024 below use up. If
    // a new grant replaced the one before, two requests would be covered and four counted.
    for (int k = 0; k < 3; ++k) send(chip, 0x01, command(0x02, 1, 2048));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(send(chip, 0x02, bytes_of(1024))->status(), usb_status::ok);
    EXPECT_EQ(chip.requests_without_session(0x02), 0u);
    send(chip, 0x02, bytes_of(1024));
    EXPECT_EQ(chip.requests_without_session(0x02), 1u);
    // The seventh request is counted but its payload is taken too, so all 7168 bytes arrive.
    EXPECT_EQ(chip.out_bytes(0).size(), 7u * 1024);
}

TEST(Ft60xModel, FlushDiscardsOnlyThatChannelsPendingBytes) {
    ft60x_model chip;
    chip.inject(0, bytes_of(10), false);
    chip.inject(1, bytes_of(20), false);
    // Channel 1 is named by its IN endpoint 0x83. Channel 0 holds bytes as well, so a flush that
    // reached beyond its own channel would show.
    send(chip, 0x01, command(0x83, 3, 0));
    EXPECT_EQ(chip.pending(0), 10u);
    EXPECT_EQ(chip.pending(1), 0u);
    // A flush names an IN endpoint; one for an OUT endpoint changes nothing.
    send(chip, 0x01, command(0x02, 3, 0));
    EXPECT_EQ(chip.pending(0), 10u);
}

TEST(Ft60xModel, FailingSessionEndpointStallsAndRecordsNothing) {
    ft60x_model chip;
    chip.set_session_commands_fail(true);
    EXPECT_EQ(send(chip, 0x01, command(0x82, 1, 4))->status(), usb_status::stall);
    // A stalled command leaves no entry, unlike a malformed one, which is accepted and listed.
    EXPECT_TRUE(chip.session_commands().empty());
    chip.set_session_commands_fail(false);
    EXPECT_EQ(send(chip, 0x01, command(0x82, 1, 4))->status(), usb_status::ok);
}

// --- data, loopback and notifications ---------------------------------------

TEST(Ft60xModel, LoopbackAnnouncesTheBytesOnTheMatchingInChannel) {
    ft60x_options o;
    o.loopback = true;
    ft60x_model chip(o);
    // Armed before there is any data, so it parks and the write below has to complete it.
    auto note = receive(chip, 0x81, 12);
    EXPECT_FALSE(note->done());

    // 300 is 0x012C, so both length bytes of the message are non-zero and a swapped byte order
    // would be noticed.
    auto payload = bytes_of(300, 3);
    auto w = send(chip, 0x03, payload);
    EXPECT_EQ(w->status(), usb_status::ok);
    EXPECT_EQ(w->actual(), 300u);
    EXPECT_EQ(chip.out_bytes(1), payload);

    ASSERT_TRUE(note->done());
    // Layout of a data message: IN endpoint at byte 4, zero at byte 5, length little-endian at
    // bytes 6 and 7. The write went to 0x03, and the message names its partner 0x83.
    const std::vector<uint8_t> expected{0, 0, 0, 0, 0x83, 0, 0x2C, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(note->received(), expected);

    auto r = receive(chip, 0x83, 300);
    EXPECT_EQ(r->status(), usb_status::ok);
    EXPECT_EQ(r->received(), payload);
    EXPECT_EQ(chip.pending(1), 0u);
}

TEST(Ft60xModel, MoreThan65535BytesTakeSeveralNotifications) {
    ft60x_model chip;
    // The length field has 16 bits, so these 131080 bytes, though they arrive in one go, are
    // announced as 65535, 65535 and 10.
    chip.inject(2, bytes_of(65535 + 65535 + 10));
    std::vector<unsigned> lengths;
    for (int i = 0; i < 3; ++i) {
        auto m = receive(chip, 0x81, 12)->received();
        ASSERT_EQ(m.size(), 12u);
        EXPECT_EQ(m[4], 0x84);
        // The shift binds tighter than the or, so byte 7 becomes the high half: 0x0A and 0x00 give
        // 10, 0xFF and 0xFF give 65535.
        lengths.push_back(unsigned(m[6] | m[7] << 8));
    }
    EXPECT_EQ(lengths, (std::vector<unsigned>{65535, 65535, 10}));
    EXPECT_EQ(chip.interrupts_pending(), 0u);
}

// Data messages a chip sends after 1000 bytes arrive on IN channel 0 and the
// host reads them in pieces: a read that leaves bytes waiting is followed by
// a message for what is left only on a re-announcing chip.
struct announce_case {
    const char* name;
    announce_mode mode;
    std::vector<size_t> reads;        // lengths of the bulk IN reads, in order
    std::vector<unsigned> announced;  // lengths of the data messages on 0x81
};

// GoogleTest finds this overload through the parameter's namespace and prints the case by name in
// failure messages. It has to stay in the same namespace as the struct.
void PrintTo(const announce_case& c, std::ostream* os) { *os << c.name; }

// The lengths of the queued interrupt messages, each checked to be a
// 12-byte message for pipe 0x82.
std::vector<unsigned> announced_on_0x82(ft60x_model& chip) {
    std::vector<unsigned> lengths;
    // Reading takes messages off the queue, so a second call returns just what was queued since.
    // Checking the count first keeps a read from parking when the queue is empty.
    while (chip.interrupts_pending() > 0) {
        auto m = receive(chip, 0x81, 12)->received();
        EXPECT_EQ(m.size(), 12u);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. The break keeps the indexing below from running past the end of a short message.
        if (m.size() != 12) break;
        EXPECT_EQ(m[4], 0x82);
        lengths.push_back(unsigned(m[6] | m[7] << 8));
    }
    return lengths;
}

class Ft60xAnnounce : public ::testing::TestWithParam<announce_case> {};

TEST_P(Ft60xAnnounce, AnnouncesWhatTheModeSays) {
    const announce_case& c = GetParam();
    ft60x_options o;
    o.announce = c.mode;
    ft60x_model chip(o);
    chip.inject(0, bytes_of(1000));
    // The messages stay queued while the reads run and are collected afterwards, so the list shows
    // the whole sequence, starting with the 1000 of the arrival.
    for (size_t n : c.reads) ASSERT_TRUE(receive(chip, 0x82, n)->done());
    EXPECT_EQ(announced_on_0x82(chip), c.announced);
}

// In leftover mode the reads of 300, 200 and 500 leave 700, 500 and 0 bytes; the last leaves
// nothing and sends nothing, hence 1000, 700, 500. In the short-read case 400 leaves 600, and the
// read of 2000 then takes all of it.
INSTANTIATE_TEST_SUITE_P(
    Modes, Ft60xAnnounce,
    ::testing::Values(
        announce_case{"new_only", announce_mode::new_data, {300, 200, 500}, {1000}},
        announce_case{"leftover_after_each_partial_read", announce_mode::leftover, {300, 200, 500}, {1000, 700, 500}},
        announce_case{"leftover_none_after_a_read_that_takes_all", announce_mode::leftover, {1000}, {1000}},
        announce_case{"leftover_none_after_a_short_read", announce_mode::leftover, {400, 2000}, {1000, 600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ft60xModel, ReannouncingChipAnnouncesLeftoversAfterAWaitingReadIsServed) {
    ft60x_options o;
    o.announce = announce_mode::leftover;
    // With this off and inject told not to notify, the message read below can only stem from the
    // leftover rule: 250 - 100 = 150.
    o.auto_notify = false;
    ft60x_model chip(o);
    auto r = receive(chip, 0x82, 100);  // parks: nothing there yet
    EXPECT_FALSE(r->done());
    chip.inject(0, bytes_of(250), false);
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->actual(), 100u);
    auto m = receive(chip, 0x81, 12)->received();
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(unsigned(m[6] | m[7] << 8), 150u);
}

// Bytes that serve a waiting read: the arrival's own message (when asked
// for) comes before the message for what the read left.
TEST(Ft60xModel, ReannouncingChipAnnouncesTheArrivalBeforeTheLeftover) {
    struct order_case {
        bool notify;
        std::vector<unsigned> announced;
    };
    // The arrival's message counts all 250 bytes, including the 100 that go straight to the
    // waiting read; the second message counts the 150 left.
    for (const order_case& c : {order_case{false, {150}}, order_case{true, {250, 150}}}) {
        SCOPED_TRACE(c.notify ? "notified" : "not notified");
        ft60x_options o;
        o.announce = announce_mode::leftover;
        ft60x_model chip(o);
        auto r = receive(chip, 0x82, 100);  // parks: nothing there yet
        EXPECT_FALSE(r->done());
        chip.inject(0, bytes_of(250), c.notify);
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->actual(), 100u);
        EXPECT_EQ(announced_on_0x82(chip), c.announced);
    }
}

// A chip that ends reads only with a short packet: a 4096-byte read that
// took 1024 bytes (one whole packet) waits, and whatever ends it hands over
// those bytes.
struct short_packet_case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing, so they
    // convert to it. It is called while the read still waits.
    void (*end)(ft60x_model&, fake_request&);
    usb_status status;
    // Bytes handed over whatever the status: a stall or a disconnect does not reset this to 0.
    size_t actual;
};

void PrintTo(const short_packet_case& c, std::ostream* os) { *os << c.name; }

class Ft60xShortPacket : public ::testing::TestWithParam<short_packet_case> {};

TEST_P(Ft60xShortPacket, AReadThatTookWholePacketsHandsThemOver) {
    const short_packet_case& c = GetParam();
    ft60x_options o;
    o.read_ending = read_end::short_packet;
    ft60x_model chip(o);
    auto r = receive(chip, 0x82, 4096);
    chip.inject(0, bytes_of(1024));
    // 1024 bytes end on a packet boundary, so nothing tells the chip the read is over. They have
    // already moved into the request, as partial shows, and it stays parked for the rest of its
    // 4096.
    EXPECT_FALSE(r->done());
    EXPECT_EQ(r->partial(), 1024u);
    EXPECT_EQ(chip.parked(0x82), 1u);
    c.end(chip, *r);
    ASSERT_TRUE(r->done());
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->actual(), c.actual);
    EXPECT_EQ(chip.parked(0x82), 0u);
    // The next read starts afresh: none of the first read's bytes again.
    auto next = receive(chip, 0x82, 4096);
    chip.inject(0, bytes_of(10));
    // Followed up just where the first read ended ok. Exactly 10 bytes show that nothing of the
    // earlier 1124 was carried over.
    if (c.status == usb_status::ok) {
        ASSERT_TRUE(next->done());
        EXPECT_EQ(next->actual(), 10u);
    }
}

// 100 further bytes are less than a whole packet and end the read with 1024 + 100 = 1124. The
// other two endings bring no new bytes, so 1024 remains.
INSTANTIATE_TEST_SUITE_P(
    Endings, Ft60xShortPacket,
    ::testing::Values(short_packet_case{"more_data_with_a_short_packet",
                                        [](ft60x_model& chip, fake_request&) { chip.inject(0, bytes_of(100)); },
                                        usb_status::ok, 1124},
                      short_packet_case{
                          "a_stall",
                          [](ft60x_model& chip, fake_request&) { chip.fail_parked(0x82, usb_status::stall); },
                          usb_status::stall, 1024},
                      short_packet_case{"a_disconnect", [](ft60x_model& chip, fake_request&) { chip.disconnect(); },
                                        usb_status::no_device, 1024}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ft60xModel, AShortPacketReadThatIsDiscardedKeepsWhatItTook) {
    ft60x_options o;
    o.read_ending = read_end::short_packet;
    ft60x_model chip(o);
    auto r = receive(chip, 0x82, 4096);
    chip.inject(0, bytes_of(1024));
    // The discard comes after the bytes have moved into the request, so they do not return to the
    // channel. The next read gets the 100 new bytes, not 1124.
    r->discard();
    EXPECT_EQ(r->partial(), 1024u);  // what the host's discard hands over
    auto next = receive(chip, 0x82, 4096);
    chip.inject(0, bytes_of(100));
    ASSERT_TRUE(next->done());
    EXPECT_EQ(next->actual(), 100u);
}

// Bits 2-5 of optional_features turn notification messages on per channel:
// bytes that arrive on a channel whose bit is off are there to read, but
// nothing announces them.  The default record has all four on.
struct notify_bits_case {
    const char* name;
    std::optional<uint16_t> features;  // none: the default
    std::array<bool, 4> announced;     // per channel
};

void PrintTo(const notify_bits_case& c, std::ostream* os) { *os << c.name; }

class Ft60xNotifyBits : public ::testing::TestWithParam<notify_bits_case> {};

TEST_P(Ft60xNotifyBits, OnlyChannelsWhoseBitIsSetAnnounce) {
    const notify_bits_case& c = GetParam();
    ft60x_options o;
    o.loopback = true;
    // Left untouched for an empty value, so that row tests the default of the options and not a
    // copy of it.
    if (c.features) o.optional_features = *c.features;
    ft60x_model chip(o);
    for (unsigned ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        send(chip, uint8_t(0x02 + ch), bytes_of(40));  // looped back
        chip.inject(ch, bytes_of(20));                 // from the FIFO side
        EXPECT_EQ(chip.pending(ch), 60u);
        // The looped-back 40 bytes and the injected 20 each make a message of their own. The loop
        // below takes both off the queue, so the count starts from 0 again for the next channel.
        EXPECT_EQ(chip.interrupts_pending(), c.announced[ch] ? 2u : 0u);
        for (unsigned lengths : {40u, 20u}) {
            // Nothing is queued for a silent channel, so a read here would park and return no
            // message.
            if (!c.announced[ch]) break;
            auto m = receive(chip, 0x81, 12)->received();
            ASSERT_EQ(m.size(), 12u);
            EXPECT_EQ(m[4], 0x82 + ch);
            EXPECT_EQ(unsigned(m[6] | m[7] << 8), lengths);
        }
    }
}

// Channel n belongs to bit 2 + n. 0x0016 has bits 1, 2 and 4 set: bits 2 and 4 turn on channels 0
// and 2, and bit 1 belongs to no channel. 0x0020 is bit 5 alone, channel 3.
INSTANTIATE_TEST_SUITE_P(Features, Ft60xNotifyBits,
                         ::testing::Values(notify_bits_case{"default_all_on", std::nullopt, {true, true, true, true}},
                                           notify_bits_case{"all_off", 0x0002, {false, false, false, false}},
                                           notify_bits_case{"channels_0_and_2", 0x0016, {true, false, true, false}},
                                           notify_bits_case{"channel_3_only", 0x0020, {false, false, false, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The record in force counts: a host that writes one with the bits off
// silences the chip, and a re-announcing chip stays silent on that channel.
TEST(Ft60xModel, AWrittenRecordWithoutNotificationBitsSilencesTheChip) {
    ft60x_options o;
    o.announce = announce_mode::leftover;
    ft60x_model chip(o);
    // Bits 2 to 5 are all clear, which silences both the message for the arrival and the one for
    // the 70 bytes left over.
    chip.set_optional_features(0x0002);
    chip.inject(0, bytes_of(100));
    ASSERT_TRUE(receive(chip, 0x82, 30)->done());  // leaves 70 waiting
    EXPECT_EQ(chip.interrupts_pending(), 0u);
    // Adds bit 2, channel 0. Turning the bit on announces nothing by itself: the 70 bytes already
    // waiting stay unannounced until the next read leaves 100 - 30 - 30 = 40.
    chip.set_optional_features(0x0006);
    ASSERT_TRUE(receive(chip, 0x82, 30)->done());  // leaves 40 waiting
    EXPECT_EQ(announced_on_0x82(chip), (std::vector<unsigned>{40}));
}

TEST(Ft60xModel, AutoNotifyOffKeepsTheInterruptEndpointSilent) {
    ft60x_options o;
    o.loopback = true;
    ft60x_model chip(o);
    chip.set_auto_notify(false);
    send(chip, 0x02, bytes_of(8));
    chip.inject(0, bytes_of(8));  // an explicit request to notify still does
    EXPECT_EQ(chip.pending(0), 16u);
    // Both arrivals are pending, but only the injected one made a message. That sets auto_notify
    // apart from the feature bits, which silence inject as well.
    EXPECT_EQ(chip.interrupts_pending(), 1u);
}

TEST(Ft60xModel, RawAndMalformedInterruptMessagesArriveAsGiven) {
    ft60x_model chip;
    chip.send_raw_interrupt(std::vector<uint8_t>{1, 2, 3});
    // A message needs no bytes behind it: this one announces length 0 for a channel that holds
    // nothing.
    chip.notify(0x85, 0);
    auto a = receive(chip, 0x81, 12);
    EXPECT_EQ(a->received(), (std::vector<uint8_t>{1, 2, 3}));
    auto b = receive(chip, 0x81, 12)->received();
    EXPECT_EQ(b, (std::vector<uint8_t>{0, 0, 0, 0, 0x85, 0, 0, 0, 0, 0, 0, 0}));
    // Longer than the request: babble.
    chip.send_raw_interrupt(std::vector<uint8_t>(16, 9));
    auto c = receive(chip, 0x81, 12);
    EXPECT_EQ(c->status(), usb_status::overflow);
    // The request is filled to its limit before it fails, so the length alone looks like a whole
    // message and the status has to be checked.
    EXPECT_EQ(c->actual(), 12u);
}

struct in_case {
    size_t pending;
    size_t requested;
    bool completes;
    // Also the amount by which the pending bytes must fall, so it is 0 for a read that parks. It
    // may not exceed pending, or the range built from it would pass the end of the data.
    size_t delivered;
};

class Ft60xInRequest : public ::testing::TestWithParam<in_case> {};

TEST_P(Ft60xInRequest, TakesWhatIsThereUpToItsLengthOrParks) {
    const auto c = GetParam();
    ft60x_model chip;
    auto data = bytes_of(c.pending, 11);
    chip.inject(0, data, false);
    auto r = receive(chip, 0x82, c.requested);
    EXPECT_EQ(r->done(), c.completes);
    if (c.completes) {
        EXPECT_EQ(r->status(), usb_status::ok);
        EXPECT_EQ(r->received(), std::vector<uint8_t>(data.begin(), data.begin() + c.delivered));
    }
    // What was not delivered stays for the next read: 100 pending and 40 requested leave 60. A
    // parked read takes nothing.
    EXPECT_EQ(chip.pending(0), c.pending - c.delivered);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ft60xInRequest,
                         ::testing::Values(in_case{100, 100, true, 100},  // exact
                                           in_case{100, 40, true, 40},    // rest stays
                                           in_case{30, 4096, true, 30},   // short packet
                                           in_case{0, 4096, false, 0},    // nothing: parks
                                           in_case{0, 0, true, 0}));      // zero-length

TEST(Ft60xModel, ParkedInRequestsAreServedOldestFirstWhenBytesArrive) {
    ft60x_model chip;
    auto first = receive(chip, 0x82, 10);
    auto second = receive(chip, 0x82, 10);
    EXPECT_EQ(chip.parked(0x82), 2u);
    auto data = bytes_of(15);
    // 15 bytes for two reads of 10: the older is filled, and the younger completes with the
    // remaining 5 and does not wait for more.
    chip.inject(0, data, false);
    ASSERT_TRUE(first->done() && second->done());
    EXPECT_EQ(first->received(), std::vector<uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(second->received(), std::vector<uint8_t>(data.begin() + 10, data.end()));
}

// A request the host discarded before the chip sent anything takes nothing:
// the bytes wait for the next one.  Bytes the chip sent before the host's
// cancel reached it are the request's, as with usbfs: its discard reports
// them, and no later request gets them again.  The same holds for the
// notification endpoint's messages.
TEST(Ft60xModel, ADiscardedRequestTakesNothingAndARacedOneKeepsWhatItTook) {
    ft60x_model chip;
    auto cancelled = receive(chip, 0x82, 64);
    cancelled->discard();
    auto raced = receive(chip, 0x82, 8);
    // Stages the race: the chip moves bytes into the request, but the cancel wins, so the request
    // never reports done and partial tells what it took.
    raced->discard_when_completed();
    auto data = bytes_of(20);
    chip.inject(0, data, false);
    EXPECT_FALSE(cancelled->done());
    EXPECT_EQ(cancelled->partial(), 0u);
    EXPECT_FALSE(raced->done());
    EXPECT_EQ(raced->partial(), 8u);
    // 20 - 8 = 12. The cancelled read is the older one, yet it is passed over without using up a
    // byte.
    EXPECT_EQ(chip.pending(0), 12u);
    auto next = receive(chip, 0x82, 64);
    EXPECT_EQ(next->received(), std::vector<uint8_t>(data.begin() + 8, data.end()));

    auto note = receive(chip, ft60x_notification_ep, 12);
    note->discard_when_completed();
    chip.notify(0x82, 100);
    chip.notify(0x83, 200);
    EXPECT_EQ(note->partial(), 12u);
    // Two messages were sent. The first went into the raced read and is not queued again, so just
    // the one for 0x83 is left for the next reader.
    EXPECT_EQ(chip.interrupts_pending(), 1u);
    auto later = receive(chip, ft60x_notification_ep, 12)->received();
    const auto second = data_notification(0x83, 200);
    EXPECT_EQ(later, std::vector<uint8_t>(second.begin(), second.end()));
}

// The chip takes an OUT request's payload as it arrives: a cancel that
// reaches the request before its completion reports it taken; a request the
// host discarded first is never taken (not recorded, not looped back).
TEST(Ft60xModel, AnOutPayloadIsTakenAsItArrivesAndADiscardedOneNever) {
    ft60x_options o;
    o.loopback = true;
    o.auto_notify = false;
    ft60x_model chip(o);
    auto discarded = fake_request::out(0x02, bytes_of(5));
    discarded->discard();
    // The request is already discarded when it reaches the model. Its 5 bytes must show up neither
    // in the recorded output nor, through the loopback, on the IN side.
    chip.submit(discarded);
    auto raced = fake_request::out(0x02, bytes_of(6, 40));
    raced->discard_when_completed();
    chip.submit(raced);
    EXPECT_FALSE(raced->done());
    EXPECT_EQ(raced->partial(), 6u);
    // The raced payload counts as taken although its request never reports done: it is recorded
    // here and looped back as the 6 pending bytes.
    EXPECT_EQ(chip.out_bytes(0), bytes_of(6, 40));
    EXPECT_EQ(chip.pending(0), 6u);
}

TEST(Ft60xModel, ConcurrentProducerAndReadersLoseAndReorderNothing) {
    ft60x_options o;
    o.auto_notify = false;
    ft60x_model chip(o);
    constexpr size_t total = 200000;
    const auto data = bytes_of(total, 5);
    std::thread producer([&] {
        // The total is a multiple of 1000, so the last chunk ends exactly at the end of the data.
        // Reads of 1536 do not line up with these chunks, so a read can span two of them.
        for (size_t at = 0; at < total; at += 1000) chip.inject(3, std::span(data).subspan(at, 1000), false);
    });
    std::vector<uint8_t> got;
    while (got.size() < total) {
        auto r = receive(chip, 0x85, 1536);
        // The limit turns lost bytes into a failed comparison, not an endless wait. It has to
        // break and not return, because the producer must still be joined: destroying a joinable
        // thread terminates the program.
        if (!r->wait(5s)) break;
        auto part = r->received();
        got.insert(got.end(), part.begin(), part.end());
    }
    producer.join();
    EXPECT_EQ(got, data);
}

TEST(Ft60xModel, EndpointsOutsideTheChannelLayoutStall) {
    ft60x_options o;
    o.channel_config = 3;  // one channel, OUT only
    ft60x_model chip(o);
    EXPECT_EQ(send(chip, 0x02, bytes_of(4))->status(), usb_status::ok);
    EXPECT_EQ(receive(chip, 0x82, 4)->status(), usb_status::stall);
    // Stalls because channel 1 does not exist in this layout, while 0x82 above stalls because
    // channel 0 has no IN side.
    EXPECT_EQ(send(chip, 0x03, bytes_of(4))->status(), usb_status::stall);
}

// --- faults on endpoints ----------------------------------------------------

TEST(Ft60xModel, StallNextHitsOneTransferOnly) {
    ft60x_model chip;
    chip.stall_next(0x02);
    EXPECT_EQ(send(chip, 0x02, bytes_of(4))->status(), usb_status::stall);
    EXPECT_EQ(send(chip, 0x02, bytes_of(4))->status(), usb_status::ok);
    // Four bytes, not eight: the payload of the stalled transfer is not recorded.
    EXPECT_EQ(chip.out_bytes(0), bytes_of(4));
}

TEST(Ft60xModel, HungEndpointHoldsRequestsUntilReleased) {
    ft60x_model chip;
    chip.hang_endpoint(0x82);
    // The bytes are there before the read is made, so the hang alone can keep it from completing.
    chip.inject(0, bytes_of(8), false);
    auto r = receive(chip, 0x82, 8);
    EXPECT_FALSE(r->done());
    EXPECT_EQ(chip.parked(0x82), 1u);
    r->discard();
    EXPECT_EQ(chip.parked(0x82), 0u);
    auto held = receive(chip, 0x82, 8);
    // Releasing the endpoint serves the waiting read without any new arrival. It gets all 8 bytes,
    // since the discarded read before it took none.
    chip.hang_endpoint(0x82, false);
    EXPECT_EQ(held->received(), bytes_of(8));
}

// A held OUT endpoint takes whole requests within its allowance, then none:
// a request that does not fit waits, and so do those behind it, in order,
// until the release; a discarded one is dropped, an unplug ends the rest.
TEST(Ft60xModel, HeldOutEndpointTakesItsAllowanceThenWaitsInOrder) {
    ft60x_model chip;
    // The allowance counts bytes: the first request uses 6 of the 10 and leaves 4, too few for the
    // next one of 6.
    chip.hold_out(0x02, 10);
    auto first = send(chip, 0x02, bytes_of(6));
    auto second = send(chip, 0x02, bytes_of(6, 50));  // 12 > 10: waits
    auto third = send(chip, 0x02, bytes_of(2, 100));  // would fit, but waits behind it
    auto dropped = send(chip, 0x02, bytes_of(3, 150));
    EXPECT_EQ(first->status(), usb_status::ok);
    EXPECT_FALSE(second->done());
    EXPECT_FALSE(third->done());
    EXPECT_EQ(chip.parked(0x02), 3u);
    EXPECT_EQ(chip.out_bytes(0), bytes_of(6));
    dropped->discard();
    chip.release_out(0x02);
    ASSERT_TRUE(second->done());
    ASSERT_TRUE(third->done());
    // A discarded request never reports done, even after the release, and its 3 bytes are missing
    // from the expected output below.
    EXPECT_FALSE(dropped->done());
    std::vector<uint8_t> expected = bytes_of(6);
    for (const auto& part : {bytes_of(6, 50), bytes_of(2, 100)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(chip.out_bytes(0), expected);

    // Without an allowance the endpoint takes nothing, so even a single byte waits.
    chip.hold_out(0x02);
    auto waiting = send(chip, 0x02, bytes_of(1));
    EXPECT_EQ(chip.parked(0x02), 1u);
    chip.disconnect();
    ASSERT_TRUE(waiting->done());
    EXPECT_EQ(waiting->status(), usb_status::no_device);
}

TEST(Ft60xModel, DisconnectEndsParkedAndLaterRequestsWithNoDevice) {
    ft60x_model chip;
    auto note = receive(chip, 0x81, 12);
    auto data = receive(chip, 0x83, 512);
    // A hang keeps requests waiting, but a disconnect must end them all the same.
    chip.hang_endpoint(0x84);
    auto hung = receive(chip, 0x84, 512);
    chip.disconnect();
    for (auto& r : {note, data, hung}) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->status(), usb_status::no_device);
    }
    EXPECT_EQ(send(chip, 0x02, bytes_of(4))->status(), usb_status::no_device);
    EXPECT_EQ(control_in(chip, vin, 0xF1, 0, 0, 4).status, usb_status::no_device);
    // Claiming an interface reports the unplug as an errno value, while transfers report it as a
    // USB status.
    EXPECT_EQ(chip.claim_interface(0), ENODEV);
}

TEST(Ft60xModel, ClaimsCanBeRefusedPerInterface) {
    ft60x_model chip;
    // Without a second argument the claim fails with EBUSY. Passing 0 further down lifts the
    // refusal.
    chip.refuse_claim(1);
    EXPECT_EQ(chip.claim_interface(0), 0);
    EXPECT_EQ(chip.claim_interface(1), EBUSY);
    EXPECT_EQ(chip.claimed_interfaces(), std::set<int>{0});
    chip.refuse_claim(1, 0);
    EXPECT_EQ(chip.claim_interface(1), 0);
    chip.release_interface(0);
    EXPECT_EQ(chip.claimed_interfaces(), std::set<int>{1});
}

TEST(Ft60xModel, StringsCanBeMadeUnreadable) {
    ft60x_model chip;
    EXPECT_EQ(chip.string_descriptor(2), "Lynx SuperSpeed-FIFO Bridge");
    EXPECT_EQ(chip.string_descriptor(3), "FT601S0001");
    chip.set_string_unreadable(3);
    // An unreadable string comes back as no value at all, which keeps it apart from an empty one.
    // Just the named index is affected.
    EXPECT_EQ(chip.string_descriptor(3), std::nullopt);
    EXPECT_EQ(chip.string_descriptor(2), "Lynx SuperSpeed-FIFO Bridge");
}

// --- control requests -------------------------------------------------------

TEST(Ft60xModel, RevisionAndConfigurationRecord) {
    ft60x_options o;
    o.revision = 0x10F;
    o.fifo_mode = 0;
    o.channel_config = 2;
    o.optional_features = 0x003E;
    o.gpio_config = 0x00000030;
    ft60x_model chip(o);
    auto rev = control_in(chip, vin, 0xF1, 0, 0, 4);
    EXPECT_EQ(rev.status, usb_status::ok);
    // The revision 0x10F comes as four bytes, lowest first.
    EXPECT_EQ(rev.bytes, (std::vector<uint8_t>{0x0F, 0x01, 0, 0}));

    // The same request number reads the record with value 1 and, in the other direction, writes it
    // with value 0. Both move all 152 bytes.
    auto cfg = control_in(chip, vin, 0xCF, 1, 0, 152);
    ASSERT_EQ(cfg.bytes.size(), 152u);
    // Places of the options in the record: FIFO mode at byte 138, channel configuration at 139,
    // optional features little-endian at 140 and 141, and the low byte of the GPIO configuration
    // at 148.
    EXPECT_EQ(cfg.bytes[138], 0);
    EXPECT_EQ(cfg.bytes[139], 2);
    EXPECT_EQ(cfg.bytes[140], 0x3E);
    EXPECT_EQ(cfg.bytes[141], 0x00);
    EXPECT_EQ(cfg.bytes[148], 0x30);
    EXPECT_EQ((std::vector<uint8_t>(cfg.bytes.begin(), cfg.bytes.begin() + 4)),
              (std::vector<uint8_t>{0x03, 0x04, 0x1F, 0x60}));

    // A written record is what later reads return.
    cfg.bytes[139] = 1;
    // The whole record goes back with one byte changed, so the comparison after it also shows that
    // the other 151 are kept.
    EXPECT_EQ(control_out(chip, vout, 0xCF, 0, 0, cfg.bytes), usb_status::ok);
    EXPECT_EQ(chip.config()[139], 1);
    EXPECT_EQ(chip.config_writes(), 1);
    EXPECT_EQ(control_in(chip, vin, 0xCF, 1, 0, 152).bytes, cfg.bytes);
}

struct reply_case {
    reply_fault fault;
    usb_status status;
    size_t revision_bytes;
    size_t config_bytes;
};

class Ft60xReplyFault : public ::testing::TestWithParam<reply_case> {};

TEST_P(Ft60xReplyFault, RevisionAndConfigRequestsFailAsTold) {
    const auto c = GetParam();
    ft60x_model chip;
    chip.set_revision_fault(c.fault);
    chip.set_config_fault(c.fault);
    auto rev = control_in(chip, vin, 0xF1, 0, 0, 4);
    auto cfg = control_in(chip, vin, 0xCF, 1, 0, 152);
    EXPECT_EQ(rev.status, c.status);
    EXPECT_EQ(rev.bytes.size(), c.revision_bytes);
    EXPECT_EQ(cfg.status, c.status);
    EXPECT_EQ(cfg.bytes.size(), c.config_bytes);
}

// A short reply still ends ok, so a host can notice it only by its length: half of 4 is 2, half of
// 152 is 76.
INSTANTIATE_TEST_SUITE_P(Cases, Ft60xReplyFault,
                         ::testing::Values(reply_case{reply_fault::none, usb_status::ok, 4, 152},
                                           reply_case{reply_fault::stall, usb_status::stall, 0, 0},
                                           reply_case{reply_fault::short_reply, usb_status::ok, 2, 76}));

struct identity_case {
    bool ft601;
    uint8_t top_byte;
};

class Ft60xIdentity : public ::testing::TestWithParam<identity_case> {};

TEST_P(Ft60xIdentity, IdentityRegisterTellsTheChip) {
    ft60x_options o;
    o.ft601 = GetParam().ft601;
    ft60x_model chip(o);
    // 0x18400: wValue 0x0001, wIndex 0x8400.
    auto r = control_in(chip, vin, 3, 0x0001, 0x8400, 4);
    ASSERT_EQ(r.status, usb_status::ok);
    ASSERT_EQ(r.bytes.size(), 4u);
    // Registers travel lowest byte first, so byte 3 holds bits 24 to 31.
    EXPECT_EQ(r.bytes[3], GetParam().top_byte);
    EXPECT_EQ(chip.read_register(ft60x_reg_identity) & ft60x_identity_ft601, o.ft601 ? ft60x_identity_ft601 : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ft60xIdentity, ::testing::Values(identity_case{true, 0x02}, identity_case{false, 0}));

TEST(Ft60xModel, RegisterChunksAreAddressedByValueAndIndex) {
    ft60x_model chip;
    // A 512-byte write at 0x0002FF00 crosses into 0x00030000.
    auto block = bytes_of(512, 1);
    // The value is the upper half of the address and the index the lower. From 0x0002FF00, 256
    // bytes reach the end of that index range, and the other 256 must land at 0x00030000 and not
    // wrap to 0x00020000.
    EXPECT_EQ(control_out(chip, vout, 3, 0x0002, 0xFF00, block), usb_status::ok);
    auto writes = chip.register_writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x0002FF00u);
    EXPECT_EQ(writes[0].bytes, block);
    // The second half, read from its own address.
    auto back = control_in(chip, vin, 3, 0x0003, 0x0000, 256);
    EXPECT_EQ(back.bytes, std::vector<uint8_t>(block.begin() + 256, block.end()));
    EXPECT_EQ(chip.read_register(0x30000),
              uint32_t(block[256] | block[257] << 8 | block[258] << 16 | block[259] << 24));
    // read_register looks from the model's side and adds no entry, so the last recorded read is
    // still the control request for 256 bytes.
    EXPECT_EQ(chip.register_reads().back(), (std::pair<uint32_t, uint16_t>{0x30000, 256}));
    // Never-written addresses read as 0; more than 512 bytes at once stall.
    EXPECT_EQ(control_in(chip, vin, 3, 0x0004, 0, 8).bytes, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(control_in(chip, vin, 3, 0, 0, 513).status, usb_status::stall);
}

TEST(Ft60xModel, RegisterFaultsStallReadsOrWrites) {
    ft60x_model chip;
    chip.write_register(ft60x_reg_usb_com_con, 0x11);
    chip.set_register_write_fails(true);
    // Value 1 and index 0x8000 address the register set above. The refused write must leave its
    // 0x11 in place, which is checked both directly and through a control read.
    EXPECT_EQ(control_out(chip, vout, 3, 1, 0x8000, {0, 0, 0x20, 0}), usb_status::stall);
    EXPECT_EQ(chip.read_register(ft60x_reg_usb_com_con), 0x11u);
    EXPECT_EQ(control_in(chip, vin, 3, 1, 0x8000, 4).bytes, (std::vector<uint8_t>{0x11, 0, 0, 0}));
    chip.set_register_read_fails(true);
    EXPECT_EQ(control_in(chip, vin, 3, 1, 0x8000, 4).status, usb_status::stall);
}

// --- older revisions --------------------------------------------------------

ft60x_options revision_a() {
    ft60x_options o;
    // At this revision the model answers a GPIO read on 0x81; at its default of 0x110 it does not.
    o.revision = 0x105;
    return o;
}

struct gpio_case {
    bool gpio0, gpio1;
    // The levels as bits: 0x04 for gpio0 and 0x08 for gpio1, so both high give 0x0C.
    uint8_t byte4;
};

class Ft60xGpioStatus : public ::testing::TestWithParam<gpio_case> {};

TEST_P(Ft60xGpioStatus, GpioReadIsAnsweredWithAStatusMessage) {
    const auto c = GetParam();
    ft60x_model chip(revision_a());
    chip.set_gpio_levels(c.gpio0, c.gpio1);
    auto status = receive(chip, 0x81, 12);
    std::vector<uint8_t> read(20, 0);
    // Byte 5 is where a session command has its code. The answer repeats 0x10 at its own byte 5,
    // which tells it from a data message, where that byte is 0.
    read[5] = 0x10;
    send(chip, 0x01, read);
    ASSERT_TRUE(status->done());
    const std::vector<uint8_t> expected{0, 0, 0, 0, c.byte4, 0x10, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(status->received(), expected);
    EXPECT_EQ(chip.gpio_reads(), 1);
}

INSTANTIATE_TEST_SUITE_P(Levels, Ft60xGpioStatus,
                         ::testing::Values(gpio_case{false, false, 0x00}, gpio_case{true, false, 0x04},
                                           gpio_case{false, true, 0x08}, gpio_case{true, true, 0x0C}));

std::vector<uint8_t> gpio_read() {
    std::vector<uint8_t> c(20, 0);
    c[5] = 0x10;
    return c;
}

TEST(Ft60xModel, GpioReadOfCurrentRevisionsOrNeverModeGetsNoAnswer) {
    ft60x_model current;  // 0x110
    send(current, 0x01, gpio_read());
    // No read is armed on 0x81, so an answer would be left in the queue and counted here.
    EXPECT_EQ(current.interrupts_pending(), 0u);

    auto o = revision_a();
    o.gpio_answer = gpio_reply::never;
    ft60x_model silent(o);
    // Here a read is armed first, so an answer would complete it and not show up in the queue. The
    // command is still counted although nothing replies.
    auto status = receive(silent, 0x81, 12);
    send(silent, 0x01, gpio_read());
    EXPECT_FALSE(status->done());
    EXPECT_EQ(silent.gpio_reads(), 1);
}

TEST(Ft60xModel, DelayedGpioAnswerComesNoEarlierThanTheDelay) {
    auto o = revision_a();
    o.gpio_answer = gpio_reply::delayed;
    o.gpio_delay = 150ms;
    o.gpio1 = true;
    ft60x_model chip(o);
    auto status = receive(chip, 0x81, 12);
    // Taken before the command is sent. Taken after it, part of the delay might already have
    // passed and an answer on time could look too early.
    const auto sent = std::chrono::steady_clock::now();
    send(chip, 0x01, gpio_read());
    ASSERT_TRUE(status->wait(5s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
    EXPECT_EQ(status->received()[4], 0x08);
}

TEST(Ft60xModel, TwoParkedInterruptRequestsAreServedOldestFirst) {
    ft60x_model chip(revision_a());
    auto status_request = receive(chip, 0x81, 12);  // armed first, as the revision-A handler does
    auto data_request = receive(chip, 0x81, 12);
    // Messages go to the oldest waiting read whatever their kind, so the read meant for the status
    // gets the data message and the other one gets the status. A host has to look at byte 5 to
    // tell them apart.
    chip.inject(0, bytes_of(5));
    send(chip, 0x01, gpio_read());
    ASSERT_TRUE(status_request->done() && data_request->done());
    EXPECT_EQ(status_request->received()[5], 0x00);  // the data message went to the older one
    EXPECT_EQ(status_request->received()[4], 0x82);
    EXPECT_EQ(data_request->received()[5], 0x10);
}

TEST(Ft60xModel, SetSelIsRecordedOrRefused) {
    ft60x_model chip(revision_a());
    const std::vector<uint8_t> sel{0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0x07};
    // Type 0x00 with request 48 is the standard SET_SEL request, which carries six bytes.
    EXPECT_EQ(control_out(chip, 0x00, 48, 0, 0, sel), usb_status::ok);
    auto requests = chip.set_sel_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(requests[0].begin(), requests[0].end()), sel);
    chip.set_set_sel_refused(true);
    EXPECT_EQ(control_out(chip, 0x00, 48, 0, 0, sel), usb_status::stall);
    // The refused request is not recorded, so the count stays at 1.
    EXPECT_EQ(chip.set_sel_requests().size(), 1u);
}

// --- descriptors ------------------------------------------------------------

struct layout_case {
    uint8_t channel_config;
    // In descriptor order, which the test compares as well: channel by channel, OUT before IN.
    std::vector<uint8_t> fifo_endpoints;
};

class Ft60xLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(Ft60xLayout, DescriptorsHaveTheChipsInterfaceLayout) {
    ft60x_options o;
    o.channel_config = GetParam().channel_config;
    ft60x_model chip(o);
    auto dev = chip.device_descriptor();
    ASSERT_EQ(dev.size(), 18u);
    // Class, subclass and protocol. EF 02 01 is the standard code for a device that groups its
    // interfaces with association descriptors.
    EXPECT_EQ((std::vector<uint8_t>{dev[4], dev[5], dev[6]}), (std::vector<uint8_t>{0xEF, 0x02, 0x01}));
    EXPECT_EQ(dev[12] | dev[13] << 8, 0x0000);  // bcdDevice
    EXPECT_EQ(dev[10] | dev[11] << 8, 0x601F);

    auto interfaces = parse_config(chip.config_descriptor());
    ASSERT_EQ(interfaces.size(), 2u);
    for (const auto& i : interfaces) {
        EXPECT_EQ(i.alternate, 0);
        EXPECT_EQ((std::vector<uint8_t>{i.cls, i.subclass, i.protocol}), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
    }
    // Interface 0 is the same for each channel configuration; just the endpoints of interface 1
    // follow the option.
    EXPECT_EQ(interfaces[0].endpoints,
              (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, ep_bulk_type}, {0x81, ep_interrupt_type}}));
    std::vector<uint8_t> fifo;
    for (auto [address, attributes] : interfaces[1].endpoints) {
        EXPECT_EQ(attributes, ep_bulk_type);
        fifo.push_back(address);
    }
    EXPECT_EQ(fifo, GetParam().fifo_endpoints);
}

// Configurations 3 and 4 are one channel in a single direction, OUT or IN. The value 9 matches
// none of the other rows and gets the same eight endpoints as 0.
INSTANTIATE_TEST_SUITE_P(ChannelConfigs, Ft60xLayout,
                         ::testing::Values(layout_case{0, {0x02, 0x82, 0x03, 0x83, 0x04, 0x84, 0x05, 0x85}},
                                           layout_case{1, {0x02, 0x82, 0x03, 0x83}}, layout_case{2, {0x02, 0x82}},
                                           layout_case{3, {0x02}}, layout_case{4, {0x82}},
                                           layout_case{9, {0x02, 0x82, 0x03, 0x83, 0x04, 0x84, 0x05, 0x85}}));

}  // namespace
}  // namespace fifolynx::emu::test
