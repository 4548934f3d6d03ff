// The receive ring on its own: one read per fill across the ring's end, short reads,
// the free-room bound, the two-part drain and the two threads' hand-over.
#include "receive_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using fifolynx::bridge::receive_ring;

// Where a read that crosses the ring's end stores its bytes: the producer's
// staging area, not the ring.
constexpr int64_t staging = -1;

struct read_call {
    int64_t offset;  // index in the ring where the read stored its bytes, or `staging`
    uint32_t len;    // bytes asked for
    bool operator==(const read_call&) const = default;
};

void PrintTo(const read_call& c, std::ostream* os) { *os << "{" << c.offset << ", " << c.len << "}"; }

// A device pipe that produces a running byte sequence (value = position mod
// 251) and records where each read put its bytes.
class sequence_pipe {
  public:
    explicit sequence_pipe(const uint8_t* ring_start) : base_(ring_start) {}
    // Answers of successive reads: how many bytes to deliver (-1: all asked).
    std::vector<int64_t> answers;
    std::vector<read_call> calls;
    uint64_t produced = 0;

    uint32_t operator()(uint8_t* dst, uint32_t len) {
        const std::ptrdiff_t at = dst - base_;
        calls.push_back({at >= 0 && at < std::ptrdiff_t{receive_ring::size} ? at : staging, len});
        const size_t i = calls.size() - 1;
        const int64_t answer = i < answers.size() ? answers[i] : -1;
        const uint32_t give = answer < 0 ? len : static_cast<uint32_t>(std::min<int64_t>(answer, len));
        for (uint32_t k = 0; k < give; ++k) dst[k] = static_cast<uint8_t>((produced + k) % 251);
        produced += give;
        return answer < 0 ? len : static_cast<uint32_t>(answer);  // may claim more than asked
    }

  private:
    const uint8_t* base_;
};

// Finds the ring's storage by a first one-byte read at index 0.
const uint8_t* ring_base(receive_ring& ring) {
    const uint8_t* base = nullptr;
    ring.fill(1, [&](uint8_t* dst, uint32_t) {
        base = dst;
        dst[0] = 0;
        return 1u;
    });
    ring.drain(1, [](const uint8_t*, uint32_t, uint32_t) { return true; });
    return base;
}

// Moves both indices forward by k, leaving the ring empty.
void advance(receive_ring& ring, uint32_t k) {
    while (k > 0) {
        const uint32_t step = std::min(k, receive_ring::max_unread);
        ring.fill(step, [](uint8_t*, uint32_t len) { return len; });
        ring.drain(step, [](const uint8_t*, uint32_t, uint32_t) { return true; });
        k -= step;
    }
}

// Appends k filler bytes without reading them.
void add_unread(receive_ring& ring, uint32_t k) {
    ring.fill(k, [](uint8_t* dst, uint32_t len) {
        std::memset(dst, 0xEE, len);
        return len;
    });
}

