// The FT_OVERLAPPED records beyond starting and completing transfers: a
// record refuses another device's handle and its transfer goes on; a poll
// counts no bytes before the transfer has completed, however many moved; the
// bounded wait (FT_GetOverlappedResultTimeout) expires without touching the
// transfer, and returns at once when a completion, FT_Close or an unplug ends
// the transfer it is waiting for.
#include "handler_rig.hpp"

#include "pipe.hpp"
#include "testing/foreign_record_cases.hpp"

#include <functional>
#include <future>
#include <string>

using namespace handler_rig;

namespace {

constexpr uint32_t length = 4096;

// An initialised record; released at the end once its transfer has ended.
struct record {
    FT_OVERLAPPED ov{};
    explicit record(FT_HANDLE handle) { EXPECT_EQ(FT_InitializeOverlapped(handle, &ov), FT_OK); }
    ~record() {
        if (!ov.internal) return;
        uint32_t ignored = 0;
        if (FT_GetOverlappedResultTimeout(nullptr, &ov, &ignored, 10000) == FT_IO_INCOMPLETE) {
            ADD_FAILURE() << "the record's transfer was still in flight 10 s after the test";
            return;  // leaked rather than freed under a transfer in flight
        }
        EXPECT_EQ(FT_ReleaseOverlapped(nullptr, &ov), FT_OK);
    }
    record(const record&) = delete;
    record& operator=(const record&) = delete;
    // Threads blocked in a wait for the record's transfer.
    unsigned waiters() const {
        const auto* slot = static_cast<const vezari3do::async_slot*>(ov.internal);
        return slot && slot->transfer ? slot->transfer->waiters() : 0;
    }
    bool done() const {
        const auto* slot = static_cast<const vezari3do::async_slot*>(ov.internal);
        return slot && slot->transfer && slot->transfer->done();
    }
};

// Runs `call` on a thread of its own and gives its outcome, or fails the test
// when it has not returned within `limit` (then `unblock` runs, so the call
// can end before the test goes on).
template <typename Call>
auto within(std::chrono::milliseconds limit, const char* what, Call call, const std::function<void()>& unblock) {
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " had not returned after " << limit.count() << " ms";
        unblock();
    }
    return running.get();
}

// ------------------------------------------------------------ records belong to their device

using fifolynx::testing::foreign_case;
using fifolynx::testing::foreign_cases;
using fifolynx::testing::stage;

class foreign_handle : public ::testing::TestWithParam<foreign_case> {};

// Refused, and the transfer goes on as if the call had not been made: it
// completes with its bytes, and the record answers its own handle (and no
// handle) as before, also after FT_Close.
TEST_P(foreign_handle, is_refused_and_the_transfer_goes_on) {
    const foreign_case& c = GetParam();
    opened dev;
    opened other;
    record r(dev.handle);
    std::vector<uint8_t> buffer(length, 0xEE);
    const auto bytes = pattern(length, 3);
    EXPECT_EQ(FT_ReadPipeAsync(other.handle, 0x82, buffer.data(), length, &r.ov), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), length, &r.ov), FT_IO_PENDING);
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    FT_HANDLE own = dev.handle;
    if (c.when != stage::in_flight) {
        dev.model->inject(0, bytes, false);
        ASSERT_TRUE(eventually([&] { return r.done(); })) << "the read never completed";
    }
    if (c.when == stage::closed) {
        EXPECT_EQ(dev.close(), FT_OK);
    }

    const FT_STATUS refused = within(
        5000ms, "the call with another device's handle", [&] { return c.call(other.handle, &r.ov); },
        [&] { dev.model->inject(0, bytes, false); });
    EXPECT_EQ(refused, FT_INVALID_PARAMETER);

    if (c.when == stage::in_flight) {
        EXPECT_FALSE(r.done());
        EXPECT_EQ(dev.in_flight(0x82), 1u);  // still at the chip
        dev.model->inject(0, bytes, false);
    }
    uint32_t moved = 99;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(own, &r.ov, &moved, 10000), FT_OK);
    EXPECT_EQ(moved, length);
    EXPECT_EQ(buffer, bytes);
    moved = 99;
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &r.ov, &moved, 0), FT_OK);
    EXPECT_EQ(moved, length);
}

