// The GPIO read of a revision-A chip waits up to 4001 ms for the chip's
// answer.  These opens and reads are slow by nature, so they have a test
// program of their own that runs beside the others.
#include "test_reva_rig.hpp"

#include <future>

using namespace reva_rig;

namespace {

using vezari3do::ft600a_handle;

constexpr auto gpio_timeout = std::chrono::milliseconds(ft600a_handle::GPIO_READ_TIMEOUT_MS);
constexpr auto settle_pause = std::chrono::milliseconds(ft600a_handle::SETTLE_PAUSE_MS);
// How much later than its time-out a GPIO wait may end.
constexpr auto margin = 3s;

// Status messages that end a GPIO wait, whichever request is armed first:
// they free a read that waits without a time-out, so that a test fails
// instead of hanging.
void free_gpio_wait(emu::ft60x_model& model) {
    for (int i = 0; i < 2; ++i) model.send_raw_interrupt(emu::gpio_status_message(false, false));
}

// Waits at most `limit` for `call`; past it the test fails, the GPIO wait
// is freed and the call is waited for once more.
template <typename Result>
Result within(std::future<Result>& call, std::chrono::milliseconds limit, const char* what,
              const std::function<emu::ft60x_model&()>& model) {
    if (call.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
        free_gpio_wait(model());
        if (call.wait_for(10s) != std::future_status::ready)
            ADD_FAILURE() << what << " did not end after status messages either";
    }
    return call.get();
}

// Opens a revision-A chip (reva_device) on another thread and waits for it
// at most the set-up's GPIO time-out, its pause and the margin.
std::unique_ptr<reva_device> open_within(const emu::ft60x_options& options) {
    std::promise<std::shared_ptr<emu::ft60x_model>> plugged_model;
    auto model = plugged_model.get_future().share();
    auto opening = std::async(std::launch::async, [&] {
        return std::make_unique<reva_device>(options, [&](std::shared_ptr<emu::ft60x_model> m, auto) {
            plugged_model.set_value(m);
            return m;
        });
    });
    return within(opening, gpio_timeout + settle_pause + margin, "the open",
                  [&]() -> emu::ft60x_model& { return *model.get(); });
}

TEST(reva_gpio_wait, unanswered_read_gives_levels_zero_after_the_time_out) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.gpio_answer = emu::gpio_reply::never;
    options.gpio0 = true;
    options.gpio1 = true;
    options.gpio_config = 0x30;  // both directions
    const std::unique_ptr<reva_device> opened = open_within(options);
    reva_device& dev = *opened;
    ASSERT_EQ(dev.open_status, FT_OK);
    EXPECT_GE(dev.open_time, gpio_timeout + settle_pause);
    EXPECT_EQ(log.count("Failed to get FT600 GPIO level\r\n"), 1u) << log.text();
    EXPECT_EQ(dev.model->gpio_reads(), 1);
    const auto shadow = dev.reva().get_gpio_shadow();
    EXPECT_FALSE(shadow.gpio0_level);
    EXPECT_FALSE(shadow.gpio1_level);
    EXPECT_TRUE(shadow.gpio0_direction);
    EXPECT_TRUE(shadow.gpio1_direction);
    // The device works as any other: both requests armed, transfers go.
    EXPECT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    uint8_t byte = 1;
    uint32_t moved = 0;
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, &byte, 1, &moved, 0), FT_OK);
}

TEST(reva_gpio_wait, late_answer_within_the_time_out_is_taken) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.gpio_answer = emu::gpio_reply::delayed;
    options.gpio_delay = 300ms;
    options.gpio1 = true;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    EXPECT_GE(dev.open_time, 300ms + std::chrono::milliseconds(ft600a_handle::SETTLE_PAUSE_MS));
    EXPECT_EQ(log.count("Failed to get FT600 GPIO level\r\n"), 0u) << log.text();
    const auto shadow = dev.reva().get_gpio_shadow();
    EXPECT_FALSE(shadow.gpio0_level);
    EXPECT_TRUE(shadow.gpio1_level);
}

// ------------------------------------------------------------ later reads

struct later_read_case {
    const char* name;
    bool status_taken_before;  // the status request took an unasked status message before the read
};

class reva_gpio_later_read : public ::testing::TestWithParam<later_read_case> {};

// A GPIO read after the set-up that the chip never answers fails once its
// time-out has passed, not sooner and not much later.  A status message that
// the handler took before the read (the chip may send one unasked) is not
// the read's answer.
TEST_P(reva_gpio_later_read, unanswered_fails_after_its_time_out) {
    const later_read_case& c = GetParam();
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    callback_log log;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &callback_log::callback, log.context), FT_OK);
    if (c.status_taken_before) {
        make_oldest(dev, log, taker::status);
        ASSERT_EQ(probe(dev, log), taker::status) << "the status request did not take the unasked message";
    }
    dev.model->set_gpio_reply(emu::gpio_reply::never);
    const int reads = dev.model->gpio_reads();

    struct outcome {
        bool ok;
        uint8_t level;
        std::chrono::steady_clock::duration took;
    };
    vezari3do::ft600a_handle& reva = dev.reva();
    auto reading = std::async(std::launch::async, [&reva] {
        outcome out{false, 0xFF, {}};
        const auto start = std::chrono::steady_clock::now();
        out.ok = reva.get_gpio_level(3, &out.level);
        out.took = std::chrono::steady_clock::now() - start;
        return out;
    });
    const outcome got =
        within(reading, gpio_timeout + margin, "the GPIO read", [&]() -> emu::ft60x_model& { return *dev.model; });
    EXPECT_FALSE(got.ok) << "the read gave level " << int{got.level} << ", yet the chip never answered it";
    EXPECT_GE(got.took, gpio_timeout);
    EXPECT_EQ(dev.model->gpio_reads(), reads + 1);
}

INSTANTIATE_TEST_SUITE_P(cases, reva_gpio_later_read,
                         ::testing::Values(later_read_case{"nothing_before", false},
                                           later_read_case{"a_status_taken_before", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