std::vector<uint8_t> drain_all(receive_ring& ring, uint32_t max) {
    std::vector<uint8_t> out(max);
    const int32_t n = ring.drain(max, [&](const uint8_t* src, uint32_t len, uint32_t offset) {
        std::memcpy(out.data() + offset, src, len);
        return true;
    });
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST(ReceiveRing, StartsEmpty) {
    auto ring = std::make_unique<receive_ring>();
    EXPECT_EQ(ring->unread(), 0u);
    bool called = false;
    EXPECT_EQ(ring->drain(100,
                          [&](const uint8_t*, uint32_t, uint32_t) {
                              called = true;
                              return true;
                          }),
              0);
    EXPECT_FALSE(called);
}

struct fill_case {
    const char* name;
    uint32_t start;          // both indices start here
    uint32_t unread_before;  // filler bytes already unread at the start
    uint32_t announced;
    std::vector<int64_t> answers;  // per read: bytes delivered (-1: all)
    std::vector<read_call> expected_calls;
    uint32_t expected_stored;
    uint32_t expected_write_index;
};

void PrintTo(const fill_case& c, std::ostream* os) { *os << c.name; }

class FillCase : public ::testing::TestWithParam<fill_case> {};

TEST_P(FillCase, ReadsWhereAndWhatItShould) {
    const fill_case& c = GetParam();
    auto ring = std::make_unique<receive_ring>();
    const uint8_t* base = ring_base(*ring);
    advance(*ring, c.start + receive_ring::size - 1);  // the first probe moved both by 1
    ASSERT_EQ(ring->read_index(), c.start % receive_ring::size);
    add_unread(*ring, c.unread_before);

    sequence_pipe pipe(base);
    pipe.answers = c.answers;
    EXPECT_EQ(ring->fill(c.announced, pipe), c.expected_stored);
    EXPECT_EQ(pipe.calls, c.expected_calls);
    EXPECT_EQ(ring->write_index(), c.expected_write_index);
    EXPECT_EQ(ring->unread(), c.unread_before + c.expected_stored);
    EXPECT_LE(ring->unread(), receive_ring::max_unread);

    // The stored bytes come out after the filler, in order.
    std::vector<uint8_t> out = drain_all(*ring, receive_ring::size);
    ASSERT_EQ(out.size(), c.unread_before + c.expected_stored);
    for (uint32_t k = 0; k < c.expected_stored; ++k) {
        ASSERT_EQ(out[c.unread_before + k], k % 251) << "byte " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReceiveRing, FillCase,
    ::testing::Values(
        fill_case{"fits_in_one_read", 0, 0, 10, {}, {{0, 10}}, 10, 10},
        // Across the end: one read of the whole length, copied to both parts.
        fill_case{"split_at_the_end", 65500, 0, 100, {}, {{staging, 100}}, 100, 64},
        fill_case{"ends_exactly_at_the_end", 65436, 0, 100, {}, {{65436, 100}}, 100, 0},
        fill_case{"short_single_read_keeps_what_arrived", 0, 0, 100, {40}, {{0, 100}}, 40, 40},
        fill_case{"short_read_across_the_end_fills_the_first_part", 65500, 0, 100, {20}, {{staging, 100}}, 20, 65520},
        fill_case{"short_read_across_the_end_reaches_the_second_part", 65500, 0, 100, {50}, {{staging, 100}}, 50, 14},
        fill_case{"failed_read_across_the_end", 65500, 0, 100, {0}, {{staging, 100}}, 0, 65500},
        fill_case{"reader_claiming_more_is_clamped", 0, 0, 10, {500}, {{0, 10}}, 10, 10},
        fill_case{"reader_claiming_more_across_the_end_is_clamped", 65530, 0, 10, {500}, {{staging, 10}}, 10, 4},
        fill_case{"free_room_bounds_a_read", 0, 65000, 1000, {}, {{65000, 535}}, 535, 65535},
        fill_case{"free_room_bounds_a_split_read", 100, 65400, 1000, {}, {{staging, 135}}, 135, 99},
        fill_case{"full_ring_reads_nothing", 7, 65535, 10, {}, {}, 0, 6},
        fill_case{"zero_announced_reads_nothing", 5, 0, 0, {}, {}, 0, 5},
        fill_case{"announced_beyond_the_ring", 0, 0, 0xFFFFFFFFu, {}, {{0, 65535}}, 65535, 65535}),
    [](const auto& info) { return std::string(info.param.name); });

struct drain_case {
    const char* name;
    uint32_t start;
    uint32_t stored;
    uint32_t max;
    std::vector<read_call> expected_parts;  // {ring index, len}
};

void PrintTo(const drain_case& c, std::ostream* os) { *os << c.name; }

class DrainCase : public ::testing::TestWithParam<drain_case> {};

TEST_P(DrainCase, CopiesInOrderAndAdvances) {
    const drain_case& c = GetParam();
    auto ring = std::make_unique<receive_ring>();
    const uint8_t* base = ring_base(*ring);
    advance(*ring, c.start + receive_ring::size - 1);
    sequence_pipe pipe(base);
    ring->fill(c.stored, pipe);

    std::vector<uint8_t> dest(c.max + 8, 0xAB);
    std::vector<read_call> parts;
    const int32_t n = ring->drain(c.max, [&](const uint8_t* src, uint32_t len, uint32_t offset) {
        parts.push_back({static_cast<uint32_t>(src - base), len});
        std::memcpy(dest.data() + offset, src, len);
        return true;
    });
    const uint32_t expected = std::min(c.max, c.stored);
    EXPECT_EQ(n, static_cast<int32_t>(expected));
    EXPECT_EQ(parts, c.expected_parts);
    for (uint32_t k = 0; k < expected; ++k) ASSERT_EQ(dest[k], k % 251) << "byte " << k;
    for (size_t k = expected; k < dest.size(); ++k) ASSERT_EQ(dest[k], 0xAB) << "untouched " << k;
    EXPECT_EQ(ring->unread(), c.stored - expected);
    EXPECT_EQ(ring->read_index(), (c.start + expected) % receive_ring::size);
}

INSTANTIATE_TEST_SUITE_P(ReceiveRing, DrainCase,
                         ::testing::Values(drain_case{"all_in_one_part", 0, 100, 100, {{0, 100}}},
                                           drain_case{"fewer_unread_than_asked", 10, 30, 1000, {{10, 30}}},
                                           drain_case{"part_of_the_unread", 10, 30, 7, {{10, 7}}},
                                           drain_case{"split_at_the_end", 65500, 100, 100, {{65500, 36}, {0, 64}}},
                                           drain_case{"ends_exactly_at_the_end", 65436, 100, 100, {{65436, 100}}},
                                           drain_case{"whole_ring", 1, 65535, 65536, {{1, 65535}}},
                                           drain_case{
                                               "whole_ring_split", 30000, 65535, 65535, {{30000, 35536}, {0, 29999}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveRing, FailedCopyConsumesNothing) {
    auto ring = std::make_unique<receive_ring>();
    advance(*ring, 65500);
    add_unread(*ring, 100);
    for (int failing_part = 0; failing_part < 2; ++failing_part) {
        int part = 0;
        EXPECT_EQ(ring->drain(100, [&](const uint8_t*, uint32_t, uint32_t) { return part++ != failing_part; }), -1);
        EXPECT_EQ(ring->unread(), 100u);
        EXPECT_EQ(ring->read_index(), 65500u);
    }
}

TEST(ReceiveRing, UnreadBytesAreNeverOverwritten) {
    auto ring = std::make_unique<receive_ring>();
    const uint8_t* base = ring_base(*ring);
    sequence_pipe pipe(base);
    // 65536 more bytes announced than are read: the ring keeps the oldest
    // 65535, the rest stays in the device.
    EXPECT_EQ(ring->fill(40000, pipe), 40000u);
    EXPECT_EQ(ring->fill(25536, pipe), 25535u);
    EXPECT_EQ(ring->fill(1000, pipe), 0u);
    EXPECT_EQ(ring->unread(), 65535u);
    std::vector<uint8_t> out = drain_all(*ring, receive_ring::size);
    ASSERT_EQ(out.size(), 65535u);
    for (uint32_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k % 251) << "byte " << k;
}

// Two producer threads (the library may run callbacks at once) and one
// consumer move several megabytes through the ring; every byte must come out
// once and in order, and the producers never read at the same time.  The
// threads only record what they see: whatever goes wrong, they are stopped
// and joined, and the test's assertions run on its own thread after that.
TEST(ReceiveRing, ProducersAndConsumerHandOverEveryByteInOrder) {
    auto ring = std::make_unique<receive_ring>();
    constexpr uint64_t total = 4u << 20;
    std::atomic<uint64_t> produced{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> stop{false};
    uint64_t next_value = 0;  // guarded by the ring's fill lock (touched only inside readers)

    auto producer = [&](uint32_t chunk) {
        while (produced.load() < total && !stop.load()) {
            ring->fill(chunk, [&](uint8_t* dst, uint32_t len) {
                if (inside.fetch_add(1) != 0) overlapped = true;
                const uint64_t left = total - next_value;
                const uint32_t give = static_cast<uint32_t>(std::min<uint64_t>(len, left));
                for (uint32_t k = 0; k < give; ++k) dst[k] = static_cast<uint8_t>((next_value + k) % 251);
                next_value += give;
                produced.store(next_value);
                inside.fetch_sub(1);
                return give;
            });
            std::this_thread::yield();
        }
    };
    std::thread p1(producer, 1000);
    std::thread p2(producer, 7777);

    // The consumer, on this thread: stops at the first byte out of order,
    // or when nothing has moved for a long while.
    uint64_t consumed = 0;
    std::optional<uint64_t> first_wrong;
    bool stalled = false;
    std::vector<uint8_t> buf(3000);
    auto last_progress = std::chrono::steady_clock::now();
    while (consumed < total && !first_wrong && !stalled) {
        const int32_t n =
            ring->drain(static_cast<uint32_t>(buf.size()), [&](const uint8_t* src, uint32_t len, uint32_t off) {
                std::memcpy(buf.data() + off, src, len);
                return true;
            });
        for (int32_t k = 0; k < n && !first_wrong; ++k)
            if (buf[k] != (consumed + k) % 251) first_wrong = consumed + k;
        consumed += static_cast<uint64_t>(n > 0 ? n : 0);
        if (n > 0) {
            last_progress = std::chrono::steady_clock::now();
        } else {
            stalled = std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(30);
            std::this_thread::yield();
        }
    }
    stop.store(true);
    p1.join();
    p2.join();
    EXPECT_FALSE(first_wrong.has_value()) << "byte " << first_wrong.value_or(0) << " out of order";
    EXPECT_FALSE(stalled) << "nothing arrived for 30 s after byte " << consumed;
    EXPECT_EQ(consumed, total);
    EXPECT_FALSE(overlapped.load());
    if (!first_wrong && !stalled) {
        EXPECT_EQ(ring->unread(), 0u);
    }
}

}  // namespace
