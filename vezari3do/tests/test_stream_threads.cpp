// The streaming mode switched from several threads at once while data flows:
// two threads turn it on and off, one on each of two pipes of one handle or
// both on the same pipe, while every channel moves data through the chip's
// loopback.  Every switch succeeds, every transfer moves its bytes whole and
// in order, the commands of one pipe reach the chip one after another, and
// at the end each pipe's streaming state is the chip's.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "pipe.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <set>
#include <string>
#include <thread>
#include <utility>

using namespace handler_rig;

namespace {

using emu::traffic_entry;
using clock_type = std::chrono::steady_clock;

constexpr int TOGGLES = 100;          // on-off pairs per toggling thread
constexpr uint32_t BLOCK = 4096;      // bytes per loopback round
constexpr auto RUN_LIMIT = 30'000ms;  // each wait's: generous for a sanitizer build on a loaded machine

// Passes everything to the chip, but hands it each transfer on the session
// endpoint only after a short delay, in arrival order: a command then takes
// as long on the wire as on a real bus, so that two sent at once would
// overlap there.
class slow_session_endpoint : public rig_common::forwarding_function {
  public:
    explicit slow_session_endpoint(std::shared_ptr<emu::usb_function> chip)
        : forwarding_function(std::move(chip)), worker([this](std::stop_token stop) { run(stop); }) {}
    ~slow_session_endpoint() override {
        worker.request_stop();
        worker.join();
    }

    void submit(std::shared_ptr<emu::transfer_request> request) override {
        if (request->endpoint() != 0x01) {
            inner->submit(std::move(request));
            return;
        }
        std::lock_guard<std::mutex> guard(lock);
        queue.emplace_back(clock_type::now() + DELAY, std::move(request));
        arrived.notify_all();
    }

  private:
    static constexpr auto DELAY = 2ms;

    // Until stopped and every request was handed on.
    void run(const std::stop_token& stop) {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            arrived.wait(guard, stop, [&] { return !queue.empty(); });
            if (queue.empty()) return;  // stopped
            auto [due, request] = std::move(queue.front());
            queue.pop_front();
            guard.unlock();
            std::this_thread::sleep_until(due);
            if (!request->discarded()) inner->submit(std::move(request));
            guard.lock();
        }
    }

    std::mutex lock;
    std::condition_variable_any arrived;
    std::deque<std::pair<clock_type::time_point, std::shared_ptr<emu::transfer_request>>> queue;  // guarded by lock
    std::jthread worker;  // last: started after the fields it uses
};

struct toggle_case {
    const char* name;
    uint8_t first;   // the pipe the first thread switches
    uint8_t second;  // the pipe the second thread switches
};

// Failure messages name the case.
[[maybe_unused]] void PrintTo(const toggle_case& c, std::ostream* os) { *os << c.name; }

class toggling : public ::testing::TestWithParam<toggle_case> {};

// One thread's run: how many rounds it completed and how it ended.
struct run_state {
    std::atomic<int> rounds{0};
    std::atomic<bool> ended{false};
    FT_STATUS status = FT_OK;  // the first status other than FT_OK; written before `ended`
    std::string fault;         // what went wrong, empty while nothing did; written before `ended`
};

// Writes a block on a channel's OUT pipe and reads it back from its IN pipe
// until told to stop or a call fails.
void loop_data(FT_HANDLE handle, unsigned channel, const std::atomic<bool>& stop, run_state& run) {
    const uint8_t out = static_cast<uint8_t>(0x02 + channel);
    const uint8_t in = static_cast<uint8_t>(0x82 + channel);
    std::vector<uint8_t> got(BLOCK);
    for (uint8_t seed = 1; !stop.load(); ++seed) {
        std::vector<uint8_t> block = pattern(BLOCK, static_cast<uint8_t>(seed + 40 * channel));
        uint32_t moved = 0;
        FT_STATUS status = FT_WritePipe(handle, out, block.data(), BLOCK, &moved, 5000);
        if (status != FT_OK || moved != BLOCK) {
            run.status = status;
            run.fault = "write on channel " + std::to_string(channel) + ": status " + std::to_string(status) + ", " +
                        std::to_string(moved) + " bytes";
            break;
        }
        moved = 0;
        status = FT_ReadPipe(handle, in, got.data(), BLOCK, &moved, 5000);
        if (status != FT_OK || moved != BLOCK || got != block) {
            run.status = status;
            run.fault = "read on channel " + std::to_string(channel) + ": status " + std::to_string(status) + ", " +
                        std::to_string(moved) + " bytes" + (got != block ? ", not the bytes written" : "");
            break;
        }
        run.rounds.fetch_add(1);
    }
    run.ended.store(true);
}

