// Asynchronous pipe transfers over the stand-in driver: several records in
// flight on one pipe, completed in order; polling, waiting, cancelling, the
// pipe's abort, unplug and close with transfers in flight, and the rules for
// starting and releasing a record; a record refuses another device's handle,
// a poll counts no bytes before completion, and the bounded wait.
#include "layer.hpp"
#include "standin_driver.hpp"
#include "test_waits.hpp"
#include "testing/foreign_record_cases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

namespace {

constexpr DWORD read_code = driver_requests.read_pipe;
constexpr DWORD write_code = driver_requests.write_pipe;

// Byte i is seed + 13 * i + i / 256, cut to eight bits. Without the last term the bytes would
// repeat every 256: byte 256 would equal byte 0, whereas here it is one higher. A block delivered
// 256 bytes off its place therefore does not compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
    return v;
}

// A wait across threads ends within this, well inside ctest's time-out.
constexpr DWORD step_deadline_ms = 20000;

// A thread left stuck in the layer cannot be ended or joined, and would hold
// the program up until ctest's time-out: the test reports what it awaited
// and ends the process.
[[noreturn]] void stuck(const char* what) {
    // Null when no test is running, hence the question marks below.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr,
                 "\n[  FAILED  ] %s.%s: %s did not end within %lu s; a thread is stuck, the program ends here\n",
                 test ? test->test_suite_name() : "?", test ? test->name() : "?", what, step_deadline_ms / 1000);
    // TerminateProcess runs no C runtime clean-up, so buffered output, this report and gtest's own
    // lines included, has to be flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
    // Not reached in practice. It is here because the compiler does not know that terminating the
    // own process does not return, and this function is declared noreturn.
    std::abort();
}

// A thread of the test whose end is awaited with step_deadline_ms.
class deadline_thread {
  public:
    // std::thread has no join with a time limit, so the body's end is signalled through an event
    // that join() can wait on for a limited time. The event is manual-reset and stays set, so it
    // does not matter whether the body ends before or after join() is called.
    explicit deadline_thread(std::function<void()> body)
        : ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, body = std::move(body)] {
              body();
              SetEvent(ended_.get());
          }) {}
    // The thread's lambda holds `this`, so the object must stay at its address. Deleting the
    // copies also keeps the class from getting implicit moves.
    deadline_thread(const deadline_thread&) = delete;
    deadline_thread& operator=(const deadline_thread&) = delete;
    // Covers a test that leaves early, since a failed ASSERT returns from the test body, and
    // destroying a joinable std::thread calls std::terminate. Locals that the body refers to must
    // be declared before the deadline_thread, so that they still exist while this waits.
    ~deadline_thread() {
        if (thread_.joinable()) join("a thread of the test");
    }
    void join(const char* what) {
        if (WaitForSingleObject(ended_.get(), step_deadline_ms) != WAIT_OBJECT_0) stuck(what);
        // Short by now: the body has returned and the thread has just its own exit left.
        thread_.join();
    }

  private:
    // Declared before thread_ because members are built in this order: the new thread may signal
    // the event at once, so it must already exist.
    unique_handle ended_;
    std::thread thread_;
};

// FT_Close with a deadline.
FT_STATUS close_within_deadline(FT_HANDLE handle, const char* what) {
    // 99 means "not written yet" here and in the tests below. A plain variable is enough, since
    // the join orders the thread's write before the read in the return.
    FT_STATUS status = 99;
    deadline_thread closer([&] { status = FT_Close(handle); });
    closer.join(what);
    return status;
}

class async_test : public ::testing::Test {
  protected:
    void SetUp() override {
        violations_before = lock_order_violations();
        dev = drv.add(make_device(0));
        // With FT_OPEN_BY_INDEX the pointer argument carries the index itself, not an address,
        // hence the double cast.
        ASSERT_EQ(FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(dev)), FT_OPEN_BY_INDEX, &handle), FT_OK);
    }
    // The order matters: the close ends transfers a test left in flight and stores their results
    // in the records, so that the releases after it are not refused with FT_BUSY. By then the
    // handle passed to them is stale, which FT_ReleaseOverlapped must accept.
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(close_within_deadline(handle, "FT_Close at the test's end"), FT_OK);
        }
        for (auto& r : records) EXPECT_EQ(FT_ReleaseOverlapped(handle_at_init, &r), FT_OK);
        EXPECT_EQ(drv.open_files(dev), 0);
        // The count is not reset between tests, so it is compared with the value read in SetUp. A
        // lock taken out of order anywhere in the layer during the test shows up here.
        EXPECT_EQ(lock_order_violations(), violations_before);
    }
    // `n` initialised records, released by TearDown.
    void make_records(size_t n) {
        // Call this once, before a transfer starts: a later resize could move the records while
        // the layer and the driver still use their addresses.
        records.resize(n);
        handle_at_init = handle;
        for (auto& r : records) ASSERT_EQ(FT_InitializeOverlapped(handle, &r), FT_OK);
    }
    // Goes through handle_at_init, so it works the same before and after a close. `done` may be
    // null when the byte count is of no interest.
    FT_STATUS result(size_t i, uint32_t* done, bool wait) {
        return FT_GetOverlappedResult(handle_at_init, &records[i], done, wait ? 1 : 0);
    }

    standin_driver drv;
    int dev = 0;
    FT_HANDLE handle = nullptr;
    FT_HANDLE handle_at_init = nullptr;
    std::vector<FT_OVERLAPPED> records;
    int violations_before = 0;
};

