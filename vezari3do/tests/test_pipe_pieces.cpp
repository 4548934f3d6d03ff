// Large and cancellable pipe transfers: one start-session command with the
// full length, the bulk data in pieces that fit the kernel's usbfs memory
// limit (the rig enforces the kernel's default of 16 MiB), fewer in flight
// while usbfs is short of memory and as many as before once it is back, a
// read that ends at a short piece, a time-out for the whole read, counts over
// all pieces, and a close that cancels a transfer waiting for bytes that
// never come.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "pipe.hpp"

#include <libusb.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <thread>

using namespace handler_rig;

namespace {

using emu::traffic_entry;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t MiB = 1u << 20;
constexpr uint32_t PACKET = 1024;  // SuperSpeed bulk wMaxPacketSize of the model

// Sets the library's piece size for one test.
struct piece_size {
    explicit piece_size(uint32_t bytes) { vezari3do::set_bulk_piece_size(bytes); }
    ~piece_size() { vezari3do::set_bulk_piece_size(vezari3do::DEFAULT_BULK_PIECE_SIZE); }
};

// Sets the library's pipe budget for one test.
struct pipe_budget {
    explicit pipe_budget(uint32_t bytes) { vezari3do::set_bulk_pipe_budget(bytes); }
    ~pipe_budget() { vezari3do::set_bulk_pipe_budget(0); }
};

// Sets the testbed's usbfs memory limit until restore() or the end of the
// test.
struct usbfs_limit {
    explicit usbfs_limit(size_t bytes) { environment::get().set_usbfs_memory_limit(bytes); }
    ~usbfs_limit() { restore(); }
    void restore() { environment::get().set_usbfs_memory_limit(emu::testbed::default_usbfs_memory_limit); }
};

// Records of asynchronous transfers.  Declared before the device they run
// on, so that its close has ended every transfer before they are released.
struct records {
    std::vector<FT_OVERLAPPED> ov;
    explicit records(size_t n) : ov(n) {}
    ~records() {
        for (FT_OVERLAPPED& o : ov)
            if (o.internal) FT_ReleaseOverlapped(nullptr, &o);
    }
    records(const records&) = delete;
    records& operator=(const records&) = delete;
};

// The outcome of an asynchronous transfer once it completed; FT_IO_INCOMPLETE
// when it had not completed within `limit`.
FT_STATUS result_within(FT_OVERLAPPED& ov, uint32_t* moved, std::chrono::milliseconds limit = 10s) {
    FT_STATUS status = FT_IO_INCOMPLETE;
    eventually(
        [&] {
            status = FT_GetOverlappedResult(nullptr, &ov, moved, 0);
            return status != FT_IO_INCOMPLETE;
        },
        limit);
    return status;
}

// The session commands and the bulk pieces of one transfer on data_ep.
struct wire {
    std::vector<emu::session_command> commands;
    std::vector<size_t> pieces;  // bytes of each URB (OUT: sent, IN: delivered), in order
};

wire wire_of(const plugged& dev, uint8_t data_ep) {
    wire w;
    for (const auto& t : dev.traffic()) {
        if (t.type != traffic_entry::kind::bulk) continue;
        if (t.endpoint == 0x01)
            w.commands.push_back(as_command(t));
        else if (t.endpoint == data_ep)
            w.pieces.push_back(t.length);
    }
    return w;
}

// ------------------------------------------------------------ large transfers

struct large_case {
    const char* name;
    bool write;
    uint32_t length;
};

class large : public ::testing::TestWithParam<large_case> {};

TEST_P(large, succeeds_under_the_default_usbfs_limit) {
    const large_case& c = GetParam();
    ASSERT_EQ(environment::get().usbfs_memory_limit(), emu::testbed::default_usbfs_memory_limit);
    opened dev;
    const auto bytes = pattern(c.length);
    dev.clear_traffic();
    uint32_t moved = 0;
    if (c.write) {
        ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, const_cast<uint8_t*>(bytes.data()), c.length, &moved, 0), FT_OK);
        EXPECT_EQ(moved, c.length);
        EXPECT_TRUE(dev.model->out_bytes(0) == bytes);
    } else {
        dev.model->inject(0, bytes, false);
        std::vector<uint8_t> got(c.length);
        ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), c.length, &moved, 0), FT_OK);
        EXPECT_EQ(moved, c.length);
        EXPECT_TRUE(got == bytes);
    }
    // One command with the full length, then pieces of whole packets that
    // each fit the limit with room to spare.
    const wire w = wire_of(dev, c.write ? 0x02 : 0x82);
    ASSERT_EQ(w.commands.size(), 1u);
    EXPECT_EQ(w.commands[0].code, 1);
    EXPECT_EQ(w.commands[0].endpoint, c.write ? 0x02 : 0x82);
    EXPECT_EQ(w.commands[0].length, c.length);
    ASSERT_GT(w.pieces.size(), 1u);
    size_t total = 0;
    for (size_t i = 0; i < w.pieces.size(); ++i) {
        EXPECT_LE(w.pieces[i], vezari3do::bulk_piece_size()) << "piece " << i;
        if (i + 1 < w.pieces.size()) {
            EXPECT_EQ(w.pieces[i] % PACKET, 0u) << "piece " << i;
        }
        total += w.pieces[i];
    }
    EXPECT_EQ(total, c.length);
    // Nothing of the transfer is still charged: only the armed 12-byte
    // notification request is.
    EXPECT_LT(environment::get().usbfs_memory_in_use(), size_t{PACKET});
    dev.clear_traffic();
}