// Switches one pipe on and off `pairs` times (until a call fails when
// pairs < 0) and, when all succeeded, leaves it on with `size`.
void toggle(FT_HANDLE handle, uint8_t pipe_id, uint32_t size, int pairs, run_state& run) {
    for (int i = 0; pairs < 0 || i < pairs; ++i) {
        const FT_STATUS on = FT_SetStreamPipe(handle, 0, 0, pipe_id, size);
        const FT_STATUS off = on == FT_OK ? FT_ClearStreamPipe(handle, 0, 0, pipe_id) : FT_STATUS{FT_OK};
        if (on != FT_OK || off != FT_OK) {
            run.status = on != FT_OK ? on : off;
            run.fault = "round " + std::to_string(i) + " on pipe " + std::to_string(pipe_id) + ": set " +
                        std::to_string(on) + ", clear " + std::to_string(off);
            run.ended.store(true);
            return;
        }
        run.rounds.fetch_add(1);
    }
    const FT_STATUS last = FT_SetStreamPipe(handle, 0, 0, pipe_id, size);
    if (last != FT_OK) {
        run.status = last;
        run.fault = "last set on pipe " + std::to_string(pipe_id) + ": " + std::to_string(last);
    }
    run.ended.store(true);
}

// The threads of one test and their runs.  The runs live as long as the
// last thread that uses them, so a test that gives up on a thread whose call
// never returned (an assertion says so) leaves it detached instead of
// ending the program with std::terminate.
class crew {
  public:
    crew() = default;
    crew(const crew&) = delete;
    crew& operator=(const crew&) = delete;
    ~crew() {
        state->stop.store(true);
        for (auto& t : threads)
            if (t.joinable()) t.detach();
    }

    // Runs body(stop, run) on a thread of its own; its run, which the body
    // marks ended when it returns.
    template <class Body>
    run_state& start(Body body) {
        run_state& run = state->runs.emplace_back();
        threads.emplace_back([s = state, &run, body] { body(s->stop, run); });
        return run;
    }
    void stop() { state->stop.store(true); }
    // Waits at most `limit` until every run ended, then joins the threads;
    // false when one had not ended.
    bool finish(std::chrono::milliseconds limit) {
        const bool ended = eventually(
            [&] {
                return std::all_of(state->runs.begin(), state->runs.end(),
                                   [](const run_state& r) { return r.ended.load(); });
            },
            limit);
        if (ended)
            for (auto& t : threads) t.join();
        return ended;
    }

  private:
    struct shared {
        std::atomic<bool> stop{false};
        std::deque<run_state> runs;  // grown by the test's thread only; elements never move
    };
    std::shared_ptr<shared> state = std::make_shared<shared>();
    std::vector<std::thread> threads;
};

// The thread bodies for a crew.
auto data_on(FT_HANDLE handle, unsigned channel) {
    return [handle, channel](const std::atomic<bool>& stop, run_state& run) { loop_data(handle, channel, stop, run); };
}
auto switching(FT_HANDLE handle, uint8_t pipe_id, uint32_t size, int pairs) {
    return [=](const std::atomic<bool>&, run_state& run) { toggle(handle, pipe_id, size, pairs, run); };
}

emu::ft60x_options two_channel_loopback() {
    emu::ft60x_options options;
    options.channel_config = 1;  // two channels
    options.loopback = true;
    options.auto_notify = false;
    return options;
}