TEST_F(async_test, reads_in_flight_complete_in_order_and_the_records_start_again) {
    constexpr size_t depth = 8;
    constexpr uint32_t piece = 1000;
    make_records(depth);
    std::vector<std::vector<uint8_t>> buffers(depth, std::vector<uint8_t>(piece));
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < depth; ++i)
            ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffers[i].data(), piece, &records[i]), FT_IO_PENDING) << i;
        // With all eight reads at the driver and no data sent yet, the poll below must find the
        // first one incomplete.
        ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == static_cast<int>(depth); }));
        uint32_t done = 99;
        // The poll has to overwrite the 99 with 0, not leave the count untouched.
        EXPECT_EQ(result(0, &done, false), FT_IO_INCOMPLETE);
        EXPECT_EQ(done, 0u);
        // The round is the seed, so the second round's bytes differ from those the first round
        // left in the buffers. A read that wrote nothing would be noticed.
        const std::vector<uint8_t> sent = pattern(depth * piece, static_cast<uint8_t>(round));
        // One push of 8000 bytes serves eight reads of 1000. The reads fill in the order they were
        // started, so record 3 must hold bytes 3000 to 3999.
        drv.push_in(dev, 0x82, sent);
        for (size_t i = 0; i < depth; ++i) {
            ASSERT_EQ(result(i, &done, true), FT_OK) << i;
            EXPECT_EQ(done, piece);
            EXPECT_TRUE(std::equal(buffers[i].begin(), buffers[i].end(), sent.begin() + i * piece)) << i;
            // Fetching it again gives the same outcome.
            EXPECT_EQ(result(i, &done, false), FT_OK);
            EXPECT_EQ(done, piece);
        }
    }
    // Two rounds of eight make 16 read requests. Polling, waiting and fetching a result again must
    // not send the driver another read.
    EXPECT_EQ(drv.requests(dev, read_code), static_cast<int>(2 * depth));
}

TEST_F(async_test, writes_held_by_the_driver_poll_incomplete_then_complete_in_order) {
    constexpr size_t depth = 4;
    make_records(depth);
    drv.hold_writes(dev, true);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < depth; ++i) {
        // The lengths are 100, 150, 200 and 250 bytes, all different, so a count reported for the
        // wrong record is noticed.
        blocks.push_back(pattern(100 + 50 * i, static_cast<uint8_t>(i * 40)));
        expected.insert(expected.end(), blocks[i].begin(), blocks[i].end());
    }
    for (size_t i = 0; i < depth; ++i)
        ASSERT_EQ(
            FT_WritePipeAsync(handle, 0x02, blocks[i].data(), static_cast<uint32_t>(blocks[i].size()), &records[i]),
            FT_IO_PENDING);
    EXPECT_EQ(drv.pending_writes(dev), static_cast<int>(depth));
    uint32_t done = 0;
    for (size_t i = 0; i < depth; ++i) EXPECT_EQ(result(i, &done, false), FT_IO_INCOMPLETE) << i;

    // Lets just the oldest write complete. The other three must still poll as incomplete, which
    // shows that completing one record does not touch its neighbours.
    drv.release_writes(dev, 1);
    ASSERT_EQ(result(0, &done, true), FT_OK);
    EXPECT_EQ(done, blocks[0].size());
    for (size_t i = 1; i < depth; ++i) EXPECT_EQ(result(i, &done, false), FT_IO_INCOMPLETE) << i;

    drv.release_writes(dev);
    for (size_t i = 1; i < depth; ++i) {
        ASSERT_EQ(result(i, &done, true), FT_OK) << i;
        EXPECT_EQ(done, blocks[i].size());
    }
    // The pipe must have received the four blocks, 700 bytes, in the order they were started.
    EXPECT_EQ(drv.written(dev, 0x02), expected);
}

TEST_F(async_test, a_cancelled_read_ends_aborted_and_the_others_keep_their_order) {
    constexpr uint32_t piece = 64;
    make_records(3);
    std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(piece));
    for (size_t i = 0; i < 3; ++i)
        ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffers[i].data(), piece, &records[i]), FT_IO_PENDING);
    // Takes the middle one of three reads out of the queue, so both the read before it and the one
    // after it can be checked.
    EXPECT_EQ(FT_CancelOverlapped(handle, &records[1]), FT_OK);
    uint32_t done = 99;
    // Cancelling only asks the driver to end the request. The outcome is still fetched from the
    // record, here with a wait.
    EXPECT_EQ(result(1, &done, true), FT_OPERATION_ABORTED);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(drv.pending_reads(dev), 2);

    // 128 bytes for the two reads left. Record 0 gets bytes 0 to 63 and record 2 gets 64 to 127:
    // the cancelled read must not use up a share of the data.
    const std::vector<uint8_t> sent = pattern(2 * piece, 7);
    drv.push_in(dev, 0x82, sent);
    ASSERT_EQ(result(0, &done, true), FT_OK);
    ASSERT_EQ(result(2, &done, true), FT_OK);
    EXPECT_TRUE(std::equal(buffers[0].begin(), buffers[0].end(), sent.begin()));
    EXPECT_TRUE(std::equal(buffers[2].begin(), buffers[2].end(), sent.begin() + piece));
    // Cancelling what already completed changes nothing.
    EXPECT_EQ(FT_CancelOverlapped(handle, &records[0]), FT_OK);
    EXPECT_EQ(result(0, &done, false), FT_OK);
    EXPECT_EQ(done, piece);
}

