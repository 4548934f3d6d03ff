// A revision-A chip that goes away while the set-up waits for its GPIO
// answer: the open fails cleanly once the wait is over, and nothing of the
// handle stays behind.  Slow by nature (the whole 4001 ms wait), so it runs
// as its own test program beside the others.
#include "test_reva_rig.hpp"

using namespace reva_rig;

namespace {

TEST(reva_gpio_unplug, unplug_during_the_gpio_wait_fails_the_open) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.gpio_answer = emu::gpio_reply::never;
    std::thread unplugger;
    {
        reva_device dev(options, [&](std::shared_ptr<emu::ft60x_model> model, std::shared_ptr<std::atomic<int>> id) {
            // Unplugs once the chip took the GPIO read command.
            unplugger = std::thread([model, id] {
                if (eventually([&] { return id->load() >= 0 && model->gpio_reads() == 1; }, 10s))
                    environment::get().unplug(id->load());
            });
            return model;
        });
        rig_common::bounded_join(unplugger, "the unplugging thread");
        EXPECT_NE(dev.open_status, FT_OK);
        EXPECT_EQ(dev.handle, nullptr);
        EXPECT_EQ(log.count("Failed to get FT600 GPIO level\r\n"), 1u) << log.text();
        EXPECT_EQ(log.count("Failed to claim FT600 fifo interface\r\n"), 1u) << log.text();
        EXPECT_EQ(dev.in_flight(0x81), 0u);
        dev.unplugged = true;
    }
    // The session forgets the device; a new one on the bus opens normally.
    emu::ft60x_options fresh = reva_options(0x110);
    reva_device next(fresh);
    EXPECT_EQ(next.open_status, FT_OK);
}

}  // namespace