// Runs FT_Close on a thread of its own and waits for it, at most `limit`;
// none when it had not returned by then (the thread is left to finish).
std::optional<FT_STATUS> close_within(FT_HANDLE handle, std::chrono::milliseconds limit) {
    auto closed = std::make_shared<std::promise<FT_STATUS>>();
    std::future<FT_STATUS> result = closed->get_future();
    std::thread([handle, closed] { closed->set_value(FT_Close(handle)); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result.get();
}

TEST_P(toggling, pipes_and_chip_stay_in_step_while_data_flows) {
    const toggle_case c = GetParam();
    opened dev(two_channel_loopback(),
               [](std::shared_ptr<emu::ft60x_model> chip) -> std::shared_ptr<emu::usb_function> {
                   return std::make_shared<slow_session_endpoint>(std::move(chip));
               });
    ASSERT_NE(dev.handle, nullptr);
    dev.clear_traffic();

    crew workers;
    run_state& data0 = workers.start(data_on(dev.handle, 0));
    run_state& data1 = workers.start(data_on(dev.handle, 1));
    run_state* data[2] = {&data0, &data1};
    // Data flows on both channels before the switching starts.
    const bool flowing =
        eventually([&] { return data[0]->rounds.load() > 0 && data[1]->rounds.load() > 0; }, RUN_LIMIT);
    const uint8_t pipes[2] = {c.first, c.second};
    const uint32_t sizes[2] = {8192, 16384};
    run_state& toggler0 = workers.start(switching(dev.handle, pipes[0], sizes[0], TOGGLES));
    run_state& toggler1 = workers.start(switching(dev.handle, pipes[1], sizes[1], TOGGLES));
    run_state* togglers[2] = {&toggler0, &toggler1};
    const bool toggled = eventually([&] { return togglers[0]->ended.load() && togglers[1]->ended.load(); }, RUN_LIMIT);
    const int rounds_at_end[2] = {data[0]->rounds.load(), data[1]->rounds.load()};
    // Data still flows once the switching is over (each pipe is streaming now).
    const bool still_flowing = eventually(
        [&] { return data[0]->rounds.load() > rounds_at_end[0] + 2 && data[1]->rounds.load() > rounds_at_end[1] + 2; },
        RUN_LIMIT);
    workers.stop();
    const bool returned = workers.finish(RUN_LIMIT);
    if (!returned) {  // a call that does not return: the close ends it
        (void)close_within(std::exchange(dev.handle, nullptr), RUN_LIMIT);
        (void)workers.finish(RUN_LIMIT);
    }
    ASSERT_TRUE(returned) << "calls on the handle did not return within the limit";
    ASSERT_TRUE(flowing) << "no loopback round completed on both channels within the limit";
    ASSERT_TRUE(toggled) << "the two threads did not finish their switching within the limit";
    EXPECT_TRUE(still_flowing) << "the loopback rounds stopped after the switching";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(togglers[i]->fault, "") << "toggling thread " << i;
        EXPECT_EQ(data[i]->fault, "") << "data on channel " << i;
    }

    // Each pipe streams exactly when the chip says it does, with the size of
    // the last switch that turned it on.
    auto& device = device_of(dev.handle);
    for (unsigned channel = 0; channel < 2; ++channel) {
        for (vezari3do::pipe* p :
             {device.get_out_pipe(static_cast<uint8_t>(channel)), device.get_in_pipe(static_cast<uint8_t>(channel))}) {
            ASSERT_NE(p, nullptr);
            const uint8_t ep = p->get_ep_addr();
            const std::optional<uint32_t> chip = dev.model->streaming_size(ep);
            const bool switched = ep == c.first || ep == c.second;
            EXPECT_EQ(p->is_streaming(), switched) << "pipe " << int{ep};
            EXPECT_EQ(chip.has_value(), p->is_streaming()) << "pipe " << int{ep};
            if (!chip) continue;
            if (c.first != c.second) {
                EXPECT_EQ(*chip, ep == c.first ? sizes[0] : sizes[1]);
            } else {
                EXPECT_TRUE(*chip == sizes[0] || *chip == sizes[1]) << *chip;
            }
        }
    }

    // The commands that switch one pipe reach the chip one at a time: each is
    // submitted only after the one before it completed.
    std::map<uint8_t, const traffic_entry*> previous;
    std::map<uint8_t, size_t> overlapping;
    size_t switches = 0;
    const std::vector<traffic_entry> commands = on_endpoint(dev.traffic(), 0x01);
    for (const traffic_entry& t : commands) {
        const emu::session_command command = as_command(t);
        if (command.code != static_cast<uint8_t>(emu::session_code::streaming) &&
            command.code != static_cast<uint8_t>(emu::session_code::stop))
            continue;
        ++switches;
        const traffic_entry*& before = previous[command.endpoint];
        if (before && (!before->completed || t.submitted_at < before->completed_at)) ++overlapping[command.endpoint];
        before = &t;
    }
    EXPECT_TRUE(overlapping.empty()) << "switches of pipe " << int{overlapping.begin()->first}
                                     << " were on the wire together with the one before them "
                                     << overlapping.begin()->second << " times";
    EXPECT_EQ(switches, size_t{2 * (2 * TOGGLES + 1)});
}

INSTANTIATE_TEST_SUITE_P(pipes, toggling,
                         ::testing::Values(toggle_case{"two_in_pipes", 0x82, 0x83},
                                           toggle_case{"in_and_out_of_two_channels", 0x82, 0x03},
                                           toggle_case{"one_pipe", 0x82, 0x82}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The FIFO endpoints the chip reports streaming.
std::set<uint8_t> streaming_on_chip(const emu::ft60x_model& chip) {
    std::set<uint8_t> on;
    for (uint8_t ep : {0x02, 0x03, 0x82, 0x83})
        if (chip.streaming_size(ep)) on.insert(ep);
    return on;
}

// FT_Close while two threads switch two pipes and data flows on both
// channels, two more pipes streaming all along: the close ends every call,
// leaves no pipe of the chip streaming, and the next open finds it so and
// moves data through it with sessions again.
TEST(close, stops_every_streaming_pipe_while_threads_switch_and_data_flows) {
    plugged chip(two_channel_loopback());
    rig_common::open_handle dev;
    ASSERT_EQ(chip.open(&dev.handle), FT_OK);
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x02, 4096), FT_OK);
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x83, 4096), FT_OK);

    crew workers;
    const run_state* runs[4] = {&workers.start(data_on(dev.handle, 0)), &workers.start(data_on(dev.handle, 1)),
                                &workers.start(switching(dev.handle, 0x82, 8192, -1)),
                                &workers.start(switching(dev.handle, 0x03, 8192, -1))};
    const bool busy =
        eventually([&] { return std::all_of(runs, runs + 4, [](const run_state* r) { return r->rounds.load() > 2; }); },
                   RUN_LIMIT);
    chip.clear_traffic();
    const std::optional<FT_STATUS> closed = close_within(std::exchange(dev.handle, nullptr), RUN_LIMIT);
    workers.stop();
    if (!closed) chip.unplug();  // ends a close that waits for the chip
    const bool all_ended = workers.finish(RUN_LIMIT);
    ASSERT_TRUE(closed.has_value()) << "FT_Close did not return within the limit";
    ASSERT_TRUE(all_ended) << "calls on the closed handle did not return within the limit";
    EXPECT_TRUE(busy) << "the data and switching threads never all got going";
    EXPECT_EQ(*closed, FT_OK);
    for (const run_state* run : runs)
        EXPECT_TRUE(run->status == FT_OPERATION_ABORTED || run->status == FT_INVALID_HANDLE) << run->fault;

    EXPECT_EQ(streaming_on_chip(*chip.model), std::set<uint8_t>{});
    // The close stopped the pipes that streamed all along, and their stops
    // are the last switches of those pipes.
    std::set<uint8_t> stopped;
    for (const emu::traffic_entry& t : on_endpoint(chip.traffic(), 0x01)) {
        const emu::session_command command = as_command(t);
        if (command.code == static_cast<uint8_t>(emu::session_code::stop)) stopped.insert(command.endpoint);
        if (command.code == static_cast<uint8_t>(emu::session_code::streaming)) stopped.erase(command.endpoint);
    }
    EXPECT_TRUE(stopped.count(0x02) && stopped.count(0x83)) << "the pipes streaming at the close got no stop";

    // The next open: nothing streams, and data moves with a session per transfer.
    rig_common::open_handle next;
    ASSERT_EQ(chip.open(&next.handle), FT_OK);
    EXPECT_EQ(streaming_on_chip(*chip.model), std::set<uint8_t>{});
    const size_t sessionless[2] = {chip.model->requests_without_session(0x82),
                                   chip.model->requests_without_session(0x83)};
    for (unsigned channel = 0; channel < 2; ++channel) {
        crew one;
        const run_state& run = one.start(data_on(next.handle, channel));
        const bool round = eventually([&] { return run.rounds.load() > 0 || run.ended.load(); }, RUN_LIMIT);
        one.stop();
        if (!round) (void)close_within(std::exchange(next.handle, nullptr), RUN_LIMIT);
        ASSERT_TRUE(one.finish(RUN_LIMIT)) << "a call on the new handle did not return within the limit";
        ASSERT_TRUE(round) << "no loopback round on channel " << channel << " after the reopen";
        EXPECT_EQ(run.fault, "");
        EXPECT_FALSE(device_of(next.handle).get_in_pipe(static_cast<uint8_t>(channel))->is_streaming());
    }
    // Every read of the new handle came with its start-session command.
    EXPECT_EQ(chip.model->requests_without_session(0x82), sessionless[0]);
    EXPECT_EQ(chip.model->requests_without_session(0x83), sessionless[1]);
}

