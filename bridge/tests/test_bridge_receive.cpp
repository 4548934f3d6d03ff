// The bridge's receive path in native code: the JNI entry points called
// directly through a stand-in JNIEnv, over the real device library and libusb,
// against an emulated FT601 (run under the umockdev preload).  The filler, the
// notification callback and `read` meet here under the sanitizers, which the
// JUnit suites cannot give.  Every case runs with a chip that announces only
// new data and with one that re-announces what a read left behind.
#include <jni.h>

#include "bridge_internal.hpp"
#include "ft600_handle.hpp"
#include "shared_testbed.hpp"
#include "bridge_internal.hpp"
#include "jni_standin.hpp"
#include "fifolynx/emu/models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_openPort(JNIEnv*, jobject, jlong);
JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_closePort(JNIEnv*, jobject, jlong);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_read(JNIEnv*, jobject, jlong, jbyteArray, jint);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_available(JNIEnv*, jobject, jlong);
}

namespace {

using namespace rig_common;
using fifolynx::win::test::jni_standin;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t ring_bytes = 65535;  // what the ring holds unread at most

std::vector<uint8_t> pattern(size_t start, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((start + i) * 7 % 251);
    return out;
}

// Holds back the notification threads of the device library while it
// lives: the next data message is kept, not handed to its callback, so that
// a test can deliver it late, as a slow notification thread would.
class held_notification {
  public:
    held_notification() {
        std::lock_guard guard(state().lock);
        state().kept.reset();
        previous = vezari3do::ft600_handle::notification_thread_starter.exchange(&keep);
    }
    ~held_notification() { vezari3do::ft600_handle::notification_thread_starter.store(previous); }
    held_notification(const held_notification&) = delete;
    held_notification& operator=(const held_notification&) = delete;

    // Waits until a message was kept.
    bool wait(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock guard(state().lock);
        return state().changed.wait_for(guard, limit, [] { return state().kept.has_value(); });
    }
    // Hands the kept message to its callback on this thread, as its
    // notification thread would have done.
    void deliver_late() {
        call c;
        {
            std::lock_guard guard(state().lock);
            c = *state().kept;
        }
        c.callback(c.context, E_FT_NOTIFICATION_CALLBACK_TYPE_DATA, &c.info);
    }

  private:
    struct call {
        FT_NOTIFICATION_CALLBACK callback = nullptr;
        void* context = nullptr;
        FT_NOTIFICATION_INFO info{};
    };
    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<call> kept;  // guarded by lock
    };
    static shared& state() {
        static shared instance;
        return instance;
    }
    static void keep(FT_NOTIFICATION_CALLBACK callback, void* context, FT_NOTIFICATION_INFO info) {
        std::lock_guard guard(state().lock);
        if (!state().kept) state().kept = call{callback, context, info};
        state().changed.notify_all();
    }

    vezari3do::ft600_handle::thread_starter previous = nullptr;
};

// While alive, every filler thread waits `delay` at its very end, so that a
// closePort that does not wait for its filler returns while it is still
// there.
class slow_filler_exit {
  public:
    slow_filler_exit() { fifolynx::bridge::set_filler_exit_hook(&linger); }
    ~slow_filler_exit() { fifolynx::bridge::set_filler_exit_hook(nullptr); }
    slow_filler_exit(const slow_filler_exit&) = delete;
    slow_filler_exit& operator=(const slow_filler_exit&) = delete;
    static constexpr auto delay = 300ms;

  private:
    static void linger() { std::this_thread::sleep_for(delay); }
};

struct announce_case {
    const char* name;
    emu::announce_mode mode;
};

// One emulated FT601 per test and the bridge's view of it.  Java's calls are
// made on the test's thread, which owns the stand-in JNIEnv.
class receive : public ::testing::TestWithParam<announce_case> {
  protected:
    void SetUp() override {
        emu::ft60x_options options;
        options.announce = GetParam().mode;
        chip = std::make_unique<plugged<emu::ft60x_model>>(std::make_shared<emu::ft60x_model>(options));
        drain_all();  // the ring is process-wide: start empty
    }
    void TearDown() override {
        if (handle > 0) close();
        drain_all();
        chip.reset();
    }

