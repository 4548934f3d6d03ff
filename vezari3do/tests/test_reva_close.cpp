// Revision-A FT600/FT601 chips after the set-up: transfers as on the newer
// chips, no streaming mode, and the explicit stop of every transfer session
// at close and reset.
#include "test_reva_rig.hpp"

#include "pipe.hpp"

#include <numeric>
#include <set>

using namespace reva_rig;

namespace {

using vezari3do::ft600a_handle;

// Flattens the model's command log into comparable pairs. Sending order is kept, so one equality
// check covers which commands went out, how many and in what order; the length is dropped and has
// to be checked separately.
std::vector<std::pair<uint8_t, uint8_t>> commands_of(const emu::ft60x_model& model) {
    std::vector<std::pair<uint8_t, uint8_t>> out;  // (code, endpoint)
    for (const auto& c : model.session_commands()) out.emplace_back(c.code, c.endpoint);
    return out;
}

// Value-initialised, so both pipes of the channel start as in use and a test sets just the flags
// it is about.
FT_TRANSFER_CONF plain_conf() {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    return conf;
}

// ------------------------------------------------------------ close

struct close_case {
    const char* name;
    uint8_t channel_config;
    // (channel, IN not used, OUT not used) given to FT_SetTransferParams before the open
    std::vector<std::tuple<uint32_t, bool, bool>> unused;
    std::vector<uint8_t> stopped;  // endpoints of the stop-session commands, in order
};

class reva_close : public ::testing::TestWithParam<close_case> {};

// Sets the pipe flags, opens, then compares the commands sent during the close with the row's
// list. The flags go in first because the pipes to stop follow from what was set before the open.
TEST_P(reva_close, stops_every_set_up_pipe_in_before_out) {
    const close_case& c = GetParam();
    for (const auto& [channel, in_unused, out_unused] : c.unused) {
        FT_TRANSFER_CONF conf = plain_conf();
        conf.pipe_conf[0].pipe_not_used = in_unused;
        conf.pipe_conf[1].pipe_not_used = out_unused;
        ASSERT_EQ(FT_SetTransferParams(&conf, channel), FT_OK);
    }
    emu::ft60x_options options = reva_options();
    options.channel_config = c.channel_config;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    // Both interrupt requests must be waiting before the close; otherwise the later check for none
    // in flight could pass without anything having been cancelled.
    ASSERT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    // The open sends session commands of its own (GPIO read, IN pipe flush), which would otherwise
    // stand ahead of the stops.
    dev.model->clear_session_commands();

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dev.close(), FT_OK);
    const auto took = std::chrono::steady_clock::now() - start;

    std::vector<std::pair<uint8_t, uint8_t>> expected;
    for (uint8_t ep : c.stopped) expected.emplace_back(static_cast<uint8_t>(emu::session_code::stop), ep);
    EXPECT_EQ(commands_of(*dev.model), expected);
    // The commands sit between two pauses of 10 ms.
    EXPECT_GE(took, std::chrono::milliseconds(2 * ft600a_handle::STOP_PAUSE_MS));
    // Both requests on 0x81 are gone, and so are the claims.
    EXPECT_TRUE(eventually([&] { return dev.in_flight(0x81) == 0; }));
    EXPECT_TRUE(dev.model->claimed_interfaces().empty());
}