TEST_F(async_test, abort_pipe_ends_the_pipes_transfers_of_both_kinds_and_no_other) {
    make_records(3);
    uint8_t a[16], b[16], c[16];
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, a, sizeof a, &records[0]), FT_IO_PENDING);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, b, sizeof b, &records[1]), FT_IO_PENDING);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x83, c, sizeof c, &records[2]), FT_IO_PENDING);
    std::atomic<FT_STATUS> sync_status{99};
    deadline_thread sync_reader([&] {
        uint8_t d[16];
        uint32_t got = 0;
        sync_status = FT_ReadPipe(handle, 0x82, d, sizeof d, &got, nullptr);
    });
    // Four reads: two asynchronous and one synchronous on 0x82, and one on 0x83. The result is
    // checked with EXPECT, not ASSERT, so that the abort below is still sent and the blocked
    // reader gets its chance to end.
    const bool all_pending = drv.wait_for([&] { return drv.pending_reads(dev) == 4; });
    EXPECT_TRUE(all_pending);
    EXPECT_EQ(FT_AbortPipe(handle, 0x82), FT_OK);
    EXPECT_TRUE(drv.wait_for([&] { return sync_status.load() != 99; }));
    // Should the abort have missed the synchronous read, 64 bytes are enough for all three 16-byte
    // reads on this pipe. The test then fails on the status below and not through stuck().
    if (sync_status.load() == 99) drv.push_in(dev, 0x82, std::vector<uint8_t>(64));  // lets a missed read end
    sync_reader.join("FT_ReadPipe on the aborted pipe");
    EXPECT_EQ(sync_status.load(), FT_OPERATION_ABORTED);
    uint32_t done = 0;
    EXPECT_EQ(result(0, &done, true), FT_OPERATION_ABORTED);
    EXPECT_EQ(result(1, &done, true), FT_OPERATION_ABORTED);
    // The read on the other pipe is still in flight, and the three bytes pushed next complete it
    // short of the 16 it asked for.
    EXPECT_EQ(result(2, &done, false), FT_IO_INCOMPLETE);
    drv.push_in(dev, 0x83, {1, 2, 3});
    EXPECT_EQ(result(2, &done, true), FT_OK);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(FT_AbortPipe(handle, 0x01), FT_INVALID_PARAMETER);
    int unrelated = 0;
    // The address of a local is no registered device, so the lookup of the handle fails before the
    // pipe matters.
    EXPECT_EQ(FT_AbortPipe(&unrelated, 0x82), FT_INVALID_HANDLE);
}

TEST_F(async_test, close_ends_transfers_in_flight_and_the_records_outlive_it) {
    make_records(5);
    drv.hold_writes(dev, true);
    uint8_t in[3][32];
    uint8_t out[2][32] = {};
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, in[i], 32, &records[i]), FT_IO_PENDING);
    for (size_t i = 0; i < 2; ++i)
        ASSERT_EQ(FT_WritePipeAsync(handle, 0x02, out[i], 32, &records[3 + i]), FT_IO_PENDING);
    // One thread waits for its transfer while the device is closed.
    FT_STATUS waited = 99;
    // The wait may begin before, during or after the close, and the outcome must be the same each
    // time. Once the device is no longer found, the result has to come from the record alone.
    deadline_thread waiter([&] { waited = result(0, nullptr, true); });
    EXPECT_EQ(close_within_deadline(handle, "FT_Close with transfers in flight"), FT_OK);
    // Tells TearDown that the device is already closed.
    handle = nullptr;
    waiter.join("FT_GetOverlappedResult across the close");
    EXPECT_EQ(waited, FT_OPERATION_ABORTED);
    // The driver holds no request on the records any more.
    EXPECT_EQ(drv.pending_reads(dev) + drv.pending_writes(dev), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        uint32_t done = 99;
        EXPECT_EQ(result(i, &done, false), FT_OPERATION_ABORTED) << i;
        EXPECT_EQ(done, 0u);
        // Cancelling a transfer that has ended succeeds without effect, even through a handle that
        // is closed.
        EXPECT_EQ(FT_CancelOverlapped(handle_at_init, &records[i]), FT_OK);
    }
    // The two held writes were cancelled before the driver took their data, so none of it reaches
    // the pipe.
    EXPECT_TRUE(drv.written(dev, 0x02).empty());
    // The closed handle starts nothing; TearDown releases the records.
    EXPECT_EQ(FT_ReadPipeAsync(handle_at_init, 0x82, in[0], 32, &records[0]), FT_INVALID_HANDLE);
}

TEST_F(async_test, close_keeps_the_result_of_a_transfer_that_had_completed) {
    make_records(2);
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t in[8] = {};
    ASSERT_EQ(FT_WritePipeAsync(handle, 0x02, block, sizeof block, &records[0]), FT_IO_PENDING);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &records[1]), FT_IO_PENDING);
    // Two bytes complete the read of eight as a short read, so the count kept across the close
    // must be 2, not the length asked for.
    drv.push_in(dev, 0x82, {9, 9});
    // Both completed in the driver, neither was fetched before the close.
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 0 && drv.written(dev, 0x02).size() == 8; }));
    EXPECT_EQ(close_bounded(handle), FT_OK);
    handle = nullptr;
    uint32_t done = 0;
    EXPECT_EQ(result(0, &done, true), FT_OK);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(result(1, &done, true), FT_OK);
    EXPECT_EQ(done, 2u);
}

TEST_F(async_test, unplug_ends_transfers_in_flight_and_refuses_new_ones) {
    make_records(2);
    uint8_t in[8];
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &records[0]), FT_IO_PENDING);
    drv.unplug(dev);
    uint32_t done = 99;
    // The status tells an unplug from a cancel or a close, both of which give
    // FT_OPERATION_ABORTED.
    EXPECT_EQ(result(0, &done, true), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(done, 0u);
    // Here the start itself reports the error, in place of FT_IO_PENDING, and the record stays
    // idle.
    EXPECT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &records[1]), FT_DEVICE_NOT_CONNECTED);
    // A start the driver refused leaves nothing in flight on the record.
    EXPECT_EQ(result(1, &done, false), FT_INVALID_PARAMETER);
}