    jlong open() {
        handle = Java_FTDIcom_Fifolynx_openPort(jni.env(), nullptr, static_cast<jlong>(chip->loc_id));
        EXPECT_GT(handle, 0) << "openPort gave " << handle;
        return handle;
    }
    void close() {
        Java_FTDIcom_Fifolynx_closePort(jni.env(), nullptr, handle);
        handle = 0;
    }
    jint available() { return Java_FTDIcom_Fifolynx_available(jni.env(), nullptr, handle); }

    // One `read` into a Java array of `array_length` bytes.
    std::vector<uint8_t> read_once(jint array_length) {
        const jbyteArray array = jni.new_byte_array(std::vector<jbyte>(static_cast<size_t>(array_length)));
        const jint n = Java_FTDIcom_Fifolynx_read(jni.env(), nullptr, handle, array, array_length);
        EXPECT_FALSE(jni.exception_pending());
        const auto& bytes = jni.bytes(array);
        return {bytes.begin(), bytes.begin() + (n > 0 ? n : 0)};
    }
    // Reads until `n` bytes came or `limit` passed (Java's receive loop).
    std::vector<uint8_t> receive_bytes(size_t n, jint array_length, std::chrono::seconds limit = 60s) {
        std::vector<uint8_t> got;
        const auto deadline = clock_type::now() + limit;
        while (got.size() < n && clock_type::now() < deadline) {
            const auto part = read_once(array_length);
            if (part.empty()) std::this_thread::sleep_for(1ms);
            got.insert(got.end(), part.begin(), part.end());
        }
        return got;
    }
    void drain_all() {
        while (!read_once(static_cast<jint>(ring_bytes)).empty()) {}
    }
    void inject(size_t start, size_t n, size_t block) {
        for (size_t at = 0; at < n; at += block) chip->model->inject(0, pattern(start + at, std::min(block, n - at)));
    }

    jni_standin jni;
    std::unique_ptr<plugged<emu::ft60x_model>> chip;
    jlong handle = 0;
};

