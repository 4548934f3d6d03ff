// The session is created exactly once, even when many threads make their
// first call at the same moment.  Nothing in this program touches the
// library before the race.
#include "api_state.hpp"
#include "d3er_api.h"
#include "session.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Constant-initialised, so destroyed at exit after the session it serves.
std::unique_ptr<emu::testbed> rig;

TEST(session_once, concurrent_first_calls_build_one_session) {
    rig = std::make_unique<emu::testbed>();
    rig->plug(std::make_shared<emu::ft60x_model>(), {1, {1}, 3, 5000});
    log_capture log(3);

    constexpr int threads = 16;
    std::barrier start(threads);
    std::vector<std::thread> callers;
    std::vector<uint32_t> counts(threads, 99);
    std::vector<FT_STATUS> statuses(threads, 99);
    std::vector<vezari3do::session*> sessions(threads, nullptr);
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            start.arrive_and_wait();
            FT_DEVICE_INFO list[4];
            if (t % 2)
                statuses[t] = FT_CreateDeviceInfoList(&counts[t]);
            else
                statuses[t] = FT_GetDeviceInfoListEx(list, 4, &counts[t]);
            sessions[t] = vezari3do::get_session();
        });
    for (auto& c : callers) bounded_join(c, "a first caller (FT_CreateDeviceInfoList)");

    std::set<vezari3do::session*> distinct(sessions.begin(), sessions.end());
    ASSERT_EQ(distinct.size(), 1u);
    EXPECT_NE(*distinct.begin(), nullptr);
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(statuses[t], FT_OK);
        EXPECT_EQ(counts[t], 1u);  // the construction's own scan already listed it
    }
    EXPECT_EQ(count_of(log.finish(), "Start event thread\r\n"), 1u);
}

}  // namespace
