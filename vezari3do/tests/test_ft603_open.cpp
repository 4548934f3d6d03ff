// Opening FT603 chips: listing, the channel layout from the configuration
// record, the single-channel mode, the failures of the set-up, the firmware
// version text and the close.
#include "test_reva_rig.hpp"

#include "ft603_handle.hpp"
#include "pipe.hpp"

#include <cstring>
#include <set>

using namespace reva_rig;

namespace {

using vezari3do::ft603_handle;

// A plugged FT603 opened through FT_Create (traffic cleared before the open).
struct ft603_device : plugged<emu::ft603_model>, open_handle {
    // Starts as a failure so that it cannot pass for a successful open before the constructor has
    // stored the real result.
    FT_STATUS open_status = FT_OTHER_ERROR;

    // The arrange function runs on the plugged model before the open, so a fault it sets strikes
    // during the set-up. The status is stored rather than asserted, because some tests expect the
    // open to fail.
    explicit ft603_device(emu::ft603_options options = {},
                          const std::function<void(emu::ft603_model&)>& arrange = nullptr)
        : plugged(std::make_shared<emu::ft603_model>(options)) {
        if (arrange) arrange(*model);
        clear_traffic();
        open_status = open(&handle);
    }
    // Needs an open handle. The cast to a reference throws std::bad_cast if the library made
    // another kind of device object, so a wrong type cannot go unnoticed.
    ft603_handle& ft603() const { return dynamic_cast<ft603_handle&>(device_of(handle)); }
    // Counts the recorded transfers since the open began that are not control requests; each
    // comparison adds 1 or 0.
    size_t data_transfers() const {
        size_t n = 0;
        for (const auto& t : traffic()) n += t.type != emu::traffic_entry::kind::control;
        return n;
    }
};

// The other fields stay 0, which lets the library fill in its defaults. The size must be set or
// the record is refused.
FT_TRANSFER_CONF conf_with_single_channel(uint32_t mode) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    conf.single_channel_mode = mode;
    return conf;
}

TEST(ft603_list, listed_and_opened_as_type_603) {
    ft603_device dev;
    FT_DEVICE_INFO info{};
    ASSERT_TRUE(wait_listed(dev.loc_id, &info));
    EXPECT_EQ(info.type, 603u);
    ASSERT_EQ(dev.open_status, FT_OK);
    // Lists the device again after the open, since the flags read earlier would not prove anything
    // about the opened state.
    ASSERT_TRUE(wait_listed(dev.loc_id, &info));
    EXPECT_EQ(info.type, 603u);  // left as listed
    EXPECT_NE(info.flags & FT_FLAGS_OPENED, 0u);
}

// ------------------------------------------------------------ channel layouts

struct layout_case {
    const char* name;
    unsigned interfaces;
    uint8_t in_channels, out_channels;  // bit i: channel i has that direction
    size_t channel_count;
    // USB interface numbers, which run one ahead of the channels in normal mode: channel 0 uses
    // interface 1, and interface 0 carries no channel.
    std::set<int> claimed;
};

class ft603_layout : public ::testing::TestWithParam<layout_case> {};

// Compares the opened device with the row from three sides: the pipe objects, the interfaces
// claimed on the chip and the answers to reads and writes.
TEST_P(ft603_layout, channels_pipes_and_claims_follow_the_configuration) {
    const layout_case& c = GetParam();
    emu::ft603_options options;
    options.interfaces = c.interfaces;
    options.in_channels = c.in_channels;
    options.out_channels = c.out_channels;
    ft603_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    auto& handle = dev.ft603();

    ASSERT_EQ(handle.get_fifo_interface_count(), c.channel_count);
    for (uint8_t ch = 0; ch < c.channel_count; ++ch) {
        SCOPED_TRACE(int(ch));
        vezari3do::pipe* in = handle.get_in_pipe(ch);
        vezari3do::pipe* out = handle.get_out_pipe(ch);
        // A pipe must exist exactly when its bit is set. For in_channels 0x5, bit 0 gives channel
        // 0 an IN pipe.
        EXPECT_EQ(in != nullptr, ((c.in_channels >> ch) & 1) != 0);
        EXPECT_EQ(out != nullptr, ((c.out_channels >> ch) & 1) != 0);
        if (in) {
            // Endpoints follow the channel number, with bit 7 marking IN: channel 1 has 0x82 for
            // reading and 0x02 for writing.
            EXPECT_EQ(in->get_ep_addr(), 0x81 + ch);
        }
        if (out) {
            EXPECT_EQ(out->get_ep_addr(), 0x01 + ch);
        }
        // Plain pipes: the pause-on-short-packet kind is an FT600/FT601 matter.
        if (in) {
            EXPECT_EQ(dynamic_cast<vezari3do::pause_on_short_packet_pipe*>(in), nullptr);
        }
    }
    EXPECT_EQ(dev.model->claimed_interfaces(), c.claimed);
    // Normal mode is announced with request 4, wValue 0; nothing else but
    // the configuration read is sent: no flush, no session command.
    EXPECT_EQ(dev.model->single_channel_requests(), (std::vector<uint16_t>{0}));
    EXPECT_EQ(dev.data_transfers(), 0u);

    // A pipe the layout does not give: status 6.
    uint8_t byte = 0;
    uint32_t moved = 0;
    // Goes through four channels whatever the layout, so those past the count are tried too. In
    // the row with a gap, channel 2 has its IN bit set but lies beyond the count of 1, so reading
    // 0x83 must be refused.
    for (uint8_t ch = 0; ch < 4; ++ch) {
        const bool has_in = ch < c.channel_count && ((c.in_channels >> ch) & 1);
        const bool has_out = ch < c.channel_count && ((c.out_channels >> ch) & 1);
        if (!has_in) {
            EXPECT_EQ(FT_ReadPipe(dev.handle, uint8_t(0x81 + ch), &byte, 1, &moved, 0), FT_INVALID_PARAMETER);
        }
        if (!has_out) {
            EXPECT_EQ(FT_WritePipe(dev.handle, uint8_t(0x01 + ch), &byte, 1, &moved, 0), FT_INVALID_PARAMETER);
        }
    }
}