INSTANTIATE_TEST_SUITE_P(sizes, large,
                         ::testing::Values(large_case{"write_16_MiB", true, 16 * MiB},
                                           large_case{"write_40_MiB", true, 40 * MiB},
                                           large_case{"read_16_MiB", false, 16 * MiB},
                                           large_case{"read_40_MiB", false, 40 * MiB},
                                           large_case{"write_odd_length", true, 3 * MiB + 517}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the pieces avoid: one URB of 16 MiB does not fit the limit, while
// one of 12 MiB does (as on a stock kernel).
TEST(one_urb, of_16_MiB_fails_with_no_mem_and_12_MiB_fits) {
    opened dev;
    libusb_device_handle* raw = device_of(dev.handle).get_usb_lib().get_libusb_device_handle();
    std::vector<uint8_t> data(16 * MiB, 0x5A);
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(raw, 0x02, data.data(), static_cast<int>(16 * MiB), &moved, 5000),
              LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(libusb_bulk_transfer(raw, 0x02, data.data(), static_cast<int>(12 * MiB), &moved, 5000), 0);
    EXPECT_EQ(moved, static_cast<int>(12 * MiB));

    // The library, even when told to use pieces as large as the request,
    // gets the same refusal and goes on with smaller pieces.
    piece_size whole(64 * MiB);
    dev.clear_traffic();
    uint32_t count = 1;
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, data.data(), 16 * MiB, &count, 0), FT_OK);
    EXPECT_EQ(count, 16 * MiB);
    const wire w = wire_of(dev, 0x02);
    ASSERT_FALSE(w.pieces.empty());
    EXPECT_LT(w.pieces[0], size_t{16 * MiB});
    dev.clear_traffic();
}

// usbfs memory is shared by every process: when less is free than a piece
// needs, the pieces get smaller instead of the transfer failing.
TEST(short_of_memory, pieces_shrink_until_they_fit) {
    struct limit {
        explicit limit(size_t bytes) { environment::get().set_usbfs_memory_limit(bytes); }
        ~limit() { environment::get().set_usbfs_memory_limit(emu::testbed::default_usbfs_memory_limit); }
    };
    opened dev;
    limit tight(MiB / 2);
    const auto bytes = pattern(3 * MiB);
    dev.clear_traffic();
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, const_cast<uint8_t*>(bytes.data()), 3 * MiB, &moved, 0), FT_OK);
    EXPECT_EQ(moved, 3 * MiB);
    EXPECT_TRUE(dev.model->out_bytes(0) == bytes);
    for (size_t piece : wire_of(dev, 0x02).pieces) EXPECT_LT(piece, MiB / 2);
    dev.clear_traffic();
}

// When not even one packet fits, the transfer fails as out of resources,
// having moved nothing; the log line shows libusb's number for it.
struct no_room_case {
    const char* name;
    bool write;
    const char* line;
};

class no_room : public ::testing::TestWithParam<no_room_case> {};