TEST_F(async_test, a_record_is_released_only_when_no_transfer_of_it_is_in_flight) {
    make_records(1);
    FT_OVERLAPPED& r = records[0];
    uint8_t in[8];
    uint32_t done = 0;
    EXPECT_EQ(FT_GetOverlappedResult(handle, &r, &done, 0), FT_INVALID_PARAMETER);  // nothing started yet
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &r), FT_IO_PENDING);
    EXPECT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &r), FT_INVALID_PARAMETER);  // one at a time
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &r), FT_BUSY);
    EXPECT_EQ(FT_CancelOverlapped(handle, &r), FT_OK);
    // Cancelled, but not yet fetched: the driver may still be completing it.
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &r), FT_BUSY);
    // Fetching the final result is what makes the record idle again. Until then it counts as busy,
    // which is why both releases above were refused.
    EXPECT_EQ(FT_GetOverlappedResult(handle, &r, &done, 1), FT_OPERATION_ABORTED);
    // Initialising twice is refused, although the record is idle: it has to be released first.
    EXPECT_EQ(FT_InitializeOverlapped(handle, &r), FT_INVALID_PARAMETER);  // still initialised
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &r), FT_OK);
    // Null again, as in a zeroed FT_OVERLAPPED, so the calls below treat the record like one that
    // was not initialised.
    EXPECT_EQ(r.internal, nullptr);
    // Released: no longer a record of the library.
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &r), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReadPipeAsync(handle, 0x82, in, sizeof in, &r), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetOverlappedResult(handle, &r, &done, 0), FT_INVALID_PARAMETER);
    // TearDown expects the release of each entry in `records` to succeed, so the record has to be
    // an initialised one again.
    ASSERT_EQ(FT_InitializeOverlapped(handle, &r), FT_OK);  // TearDown releases it again
}

TEST_F(async_test, the_callers_context_field_is_left_alone) {
    // Not one of the fixture's `records`, so the test must release it itself.
    FT_OVERLAPPED r{};
    int mine = 0;
    // Set before the initialisation, so that a call which clears the whole structure would be
    // caught too.
    r.context = &mine;
    ASSERT_EQ(FT_InitializeOverlapped(handle, &r), FT_OK);
    uint8_t block[4] = {};
    ASSERT_EQ(FT_WritePipeAsync(handle, 0x02, block, 4, &r), FT_IO_PENDING);
    uint32_t done = 0;
    EXPECT_EQ(FT_GetOverlappedResult(handle, &r, &done, 1), FT_OK);
    EXPECT_EQ(r.context, &mine);
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &r), FT_OK);
    EXPECT_EQ(r.context, &mine);
}

// The reader's callback holds notify_lock while it waits for its own
// transfer, and FT_Close waits for the callback to return; the close cancels
// that transfer, so neither waits for the other.  Whether the callback waits
// before the close begins (with the device held) or after (the device no
// longer found), and a read that reaches the driver only after the close's
// cancel.
enum class callback_wait { before_the_close, after_the_close_began, read_issued_after_the_cancel };
// One timing of the callback's read against the close; the name becomes part of the test's name.
struct callback_case {
    const char* name;
    callback_wait when;
};
class async_callback_close : public async_test, public ::testing::WithParamInterface<callback_case> {
  protected:
    // What the callback reaches; it is a plain function.
    struct rig {
        standin_driver* drv = nullptr;
        int dev = 0;
        FT_HANDLE target = nullptr;
        callback_wait when = callback_wait::before_the_close;
        FT_OVERLAPPED record{};
        std::atomic<FT_STATUS> started{99};
        std::atomic<FT_STATUS> outcome{99};
        std::atomic<bool> saw_cancel{false};
    };
    // Set before the callback is registered and cleared after the close, when the reader has
    // ended. The callback ignores its context argument and takes all it needs from here.
    static inline rig* current = nullptr;

