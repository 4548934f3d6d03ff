// The streaming mode switched from several threads at once while data flows:
// two threads turn it on and off, one on each of two pipes of one handle or
// both on the same pipe, while every channel moves data through the chip's
// loopback.  Every switch succeeds, every transfer moves its bytes whole and
// in order, the commands of one pipe reach the chip one after another, and
// at the end each pipe's streaming state is the chip's.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "pipe.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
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

emu::ft60x_options two_channel_loopback() {
    emu::ft60x_options options;
    options.channel_config = 1;  // two channels
    options.loopback = true;
    options.auto_notify = false;
    return options;
}

TEST_P(toggling, pipes_and_chip_stay_in_step_while_data_flows) {
    const toggle_case c = GetParam();
    opened dev(two_channel_loopback(),
               [](std::shared_ptr<emu::ft60x_model> chip) -> std::shared_ptr<emu::usb_function> {
                   return std::make_shared<slow_session_endpoint>(std::move(chip));
               });
    ASSERT_NE(dev.handle, nullptr);
    dev.clear_traffic();

    std::atomic<bool> stop{false};
    run_state data[2];
    run_state togglers[2];
    std::vector<std::thread> threads;
    for (unsigned channel = 0; channel < 2; ++channel)
        threads.emplace_back(loop_data, dev.handle, channel, std::cref(stop), std::ref(data[channel]));
    // Data flows on both channels before the switching starts.
    const bool flowing = eventually([&] { return data[0].rounds.load() > 0 && data[1].rounds.load() > 0; }, RUN_LIMIT);
    const uint8_t pipes[2] = {c.first, c.second};
    const uint32_t sizes[2] = {8192, 16384};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(toggle, dev.handle, pipes[t], sizes[t], TOGGLES, std::ref(togglers[t]));
    const bool toggled = eventually([&] { return togglers[0].ended.load() && togglers[1].ended.load(); }, RUN_LIMIT);
    const int rounds_at_end[2] = {data[0].rounds.load(), data[1].rounds.load()};
    // Data still flows once the switching is over (each pipe is streaming now).
    const bool still_flowing = eventually(
        [&] { return data[0].rounds.load() > rounds_at_end[0] + 2 && data[1].rounds.load() > rounds_at_end[1] + 2; },
        RUN_LIMIT);
    stop.store(true);
    if (!toggled || !flowing) FT_Close(std::exchange(dev.handle, nullptr));  // ends every call still waiting
    for (auto& t : threads) t.join();
    ASSERT_TRUE(flowing) << "no loopback round completed on both channels within the limit";
    ASSERT_TRUE(toggled) << "the two threads did not finish their switching within the limit";
    EXPECT_TRUE(still_flowing) << "the loopback rounds stopped after the switching";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(togglers[i].fault, "") << "toggling thread " << i;
        EXPECT_EQ(data[i].fault, "") << "data on channel " << i;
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
