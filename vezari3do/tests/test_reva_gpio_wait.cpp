// The GPIO read of a revision-A set-up waits up to 4001 ms for the chip's
// answer.  These opens are slow by nature, so they have a test program of
// their own that runs beside the others.
#include "test_reva_rig.hpp"

using namespace reva_rig;

namespace {

using vezari3do::ft600a_handle;

TEST(reva_gpio_wait, unanswered_read_gives_levels_zero_after_the_time_out) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.gpio_answer = emu::gpio_reply::never;
    options.gpio0 = true;
    options.gpio1 = true;
    options.gpio_config = 0x30;  // both directions
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    EXPECT_GE(dev.open_time,
              std::chrono::milliseconds(ft600a_handle::GPIO_READ_TIMEOUT_MS + ft600a_handle::SETTLE_PAUSE_MS));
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

}  // namespace