INSTANTIATE_TEST_SUITE_P(calls, foreign_handle, ::testing::ValuesIn(foreign_cases()),
                         [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ a poll of a half-done read

// The piece size and pipe budget for one test; the defaults again after it.
struct pieces_of {
    pieces_of(uint32_t piece, uint32_t budget) {
        vezari3do::set_bulk_piece_size(piece);
        vezari3do::set_bulk_pipe_budget(budget);
    }
    ~pieces_of() {
        vezari3do::set_bulk_piece_size(0);
        vezari3do::set_bulk_pipe_budget(0);
    }
    pieces_of(const pieces_of&) = delete;
    pieces_of& operator=(const pieces_of&) = delete;
};

// A 64 KiB read in 16 KiB pieces, two in flight: the chip sends 32 KiB and
// keeps the read open (no short packet).  The first two pieces have
// completed, their bytes are in the buffer and the library has sent the next
// two pieces, yet a poll and an expired bounded wait count 0 bytes.
TEST(half_done_read, is_polled_with_no_bytes_counted) {
    const pieces_of pieces(16 << 10, 32 << 10);
    opened dev;
    dev.model->set_read_end(emu::read_end::short_packet);
    constexpr uint32_t total = 64 << 10;
    record r(dev.handle);
    std::vector<uint8_t> buffer(total, 0xEE);
    const auto bytes = pattern(total, 11);
    dev.clear_traffic();
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), total, &r.ov), FT_IO_PENDING);
    ASSERT_TRUE(dev.wait_in_flight(0x82, 2));
    dev.model->inject(0, std::span<const uint8_t>(bytes.data(), total / 2), false);
    // The third and fourth pieces go out only after the first two completed.
    ASSERT_TRUE(eventually([&] {
        size_t pieces_sent = 0;
        for (const auto& t : dev.traffic())
            if (t.type == emu::traffic_entry::kind::bulk && t.endpoint == 0x82) ++pieces_sent;
        return pieces_sent == 4 && dev.in_flight(0x82) == 2;
    })) << "the read never moved its first half";
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + total / 2, buffer.begin()));

    uint32_t moved = 99;
    EXPECT_EQ(FT_GetOverlappedResult(dev.handle, &r.ov, &moved, 0), FT_IO_INCOMPLETE);
    EXPECT_EQ(moved, 0u);
    moved = 99;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, 10), FT_IO_INCOMPLETE);
    EXPECT_EQ(moved, 0u);

    dev.model->inject(0, std::span<const uint8_t>(bytes.data() + total / 2, total / 2), false);
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, 10000), FT_OK);
    EXPECT_EQ(moved, total);
    EXPECT_EQ(buffer, bytes);
}

// ------------------------------------------------------------ the bounded wait

// The time runs out: a distinct status, no bytes, and nothing else changes.
// The read stays at the chip, the record stays busy, and the transfer
// completes later with its bytes.
TEST(bounded_wait, that_expires_leaves_the_transfer_in_flight) {
    opened dev;
    record r(dev.handle);
    std::vector<uint8_t> buffer(length, 0xEE);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), length, &r.ov), FT_IO_PENDING);
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    for (const uint32_t ms : {0u, 1u, 50u}) {
        uint32_t moved = 99;
        EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, ms), FT_IO_INCOMPLETE) << ms << " ms";
        EXPECT_EQ(moved, 0u) << ms << " ms";
    }
    EXPECT_FALSE(r.done());
    EXPECT_EQ(dev.in_flight(0x82), 1u);
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &r.ov), FT_BUSY);
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), length, &r.ov), FT_INVALID_PARAMETER);  // busy

    const auto bytes = pattern(length, 5);
    dev.model->inject(0, bytes, false);
    uint32_t moved = 99;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, 10000), FT_OK);
    EXPECT_EQ(moved, length);
    EXPECT_EQ(buffer, bytes);
}

// What ends a transfer while a bounded wait of 30 s is blocked on it; the
// wait returns with the transfer's outcome long before its time is up.
enum class ender { completion, close, unplug };

struct ending_case {
    const char* name;
    ender how;
    FT_STATUS expected;
    uint32_t count;
};

class bounded_wait_ended : public ::testing::TestWithParam<ending_case> {};

TEST_P(bounded_wait_ended, returns_the_outcome_at_once) {
    const ending_case& c = GetParam();
    opened dev;
    record r(dev.handle);
    std::vector<uint8_t> buffer(length, 0xEE);
    const auto bytes = pattern(length, 8);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), length, &r.ov), FT_IO_PENDING);
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    auto waiter = std::async(std::launch::async, [&] {
        uint32_t moved = 99;
        const FT_STATUS status = FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, 30000);
        return std::make_pair(status, moved);
    });
    ASSERT_TRUE(eventually([&] { return r.waiters() == 1; })) << "the wait never blocked";
    // On a thread of its own, so that an end that waits for the waiter shows
    // as a waiter that does not return.
    auto ending = std::async(std::launch::async, [&]() -> FT_STATUS {
        switch (c.how) {
            case ender::completion:
                dev.model->inject(0, bytes, false);
                break;
            case ender::close:
                return FT_Close(dev.handle);  // dev.handle stays as the waiter's argument
            case ender::unplug:
                dev.unplug();
                break;
        }
        return FT_OK;
    });
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready)
        << "the bounded wait did not return within 10 s of the " << c.name;
    EXPECT_EQ(ending.get(), FT_OK);
    const auto [status, moved] = waiter.get();
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(moved, c.count);
    if (c.how == ender::completion) {
        EXPECT_EQ(buffer, bytes);
    }
    if (c.how == ender::close) dev.handle = nullptr;
    // The outcome stays with the record.
    uint32_t again = 99;
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &r.ov, &again, 0), c.expected);
    EXPECT_EQ(again, c.count);
}

INSTANTIATE_TEST_SUITE_P(ways, bounded_wait_ended,
                         ::testing::Values(ending_case{"completion", ender::completion, FT_OK, length},
                                           ending_case{"close", ender::close, FT_OPERATION_ABORTED, 0},
                                           ending_case{"unplug", ender::unplug, FT_DEVICE_NOT_CONNECTED, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(bounded_wait, checks_its_record) {
    opened dev;
    record r(dev.handle);
    FT_OVERLAPPED bare{};
    uint32_t moved = 0;
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &r.ov, &moved, 10), FT_INVALID_PARAMETER);  // nothing started
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, &bare, &moved, 10), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetOverlappedResultTimeout(dev.handle, nullptr, &moved, 10), FT_INVALID_PARAMETER);
}

}  // namespace