    static void callback(void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {
        rig& r = *current;
        // Static, so that the read's target stays valid even if the callback returned before the
        // driver had finished with it.
        static uint8_t buffer[64];
        r.started = FT_ReadPipeAsync(r.target, 0x82, buffer, sizeof buffer, &r.record);
        // Leaves `outcome` at 99, so a read that did not start fails the test instead of blocking
        // the callback.
        if (r.started.load() != FT_IO_PENDING) return;
        // The close has begun once it cancelled the device's requests.
        if (r.when == callback_wait::after_the_close_began)
            r.saw_cancel = r.drv->wait_for([&] { return r.drv->cancels(r.dev) > 0; });
        r.outcome = FT_GetOverlappedResult(r.target, &r.record, nullptr, 1);  // the data never comes
    }
};

TEST_P(async_callback_close, close_ends_a_transfer_the_callback_waits_for) {
    const callback_case& c = GetParam();
    rig r;
    r.drv = &drv;
    r.dev = dev;
    r.target = handle;
    r.when = c.when;
    current = &r;
    // Must come before the registration, since the callback uses the record as soon as a message
    // arrives.
    ASSERT_EQ(FT_InitializeOverlapped(handle, &r.record), FT_OK);
    ASSERT_EQ(FT_SetNotificationCallback(handle, callback, nullptr), FT_OK);
    const bool stalled = c.when == callback_wait::read_issued_after_the_cancel;
    // In the stalled case the read is held on its way into the driver, where a cancel does not
    // find it yet.
    drv.stall_reads(dev, stalled);
    // The message that makes the reader thread run the callback, which then starts its read.
    drv.notify(dev, {0x82, 0x00, 64, 0});
    if (stalled) {
        EXPECT_TRUE(drv.wait_for([&] { return drv.stalled_reads(dev) == 1; })) << "the callback's read on its way in";
    } else {
        EXPECT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 1; })) << "the callback's read pending";
    }
    FT_STATUS closed = 99;
    // FT_Close needs its own thread: it blocks until the callback has returned, and in the stalled
    // case this thread still has to let the read go on.
    deadline_thread closer([&] { closed = FT_Close(handle); });
    if (stalled) {
        // The read goes on into the driver once the close has cancelled.
        EXPECT_TRUE(drv.wait_for([&] { return drv.cancels(dev) > 0; }));
        // The read now becomes pending after the close's cancel has passed. It ends only because
        // the layer looks at `closing` once the request is issued and cancels it itself; without
        // that, callback and close would wait for each other for ever.
        drv.stall_reads(dev, false);
    }
    closer.join("FT_Close while the callback waits for its transfer");
    handle = nullptr;
    EXPECT_EQ(closed, FT_OK);
    EXPECT_EQ(r.started.load(), FT_IO_PENDING);
    // Aborted in all three cases, since no data is pushed.
    EXPECT_EQ(r.outcome.load(), FT_OPERATION_ABORTED);
    if (c.when == callback_wait::after_the_close_began) {
        EXPECT_TRUE(r.saw_cancel.load()) << "the callback saw the close's cancel before it waited";
    }
    EXPECT_EQ(drv.pending_reads(dev), 0);
    // The device is gone, so the record is released with no handle at all.
    EXPECT_EQ(FT_ReleaseOverlapped(nullptr, &r.record), FT_OK);
    // `r` is about to leave scope, so the pointer must not outlive it.
    current = nullptr;
}
// gtest appends the lambda's string to the test's name, so each must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    all, async_callback_close,
    ::testing::Values(callback_case{"waits_before_the_close", callback_wait::before_the_close},
                      callback_case{"waits_after_the_close_began", callback_wait::after_the_close_began},
                      callback_case{"read_issued_after_the_cancel", callback_wait::read_issued_after_the_cancel}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused call. `record` and `buffer` say whether a real pointer or null is passed, and
// `status` is the answer expected.
struct refusal {
    const char* name;
    bool read;
    uint8_t pipe;
    bool record;
    bool buffer;
    uint32_t length;
    FT_STATUS status;
};
class async_refusals : public async_test, public ::testing::WithParamInterface<refusal> {};
TEST_P(async_refusals, are_answered_without_a_driver_request) {
    const refusal& c = GetParam();
    make_records(1);
    uint8_t buffer[8] = {};
    // Both functions have the same signature, so one body tests reads and writes.
    auto fn = c.read ? FT_ReadPipeAsync : FT_WritePipeAsync;
    EXPECT_EQ(fn(handle, c.pipe, c.buffer ? buffer : nullptr, c.length, c.record ? &records[0] : nullptr), c.status);
    // Neither kind of request may have reached the driver: the arguments are checked first.
    EXPECT_EQ(drv.requests(dev, read_code) + drv.requests(dev, write_code), 0);
    uint32_t done = 0;
    EXPECT_EQ(result(0, &done, false), FT_INVALID_PARAMETER);  // nothing in flight
}
// Each row breaks one rule and keeps the other arguments good, so a refusal can have just that one
// cause. A wrong pipe or a missing record gives 6; a missing buffer or a zero length gives 16.
INSTANTIATE_TEST_SUITE_P(all, async_refusals,
                         ::testing::Values(refusal{"read_session_pipe", true, 0x01, true, true, 8, 6},
                                           refusal{"read_interrupt_pipe", true, 0x81, true, true, 8, 6},
                                           refusal{"write_interrupt_pipe", false, 0x81, true, true, 8, 6},
                                           refusal{"read_out_pipe", true, 0x02, true, true, 8, 6},
                                           refusal{"write_in_pipe", false, 0x82, true, true, 8, 6},
                                           refusal{"read_no_record", true, 0x82, false, true, 8, 6},
                                           refusal{"write_no_record", false, 0x02, false, true, 8, 6},
                                           refusal{"read_no_buffer", true, 0x82, true, false, 8, 16},
                                           refusal{"read_zero_length", true, 0x82, true, true, 0, 16},
                                           refusal{"write_no_buffer", false, 0x02, true, false, 8, 16},
                                           refusal{"write_zero_length", false, 0x02, true, true, 0, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(async_test, records_and_handles_are_checked) {
    int unrelated = 0;
    FT_OVERLAPPED r{};
    uint8_t buffer[4] = {};
    EXPECT_EQ(FT_InitializeOverlapped(&unrelated, &r), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_InitializeOverlapped(handle, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReadPipeAsync(&unrelated, 0x82, buffer, 4, &r), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, 4, &r), FT_INVALID_PARAMETER);  // never initialised
    EXPECT_EQ(FT_CancelOverlapped(handle, &r), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReleaseOverlapped(handle, nullptr), FT_INVALID_PARAMETER);
    // A record belongs to the device it was initialised for.
    const int other_dev = drv.add(make_device(1));
    FT_HANDLE other = nullptr;
    ASSERT_EQ(FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(other_dev)), FT_OPEN_BY_INDEX, &other), FT_OK);
    ASSERT_EQ(FT_InitializeOverlapped(handle, &r), FT_OK);
    // The handle itself is good, so the answer is FT_INVALID_PARAMETER and not FT_INVALID_HANDLE:
    // it is the record that does not fit the device. The refusal leaves the record idle, as the
    // next start shows.
    EXPECT_EQ(FT_ReadPipeAsync(other, 0x82, buffer, 4, &r), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, 4, &r), FT_IO_PENDING);
    // A cancel that got through would end the read, and the wait further down would return
    // FT_OPERATION_ABORTED instead of four bytes.
    EXPECT_EQ(FT_CancelOverlapped(other, &r), FT_INVALID_PARAMETER);
    uint32_t done = 0;
    EXPECT_EQ(FT_GetOverlappedResult(other, &r, &done, 0), FT_INVALID_PARAMETER);
    drv.push_in(dev, 0x82, {1, 2, 3, 4});
    // Completing and releasing a record need no handle.
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &r, &done, 1), FT_OK);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(FT_ReleaseOverlapped(nullptr, &r), FT_OK);
    // TearDown closes just the fixture's own handle, so a second device is closed by the test that
    // opened it.
    EXPECT_EQ(close_bounded(other), FT_OK);
}