TEST_P(no_room, for_one_packet_fails_with_insufficient_resources) {
    const no_room_case& c = GetParam();
    opened dev;
    // Room for the armed notification request and a session command, not
    // for one packet of data.
    usbfs_limit tight(PACKET / 2);
    std::vector<uint8_t> buffer(4 * PACKET, 0x33);
    uint32_t moved = 1;
    log_capture log(1);
    const FT_STATUS status = c.write ? FT_WritePipe(dev.handle, 0x02, buffer.data(), 4 * PACKET, &moved, 2000)
                                     : FT_ReadPipe(dev.handle, 0x82, buffer.data(), 4 * PACKET, &moved, 2000);
    EXPECT_EQ(status, FT_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
    tight.restore();
    dev.clear_traffic();
}

INSTANTIATE_TEST_SUITE_P(directions, no_room,
                         ::testing::Values(no_room_case{"read", false, "vezari3do/pipe read 254 FAILED!! ret=-11\n"},
                                           no_room_case{"write", true, "vezari3do/pipe write 417 FAILED!!\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ whole packets

struct packet_case {
    const char* name;
    bool write;
    uint32_t piece;      // asked for with set_bulk_piece_size
    size_t usbfs_limit;  // 0: the default
};

class whole_packets : public ::testing::TestWithParam<packet_case> {};

// Whatever piece size is asked for, and however often usbfs memory makes it
// shrink, every piece but the last is a whole number of packets: a short
// packet would end the transfer early on the chip's side.
TEST_P(whole_packets, every_piece_but_the_last) {
    const packet_case& c = GetParam();
    struct limit {
        explicit limit(size_t bytes) {
            if (bytes) environment::get().set_usbfs_memory_limit(bytes);
        }
        ~limit() { environment::get().set_usbfs_memory_limit(emu::testbed::default_usbfs_memory_limit); }
    };
    piece_size asked(c.piece);
    opened dev;
    limit tight(c.usbfs_limit);
    const uint32_t length = 7 * MiB + 5;
    const auto bytes = pattern(length);
    dev.clear_traffic();
    uint32_t moved = 0;
    if (c.write) {
        ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, const_cast<uint8_t*>(bytes.data()), length, &moved, 0), FT_OK);
        EXPECT_TRUE(dev.model->out_bytes(0) == bytes);
    } else {
        dev.model->inject(0, bytes, false);
        std::vector<uint8_t> got(length);
        ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), length, &moved, 0), FT_OK);
        EXPECT_TRUE(got == bytes);
    }
    EXPECT_EQ(moved, length);
    const wire w = wire_of(dev, c.write ? 0x02 : 0x82);
    ASSERT_GT(w.pieces.size(), 2u);
    size_t total = 0;
    for (size_t i = 0; i < w.pieces.size(); ++i) {
        if (i + 1 < w.pieces.size()) {
            EXPECT_EQ(w.pieces[i] % PACKET, 0u) << "piece " << i << " of " << w.pieces[i];
        }
        total += w.pieces[i];
    }
    EXPECT_EQ(total, length);
    // Under the tight limit the asked size did not fit: the pieces shrank.
    if (c.usbfs_limit != 0) {
        EXPECT_LT(w.pieces[0], c.piece);
    }
    dev.clear_traffic();
}

INSTANTIATE_TEST_SUITE_P(
    pieces, whole_packets,
    ::testing::Values(packet_case{"write_odd_piece_size", true, 2 * MiB + 300, 0},
                      packet_case{"read_odd_piece_size", false, MiB + 1, 0},
                      // 2049 packets do not fit; half of them is not whole.
                      packet_case{"write_halved_for_usbfs_memory", true, 2049 * PACKET, 3 * MiB / 2},
                      packet_case{"read_halved_for_usbfs_memory", false, 2049 * PACKET, 3 * MiB / 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ reads in pieces

TEST(pieces, a_read_ends_at_a_short_piece) {
    piece_size small(PACKET);
    opened dev;
    const auto bytes = pattern(2500);
    dev.model->inject(0, bytes, false);
    dev.clear_traffic();
    std::vector<uint8_t> got(8192);
    uint32_t moved = 0;
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), 8192, &moved, 0), FT_OK);
    ASSERT_EQ(moved, 2500u);
    got.resize(moved);
    EXPECT_EQ(got, bytes);
    // The pieces after the short one were in flight already; they are
    // cancelled and deliver nothing.
    const wire w = wire_of(dev, 0x82);
    ASSERT_GE(w.pieces.size(), 3u);
    EXPECT_EQ(std::vector<size_t>(w.pieces.begin(), w.pieces.begin() + 3), (std::vector<size_t>{1024, 1024, 452}));
    for (size_t i = 3; i < w.pieces.size(); ++i) EXPECT_EQ(w.pieces[i], 0u) << "piece " << i;
    EXPECT_EQ(dev.in_flight(0x82), 0u);
}

TEST(pieces, a_time_out_reports_the_count_of_all_pieces) {
    piece_size small(PACKET);
    opened dev;
    const auto bytes = pattern(2048);
    dev.model->inject(0, bytes, false);
    std::vector<uint8_t> got(4096, 0xEE);
    uint32_t moved = 0;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), 4096, &moved, 300), FT_TIMEOUT);
    EXPECT_EQ(moved, 2048u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
    EXPECT_EQ(got[2048], 0xEE);
}

// A read larger than the pipe's budget from a chip that feeds it slowly:
// whole packets now and then, never a short one, so every piece fills well
// within the time-out and the whole read does not.  The time-out is the
// read's, from its first piece: the read ends then, with its bytes in order,
// whether the chip still feeds it or has stopped.
struct slow_case {
    const char* name;
    std::chrono::milliseconds feeding;  // how long the chip feeds the read
};

