// With one device open and idle the library's event thread sleeps: it wakes
// at most once a second (counted as the event-handling calls it finishes),
// and still reacts at once to a completion and to FT_Close.
#include "handler_rig.hpp"

#include "api_state.hpp"
#include "session.hpp"

#include <future>
#include <thread>

using namespace handler_rig;

namespace {

using clock_type = std::chrono::steady_clock;

uint64_t event_passes() { return vezari3do::get_session()->usb().event_pass_count(); }

TEST(idle, the_event_thread_wakes_at_most_once_a_second_and_reacts_at_once) {
    opened dev;
    // Settled: the notification request is armed and the open is over.
    ASSERT_TRUE(dev.model->wait_parked(0x81, 1, 5s));
    const uint64_t before = event_passes();
    constexpr auto idle_time = 4s;
    std::this_thread::sleep_for(idle_time);  // the count over this span is what is measured
    const uint64_t woken = event_passes() - before;
    EXPECT_LE(woken, uint64_t{4}) << "event-thread wake-ups in 4 s of idle";

    // A completion is handled as it comes, not at the end of a round.
    const auto bytes = pattern(100);
    std::vector<uint8_t> got(4096);
    uint32_t moved = 0;
    auto reader =
        std::async(std::launch::async, [&] { return FT_ReadPipe(dev.handle, 0x82, got.data(), 4096, &moved, 0); });
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    const auto injected = clock_type::now();
    dev.model->inject(0, bytes, false);
    EXPECT_EQ(reader.get(), FT_OK);
    EXPECT_LT(clock_type::now() - injected, 2s);
    EXPECT_EQ(moved, 100u);

    // So is FT_Close, which ends the armed notification request.
    const auto closing = clock_type::now();
    EXPECT_EQ(dev.close(), FT_OK);
    EXPECT_LT(clock_type::now() - closing, 2s);
}

}  // namespace
