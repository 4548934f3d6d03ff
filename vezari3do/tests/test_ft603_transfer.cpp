// Transfers on an open FT603: endpoint-to-channel mapping, no session
// commands, no notification channel, the configuration record and unplug.
#include "test_reva_rig.hpp"

#include "ft603_handle.hpp"
#include "pipe.hpp"

#include <numeric>

using namespace reva_rig;

namespace {

using vezari3do::ft603_handle;

// Runs FT_ pipe calls and direct handler calls against an emulated FT603 and compares the results
// with the model's own record of bytes and USB traffic. A device is plugged in as a model, opened
// through the library, and its traffic log is emptied once the open is done, so the entries a test
// counts are its own. Data goes in through inject() and comes out through out_bytes(), which lets
// each direction be checked against the model and not against the library itself.
struct ft603_open : plugged<emu::ft603_model>, open_handle {
    explicit ft603_open(emu::ft603_options options = {}) : plugged(std::make_shared<emu::ft603_model>(options)) {
        EXPECT_EQ(open(&handle), FT_OK);
        clear_traffic();
    }
    // The reference cast throws std::bad_cast if the opened device got another handler, so a test
    // stops there instead of using the wrong type.
    ft603_handle& ft603() const { return dynamic_cast<ft603_handle&>(device_of(handle)); }
};

// The values wrap at 256, so 700 bytes starting at 50 run 50 to 255, then 0 to 255, and so on.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// ------------------------------------------------------------ endpoint mapping

struct mapping_case {
    uint8_t pipe_id;
    unsigned channel;  // FIFO channel the id maps to ((id AND 0x7F) - 1)
};

class ft603_mapping : public ::testing::TestWithParam<mapping_case> {};

// The direction bit of the id is ignored: 0x82 masks to 2, minus 1 gives channel 1, so a write to
// 0x82 goes out on endpoint 0x02 and a read from 0x02 comes in on 0x82.
TEST_P(ft603_mapping, both_directions_of_an_id_reach_its_channel) {
    const mapping_case c = GetParam();
    emu::ft603_options options;
    options.in_channels = 0x3;
    options.out_channels = 0x3;
    ft603_open dev(options);
    EXPECT_EQ(dev.ft603().get_fifo_id_from_ep(c.pipe_id), c.channel);

    // Channel 0 starts at 0 and channel 1 at 50, so a block that ends up on the other channel does
    // not compare equal.
    const auto block = pattern(700, uint8_t(c.channel * 50));
    auto copy = block;
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, c.pipe_id, copy.data(), uint32_t(copy.size()), &moved, 0), FT_OK);
    EXPECT_EQ(moved, block.size());
    EXPECT_EQ(dev.model->out_bytes(c.channel), block);

    dev.model->inject(c.channel, block);
    std::vector<uint8_t> in(block.size());
    ASSERT_EQ(FT_ReadPipe(dev.handle, c.pipe_id, in.data(), uint32_t(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(moved, block.size());
    EXPECT_EQ(in, block);

    // Exactly the two data transfers: no command announces them.
    const auto traffic = dev.traffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].endpoint, 0x01 + c.channel);
    EXPECT_EQ(traffic[0].data, block);
    EXPECT_EQ(traffic[1].endpoint, 0x81 + c.channel);
}

INSTANTIATE_TEST_SUITE_P(ids, ft603_mapping,
                         ::testing::Values(mapping_case{0x01, 0}, mapping_case{0x81, 0}, mapping_case{0x02, 1},
                                           mapping_case{0x82, 1}));

TEST(ft603_transfer, ids_outside_the_channels_give_status_6) {
    emu::ft603_options options;
    options.in_channels = 0x3;
    options.out_channels = 0x3;
    ft603_open dev(options);
    uint8_t byte = 0;
    uint32_t moved = 0;
    // With two channels the numbers 1 and 2 are valid. 0x00 and 0x80 leave 0, which has no channel
    // below it, and 3 and 5 lie past the last one. The empty traffic log below shows that the ids
    // are refused before anything reaches the device.
    for (uint8_t id : {0x00, 0x80, 0x03, 0x83, 0x85, 0x05}) {
        SCOPED_TRACE(int(id));
        EXPECT_EQ(FT_ReadPipe(dev.handle, id, &byte, 1, &moved, 0), FT_INVALID_PARAMETER);
        EXPECT_EQ(FT_WritePipe(dev.handle, id, &byte, 1, &moved, 0), FT_INVALID_PARAMETER);
    }
    EXPECT_TRUE(dev.traffic().empty());
}