TEST_P(receive, burst_while_not_reading_arrives_whole_and_in_order) {
    open();
    const size_t total = 1 << 20;
    // Far more than the ring holds: the filler takes what fits and waits for
    // room, the rest waits in the chip.
    inject(0, total, 64 * 1024);
    ASSERT_TRUE(eventually([&] { return available() == static_cast<jint>(ring_bytes); }, 20s));
    EXPECT_GT(chip->model->pending(0), 0u) << "the chip keeps what does not fit";
    EXPECT_EQ(receive_bytes(total, 8192), pattern(0, total));
    // The path goes on working after the ring was full.
    inject(total, 200'000, 64 * 1024);
    EXPECT_EQ(receive_bytes(200'000, 4096), pattern(total, 200'000));
}

TEST_P(receive, read_split_at_the_rings_end_then_more_arrives_in_order) {
    open();
    // The write index 100 bytes before the ring's end.
    const size_t lead = 65536 - 100;
    inject(0, lead, 30'000);
    ASSERT_EQ(receive_bytes(lead, static_cast<jint>(ring_bytes)), pattern(0, lead));
    // 100 bytes up to the end, 900 from the start; a re-announcing chip
    // announces the 900 again after the first part.
    inject(lead, 1000, 1000);
    EXPECT_EQ(receive_bytes(1000, 4096), pattern(lead, 1000));
    inject(lead + 1000, 3000, 3000);
    EXPECT_EQ(receive_bytes(3000, 4096), pattern(lead + 1000, 3000));
    EXPECT_EQ(available(), 0);
}

// Bulk IN requests on pipe 0x82 in the rig's log.
size_t in_transfers(const std::vector<emu::traffic_entry>& log) {
    size_t n = 0;
    for (const auto& e : log)
        if (e.type == emu::traffic_entry::kind::bulk && e.endpoint == 0x82) ++n;
    return n;
}

TEST_P(receive, a_block_across_the_rings_end_is_one_transfer) {
    open();
    // Each round brings the write index to a different point before the
    // ring's end, then a block of 1000 bytes crosses it: split there, it
    // would be two transfers (the way whole-ring drains made every other
    // read a tiny one).
    size_t sent = 0;
    for (const uint32_t before_end : {100u, 1u, 999u, 500u}) {
        const uint16_t w = fifolynx::bridge::process_ring().write_index();
        const size_t lead = static_cast<uint16_t>(65536 - before_end - w);
        if (lead > 0) {
            inject(sent, lead, ring_bytes);
            ASSERT_EQ(receive_bytes(lead, static_cast<jint>(ring_bytes)), pattern(sent, lead));
            sent += lead;
        }
        ASSERT_EQ(fifolynx::bridge::process_ring().write_index(), 65536 - before_end);
        chip->clear_traffic();
        inject(sent, 1000, 1000);
        ASSERT_EQ(receive_bytes(1000, static_cast<jint>(ring_bytes)), pattern(sent, 1000));
        sent += 1000;
        EXPECT_EQ(in_transfers(chip->traffic()), 1u) << before_end << " bytes before the end";
    }
}

TEST_P(receive, close_during_a_full_ring_with_notifications_coming) {
    open();
    inject(0, 3 * size_t{ring_bytes}, 16 * 1024);
    ASSERT_TRUE(eventually([&] { return available() == static_cast<jint>(ring_bytes); }, 20s));
    // Notifications keep coming while the ring is full and while it closes.
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        for (size_t i = 0; !stop.load(); ++i) {
            chip->model->inject(0, pattern(i, 100));
            ++sent;
            std::this_thread::sleep_for(10ms);
        }
    });
    // The close meets notifications coming.
    EXPECT_TRUE(eventually([&] { return sent.load() >= 5; }));
    const auto started = clock_type::now();
    close();
    const auto took = clock_type::now() - started;
    stop.store(true);
    sender.join();
    // Generous: the promise is about a second while the chip delivers.
    EXPECT_LT(took, 3s);
    EXPECT_EQ(available(), static_cast<jint>(ring_bytes)) << "the ring keeps what it held";
    EXPECT_EQ(receive_bytes(ring_bytes, static_cast<jint>(ring_bytes), 5s), pattern(0, ring_bytes));
    // The filler is gone: bytes the chip still holds stay there.
    EXPECT_GT(chip->model->pending(0), 0u);
    EXPECT_EQ(available(), 0);

    // The next open works; what the first connection left is flushed.
    open();
    inject(42, 5000, 5000);
    EXPECT_EQ(receive_bytes(5000, 8192, 20s), pattern(42, 5000));
}

// A notification of a closed connection whose thread runs late, after
// closePort and a new openPort of the same device: the new connection's owed
// count stays as it was, so its filler never reads for bytes the chip does
// not hold.
TEST_P(receive, a_late_notification_of_a_closed_connection_adds_nothing_to_the_next) {
    open();
    {
        held_notification held;
        chip->model->notify(0x82, 5000);  // its thread is held back
        ASSERT_TRUE(held.wait());
        close();
        open();
        held.deliver_late();
    }
    EXPECT_EQ(fifolynx::bridge::owed_bytes(0), 0u) << "the late count went to the new connection";
    EXPECT_EQ(chip->in_flight(0x82), 0u);
    // The new connection's own stream arrives whole.
    inject(7, 3000, 3000);
    EXPECT_EQ(receive_bytes(3000, 8192, 20s), pattern(7, 3000));
}