class slow_chip : public ::testing::TestWithParam<slow_case> {};

TEST_P(slow_chip, a_time_out_is_the_reads_not_each_pieces) {
    const slow_case& c = GetParam();
    piece_size pieces(256 << 10);
    pipe_budget budget(512 << 10);  // two pieces in flight; the read is 32
    emu::ft60x_options options;
    options.read_ending = emu::read_end::short_packet;
    opened dev(options);
    constexpr uint32_t length = 8 * MiB;
    constexpr auto timeout = 2000ms;
    constexpr size_t step = 64 << 10;
    const auto bytes = pattern(length);
    // 64 KiB every 40 ms: a piece fills in 160 ms, the read would take 5 s.
    const auto start = clock_type::now();
    std::jthread feeder([&](std::stop_token stop) {
        for (size_t at = 0; at < length && !stop.stop_requested() && clock_type::now() - start < c.feeding;
             at += step) {
            dev.model->inject(0, std::span(bytes).subspan(at, step), false);
            std::this_thread::sleep_for(40ms);
        }
    });
    std::vector<uint8_t> got(length, 0xEE);
    uint32_t moved = 0;
    const FT_STATUS status =
        FT_ReadPipe(dev.handle, 0x82, got.data(), length, &moved, static_cast<uint32_t>(timeout.count()));
    const auto took = clock_type::now() - start;
    feeder.request_stop();
    feeder.join();
    EXPECT_EQ(status, FT_TIMEOUT);
    EXPECT_GE(took, timeout);
    // Pieces with a time-out each of their own would run on up to a whole
    // time-out past the read's.
    EXPECT_LT(took, timeout + 500ms) << "the read ran on after its time-out";
    EXPECT_GT(moved, 0u);
    EXPECT_LT(moved, length);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + moved, bytes.begin()));
    EXPECT_EQ(dev.in_flight(0x82), 0u);
}

INSTANTIATE_TEST_SUITE_P(feeds, slow_chip,
                         ::testing::Values(slow_case{"until_the_end", 60s},
                                           slow_case{"until_shortly_before_the_time_out", 1500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ order with pieces in flight

struct order_case {
    const char* name;
    emu::announce_mode announce;
    emu::read_end ending;
    uint32_t waiting;    // bytes on the chip when the read starts
    uint32_t asked;      // the read's length
    FT_STATUS expected;  // a chip that waits for more times the read out
};

class order : public ::testing::TestWithParam<order_case> {};

// Several pieces in flight; the read takes every byte that is there, in
// order, and nothing more: the pieces after the end are cancelled without
// taking a byte, so the next read starts exactly where this one ended.
TEST_P(order, a_read_takes_every_byte_in_order_and_leaves_the_rest) {
    const order_case& c = GetParam();
    piece_size small(64 << 10);
    emu::ft60x_options options;
    options.announce = c.announce;
    options.read_ending = c.ending;
    opened dev(options);
    const auto first = pattern(c.waiting, 3);
    dev.model->inject(0, first, true);
    dev.clear_traffic();
    std::vector<uint8_t> got(c.asked, 0xEE);
    uint32_t moved = 0;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), c.asked, &moved, 1000), c.expected);
    ASSERT_EQ(moved, c.waiting);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    if (c.waiting < c.asked) {
        EXPECT_EQ(got[c.waiting], 0xEE);
        EXPECT_GT(dev.max_in_flight(0x82), 1u);  // pieces waited in flight together
    }
    EXPECT_EQ(dev.in_flight(0x82), 0u);

    const auto second = pattern(5000, 9);
    dev.model->inject(0, second, true);
    std::vector<uint8_t> next(5000);
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, next.data(), 5000, &moved, 1000), FT_OK);
    EXPECT_EQ(moved, 5000u);
    EXPECT_EQ(next, second);
    EXPECT_EQ(dev.model->pending(0), 0u);
}

constexpr auto NEW = emu::announce_mode::new_data;
constexpr auto LEFTOVER = emu::announce_mode::leftover;
constexpr auto AT_ONCE = emu::read_end::at_once;
constexpr auto SHORT_PACKET = emu::read_end::short_packet;