// The count runs from channel 0 up to the first channel with no direction at all. IN 0x5 with OUT
// 0 stops at channel 1 and gives 1, while IN 0x3 with OUT 0x1 gives 2 because one direction is
// enough.
INSTANTIATE_TEST_SUITE_P(configurations, ft603_layout,
                         ::testing::Values(layout_case{"two_channels", 3, 0x3, 0x3, 2, {1, 2}},
                                           layout_case{"four_channels", 5, 0xF, 0xF, 4, {1, 2, 3, 4}},
                                           layout_case{"out_only_channel_0", 5, 0x0, 0x1, 1, {1}},
                                           layout_case{"mixed_directions", 5, 0x3, 0x1, 2, {1, 2}},
                                           layout_case{"gap_ends_the_count", 5, 0x5, 0x0, 1, {1}},
                                           layout_case{"no_channel", 5, 0x0, 0x0, 0, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ft603_single_channel, uses_interface_0_and_channel_4) {
    // Only the low 16 bits of the flag reach the chip.
    FT_TRANSFER_CONF conf = conf_with_single_channel(0x10001);
    // Must come before the device is built: the pending configuration is taken by the next open.
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    ft603_device dev;
    ASSERT_EQ(dev.open_status, FT_OK);
    auto& handle = dev.ft603();
    EXPECT_EQ(dev.model->single_channel_requests(), (std::vector<uint16_t>{1}));
    EXPECT_EQ(dev.model->claimed_interfaces(), (std::set<int>{0}));
    // The count is 5 although only channel 4 has pipes. It is the number of slots, and channels 0
    // to 3 remain empty ones.
    ASSERT_EQ(handle.get_fifo_interface_count(), 5u);
    for (uint8_t ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(handle.get_in_pipe(ch), nullptr);
        EXPECT_EQ(handle.get_out_pipe(ch), nullptr);
    }
    ASSERT_NE(handle.get_in_pipe(4), nullptr);
    ASSERT_NE(handle.get_out_pipe(4), nullptr);
    EXPECT_EQ(handle.get_in_pipe(4)->get_ep_addr(), 0x85);
    EXPECT_EQ(handle.get_out_pipe(4)->get_ep_addr(), 0x05);

    const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8};
    // The write function takes a pointer to non-const bytes, so it is given a copy and the
    // original stays as the reference.
    std::vector<uint8_t> copy = block;
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x05, copy.data(), uint32_t(copy.size()), &moved, 0), FT_OK);
    EXPECT_EQ(dev.model->out_bytes(4), block);
    dev.model->inject(4, block);
    std::vector<uint8_t> in(block.size());
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x85, in.data(), uint32_t(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(in, block);
    // The endpoint of channel 0 exists in normal mode only, so here it is refused.
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x81, in.data(), 1, &moved, 0), FT_INVALID_PARAMETER);
}

// ------------------------------------------------------------ failures of the set-up

struct failure_case {
    const char* name;
    std::function<void(emu::ft603_model&)> arrange;
    const char* message;
};

