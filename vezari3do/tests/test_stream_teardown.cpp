// The session's teardown stops every pipe that still streams, as FT_Close
// does: a session destroyed while threads switch pipes and data flows, and a
// process that calls exit() in that state (stream_exit_child), leave the
// chip streaming on no pipe, and the next open finds it so and moves data
// with a session per transfer.
#include "d3er_api.h"
#include "rig_common.hpp"
#include "pipe.hpp"
#include "session.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

extern char** environ;

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;
using clock_type = std::chrono::steady_clock;

constexpr auto LIMIT = 30'000ms;  // each wait's: generous for a sanitizer build on a loaded machine

std::shared_ptr<emu::ft60x_model> loopback_chip() {
    emu::ft60x_options options;
    options.channel_config = 1;  // two channels
    options.loopback = true;
    options.auto_notify = false;
    return std::make_shared<emu::ft60x_model>(options);
}

std::set<uint8_t> streaming_on_chip(const emu::ft60x_model& chip) {
    std::set<uint8_t> on;
    for (uint8_t ep : {0x02, 0x03, 0x82, 0x83})
        if (chip.streaming_size(ep)) on.insert(ep);
    return on;
}

// The next open, in a session of its own: nothing streams, and a loopback
// round on each channel comes with its start-session commands.
void expect_next_open_finds_no_streaming(emu::testbed& rig, int id, emu::ft60x_model& chip) {
    auto next = std::make_unique<vezari3do::session>();
    ASSERT_TRUE(eventually([&] {
        next->update_d3er_dev_lists();
        return next->get_device_count() == 1;
    }));
    std::unique_ptr<vezari3do::dev_handle> handle;
    {
        vezari3do::session::guard held(*next);
        handle = next->open_device_by_index(held, 0);
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->create(nullptr));
    }
    EXPECT_EQ(streaming_on_chip(chip), std::set<uint8_t>{});
    const size_t sessionless = chip.requests_without_session(0x82) + chip.requests_without_session(0x83);
    rig.clear_traffic(id);
    for (uint8_t channel = 0; channel < 2; ++channel) {
        std::vector<uint8_t> block(4096, static_cast<uint8_t>(0x30 + channel));
        std::vector<uint8_t> got(block.size());
        uint32_t moved = 0;
        vezari3do::pipe* out = handle->get_out_pipe(channel);
        vezari3do::pipe* in = handle->get_in_pipe(channel);
        ASSERT_TRUE(out && in);
        EXPECT_EQ(handle->write(*out, block.data(), 4096, &moved, 2000), FT_OK);
        EXPECT_EQ(handle->read(channel, *in, got.data(), 4096, &moved, 2000), FT_OK);
        EXPECT_EQ(got, block);
        EXPECT_FALSE(handle->get_in_pipe(channel)->is_streaming());
    }
    EXPECT_EQ(chip.requests_without_session(0x82) + chip.requests_without_session(0x83), sessionless);
    handle.reset();
    next.reset();
}

TEST(stream_teardown, a_destroyed_session_stops_every_streaming_pipe) {
    emu::testbed rig;
    auto chip = loopback_chip();
    const int id = rig.plug(chip, {1, {1}, 3, 5000});
    log_capture log(1);
    auto own = std::make_unique<vezari3do::session>();
    ASSERT_TRUE(eventually([&] {
        own->update_d3er_dev_lists();
        return own->get_device_count() == 1;
    }));
    FT_HANDLE handle = nullptr;
    {
        vezari3do::session::guard held(*own);
        std::unique_ptr<vezari3do::dev_handle> opened = own->open_device_by_index(held, 0);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->create(nullptr));
        handle = opened.get();
        own->add_opened_handle(held, std::move(opened));
    }
    ASSERT_EQ(FT_SetStreamPipe(handle, 0, 0, 0x02, 4096), FT_OK);
    ASSERT_EQ(FT_SetStreamPipe(handle, 0, 0, 0x83, 4096), FT_OK);

    // Two threads switch two more pipes and one moves data, until their calls
    // fail (the handle is gone).  What they count outlives the test, should
    // it give up on one of them (it is then left detached).
    struct counts {
        std::atomic<int> switches{0};
        std::atomic<int> rounds{0};
        std::atomic<int> ended{0};
    };
    const auto counted = std::make_shared<counts>();
    auto switching = [handle, counted](uint8_t pipe_id) {
        while (FT_SetStreamPipe(handle, 0, 0, pipe_id, 8192) == FT_OK &&
               FT_ClearStreamPipe(handle, 0, 0, pipe_id) == FT_OK)
            counted->switches.fetch_add(1);
        counted->ended.fetch_add(1);
    };
    std::vector<std::thread> threads;
    threads.emplace_back(switching, uint8_t{0x82});
    threads.emplace_back(switching, uint8_t{0x03});
    threads.emplace_back([handle, counted] {
        std::vector<uint8_t> block(4096, 0x5A);
        std::vector<uint8_t> got(block.size());
        uint32_t moved = 0;
        while (FT_WritePipe(handle, 0x02, block.data(), 4096, &moved, 2000) == FT_OK &&
               FT_ReadPipe(handle, 0x82, got.data(), 4096, &moved, 2000) == FT_OK)
            counted->rounds.fetch_add(1);
        counted->ended.fetch_add(1);
    });
    const bool busy = eventually([&] { return counted->switches.load() > 4 && counted->rounds.load() > 2; }, LIMIT);
    own.reset();
    const bool all_ended = eventually([&] { return counted->ended.load() == 3; }, LIMIT);
    for (auto& t : threads) all_ended ? t.join() : t.detach();
    ASSERT_TRUE(all_ended) << "calls on the handle did not return after the session's end";
    EXPECT_TRUE(busy) << "the switching and data threads never got going";
    EXPECT_EQ(streaming_on_chip(*chip), std::set<uint8_t>{});
    EXPECT_EQ(log.finish().find("Failed to stop streaming"), std::string::npos);
    expect_next_open_finds_no_streaming(rig, id, *chip);
}

// Built beside this program (see CMakeLists.txt).
const std::string child_path = STREAM_EXIT_CHILD;

TEST(stream_teardown, exit_with_pipes_streaming_stops_them) {
    emu::testbed rig;
    auto chip = loopback_chip();
    const int id = rig.plug(chip, {1, {2}, 4, 5000});
    const std::string location = std::to_string(rig.loc_id(id));
    int out[2] = {-1, -1};
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = child_path;
    std::vector<char*> argv = {program.data(), const_cast<char*>(location.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, child_path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0) << child_path;

    // Its exit status within the limit; killed and none when it did not end.
    int status = 0;
    const auto deadline = clock_type::now() + LIMIT;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && clock_type::now() < deadline)
        std::this_thread::sleep_for(2ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    ASSERT_TRUE(ended) << "the child did not end within the limit";
    ASSERT_EQ(said, "ready\n") << "the child did not get its threads going";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(streaming_on_chip(*chip), std::set<uint8_t>{});
    expect_next_open_finds_no_streaming(rig, id, *chip);
}

}  // namespace
