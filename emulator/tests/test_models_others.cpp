// The FT603, hub and mouse models and model creation from tool options.
#include "test_models_request.hpp"

#include <map>
#include <stdexcept>

namespace fifolynx::emu::test {
namespace {

// Vendor request types sent to the device itself: bit 7 gives the direction, set here for a read
// and clear in vout, and 0x40 marks the request as a vendor one.
constexpr uint8_t vin = 0xC0;
constexpr uint8_t vout = 0x40;

TEST(Ft603Model, ConfigurationRecordLayout) {
    ft603_options o;
    o.in_channels = 0b0011;
    o.out_channels = 0b0101;
    o.firmware = "1.2.3-rel";
    ft603_model chip(o);
    auto r = control_in(chip, vin, 1, 0, 0, 428);
    ASSERT_EQ(r.status, usb_status::ok);
    ASSERT_EQ(r.bytes.size(), 428u);
    // Each channel mask is spread over four bytes, one per channel with bit 0 first: in_channels
    // 0b0011 gives 1, 1, 0, 0 at bytes 12 to 15, and out_channels 0b0101 gives 1, 0, 1, 0 at bytes
    // 16 to 19.
    EXPECT_EQ((std::vector<uint8_t>(r.bytes.begin() + 12, r.bytes.begin() + 16)), (std::vector<uint8_t>{1, 1, 0, 0}));
    EXPECT_EQ((std::vector<uint8_t>(r.bytes.begin() + 16, r.bytes.begin() + 20)), (std::vector<uint8_t>{1, 0, 1, 0}));
    // The string is built from a bare pointer, so the firmware text must start at byte 28 and be
    // followed by a zero byte within the record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.bytes[28])), "1.2.3-rel");
    // The library reads only the first 44 bytes.
    EXPECT_EQ(control_in(chip, vin, 1, 0, 0, 44).bytes, std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 44));
}

TEST(Ft603Model, ConfigFaultAndSingleChannelRequest) {
    ft603_model chip;
    // The fault touches the configuration read alone: the two request 4 writes below still succeed
    // on the same chip.
    chip.set_config_fault(reply_fault::stall);
    EXPECT_EQ(control_in(chip, vin, 1, 0, 0, 44).status, usb_status::stall);
    EXPECT_EQ(control_out(chip, vout, 4, 1, 0, {}), usb_status::ok);
    EXPECT_EQ(control_out(chip, vout, 4, 0, 0, {}), usb_status::ok);
    // Requests are kept in order of arrival, and the one carrying 0 is recorded like the one
    // carrying 1.
    EXPECT_EQ(chip.single_channel_requests(), (std::vector<uint16_t>{1, 0}));
    // No FT600 requests on this chip.
    EXPECT_EQ(control_in(chip, vin, 0xF1, 0, 0, 4).status, usb_status::stall);
}

// The parameter is the number of interfaces the chip is built with.
class Ft603Layout : public ::testing::TestWithParam<unsigned> {};

TEST_P(Ft603Layout, EveryInterfaceCarriesOneChannelsPair) {
    ft603_options o;
    o.interfaces = GetParam();
    o.protocol = 3;
    ft603_model chip(o);
    auto dev = chip.device_descriptor();
    // Class, subclass and protocol are zero in the device descriptor, which in USB leaves them to
    // each interface; the loop below checks them there.
    EXPECT_EQ((std::vector<uint8_t>{dev[4], dev[5], dev[6]}), (std::vector<uint8_t>{0, 0, 0}));
    // Bytes 12 and 13 hold bcdDevice, low byte first.
    EXPECT_EQ(dev[12] | dev[13] << 8, 0x0001);
    auto interfaces = parse_config(chip.config_descriptor());
    ASSERT_EQ(interfaces.size(), GetParam());
    for (size_t n = 0; n < interfaces.size(); ++n) {
        const auto& i = interfaces[n];
        EXPECT_EQ((std::vector<uint8_t>{i.cls, i.subclass, i.protocol}), (std::vector<uint8_t>{0xFF, 0x06, 3}));
        // Interface 0 carries the single-channel pair 0x05/0x85, and interface n after it carries
        // the pair numbered n. With five interfaces the OUT endpoints are therefore 0x05, 0x01,
        // 0x02, 0x03, 0x04.
        const uint8_t out = n == 0 ? 0x05 : uint8_t(n);
        // The IN endpoint is listed before its OUT partner, and the order matters to this
        // comparison; type 2 is bulk.
        EXPECT_EQ(i.endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{uint8_t(out | 0x80), 2}, {out, 2}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, Ft603Layout, ::testing::Values(2u, 5u));

TEST(Ft603Model, LoopbackAndChannelEndpoints) {
    ft603_options o;
    o.loopback = true;
    o.interfaces = 3;  // channels 0 and 1, plus the single-channel interface
    ft603_model chip(o);
    auto w = fake_request::out(0x02, bytes_of(50));
    chip.submit(w);
    EXPECT_EQ(w->status(), usb_status::ok);
    EXPECT_EQ(chip.out_bytes(1), bytes_of(50));
    // The read has room for 64 bytes but only 50 were looped back, so it ends short with those 50
    // instead of waiting to fill.
    auto r = fake_request::in(0x82, 64);
    chip.submit(r);
    EXPECT_EQ(r->received(), bytes_of(50));
    // Single-channel endpoints exist; channel 2's do not with three interfaces.
    chip.inject(4, bytes_of(3));
    auto single = fake_request::in(0x85, 64);
    chip.submit(single);
    EXPECT_EQ(single->received(), bytes_of(3));
    auto missing = fake_request::out(0x03, bytes_of(1));
    chip.submit(missing);
    EXPECT_EQ(missing->status(), usb_status::stall);
    // There is no notification channel: 0x81 is channel 0's data endpoint.
    auto idle = fake_request::in(0x81, 12);
    chip.submit(idle);
    // A read that finds no data stays pending; it neither stalls nor ends with zero bytes.
    EXPECT_FALSE(idle->done());
}

TEST(OtherDevices, HubAndMouseAreNotFifoBridges) {
    hub_model hub;
    auto hd = hub.device_descriptor();
    EXPECT_EQ(hd[4], 0x09);
    auto hi = parse_config(hub.config_descriptor());
    ASSERT_EQ(hi.size(), 1u);
    EXPECT_EQ(hi[0].cls, 0x09);

    mouse_model mouse;
    auto mi = parse_config(mouse.config_descriptor());
    ASSERT_EQ(mi.size(), 1u);
    // Class 3 is HID, subclass 1 the boot interface and protocol 2 a mouse.
    EXPECT_EQ((std::vector<uint8_t>{mi[0].cls, mi[0].subclass, mi[0].protocol}), (std::vector<uint8_t>{3, 1, 2}));
    EXPECT_EQ(mi[0].endpoints, (std::vector<std::pair<uint8_t, uint8_t>>{{0x81, 3}}));
    auto report = fake_request::in(0x81, 4, true);
    mouse.submit(report);
    EXPECT_FALSE(report->done());
    mouse.move(5, -3, 1);
    // The move completes the read that was already waiting. Its third argument comes first in the
    // report, then the two movements as signed bytes, so -3 becomes 0xFD.
    EXPECT_EQ(report->received(), (std::vector<uint8_t>{1, 5, 0xFD, 0}));
}

TEST(MakeModel, OptionsReachTheModel) {
    auto fn = make_model("ft600", {{"revision", "0x105"},
                                   {"channel_config", "2"},
                                   {"serial", "ABC"},
                                   {"loopback", "1"},
                                   {"gpio_reply", "never"}});
    // The factory returns the general type; the cast gives null for any other model, hence the
    // assertion before the pointer is used.
    auto chip = std::dynamic_pointer_cast<ft60x_model>(fn);
    ASSERT_TRUE(chip);
    EXPECT_FALSE(chip->options().ft601);
    EXPECT_EQ(chip->options().revision, 0x105u);
    EXPECT_EQ(chip->config()[139], 2);
    EXPECT_EQ(chip->string_descriptor(3), "ABC");
    EXPECT_TRUE(chip->options().loopback);
    EXPECT_EQ(chip->options().gpio_answer, gpio_reply::never);
    EXPECT_EQ(chip->options().announce, announce_mode::new_data);  // the default
    EXPECT_EQ(
        std::dynamic_pointer_cast<ft60x_model>(make_model("ft601", {{"announce", "leftover"}}))->options().announce,
        announce_mode::leftover);
    EXPECT_EQ(chip->options().read_ending, read_end::at_once);  // the default
    EXPECT_EQ(std::dynamic_pointer_cast<ft60x_model>(make_model("ft601", {{"read_ending", "short_packet"}}))
                  ->options()
                  .read_ending,
              read_end::short_packet);
    EXPECT_THROW(make_model("ft601", {{"read_ending", "later"}}), std::invalid_argument);
    auto dev = chip->device_descriptor();
    EXPECT_EQ(dev[10] | dev[11] << 8, 0x601E);

    // notify=MASK sets bits 2-5 of optional_features and keeps the others.
    struct notify_key_case {
        std::map<std::string, std::string> keys;
        uint16_t features;
    };
    // The mask is shifted left by two into bits 2-5, which together are 0x3C. From the default
    // 0x003E, notify 0 leaves 0x0002 and 0x5 adds 0x14 to make 0x0016; 0x41 with 0xf gives 0x41 |
    // 0x3C = 0x007D.
    for (const auto& c : {notify_key_case{{}, 0x003E}, notify_key_case{{{"notify", "0"}}, 0x0002},
                          notify_key_case{{{"notify", "0x5"}}, 0x0016},
                          notify_key_case{{{"optional_features", "0x41"}, {"notify", "0xf"}}, 0x007D}}) {
        auto m = std::dynamic_pointer_cast<ft60x_model>(make_model("ft601", c.keys));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->config()[140] | m->config()[141] << 8, c.features);
    }
    // The mask has four bits, so 0x10 is the first value too large; shifted, it would land on bit
    // 6.
    EXPECT_THROW(make_model("ft601", {{"notify", "0x10"}}), std::invalid_argument);

    // The shorter key names reach the same settings as the long ones, and loopback with an empty
    // value counts as on.
    auto short_names = std::dynamic_pointer_cast<ft60x_model>(
        make_model("ft601", {{"rev", "0x10F"}, {"channels", "1"}, {"fifo", "0"}, {"desc", "D"}, {"loopback", ""}}));
    ASSERT_TRUE(short_names);
    EXPECT_EQ(short_names->options().revision, 0x10Fu);
    EXPECT_EQ(short_names->config()[138], 0);
    EXPECT_EQ(short_names->config()[139], 1);
    EXPECT_EQ(short_names->string_descriptor(2), "D");
    EXPECT_TRUE(short_names->options().loopback);

    auto ft603 =
        std::dynamic_pointer_cast<ft603_model>(make_model("ft603", {{"interfaces", "3"}, {"firmware", "2.0.1-x"}}));
    ASSERT_TRUE(ft603);
    EXPECT_EQ(ft603->options().interfaces, 3u);
    EXPECT_TRUE(std::dynamic_pointer_cast<hub_model>(make_model("hub", {})));
    // A number without the 0x prefix is accepted too; only the model's type is checked here, not
    // the resulting ID.
    EXPECT_TRUE(std::dynamic_pointer_cast<mouse_model>(make_model("mouse", {{"vid", "1133"}})));
}

struct bad_option {
    std::string kind;
    std::string key;
    std::string value;
};

class MakeModelRejects : public ::testing::TestWithParam<bad_option> {};

TEST_P(MakeModelRejects, BadKindKeyOrValue) {
    const auto& c = GetParam();
    std::map<std::string, std::string> keys;
    // An empty key means no options at all, so the kind alone must cause the exception.
    if (!c.key.empty()) keys[c.key] = c.value;
    EXPECT_THROW(make_model(c.kind, keys), std::invalid_argument);
}

// The numeric cases cover one past the 16-bit range (0x10000), a negative value, trailing text
// after digits, and an interface count one above the five used earlier.
INSTANTIATE_TEST_SUITE_P(Cases, MakeModelRejects,
                         ::testing::Values(bad_option{"ft602", "", ""}, bad_option{"ft601", "colour", "red"},
                                           bad_option{"ft601", "vid", "0x10000"}, bad_option{"ft601", "vid", "-1"},
                                           bad_option{"ft601", "revision", "12abc"},
                                           bad_option{"ft601", "loopback", "maybe"},
                                           bad_option{"ft603", "interfaces", "6"},
                                           bad_option{"ft601", "gpio_reply", "later"},
                                           bad_option{"ft601", "announce", "all"}));

}  // namespace
}  // namespace fifolynx::emu::test