class ft603_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(ft603_failure, fails_the_open_with_its_message) {
    const failure_case& c = GetParam();
    // Created before the device, because the message is logged while its constructor runs the
    // open.
    log_capture log(1);
    emu::ft603_options options;
    options.in_channels = 0x3;
    options.out_channels = 0x3;
    ft603_device dev(options, c.arrange);
    EXPECT_EQ(dev.open_status, FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(dev.handle, nullptr);
    EXPECT_EQ(log.count(c.message), 1u) << log.text();
    // Matters most when the second interface is refused: the first has been claimed by then and
    // must be given back.
    EXPECT_TRUE(dev.model->claimed_interfaces().empty());  // released with the handle
}

// refuse_claim takes the USB interface number, while the message counts fifo interfaces from 0.
// Refusing interface 2 therefore reports fifo interface 1.
INSTANTIATE_TEST_SUITE_P(
    table, ft603_failure,
    ::testing::Values(failure_case{"configuration",
                                   [](emu::ft603_model& m) { m.set_config_fault(emu::reply_fault::stall); },
                                   "Failed to get FT603 chip configuration!\r\n"},
                      failure_case{"short_configuration",
                                   [](emu::ft603_model& m) { m.set_config_fault(emu::reply_fault::short_reply); },
                                   "Failed to get FT603 chip configuration!\r\n"},
                      failure_case{"first_interface", [](emu::ft603_model& m) { m.refuse_claim(1); },
                                   "Failed to claim FT603 fifo interface 0\r\n"},
                      failure_case{"second_interface", [](emu::ft603_model& m) { m.refuse_claim(2); },
                                   "Failed to claim FT603 fifo interface 1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ firmware version

struct version_case {
    const char* name;
    std::vector<char> text;  // bytes from offset 28 (the rest of the record is 0)
    bool ok;
    uint32_t version;
};

// One open device serves the whole table, since each case replaces the version text on the chip
// and the library reads it anew. It is dropped at the end of the suite rather than at program
// exit.
class ft603_version : public ::testing::TestWithParam<version_case> {
  protected:
    static void SetUpTestSuite() {
        dev = std::make_unique<ft603_device>();
        ASSERT_EQ(dev->open_status, FT_OK);
    }
    static void TearDownTestSuite() { dev.reset(); }
    static inline std::unique_ptr<ft603_device> dev;
};

// Copies the characters without the terminating zero; the zeros after them come from the cleared
// record.
std::vector<char> text_of(const char* s) { return {s, s + std::strlen(s)}; }

TEST_P(ft603_version, comes_from_the_version_text) {
    const version_case& c = GetParam();
    // Starts from the current record so that the bytes before offset 28 stay as they were, then
    // clears the rest to remove the text of the previous case.
    auto record = dev->model->config();
    std::fill(record.begin() + 28, record.end(), 0);
    std::copy(c.text.begin(), c.text.end(), record.begin() + 28);
    dev->model->set_config(record);
    // A value no row expects, so that the rows with version 0 prove that a 0 was written.
    uint32_t version = 0xDEADBEEF;
    EXPECT_EQ(dev->ft603().get_firmware_version(&version), c.ok);
    if (c.ok) {
        EXPECT_EQ(version, c.version);
    }
}

std::vector<char> dash_at_44() {
    // Filled with spaces, so that no zero byte ends the text before the dash is reached.
    std::vector<char> t(17, ' ');
    const char* digits = "1.2.3";
    std::copy(digits, digits + 5, t.begin());
    t[16] = '-';  // offset 44: outside the 44 bytes that are read
    return t;
}

// The version is read only if a dash lies at offsets 28 to 43. Missing parts and text that is no
// number count as 0, so "-1.2.3" succeeds with 0 but "1.2.3" fails. "10.20.300-x" gives 0x0A, 0x14
// and 0x012C. The row with the dash in the last byte has it at index 15, which is offset 43.
INSTANTIATE_TEST_SUITE_P(texts, ft603_version,
                         ::testing::Values(version_case{"full", text_of("1.2.3-rel"), true, 0x01020003},
                                           version_case{"large_numbers", text_of("10.20.300-x"), true, 0x0A14012C},
                                           version_case{"no_patch", text_of("1.2-"), true, 0x01020000},
                                           version_case{"major_only", text_of("7-beta"), true, 0x07000000},
                                           version_case{"dash_first", text_of("-1.2.3"), true, 0},
                                           version_case{"not_a_number", text_of("v1.2.3-"), true, 0},
                                           version_case{"dash_in_last_byte", text_of("1.2.3..........-"), true,
                                                        0x01020003},
                                           version_case{"no_dash", text_of("1.2.3"), false, 0},
                                           version_case{"dash_beyond_the_text", dash_at_44(), false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ft603_version_read, unreadable_record_gives_false) {
    ft603_device dev;
    ASSERT_EQ(dev.open_status, FT_OK);
    // Set only after the open, which reads the same record and would itself fail on a stall.
    dev.model->set_config_fault(emu::reply_fault::stall);
    uint32_t version = 0;
    EXPECT_FALSE(dev.ft603().get_firmware_version(&version));
}

// ------------------------------------------------------------ close

TEST(ft603_close, releases_the_interfaces_and_sends_nothing) {
    emu::ft603_options options;
    options.in_channels = 0x3;
    options.out_channels = 0x3;
    ft603_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    // Makes sure that there is something to release, so that the empty set after the close means
    // something.
    ASSERT_EQ(dev.model->claimed_interfaces(), (std::set<int>{1, 2}));
    EXPECT_EQ(dev.close(), FT_OK);
    EXPECT_TRUE(dev.model->claimed_interfaces().empty());
    // The count goes back to before the open, so it covers the whole life of the handle. Control
    // requests are left out of it.
    EXPECT_EQ(dev.data_transfers(), 0u);
}

}  // namespace