INSTANTIATE_TEST_SUITE_P(
    chips, order,
    ::testing::Values(
        // The short piece is the fourth of eight: the four after it are cancelled.
        order_case{"new_at_once_short_in_the_middle", NEW, AT_ONCE, 3 * (64 << 10) + 517, 8 * (64 << 10), FT_OK},
        order_case{"leftover_at_once_short_in_the_middle", LEFTOVER, AT_ONCE, 3 * (64 << 10) + 517, 8 * (64 << 10),
                   FT_OK},
        order_case{"new_short_packet_short_in_the_middle", NEW, SHORT_PACKET, 3 * (64 << 10) + 517, 8 * (64 << 10),
                   FT_OK},
        order_case{"leftover_short_packet_short_in_the_middle", LEFTOVER, SHORT_PACKET, 3 * (64 << 10) + 517,
                   8 * (64 << 10), FT_OK},
        // Whole pieces only: the piece after them finds nothing and waits
        // with the ones behind it until the read's time-out.
        order_case{"new_at_once_whole_pieces", NEW, AT_ONCE, 5 * (64 << 10), 8 * (64 << 10), FT_TIMEOUT},
        order_case{"leftover_short_packet_whole_pieces", LEFTOVER, SHORT_PACKET, 5 * (64 << 10), 8 * (64 << 10),
                   FT_TIMEOUT},
        order_case{"new_short_packet_whole_pieces", NEW, SHORT_PACKET, 5 * (64 << 10), 8 * (64 << 10), FT_TIMEOUT},
        // Everything asked for is there.
        order_case{"leftover_at_once_all_there", LEFTOVER, AT_ONCE, 8 * (64 << 10), 8 * (64 << 10), FT_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds every bulk IN request on 0x82; the test completes them in any order.
class in_held final : public rig_common::forwarding_function {
  public:
    explicit in_held(std::shared_ptr<emu::ft60x_model> model) : forwarding_function(std::move(model)) {}
    void submit(std::shared_ptr<emu::transfer_request> request) override {
        if (request->endpoint() != 0x82) return inner->submit(std::move(request));
        std::lock_guard<std::mutex> guard(lock);
        held.push_back(std::move(request));
        changed.notify_all();
    }
    bool wait_held(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return held.size() >= n; });
    }
    // Completes held request i with `bytes`.
    void complete(size_t i, const std::vector<uint8_t>& bytes) {
        std::shared_ptr<emu::transfer_request> request;
        {
            std::lock_guard<std::mutex> guard(lock);
            request = held.at(i);
        }
        std::copy(bytes.begin(), bytes.end(), request->data().begin());
        request->complete(emu::usb_status::ok, bytes.size());
    }
    // Ends every request still held the way a discard does.
    void release_all() {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& r : held) r->complete(emu::usb_status::ok, 0);
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<emu::transfer_request>> held;  // guarded by lock
};

// A piece after the short one that received bytes all the same (its
// completion arrived first): its bytes follow the short piece's, nothing is
// lost and nothing is left in a gap.
TEST(pieces, bytes_of_a_piece_after_a_short_one_are_kept_in_order) {
    piece_size small(4 * PACKET);
    std::shared_ptr<in_held> front;
    opened dev({}, [&](auto model) { return front = std::make_shared<in_held>(model); });
    std::vector<uint8_t> got(16 * PACKET, 0xEE);
    uint32_t moved = 0;
    auto reader = std::async(std::launch::async, [&] {
        return FT_ReadPipe(dev.handle, 0x82, got.data(), static_cast<uint32_t>(got.size()), &moved, 0);
    });
    ASSERT_TRUE(front->wait_held(4));
    const auto a = pattern(100, 1);
    const auto b = pattern(4 * PACKET, 77);
    front->complete(1, b);  // the second piece completes first, full
    front->complete(0, a);  // then the first, short: the read ends
    EXPECT_EQ(reader.get(), FT_OK);
    ASSERT_EQ(moved, a.size() + b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin() + 100));
    front->release_all();
}

// usbfs runs short part-way: the first pieces fit, the next is refused, and
// the transfer goes on with fewer in flight, every byte in order.
TEST(short_of_memory, part_way_keeps_fewer_in_flight) {
    struct limit {
        explicit limit(size_t bytes) { environment::get().set_usbfs_memory_limit(bytes); }
        ~limit() { environment::get().set_usbfs_memory_limit(emu::testbed::default_usbfs_memory_limit); }
    };
    piece_size pieces(MiB);
    opened dev;
    limit tight(2 * MiB + MiB / 2);  // two pieces and the notification request
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        const auto bytes = pattern(9 * MiB + 300);
        dev.clear_traffic();
        std::vector<uint8_t> got(bytes.size());
        uint32_t moved = 0;
        if (write) {
            dev.model->clear_out(0x02);
            ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, const_cast<uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size()), &moved, 0),
                      FT_OK);
            EXPECT_TRUE(dev.model->out_bytes(0) == bytes);
        } else {
            // The read starts with nothing there: its pieces wait in flight,
            // as many as usbfs takes (two; the pipe's budget would allow
            // eight), then the bytes come.
            auto reader = std::async(std::launch::async, [&] {
                return FT_ReadPipe(dev.handle, 0x82, got.data(), static_cast<uint32_t>(got.size()), &moved, 0);
            });
            ASSERT_TRUE(dev.wait_in_flight(0x82, 2));
            dev.model->inject(0, bytes, false);
            ASSERT_EQ(reader.get(), FT_OK);
            EXPECT_TRUE(got == bytes);
        }
        EXPECT_EQ(moved, bytes.size());
        const wire w = wire_of(dev, write ? 0x02 : 0x82);
        ASSERT_EQ(w.commands.size(), 1u);
        EXPECT_EQ(w.commands[0].length, bytes.size());
        for (size_t i = 0; i + 1 < w.pieces.size(); ++i) EXPECT_EQ(w.pieces[i] % PACKET, 0u) << "piece " << i;
        EXPECT_LE(dev.max_in_flight(write ? 0x02 : 0x82), 2u);
        dev.clear_traffic();
    }
}

