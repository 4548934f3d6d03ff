// The two interrupt requests of a revision-A chip on endpoint 0x81: the
// status request's handling of every message it takes, the data request's
// notifications, and which request takes a message (the chip serves the
// oldest waiting request; each test arranges that order before it sends).
#include "test_reva_rig.hpp"

#include <array>
#include <numeric>

using namespace reva_rig;

namespace {

std::vector<uint8_t> message_of(std::array<uint8_t, 12> m) { return {m.begin(), m.end()}; }

// One opened chip with a callback shared by the tests of this file (each
// open of a revision-A chip takes half a second).  A case that failed may
// leave it in any state, so the next case starts on a new one; so does a
// case that finds the two requests not waiting on 0x81.
class reva_notify : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!dev || dirty || !dev->model->wait_parked(0x81, 2, 5s)) fresh_device();
        ASSERT_TRUE(dev && dev->open_status == FT_OK);
    }
    void TearDown() override {
        if (HasFailure()) dirty = true;
    }
    static void TearDownTestSuite() { drop_device(); }

    static void fresh_device() {
        drop_device();
        dirty = true;  // until the new one is ready
        emu::ft60x_options options = reva_options();
        options.channel_config = 2;
        dev = std::make_unique<reva_device>(options);
        ASSERT_EQ(dev->open_status, FT_OK);
        calls = std::make_unique<callback_log>();
        ASSERT_EQ(FT_SetNotificationCallback(dev->handle, &callback_log::callback, calls->context), FT_OK);
        dirty = false;
    }
    static void drop_device() {
        dev.reset();
        calls.reset();  // a notification thread that comes in later finds nothing
    }

    static inline std::unique_ptr<reva_device> dev;
    static inline std::unique_ptr<callback_log> calls;
    static inline bool dirty = false;  // the test thread only
};

TEST_F(reva_notify, status_message_taken_by_the_data_request_is_a_data_notification) {
    make_oldest(*dev, *calls, taker::data);
    const auto before = dev->reva().get_gpio_shadow();
    const size_t seen = calls->size();
    // GPIO 1 high: byte 4 = 0x08, type 0x10, length field 0.
    dev->model->send_raw_interrupt(emu::gpio_status_message(before.gpio0_level, !before.gpio1_level));
    ASSERT_TRUE(calls->wait_for(seen + 1));
    const auto entry = calls->seen()[seen];
    EXPECT_EQ(entry.type, 0);
    EXPECT_EQ(entry.ep_addr, uint8_t((before.gpio0_level ? 0x04 : 0) | (!before.gpio1_level ? 0x08 : 0)));
    EXPECT_EQ(entry.data_length, 0u);
    ASSERT_TRUE(dev->model->wait_parked(0x81, 2, 5s));
    EXPECT_EQ(dev->reva().get_gpio_shadow().gpio1_level, before.gpio1_level);  // the status request never saw it
}

// The status request logs a data message it takes as a message of the wrong
// type, and still hands it to the callback: the two requests take turns, so
// dropping it would lose every other announcement.
TEST_F(reva_notify, data_message_taken_by_the_status_request_is_logged_and_still_delivered) {
    make_oldest(*dev, *calls, taker::status);
    log_capture log(1);
    const auto before = dev->reva().get_gpio_shadow();
    const size_t seen = calls->size();
    dev->model->notify(0x82, 16);
    ASSERT_TRUE(calls->wait_for(seen + 1));
    ASSERT_TRUE(dev->model->wait_parked(0x81, 2, 5s));
    EXPECT_EQ(log.text(), "Invalid FT600 notification type 0\r\n");
    const auto all = calls->seen();
    ASSERT_EQ(all.size(), seen + 1);
    EXPECT_EQ(all[seen].type, 0);
    EXPECT_EQ(all[seen].ep_addr, 0x82);
    EXPECT_EQ(all[seen].data_length, 16u);
    EXPECT_EQ(dev->reva().get_gpio_shadow().gpio0_level, before.gpio0_level);
    EXPECT_EQ(dev->reva().get_gpio_shadow().gpio1_level, before.gpio1_level);
}

// ------------------------------------------------------------ status handler

struct status_case {
    const char* name;
    std::vector<uint8_t> message;
    const char* logged;  // nullptr: a valid status, nothing logged
    bool gpio0, gpio1;   // levels after a valid status
    bool delivered;      // reaches the callback as a data notification (bytes 4, 6-7)
};

class reva_status : public reva_notify, public ::testing::WithParamInterface<status_case> {};