TEST(ft603_transfer, short_read_and_time_out) {
    ft603_open dev;
    const auto block = pattern(10, 1);
    dev.model->inject(0, block);
    std::vector<uint8_t> in(64);
    uint32_t moved = 0;
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x81, in.data(), uint32_t(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(moved, block.size());
    // Nothing waiting: the read ends with the pipe's time-out.
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x81, in.data(), uint32_t(in.size()), &moved, 100), FT_TIMEOUT);
    // `moved` still held 10 from the first read, so 0 shows that a timed-out read resets the
    // count.
    EXPECT_EQ(moved, 0u);
}

// ------------------------------------------------------------ no notification channel

TEST(ft603_transfer, a_registered_callback_is_never_called) {
    emu::ft603_options options;
    options.loopback = true;
    ft603_open dev(options);
    callback_log log;
    EXPECT_EQ(FT_SetNotificationCallback(dev.handle, &callback_log::callback, log.context), FT_OK);
    auto block = pattern(256, 3);
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x01, block.data(), uint32_t(block.size()), &moved, 0), FT_OK);
    // Bytes now wait on channel 0 through the loopback and on channel 1 through the injection, so
    // neither source may trigger the callback.
    dev.model->inject(1, block);
    EXPECT_FALSE(log.wait_for(1, 300ms));
    for (const auto& t : dev.traffic()) EXPECT_NE(t.type, emu::traffic_entry::kind::interrupt);
    // The bytes are there for whoever reads them.
    std::vector<uint8_t> in(block.size());
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x81, in.data(), uint32_t(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(in, block);
    FT_ClearNotificationCallback(dev.handle);
}

// ------------------------------------------------------------ other operations

TEST(ft603_transfer, streaming_and_session_operations_send_nothing) {
    ft603_open dev;
    auto& handle = dev.ft603();
    vezari3do::pipe* out = handle.get_out_pipe(0);
    ASSERT_NE(out, nullptr);
    // The call is accepted but has no effect: it returns FT_OK and the pipe still does not count
    // as streaming.
    EXPECT_EQ(handle.SetStreamPipe(out, 4096), FT_OK);
    EXPECT_FALSE(out->is_streaming());
    EXPECT_EQ(handle.ClearStreamPipe(out), FT_OK);
    EXPECT_FALSE(handle.stop_session_Ex(0x81));
    EXPECT_TRUE(dev.traffic().empty());
}

TEST(ft603_transfer, configuration_record_is_428_bytes_both_ways) {
    ft603_open dev;
    auto& handle = dev.ft603();
    EXPECT_EQ(handle.chip_config_size(), 428u);
    std::array<uint8_t, 428> record{};
    ASSERT_TRUE(handle.get_chip_config(record.data()));
    EXPECT_EQ(record, dev.model->config());

    record[100] = 0x42;
    // 427 is the last index of the record, so a write that is cut short would lose this byte.
    record[427] = 0x24;
    ASSERT_TRUE(handle.set_chip_config(record.data()));
    EXPECT_EQ(dev.model->config(), record);
    const auto traffic = dev.traffic();
    ASSERT_EQ(traffic.size(), 2u);
    // Entry 0 is the read of the record and entry 1 the write; 0x40 is a vendor request from host
    // to device.
    EXPECT_EQ(traffic[1].setup.request_type, 0x40);
    EXPECT_EQ(traffic[1].setup.request, 1);
    EXPECT_EQ(traffic[1].setup.length, 428);
}

TEST(ft603_transfer, unplug_ends_transfers_and_close_follows) {
    ft603_open dev;
    dev.unplug();
    std::vector<uint8_t> in(16);
    uint32_t moved = 0;
    // Any failure status will do here; what matters is that the read returns and that the close
    // after it still succeeds.
    EXPECT_NE(FT_ReadPipe(dev.handle, 0x81, in.data(), uint32_t(in.size()), &moved, 0), FT_OK);
    EXPECT_EQ(rig_common::close_bounded(dev.handle), FT_OK);
    dev.handle = nullptr;
}

}  // namespace