// ------------------------------------------------------------ memory back after a refusal

// usbfs refuses the third 1 MiB piece of a read (two pieces and the
// notification request fit); then memory is free again.  The pipe's budget
// holds eight such pieces.
constexpr size_t TWO_PIECES_LIMIT = 2 * MiB + MiB / 2;

// Starts a 16 MiB transfer of 1 MiB pieces that the chip does not serve
// yet (nothing there to read; OUT requests held) and returns once usbfs has
// refused its third piece; false (with a failure) when it did not.
bool start_refused(const opened& dev, bool write, uint8_t* buffer, FT_OVERLAPPED& ov) {
    const uint8_t ep = write ? 0x02 : 0x82;
    const size_t refusals = environment::get().usbfs_refusals();
    EXPECT_EQ(write ? FT_WritePipeAsync(dev.handle, ep, buffer, 16 * MiB, &ov)
                    : FT_ReadPipeAsync(dev.handle, ep, buffer, 16 * MiB, &ov),
              FT_IO_PENDING);
    if (!eventually([&] { return environment::get().usbfs_refusals() > refusals; })) {
        ADD_FAILURE() << "usbfs refused no piece; in flight: " << dev.in_flight(ep);
        return false;
    }
    // Until a piece completes the pipe submits nothing more.
    EXPECT_EQ(dev.in_flight(ep), 2u);
    return dev.in_flight(ep) == 2;
}

// Memory comes back while the refused read still runs: each piece that
// completes whole lets one more go in flight, until the whole budget is.
TEST(memory_back, the_refused_read_grows_back_to_the_whole_budget) {
    piece_size pieces(MiB);
    records rec(1);
    std::vector<uint8_t> got(16 * MiB, 0xEE);
    opened dev;
    const size_t whole_budget = vezari3do::bulk_pipe_budget() / MiB;
    ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &rec.ov[0]), FT_OK);
    usbfs_limit tight(TWO_PIECES_LIMIT);
    ASSERT_TRUE(start_refused(dev, false, got.data(), rec.ov[0]));

    tight.restore();
    const auto bytes = pattern(16 * MiB, 3);
    // Six whole pieces: six completions, each followed by two submissions
    // while the budget grows, until eight wait in flight.
    dev.model->inject(0, std::span(bytes).first(6 * MiB), false);
    EXPECT_TRUE(dev.wait_in_flight(0x82, whole_budget, 10s))
        << "pieces in flight after memory came back: " << dev.in_flight(0x82) << " of " << whole_budget;
    dev.model->inject(0, std::span(bytes).subspan(6 * MiB), false);
    uint32_t moved = 0;
    EXPECT_EQ(result_within(rec.ov[0], &moved), FT_OK);
    EXPECT_EQ(moved, 16 * MiB);
    EXPECT_TRUE(got == bytes);
}

// The refused transfer ends before any of its pieces completed whole (a
// read at a short piece, a write cancelled); memory is back: the next large
// transfer on the pipe has the whole budget in flight, not what usbfs allowed
// before, before any of its pieces completed.
struct next_case {
    const char* name;
    bool write;
};

class memory_back_next : public ::testing::TestWithParam<next_case> {};