// A chip that does not take the stop at close: each pipe it left streaming
// is logged, and the close returns FT_OK without waiting longer than the one
// command time-out that all the stops share.
struct stop_fault_case {
    const char* name;
    std::function<void(plugged&)> apply;
    const char* error;      // libusb's name in the log line
    size_t failed;          // pipes left streaming
    long commands_on_wire;  // stop commands the close sent (-1: not counted)
};

[[maybe_unused]] void PrintTo(const stop_fault_case& c, std::ostream* os) { *os << c.name; }

class stop_fault : public ::testing::TestWithParam<stop_fault_case> {};

TEST_P(stop_fault, is_logged_and_the_close_goes_on) {
    const stop_fault_case& c = GetParam();
    plugged chip(two_channel_loopback());
    rig_common::open_handle dev;
    ASSERT_EQ(chip.open(&dev.handle), FT_OK);
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x03, 4096), FT_OK);
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x83, 4096), FT_OK);
    // Data flowing on the streaming pipes when the close comes; streaming,
    // they send no commands that the fault could hit first.
    crew workers;
    const run_state& data = workers.start(data_on(dev.handle, 1));
    ASSERT_TRUE(eventually([&] { return data.rounds.load() > 2 || data.ended.load(); }, RUN_LIMIT));

    log_capture log(1);
    c.apply(chip);
    chip.clear_traffic();
    const std::optional<FT_STATUS> closed = close_within(std::exchange(dev.handle, nullptr), RUN_LIMIT);
    workers.stop();
    if (!closed && !chip.unplugged) chip.unplug();  // ends a close that waits for the chip
    ASSERT_TRUE(closed.has_value()) << "FT_Close did not return within the limit (" << c.name << ")";
    ASSERT_TRUE(workers.finish(RUN_LIMIT)) << "the read on the closed handle did not return within the limit";
    EXPECT_EQ(*closed, FT_OK);
    EXPECT_TRUE(data.status == FT_OPERATION_ABORTED || data.status == FT_INVALID_HANDLE ||
                data.status == FT_DEVICE_NOT_CONNECTED)
        << data.fault;

    const std::string text = log.finish();
    size_t logged = 0;
    for (const char* ep : {"0x03", "0x83"}) {
        const std::string line =
            std::string("Failed to stop streaming on pipe ") + ep + " at close: " + c.error + "\r\n";
        logged += rig_common::count_of(text, line);
    }
    EXPECT_EQ(logged, c.failed) << text;
    if (!chip.unplugged) {
        EXPECT_EQ(streaming_on_chip(*chip.model).size(), c.failed);
    }
    if (c.commands_on_wire >= 0) {
        long stops = 0;
        for (const emu::traffic_entry& t : on_endpoint(chip.traffic(), 0x01))
            if (as_command(t).code == static_cast<uint8_t>(emu::session_code::stop)) ++stops;
        EXPECT_EQ(stops, c.commands_on_wire);
    }
}

INSTANTIATE_TEST_SUITE_P(
    faults, stop_fault,
    ::testing::Values(
        // The first stop stalls; the second goes through.
        stop_fault_case{"one_stall", [](plugged& p) { p.model->stall_next(0x01); }, "LIBUSB_ERROR_PIPE", 1, 2},
        stop_fault_case{"every_command_stalls", [](plugged& p) { p.model->set_session_commands_fail(true); },
                        "LIBUSB_ERROR_PIPE", 2, 2},
        // The chip takes nothing: the first stop waits out the time-out, and
        // no time is left for the second, which is not sent.
        stop_fault_case{"no_answer", [](plugged& p) { p.model->hold_out(0x01); }, "LIBUSB_ERROR_TIMEOUT", 2, 1},
        stop_fault_case{"unplugged", [](plugged& p) { p.unplug(); }, "LIBUSB_ERROR_NO_DEVICE", 2, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