// What is owed goes back to 0 once everything has arrived, whichever way the
// chip announces: a read settles what it asked for, so the bytes a chip
// announces again are not owed for ever.  Then the idle chip gets no reads:
// a new block costs its own read(s) only.
TEST_P(receive, owed_count_returns_to_zero_and_an_idle_chip_gets_no_reads) {
    open();
    const size_t total = 3 * size_t{ring_bytes};
    inject(0, total, 16 * 1024);
    EXPECT_EQ(receive_bytes(total, 8192), pattern(0, total));
    const auto settled = [&] { return fifolynx::bridge::owed_bytes(0) == 0 && chip->in_flight(0x82) == 0; };
    // A read that asked for more than the chip held waits at most one pipe
    // time-out (5 s) before it is settled.
    ASSERT_TRUE(eventually(settled, 20s)) << "owed " << fifolynx::bridge::owed_bytes(0);
    const size_t reads_before = on_endpoint(chip->traffic(), 0x82).size();
    inject(total, 100, 100);
    EXPECT_EQ(receive_bytes(100, 4096), pattern(total, 100));
    ASSERT_TRUE(eventually(settled, 20s)) << "owed " << fifolynx::bridge::owed_bytes(0);
    // One read, or two where the block crosses the ring's end.
    EXPECT_LE(on_endpoint(chip->traffic(), 0x82).size() - reads_before, 2u);
}

// closePort while the filler's read waits on an empty chip (announced bytes
// that never come): the close cancels the read, so it returns long before
// the 5 s pipe time-out, and the filler thread has ended when it returns.
TEST_P(receive, close_while_the_fillers_read_waits_is_prompt_and_the_filler_is_gone) {
    open();
    chip->model->notify(0x82, 4000);
    ASSERT_TRUE(chip->wait_in_flight(0x82, 1));
    ASSERT_EQ(fifolynx::bridge::fillers_running(), 1u);
    std::chrono::steady_clock::duration took{};
    {
        const slow_filler_exit slow;
        const auto started = clock_type::now();
        close();
        took = clock_type::now() - started;
        EXPECT_EQ(fifolynx::bridge::fillers_running(), 0u) << "closePort returned before its filler ended";
    }
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(chip->in_flight(0x82), 0u);
}

// The ring takes what is announced on each of the four IN pipes.
TEST_P(receive, bytes_announced_on_every_in_pipe_reach_the_ring) {
    open();
    for (unsigned channel = 0; channel < 4; ++channel) {
        const size_t start = channel * 10'000;
        chip->model->inject(channel, pattern(start, 5000));
        EXPECT_EQ(receive_bytes(5000, 8192, 20s), pattern(start, 5000)) << "IN pipe 0x" << std::hex << 0x82 + channel;
    }
}

// While alive, the first filler thread that ends unplugs a device and waits
// until the device library no longer lists it.  openPort stops the previous
// connection's filler between its FT_Create and its callback registration,
// so this unplugs the device it is opening at exactly that point.
class unplug_when_a_filler_ends {
  public:
    unplug_when_a_filler_ends(int id, uint32_t loc_id) {
        target().id = id;
        target().loc_id = loc_id;
        target().done.store(false);
        target().unlisted.store(false);
        fifolynx::bridge::set_filler_exit_hook(&act);
    }
    ~unplug_when_a_filler_ends() { fifolynx::bridge::set_filler_exit_hook(nullptr); }
    unplug_when_a_filler_ends(const unplug_when_a_filler_ends&) = delete;
    unplug_when_a_filler_ends& operator=(const unplug_when_a_filler_ends&) = delete;
    bool acted() const { return target().done.load(); }
    bool unlisted() const { return target().unlisted.load(); }

  private:
    struct state {
        int id = -1;
        uint32_t loc_id = 0;
        std::atomic<bool> done{false};
        std::atomic<bool> unlisted{false};
    };
    static state& target() {
        static state instance;
        return instance;
    }
    static void act() {
        if (target().done.exchange(true)) return;
        environment::get().unplug(target().id);
        target().unlisted.store(eventually([] { return !find_listed(target().loc_id).has_value(); }, 20s));
    }
};