TEST_F(async_test, the_streaming_mode_is_not_supported_by_the_driver) {
    EXPECT_EQ(FT_SetStreamPipe(handle, 0, 0, 0x82, 4096), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_SetStreamPipe(handle, 1, 1, 0, 0), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_ClearStreamPipe(handle, 1, 1, 0), FT_NOT_SUPPORTED);
    int unrelated = 0;
    // The handle is checked before the mode is refused, so an unknown one still gets its own
    // status.
    EXPECT_EQ(FT_SetStreamPipe(&unrelated, 0, 0, 0x82, 4096), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ClearStreamPipe(&unrelated, 0, 0, 0x82), FT_INVALID_HANDLE);
}

// A transfer that the driver ends with a time-out after moving `delivered` bytes.
struct time_out_case {
    const char* name;
    bool read;
    uint32_t delivered;  // of 8 asked for
    FT_STATUS status;
};
class async_time_out : public async_test, public ::testing::WithParamInterface<time_out_case> {};
// The same rule as for synchronous transfers in pipe_io.cpp. A read that got 8 of 8 bytes is whole
// and gives FT_OK; one with 5 of 8 stays FT_TIMEOUT. A write stays FT_TIMEOUT even with all 8
// bytes moved, because the rule covers reads alone.
TEST_P(async_time_out, counts_as_success_only_for_a_whole_read) {
    const time_out_case& c = GetParam();
    make_records(1);
    drv.set_transfers_time_out(dev, true);
    uint8_t buffer[8] = {};
    if (c.read) {
        // Pushed before the read starts, so the bytes are waiting when the driver gets the
        // request.
        drv.push_in(dev, 0x83, std::vector<uint8_t>(c.delivered, 0x5A));
        ASSERT_EQ(FT_ReadPipeAsync(handle, 0x83, buffer, sizeof buffer, &records[0]), FT_IO_PENDING);
    } else {
        ASSERT_EQ(FT_WritePipeAsync(handle, 0x03, buffer, sizeof buffer, &records[0]), FT_IO_PENDING);
    }
    uint32_t done = 99;
    EXPECT_EQ(result(0, &done, true), c.status);
    // The count is reported along with a time-out too, so the caller knows how much of the data
    // arrived.
    EXPECT_EQ(done, c.delivered);
}
INSTANTIATE_TEST_SUITE_P(all, async_time_out,
                         ::testing::Values(time_out_case{"read_whole", true, 8, FT_OK},
                                           time_out_case{"read_short", true, 5, FT_TIMEOUT},
                                           time_out_case{"write_whole", false, 8, FT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(async_test, one_thread_keeps_transfers_in_flight_while_another_closes) {
    constexpr size_t depth = 4;
    constexpr uint32_t piece = 256;
    make_records(depth);
    std::vector<std::vector<uint8_t>> buffers(depth, std::vector<uint8_t>(piece));
    std::atomic<bool> stop{false};
    // Pushes 768 bytes about every millisecond, enough for three reads at a time, so the loop has
    // completions to collect up to the moment of the close.
    deadline_thread feeder([&] {
        while (!stop.load()) {
            drv.push_in(dev, 0x82, pattern(piece * 3, 1));
            Sleep(1);
        }
    });
    std::atomic<uint64_t> received{0};
    std::atomic<int> unexpected{0};
    deadline_thread loop([&] {
        for (size_t i = 0; i < depth; ++i)
            if (FT_ReadPipeAsync(handle, 0x82, buffers[i].data(), piece, &records[i]) != FT_IO_PENDING) ++unexpected;
        for (size_t n = 0;; ++n) {
            // Takes the records in turn: 0, 1, 2, 3, then 0 again. Since each is started again
            // right after it is fetched, this is also the order of their starts, and the loop
            // waits for the oldest read.
            const size_t i = n % depth;
            uint32_t done = 0;
            const FT_STATUS s = FT_GetOverlappedResult(handle_at_init, &records[i], &done, 1);
            // The expected end: the close cancelled the read this thread was waiting for.
            if (s == FT_OPERATION_ABORTED) break;
            if (s != FT_OK) {
                ++unexpected;
                break;
            }
            received += done;
            // Uses handle_at_init because the main thread sets `handle` to null while this loop
            // may still be running. Passing the closed handle is intended, as the call must then
            // refuse it.
            const FT_STATUS again = FT_ReadPipeAsync(handle_at_init, 0x82, buffers[i].data(), piece, &records[i]);
            if (again == FT_INVALID_HANDLE) break;  // closed between the two calls
            if (again != FT_IO_PENDING) {
                ++unexpected;
                break;
            }
        }
    });
    // 50 pieces are 12800 bytes, so each of the four records has been started again many times
    // before the close comes in between.
    const bool flowing = drv.wait_for([&] { return received.load() >= 50 * piece; });
    EXPECT_TRUE(flowing);
    EXPECT_EQ(close_within_deadline(handle, "FT_Close while another thread keeps transfers in flight"), FT_OK);
    handle = nullptr;
    // The loop is joined before the feeder is told to stop, so data goes on arriving during the
    // whole close.
    loop.join("the transfer loop across the close");
    stop = true;
    feeder.join("the feeder");
    // The failure is recorded already, and the checks below assume that the loop was running.
    if (!flowing) return;
    EXPECT_EQ(unexpected.load(), 0);
    // Every record has ended: none is still in flight, so each is released.
    for (size_t i = 0; i < depth; ++i) {
        uint32_t done = 0;
        const FT_STATUS s = result(i, &done, false);
        // FT_OK belongs to a read that completed before the close, or to one whose restart was
        // refused; the others were aborted. FT_IO_INCOMPLETE would mean that the close had left a
        // request behind.
        EXPECT_TRUE(s == FT_OK || s == FT_OPERATION_ABORTED) << i << ": " << s;
    }
    EXPECT_EQ(drv.pending_reads(dev), 0);
}

// ------------------------------------------------------------ records belong to their device

using fifolynx::testing::foreign_case;
using fifolynx::testing::foreign_cases;
using fifolynx::testing::stage;

// The cases come from a shared header: each has a call to make with the other device's handle, and
// the stage the transfer is in when the call is made.
class foreign_handle : public async_test, public ::testing::WithParamInterface<foreign_case> {};

// Refused, and the transfer goes on as if the call had not been made: it
// completes with its bytes, and the record answers its own handle (and no
// handle) as before, also after FT_Close.
TEST_P(foreign_handle, is_refused_and_the_transfer_goes_on) {
    const foreign_case& c = GetParam();
    const int other_dev = drv.add(make_device(1));
    FT_HANDLE other = nullptr;
    ASSERT_EQ(FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(other_dev)), FT_OPEN_BY_INDEX, &other), FT_OK);
    make_records(1);
    FT_OVERLAPPED& r = records[0];
    uint8_t buffer[8] = {};
    const std::vector<uint8_t> sent = pattern(sizeof buffer, 3);
    // Before the first start as well: the record is tied to its device by the initialisation, not
    // by a transfer.
    EXPECT_EQ(FT_ReadPipeAsync(other, 0x82, buffer, sizeof buffer, &r), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, sizeof buffer, &r), FT_IO_PENDING);
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 1; }));
    // For the later stages the read first completes in the driver, but its result is not fetched,
    // so the refused call meets a finished transfer.
    if (c.when != stage::in_flight) {
        drv.push_in(dev, 0x82, sent);
        ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 0; }));
    }
    if (c.when == stage::closed) {
        // Completed in the driver, not fetched: FT_Close keeps the result.
        EXPECT_EQ(FT_Close(handle), FT_OK);
        handle = nullptr;
    }

    // Run on another thread because a wait that wrongly accepted the record would block as long as
    // the read is pending. This way the test can report it and go on.
    auto refused = std::async(std::launch::async, [&] { return c.call(other, &r); });
    if (refused.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the call with another device's handle still blocks after 5 s";
        // Without this, get() below would block for good on such a wait.
        drv.push_in(dev, 0x82, sent);  // lets a wait that took the record end
    }
    EXPECT_EQ(refused.get(), FT_INVALID_PARAMETER);

    if (c.when == stage::in_flight) {
        // A foreign cancel that got through would have taken the read away from the driver.
        EXPECT_EQ(drv.pending_reads(dev), 1);  // still at the driver
        drv.push_in(dev, 0x82, sent);
    }
    uint32_t done = 99;
    EXPECT_EQ(FT_GetOverlappedResult(handle_at_init, &r, &done, 1), FT_OK);
    EXPECT_EQ(done, sizeof buffer);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer));
    done = 99;
    // A second fetch, this time a poll without a handle, must repeat the outcome, so the first
    // fetch has not used it up.
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &r, &done, 0), FT_OK);
    EXPECT_EQ(done, sizeof buffer);
    EXPECT_EQ(FT_Close(other), FT_OK);
}