TEST_P(reva_status, handles_the_message_it_takes) {
    const status_case& c = GetParam();
    make_oldest(*dev, *calls, taker::status);
    const auto before = dev->reva().get_gpio_shadow();
    const size_t seen = calls->size();
    {
        log_capture log(1);
        dev->model->send_raw_interrupt(c.message);
        ASSERT_TRUE(dev->model->wait_parked(0x81, 2, 5s));  // handled and armed again (after any pause)
        if (c.logged)
            EXPECT_EQ(log.text(), c.logged);
        else
            EXPECT_EQ(log.text(), "");
    }
    const auto after = dev->reva().get_gpio_shadow();
    if (c.logged) {
        EXPECT_EQ(after.gpio0_level, before.gpio0_level);
        EXPECT_EQ(after.gpio1_level, before.gpio1_level);
    } else {
        EXPECT_EQ(after.gpio0_level, c.gpio0);
        EXPECT_EQ(after.gpio1_level, c.gpio1);
    }
    EXPECT_EQ(after.gpio0_direction, before.gpio0_direction);
    EXPECT_EQ(after.gpio1_direction, before.gpio1_direction);
    if (c.delivered) {
        ASSERT_TRUE(calls->wait_for(seen + 1));
        const auto entry = calls->seen()[seen];
        EXPECT_EQ(entry.ep_addr, c.message[4]);
        EXPECT_EQ(entry.data_length, uint32_t(c.message[6] | c.message[7] << 8));
    }
    EXPECT_EQ(calls->size(), seen + (c.delivered ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    messages, reva_status,
    ::testing::Values(
        status_case{"both_high", message_of(emu::gpio_status_message(true, true)), nullptr, true, true, false},
        status_case{"gpio0_high", {0, 0, 0, 0, 0x04, 0x10, 0, 0, 0, 0, 0, 0}, nullptr, true, false, false},
        status_case{"gpio1_high_other_bits", {9, 9, 9, 9, 0x3B, 0x10, 7, 7, 7, 7, 7, 7}, nullptr, false, true, false},
        status_case{"short",
                    {0, 0, 0, 0, 0x0C, 0x10, 0, 0, 0, 0, 0},
                    "Invalid FT600 notification length 11\r\n",
                    false,
                    false,
                    false},
        status_case{"empty", {}, "Invalid FT600 notification length 0\r\n", false, false, false},
        status_case{"data_type",
                    {0, 0, 0, 0, 0x82, 0x00, 0x10, 0, 0, 0, 0, 0},
                    "Invalid FT600 notification type 0\r\n",
                    false,
                    false,
                    true},
        status_case{"other_type",
                    {0, 0, 0, 0, 0x0C, 0x20, 0, 0, 0, 0, 0, 0},
                    "Invalid FT600 notification type 32\r\n",
                    false,
                    false,
                    true},
        status_case{"id_1",
                    {0, 0, 0, 0, 0x40, 0x10, 0, 0, 0, 0, 0, 0},
                    "Invalid FT600 notification id 1\r\n",
                    false,
                    false,
                    false},
        status_case{"id_3",
                    {0, 0, 0, 0, 0xCC, 0x10, 0, 0, 0, 0, 0, 0},
                    "Invalid FT600 notification id 3\r\n",
                    false,
                    false,
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ a failed status request

struct status_failure_case {
    const char* name;
    emu::usb_status status;
    const char* logged;
};

class reva_status_failure : public reva_notify, public ::testing::WithParamInterface<status_failure_case> {};

// A failed completion of the status request is logged and the request is
// armed again (a stall after clearing the halt); status messages still
// reach it afterwards.
TEST_P(reva_status_failure, is_logged_and_the_request_goes_on) {
    const status_failure_case& c = GetParam();
    make_oldest(*dev, *calls, taker::status);
    {
        log_capture log(1);
        ASSERT_TRUE(dev->model->fail_parked(0x81, c.status));
        ASSERT_TRUE(eventually([&] { return log.contains(c.logged); })) << log.text();
        ASSERT_TRUE(dev->model->wait_parked(0x81, 2, 5s));
    }
    EXPECT_FALSE(dev->model->halted(0x81));
    // Both requests answer probes again: the status request takes its turn.
    make_oldest(*dev, *calls, taker::status);
    make_oldest(*dev, *calls, taker::data);
}

INSTANTIATE_TEST_SUITE_P(failures, reva_status_failure,
                         ::testing::Values(status_failure_case{"stall", emu::usb_status::stall,
                                                               "FT600 status request failed: stall, re-arming\r\n"},
                                           status_failure_case{"overflow", emu::usb_status::overflow,
                                                               "FT600 status request failed: overflow, re-arming\r\n"},
                                           status_failure_case{"protocol_error", emu::usb_status::error,
                                                               "FT600 status request failed: error, re-arming\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the receive road

// The way the bridge receives: each data notification reaches the callback,
// which reads the announced bytes with FT_ReadPipe.  Whichever of the two
// requests takes an announcement, every byte comes back, in order.
TEST(reva_road, loopback_stream_comes_back_whole_through_notifications) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.loopback = true;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);

    const notification_threads threads;
    callback_log log;
    std::vector<uint8_t> received;         // written under the log's lock
    std::vector<FT_STATUS> read_statuses;  // likewise
    log.on_call = [&](const FT_NOTIFICATION_INFO& info) {
        std::vector<uint8_t> buffer(info.data_length);
        uint32_t moved = 0;
        read_statuses.push_back(FT_ReadPipe(dev.handle, info.ep_addr, buffer.data(), info.data_length, &moved, 0));
        received.insert(received.end(), buffer.begin(), buffer.begin() + moved);
    };
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &callback_log::callback, log.context), FT_OK);

    std::vector<uint8_t> sent;
    for (unsigned block = 0; block < 6; ++block) {
        std::vector<uint8_t> bytes(1000 + 337 * block);
        std::iota(bytes.begin(), bytes.end(), uint8_t(block * 40));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        uint32_t moved = 0;
        ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, bytes.data(), uint32_t(bytes.size()), &moved, 0), FT_OK);
        ASSERT_TRUE(log.wait_for(block + 1));
    }
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(dev.model->pending(0), 0u);  // nothing left behind in the chip
    EXPECT_EQ(dev.close(), FT_OK);
    // Threads already started come in before the log goes.
    ASSERT_TRUE(threads.wait_idle());
    const auto all = log.seen();  // synchronises with the callbacks
    EXPECT_EQ(received, sent);
    EXPECT_EQ(read_statuses, std::vector<FT_STATUS>(6, FT_OK));
}

}  // namespace