TEST_P(memory_back_next, has_the_whole_budget_in_flight) {
    const bool write = GetParam().write;
    const uint8_t ep = write ? 0x02 : 0x82;
    piece_size pieces(MiB);
    records rec(2);
    const auto bytes = pattern(16 * MiB, 5);
    std::vector<uint8_t> first = write ? pattern(16 * MiB, 9) : std::vector<uint8_t>(16 * MiB);
    std::vector<uint8_t> second = write ? bytes : std::vector<uint8_t>(16 * MiB, 0xEE);
    opened dev;
    const size_t whole_budget = vezari3do::bulk_pipe_budget() / MiB;
    for (FT_OVERLAPPED& o : rec.ov) ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &o), FT_OK);
    if (write) dev.model->hold_out(ep);
    {
        usbfs_limit tight(TWO_PIECES_LIMIT);
        ASSERT_TRUE(start_refused(dev, write, first.data(), rec.ov[0]));
        if (write)
            EXPECT_EQ(FT_AbortPipe(dev.handle, ep), FT_OK);
        else
            dev.model->inject(0, pattern(100), false);
        uint32_t moved = 99;
        ASSERT_EQ(result_within(rec.ov[0], &moved), write ? FT_OPERATION_ABORTED : FT_OK);
        EXPECT_EQ(moved, write ? 0u : 100u);
    }
    dev.model->clear_out(ep);
    ASSERT_EQ(write ? FT_WritePipeAsync(dev.handle, ep, second.data(), 16 * MiB, &rec.ov[1])
                    : FT_ReadPipeAsync(dev.handle, ep, second.data(), 16 * MiB, &rec.ov[1]),
              FT_IO_PENDING);
    EXPECT_TRUE(dev.wait_in_flight(ep, whole_budget, 10s))
        << "pieces in flight in the next transfer: " << dev.in_flight(ep) << " of " << whole_budget;
    if (write)
        dev.model->release_out(ep);
    else
        dev.model->inject(0, bytes, false);
    uint32_t moved = 0;
    EXPECT_EQ(result_within(rec.ov[1], &moved), FT_OK);
    EXPECT_EQ(moved, 16 * MiB);
    EXPECT_TRUE((write ? dev.model->out_bytes(0) : second) == bytes);
}