INSTANTIATE_TEST_SUITE_P(calls, foreign_handle, ::testing::ValuesIn(foreign_cases()),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ a poll of a half-done read

// The driver has put some of the read's bytes into the buffer, but a read
// counts its bytes at completion only: a poll, and a bounded wait that
// expires, say 0 however many have moved.
TEST_F(async_test, a_poll_of_a_half_done_read_counts_no_bytes) {
    make_records(1);
    // Keeps a read pending until its full length has arrived. Otherwise the first 1000 bytes would
    // complete it as a short read and there would be no half-done state to poll.
    drv.set_whole_reads(dev, true);
    std::vector<uint8_t> buffer(4096, 0xEE);
    const std::vector<uint8_t> sent = pattern(buffer.size(), 9);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer.data(), 4096, &records[0]), FT_IO_PENDING);
    drv.push_in(dev, 0x82, std::vector<uint8_t>(sent.begin(), sent.begin() + 1000));
    // Waits until the read has taken the bytes from the pipe. A poll made earlier would see 0
    // simply because nothing had moved yet.
    ASSERT_TRUE(drv.wait_for([&] { return drv.held(dev, 0x82) == 0; }));  // taken by the read
    ASSERT_EQ(drv.pending_reads(dev), 1);
    uint32_t done = 99;
    EXPECT_EQ(result(0, &done, false), FT_IO_INCOMPLETE);
    EXPECT_EQ(done, 0u);
    done = 99;
    // The wait runs out after 10 ms and must report 0, not the 1000 bytes already in the buffer.
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &records[0], &done, 10), FT_IO_INCOMPLETE);
    EXPECT_EQ(done, 0u);

    // The remaining 3096 bytes complete the read, and the count goes from 0 to 4096 in one step.
    drv.push_in(dev, 0x82, std::vector<uint8_t>(sent.begin() + 1000, sent.end()));
    EXPECT_EQ(result(0, &done, true), FT_OK);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(buffer, sent);
}

