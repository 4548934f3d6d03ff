// The chips without a streaming mode say so: an FT600/FT601 of revision
// 0x105 and lower, and the FT603 (which sends no session commands at all).
// Neither sends anything for it.  Asynchronous transfers work on both.
#include "test_reva_rig.hpp"

#include "ft600a_handle.hpp"
#include "pipe.hpp"

using namespace reva_rig;

namespace {

// One chip revision and the status that setting and clearing streaming must both return on it.
struct revision_case {
    uint32_t revision;
    FT_STATUS expected;
};

class revision : public ::testing::TestWithParam<revision_case> {};

// The same calls run on each revision. A refusal must leave the session command list empty, a
// success must not, and then one asynchronous read has to work either way.
TEST_P(revision, streaming_is_refused_up_to_0x105) {
    const revision_case c = GetParam();
    reva_device dev(reva_options(c.revision));
    ASSERT_EQ(dev.open_status, FT_OK);
    // Drops whatever opening the device sent, so the checks below see only the commands of the
    // stream calls.
    dev.model->clear_session_commands();
    EXPECT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x82, 4096), c.expected);
    EXPECT_EQ(FT_SetStreamPipe(dev.handle, 1, 1, 0, 4096), c.expected);
    // Where streaming is supported, this also ends what the two sets turned on. A pipe still
    // streaming would send no start-session command for the read below.
    EXPECT_EQ(FT_ClearStreamPipe(dev.handle, 1, 1, 0), c.expected);
    if (c.expected == FT_NOT_SUPPORTED) {
        EXPECT_TRUE(dev.model->session_commands().empty());
        // The handler's own operation keeps the pipe as it is.
        vezari3do::pipe* in = device_of(dev.handle).get_in_pipe(0);
        // Returns FT_OK although the API call was refused, so only is_streaming() shows that
        // nothing was switched on.
        EXPECT_EQ(device_of(dev.handle).SetStreamPipe(in, 4096), FT_OK);
        EXPECT_FALSE(in->is_streaming());
    } else {
        EXPECT_FALSE(dev.model->session_commands().empty());
    }

    // An asynchronous read, with its start-session command.
    dev.model->clear_session_commands();
    // 300 bytes answer a request for 1024, so the read completes short: moved is 300, while the
    // start command carries the requested 1024.
    const auto bytes = std::vector<uint8_t>(300, 0x42);
    dev.model->inject(0, bytes, false);
    FT_OVERLAPPED ov{};
    ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &ov), FT_OK);
    std::vector<uint8_t> got(1024);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, got.data(), 1024, &ov), FT_IO_PENDING);
    uint32_t moved = 0;
    EXPECT_EQ(rig_common::overlapped_result_bounded(dev.handle, &ov, &moved), FT_OK);
    EXPECT_EQ(moved, bytes.size());
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &ov), FT_OK);
    const auto commands = dev.model->session_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, static_cast<uint8_t>(emu::session_code::start));
    EXPECT_EQ(commands[0].length, 1024u);
}

// 0x105 and 0x106 lie on either side of the limit.
INSTANTIATE_TEST_SUITE_P(revisions, revision,
                         ::testing::Values(revision_case{0x104, FT_NOT_SUPPORTED},
                                           revision_case{0x105, FT_NOT_SUPPORTED}, revision_case{0x106, FT_OK}));

TEST(ft603, streaming_is_refused_and_asynchronous_transfers_send_only_data) {
    plugged<emu::ft603_model> chip(std::make_shared<emu::ft603_model>());
    open_handle dev;
    ASSERT_EQ(chip.open(&dev.handle), FT_OK);
    // Traffic from the open must go first, since both the empty check and the count of two below
    // rely on it.
    chip.clear_traffic();
    EXPECT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x81, 4096), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_ClearStreamPipe(dev.handle, 1, 1, 0), FT_NOT_SUPPORTED);
    EXPECT_TRUE(chip.traffic().empty());

    std::vector<uint8_t> block(700, 0x17);
    chip.model->inject(0, block);
    FT_OVERLAPPED out{}, in{};
    ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &out), FT_OK);
    ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &in), FT_OK);
    std::vector<uint8_t> got(700);
    ASSERT_EQ(FT_WritePipeAsync(dev.handle, 0x01, block.data(), 700, &out), FT_IO_PENDING);
    // Both transfers are started before either result is collected, so each needs its own
    // overlapped structure.
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x81, got.data(), 700, &in), FT_IO_PENDING);
    uint32_t moved = 0;
    EXPECT_EQ(rig_common::overlapped_result_bounded(dev.handle, &out, &moved), FT_OK);
    EXPECT_EQ(moved, 700u);
    EXPECT_EQ(rig_common::overlapped_result_bounded(dev.handle, &in, &moved), FT_OK);
    // Also covers the length, as got starts as 700 zeros and a short read would leave some in
    // place of 0x17.
    EXPECT_EQ(got, block);
    EXPECT_EQ(chip.model->out_bytes(0), block);
    const auto traffic = chip.traffic();
    ASSERT_EQ(traffic.size(), 2u);  // the two transfers, no command
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &out), FT_OK);
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &in), FT_OK);
}

}  // namespace