INSTANTIATE_TEST_SUITE_P(directions, memory_back_next,
                         ::testing::Values(next_case{"read", false}, next_case{"write", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A large read with pieces in flight ends promptly when the device goes,
// with every byte that arrived.
TEST(unplug, during_a_large_read_ends_it_with_its_count) {
    emu::ft60x_options options;
    options.read_ending = emu::read_end::short_packet;
    opened dev(options);
    const auto bytes = pattern(3 * MiB);
    dev.model->inject(0, bytes, false);
    std::vector<uint8_t> got(40 * MiB);
    uint32_t moved = 0;
    auto reader = std::async(std::launch::async, [&] {
        return FT_ReadPipe(dev.handle, 0x82, got.data(), static_cast<uint32_t>(got.size()), &moved, 0);
    });
    // The first piece is full, the second holds the last MiB and waits.
    ASSERT_TRUE(eventually([&] { return dev.model->pending(0) == 0 && dev.in_flight(0x82) >= 2; }));
    dev.unplug();
    EXPECT_EQ(reader.get(), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(moved, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
    EXPECT_EQ(dev.close(), FT_OK);
}

// ------------------------------------------------------------ close cancels

struct close_case {
    const char* name;
    uint32_t waiting;  // bytes there before the read starts waiting
};

class close_during_read : public ::testing::TestWithParam<close_case> {};

// The read waits for bytes that never come (pipe time-out 5000 ms); the
// close cancels it, so it returns promptly.
TEST_P(close_during_read, returns_promptly_and_the_read_ends_aborted_with_its_count) {
    piece_size small(PACKET);
    opened dev;
    const auto bytes = pattern(GetParam().waiting);
    if (!bytes.empty()) dev.model->inject(0, bytes, false);
    std::vector<uint8_t> got(8 * PACKET);
    uint32_t moved = 99;
    dev.clear_traffic();
    auto reader = std::async(std::launch::async, [&] {
        return FT_ReadPipe(dev.handle, 0x82, got.data(), static_cast<uint32_t>(got.size()), &moved, 0);
    });
    // All eight pieces fit the pipe's budget and go in flight at once; the
    // ones with the waiting bytes are done, the others wait.
    const size_t pieces = got.size() / PACKET;
    const size_t waiting = pieces - GetParam().waiting / PACKET;
    ASSERT_TRUE(eventually(
        [&] { return on_endpoint(dev.traffic(), 0x82).size() == pieces && dev.in_flight(0x82) == waiting; }));
    const auto start = clock_type::now();
    EXPECT_EQ(dev.close(), FT_OK);
    const auto closing = clock_type::now() - start;
    EXPECT_EQ(reader.get(), FT_OPERATION_ABORTED);
    EXPECT_LT(closing, 2500ms);  // promptness is the promise: far below the 5000 ms time-out
    EXPECT_EQ(moved, GetParam().waiting);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got.begin()));
    EXPECT_EQ(dev.in_flight(0x82), 0u);
}

INSTANTIATE_TEST_SUITE_P(counts, close_during_read,
                         ::testing::Values(close_case{"nothing_arrived", 0}, close_case{"two_pieces_arrived", 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds every bulk OUT request on 0x02 until the host discards it: a chip
// whose FIFO never drains.
class out_stuck final : public rig_common::forwarding_function {
  public:
    explicit out_stuck(std::shared_ptr<emu::ft60x_model> model) : forwarding_function(std::move(model)) {}
    void submit(std::shared_ptr<emu::transfer_request> request) override {
        if (request->endpoint() != 0x02) return inner->submit(std::move(request));
        std::lock_guard<std::mutex> guard(lock);
        held.push_back(std::move(request));
    }

  private:
    std::mutex lock;
    std::vector<std::shared_ptr<emu::transfer_request>> held;  // guarded by lock
};

TEST(close_during_write, a_write_the_chip_never_takes_is_cancelled) {
    opened dev({}, [](auto model) { return std::make_shared<out_stuck>(model); });
    std::vector<uint8_t> data(4096, 1);
    uint32_t moved = 99;
    auto writer = std::async(std::launch::async, [&] {
        return FT_WritePipe(dev.handle, 0x02, data.data(), static_cast<uint32_t>(data.size()), &moved, 0);
    });
    ASSERT_TRUE(dev.wait_in_flight(0x02, 1));
    EXPECT_EQ(dev.close(), FT_OK);
    EXPECT_EQ(writer.get(), FT_OPERATION_ABORTED);
    EXPECT_EQ(moved, 0u);
}

// ------------------------------------------------------------ close and unplug at a chosen point of a write

enum class write_end { close, unplug };

struct held_write_case {
    const char* name;
    unsigned pieces_taken;  // whole pieces the chip takes before it holds the rest
    write_end end;
};

class held_write : public ::testing::TestWithParam<held_write_case> {};

// The chip takes the first pieces of a 16 MiB write and then nothing (its
// FIFO full); the write is closed or unplugged right there.  It ends at once
// with its status and the count of what the chip took, and the chip works
// again after a re-open (close) or a re-plug (unplug).
TEST_P(held_write, ends_promptly_with_its_count_and_the_chip_works_again) {
    const held_write_case& c = GetParam();
    auto model = std::make_shared<emu::ft60x_model>();
    const emu::device_location loc = rig_common::next_location();
    int id = environment::get().plug(model, loc);
    const uint32_t loc_id = environment::get().loc_id(id);
    ASSERT_TRUE(wait_listed(loc_id));
    auto open = [&](FT_HANDLE* handle) {
        return FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc_id)), FT_OPEN_BY_LOCATION, handle);
    };
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(open(&handle), FT_OK);

    const size_t taken = size_t{c.pieces_taken} * vezari3do::bulk_piece_size();
    model->hold_out(0x02, taken);
    const auto data = pattern(16 * MiB);
    uint32_t moved = 99;
    auto writer = std::async(std::launch::async, [&] {
        return FT_WritePipe(handle, 0x02, const_cast<uint8_t*>(data.data()), 16 * MiB, &moved, 0);
    });
    // Held at the chosen point: the chip took exactly `taken`, the next
    // piece waits.
    ASSERT_TRUE(model->wait_parked(0x02, 1, 10s));
    EXPECT_EQ(model->out_bytes(0).size(), taken);

    const auto started = clock_type::now();
    if (c.end == write_end::close) {
        EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
        handle = nullptr;
    } else {
        environment::get().unplug(id);
    }
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the write did not end";
    const auto took = clock_type::now() - started;
    const FT_STATUS status = writer.get();
    EXPECT_LT(took, 1500ms);  // far below the 5 s pipe time-out
    EXPECT_EQ(status, c.end == write_end::close ? FT_OPERATION_ABORTED : FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(moved, taken);
    const auto got = model->out_bytes(0);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the chip's bytes are not the write's first ones";

    // Usable again: the held piece is gone with its write; a new write of the
    // next connection goes through whole.
    model->release_out(0x02);
    if (c.end == write_end::unplug) {
        EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
        handle = nullptr;
        id = environment::get().plug(model, loc);
        ASSERT_TRUE(wait_listed(loc_id));
    }
    model->clear_out(0x02);
    ASSERT_EQ(open(&handle), FT_OK);
    const auto next = pattern(3 * MiB + 11, 7);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, const_cast<uint8_t*>(next.data()), 3 * MiB + 11, &moved, 0), FT_OK);
    EXPECT_EQ(moved, 3 * MiB + 11);
    EXPECT_TRUE(model->out_bytes(0) == next);
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
    environment::get().unplug(id);
}

INSTANTIATE_TEST_SUITE_P(points, held_write,
                         ::testing::Values(held_write_case{"close_before_any_byte", 0, write_end::close},
                                           held_write_case{"close_after_two_pieces", 2, write_end::close},
                                           held_write_case{"unplug_before_any_byte", 0, write_end::unplug},
                                           held_write_case{"unplug_after_two_pieces", 2, write_end::unplug}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