// In the last row channel 0 lacks IN and channel 2 lacks OUT, so the stops run 0x02, then 0x83 and
// 0x03, then 0x84 alone, then 0x85 and 0x05: channel by channel, IN first.
INSTANTIATE_TEST_SUITE_P(layouts, reva_close,
                         ::testing::Values(close_case{"one_channel", 2, {}, {0x82, 0x02}},
                                           close_case{"in_only", 4, {}, {0x82}},
                                           close_case{"in_pipe_not_used", 2, {{0, true, false}}, {0x02}},
                                           close_case{"four_channels_some_unused",
                                                      0,
                                                      {{0, true, false}, {2, false, true}},
                                                      {0x02, 0x83, 0x03, 0x84, 0x85, 0x05}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reset sends the same stops as a close but leaves the handle open. The status request is gone
// afterwards, and a later close must still succeed.
TEST(reva_reset, stops_the_sessions_and_the_status_request) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    ASSERT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    dev.model->clear_session_commands();

    auto& reva = dev.reva();
    EXPECT_TRUE(reva.reset_device());
    EXPECT_FALSE(reva.has_status_request());
    EXPECT_EQ(dev.model->resets(), 1);
    // Code 0 is the stop command; the IN pipe again comes before the OUT pipe.
    const std::vector<std::pair<uint8_t, uint8_t>> stops = {{0, 0x82}, {0, 0x02}};
    EXPECT_EQ(commands_of(*dev.model), stops);
    // Without the status request nobody takes an answer: the read fails at once.
    uint8_t level = 0;
    EXPECT_FALSE(reva.get_gpio_level(3, &level));
    EXPECT_EQ(dev.close(), FT_OK);
}

// ------------------------------------------------------------ transfers

TEST(reva_transfer, reads_and_writes_announce_each_transfer) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    dev.model->clear_session_commands();

    std::vector<uint8_t> block(300);
    // The values count up from 1 and wrap at 256, so byte 300 is 44; a shifted or lost byte breaks
    // the comparison.
    std::iota(block.begin(), block.end(), uint8_t{1});
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, block.data(), static_cast<uint32_t>(block.size()), &moved, 0), FT_OK);
    EXPECT_EQ(moved, block.size());
    EXPECT_EQ(dev.model->out_bytes(0), block);

    dev.model->inject(0, block, false);
    std::vector<uint8_t> in(block.size());
    // The direction bit plays no part: 0x02 reads the IN pipe of channel 0.
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x02, in.data(), static_cast<uint32_t>(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(moved, block.size());
    EXPECT_EQ(in, block);

    // Code 1 starts a session. The read was given 0x02, yet its command names 0x82, the real IN
    // endpoint.
    const std::vector<std::pair<uint8_t, uint8_t>> starts = {{1, 0x02}, {1, 0x82}};
    EXPECT_EQ(commands_of(*dev.model), starts);
    for (const auto& c : dev.model->session_commands()) EXPECT_EQ(c.length, block.size());
    // Absent pipes: status 6, nothing sent.
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x83, in.data(), 1, &moved, 0), FT_INVALID_PARAMETER);
    // Still the two starts from above: layout 2 has one channel, so the read on 0x83 was turned
    // down before any command.
    EXPECT_EQ(dev.model->session_commands().size(), 2u);
}

TEST(reva_transfer, streaming_mode_is_never_entered) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    dev.model->clear_session_commands();

    auto& reva = dev.reva();
    vezari3do::pipe* out = reva.get_out_pipe(0);
    ASSERT_NE(out, nullptr);
    // The call reports success although the pipe stays out of streaming mode, so the status alone
    // does not tell a caller which mode is active.
    EXPECT_EQ(reva.SetStreamPipe(out, 4096), FT_OK);
    EXPECT_FALSE(out->is_streaming());
    EXPECT_EQ(reva.ClearStreamPipe(out), FT_OK);
    EXPECT_TRUE(dev.model->session_commands().empty());  // no enable-streaming command

    uint8_t byte = 0x5A;
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, &byte, 1, &moved, 0), FT_OK);
    const std::vector<std::pair<uint8_t, uint8_t>> start = {{1, 0x02}};
    EXPECT_EQ(commands_of(*dev.model), start);  // still announced

    // Drops the start command of the write, leaving the stop for 0x82 as the sole entry expected
    // below.
    dev.model->clear_session_commands();
    EXPECT_TRUE(reva.stop_session_Ex(0x82));
    EXPECT_FALSE(reva.stop_session_Ex(0));  // nothing is sent for endpoint 0
    const std::vector<std::pair<uint8_t, uint8_t>> stop = {{0, 0x82}};
    EXPECT_EQ(commands_of(*dev.model), stop);
}

}  // namespace