// openPort whose callback registration fails after FT_Create succeeded (the
// device left in between, so its record is gone): the filler it started is
// stopped and the device closed before the status goes back, and the same
// location opens and streams again once a device is there.
TEST(open_port, a_failed_registration_leaves_nothing_open_or_running) {
    jni_standin jni;
    const auto drain = [&jni] {
        const jbyteArray array = jni.new_byte_array(std::vector<jbyte>(ring_bytes));
        while (Java_FTDIcom_Fifolynx_read(jni.env(), nullptr, 0, array, static_cast<jint>(ring_bytes)) > 0) {}
    };
    drain();  // the ring is process-wide: start empty
    plugged<emu::ft60x_model> previous(std::make_shared<emu::ft60x_model>());
    const jlong first = Java_FTDIcom_Fifolynx_openPort(jni.env(), nullptr, static_cast<jlong>(previous.loc_id));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(eventually([] { return fifolynx::bridge::fillers_running() == 1; }));

    const emu::device_location where = next_location();
    const int leaving = environment::get().plug(std::make_shared<emu::ft60x_model>(), where);
    const uint32_t loc_id = environment::get().loc_id(leaving);
    ASSERT_TRUE(wait_listed(loc_id));
    jlong failed = 0;
    {
        const unplug_when_a_filler_ends unplug(leaving, loc_id);
        failed = Java_FTDIcom_Fifolynx_openPort(jni.env(), nullptr, static_cast<jlong>(loc_id));
        ASSERT_TRUE(unplug.acted());
        ASSERT_TRUE(unplug.unlisted()) << "the device library kept listing the unplugged device";
    }
    EXPECT_EQ(failed, -static_cast<jlong>(FT_INVALID_HANDLE));
    EXPECT_EQ(fifolynx::bridge::fillers_running(), 0u) << "the failed open left its filler running";
    EXPECT_EQ(fifolynx::bridge::owed_bytes(0), 0u);
    Java_FTDIcom_Fifolynx_closePort(jni.env(), nullptr, first);

    // A device at the same location again: it opens, and its stream arrives.
    auto model = std::make_shared<emu::ft60x_model>();
    const int back = environment::get().plug(model, where);
    ASSERT_EQ(environment::get().loc_id(back), loc_id);
    ASSERT_TRUE(wait_listed(loc_id));
    const jlong handle = Java_FTDIcom_Fifolynx_openPort(jni.env(), nullptr, static_cast<jlong>(loc_id));
    ASSERT_GT(handle, 0) << "openPort gave " << handle;
    model->inject(0, pattern(11, 4000));
    std::vector<uint8_t> got;
    const auto deadline = clock_type::now() + 20s;
    while (got.size() < 4000 && clock_type::now() < deadline) {
        const jbyteArray array = jni.new_byte_array(std::vector<jbyte>(8192));
        const jint n = Java_FTDIcom_Fifolynx_read(jni.env(), nullptr, handle, array, 8192);
        const auto& bytes = jni.bytes(array);
        if (n <= 0) std::this_thread::sleep_for(1ms);
        got.insert(got.end(), bytes.begin(), bytes.begin() + (n > 0 ? n : 0));
    }
    EXPECT_EQ(got, pattern(11, 4000));
    Java_FTDIcom_Fifolynx_closePort(jni.env(), nullptr, handle);
    EXPECT_EQ(fifolynx::bridge::fillers_running(), 0u);
    environment::get().unplug(back);
}

INSTANTIATE_TEST_SUITE_P(announce, receive,
                         ::testing::Values(announce_case{"new_data", emu::announce_mode::new_data},
                                           announce_case{"leftover", emu::announce_mode::leftover}),
                         [](const ::testing::TestParamInfo<announce_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