// ------------------------------------------------------------ the bounded wait

// The time runs out: a distinct status, no bytes, and nothing else changes.
// The request stays at the driver, the record stays busy, and the transfer
// completes later with its bytes.
TEST_F(async_test, a_bounded_wait_that_expires_leaves_the_transfer_in_flight) {
    make_records(1);
    uint8_t buffer[16] = {};
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, sizeof buffer, &records[0]), FT_IO_PENDING);
    // 0 ms is a plain poll, while 1 and 50 ms really wait. `done` is set to 99 anew on each pass,
    // so a zero left from the pass before cannot hide a missing write.
    for (const uint32_t ms : {0u, 1u, 50u}) {
        uint32_t done = 99;
        EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &records[0], &done, ms), FT_IO_INCOMPLETE) << ms << " ms";
        EXPECT_EQ(done, 0u) << ms << " ms";
    }
    EXPECT_EQ(drv.pending_reads(dev), 1);
    EXPECT_EQ(FT_ReleaseOverlapped(handle, &records[0]), FT_BUSY);
    EXPECT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, sizeof buffer, &records[0]), FT_INVALID_PARAMETER);  // busy

    const std::vector<uint8_t> sent = pattern(sizeof buffer, 5);
    drv.push_in(dev, 0x82, sent);
    uint32_t done = 99;
    // The bound is generous, but it still makes a lost completion fail the test instead of hanging
    // it.
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &records[0], &done, 10000), FT_OK);
    EXPECT_EQ(done, sizeof buffer);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer));
}

// A completion that lands just as the time runs out is the outcome, not an
// expiry: the stand-in completes the read at the moment the wait expires.
TEST_F(async_test, a_bounded_wait_reports_a_completion_that_lands_as_it_expires) {
    make_records(1);
    uint8_t buffer[16] = {};
    const std::vector<uint8_t> sent = pattern(sizeof buffer, 6);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, sizeof buffer, &records[0]), FT_IO_PENDING);
    drv.at_wait_expiry([&] { drv.push_in(dev, 0x82, sent); });
    uint32_t done = 99;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &records[0], &done, 20), FT_OK);
    EXPECT_EQ(done, sizeof buffer);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer));
}

// What ends a transfer while a bounded wait (30 s) is blocked on it; the
// wait returns with the transfer's outcome long before its time is up.
struct ending_during_wait {
    const char* name;
    FT_STATUS expected;
    uint32_t count;
};

class bounded_wait_ended : public async_test, public ::testing::WithParamInterface<ending_during_wait> {};

TEST_P(bounded_wait_ended, returns_the_outcome_at_once) {
    const ending_during_wait& c = GetParam();
    make_records(1);
    uint8_t buffer[16] = {};
    const std::vector<uint8_t> sent = pattern(sizeof buffer, 8);
    ASSERT_EQ(FT_ReadPipeAsync(handle, 0x82, buffer, sizeof buffer, &records[0]), FT_IO_PENDING);
    auto waiter = std::async(std::launch::async, [&] {
        uint32_t done = 99;
        // The bound also limits a failing test: a failed ASSERT below returns, and destroying a
        // std::async future waits for its thread, which comes back after 30 s at the latest.
        const FT_STATUS status = FT_GetOverlappedResultTimeout(handle_at_init, &records[0], &done, 30000);
        return std::make_pair(status, done);
    });
    // Makes sure that the wait is really blocked before the transfer is ended. Otherwise the call
    // might find a finished transfer, and the test would not show that a blocked wait wakes up.
    ASSERT_TRUE(drv.wait_for([&] { return drv.completion_waiters() == 1; })) << "the wait never blocked";
    const std::string how = c.name;
    // On a thread of its own, so that an end that waits for the waiter shows
    // as a waiter that does not return.
    auto ending = std::async(std::launch::async, [&] {
        if (how == "completion") {
            drv.push_in(dev, 0x82, sent);
        } else if (how == "close") {
            return FT_Close(handle_at_init);
        } else {
            drv.unplug(dev);
        }
        return FT_STATUS{FT_OK};
    });
    // 10 s is well below the wait's own 30 s, so a wait that merely expired cannot pass for one
    // that was woken.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the bounded wait did not return within 10 s of the " << how;
    EXPECT_EQ(ending.get(), FT_OK);
    // Done after get(), when FT_Close has returned, so that TearDown does not close the device
    // again.
    if (how == "close") handle = nullptr;
    const auto [status, done] = waiter.get();
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(done, c.count);
    if (how == "completion") {
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer));
    }
    // The outcome stays with the record.
    uint32_t again = 99;
    // Polls without a handle, because in the close case the device is no longer registered.
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &records[0], &again, 0), c.expected);
    EXPECT_EQ(again, c.count);
}

INSTANTIATE_TEST_SUITE_P(ways, bounded_wait_ended,
                         ::testing::Values(ending_during_wait{"completion", FT_OK, 16},
                                           ending_during_wait{"close", FT_OPERATION_ABORTED, 0},
                                           ending_during_wait{"unplug", FT_DEVICE_NOT_CONNECTED, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(async_test, a_bounded_wait_checks_its_record) {
    make_records(1);
    // Zeroed but not initialised, unlike records[0], which is initialised and idle. Together with
    // the null pointer below, these are the three ways a record can have no transfer to wait for.
    FT_OVERLAPPED bare{};
    uint32_t done = 0;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &records[0], &done, 10), FT_INVALID_PARAMETER);  // nothing started
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, &bare, &done, 10), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetOverlappedResultTimeout(handle, nullptr, &done, 10), FT_INVALID_PARAMETER);
}

}  // namespace
