// Asynchronous transfers through FT_ReadPipeAsync / FT_WritePipeAsync and the
// overlapped functions: several in flight on one pipe carried out and
// completed in order, each preceded by its start-session command; poll,
// wait, cancel, abort; FT_Close and unplug with transfers in flight; the
// records' life beyond FT_Close; the streaming mode between transfers.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "pipe.hpp"

#include <array>
#include <future>

using namespace handler_rig;

namespace {

using emu::traffic_entry;

// An initialised record, released at the end (after its transfer ended).
struct record {
    FT_OVERLAPPED ov{};
    // Kept as a flag because GoogleTest's ASSERT macros cannot be used in a constructor. A test
    // can assert the flag itself, and the destructor uses it to skip a record that has nothing to
    // release.
    bool initialised = false;
    explicit record(FT_HANDLE handle) { initialised = FT_InitializeOverlapped(handle, &ov) == FT_OK; }
    ~record() {
        if (!initialised) return;
        uint32_t ignored = 0;
        // The wait comes before the release because releasing a record whose transfer is in flight
        // answers FT_BUSY. Its status is ignored: a record on which nothing was started has no
        // result to give, yet must still release with FT_OK. The null handle lets this run when
        // the device handle has already been closed.
        if (ov.internal) rig_common::overlapped_result_bounded(nullptr, &ov, &ignored);
        EXPECT_EQ(FT_ReleaseOverlapped(nullptr, &ov), FT_OK);
    }
    record(const record&) = delete;
    record& operator=(const record&) = delete;
    // With `wait` the call blocks through the rig's bounded helper; without it the library is
    // polled once and answers FT_IO_INCOMPLETE while the transfer runs. Neither way needs the
    // device handle, so a result can also be read after the close.
    FT_STATUS result(uint32_t* moved, bool wait = true) {
        return wait ? rig_common::overlapped_result_bounded(nullptr, &ov, moved)
                    : FT_GetOverlappedResult(nullptr, &ov, moved, 0);
    }
};

// The bulk entries on 0x01 and on ep, with their index in the traffic log.
struct logged {
    // The first member of each pair is the entry's position in the whole log, not in this list, so
    // positions from `commands` and `data` can be compared to tell which went out first.
    std::vector<std::pair<size_t, emu::session_command>> commands;
    std::vector<std::pair<size_t, size_t>> data;  // (index, bytes)
};

// Keeps the order of the log and drops what is not bulk, as well as bulk entries on other
// endpoints. If entry 4 is a command on 0x01 and entry 5 a 16 KiB piece on ep, the result holds 4
// in `commands` and (5, 16384) in `data`.
logged log_of(const std::vector<traffic_entry>& traffic, uint8_t ep) {
    logged out;
    for (size_t i = 0; i < traffic.size(); ++i) {
        const traffic_entry& t = traffic[i];
        if (t.type != traffic_entry::kind::bulk) continue;
        if (t.endpoint == 0x01)
            out.commands.emplace_back(i, as_command(t));
        else if (t.endpoint == ep)
            out.data.emplace_back(i, t.data.size());
    }
    return out;
}

// ------------------------------------------------------------ in order

struct depth_case {
    const char* name;
    bool write;
    unsigned depth;       // records in flight at once
    uint32_t length;      // of each transfer
    uint32_t piece_size;  // the library's piece size (0: default)
};

class in_flight : public ::testing::TestWithParam<depth_case> {};

// Every transfer gets its own bytes, the commands go out in the order of
// the transfers with their lengths, and each command precedes its data.
TEST_P(in_flight, transfers_complete_in_order_each_after_its_command) {
    const depth_case c = GetParam();
    // The setting belongs to the library and not to one device, so the last line of the test puts
    // the default back with 0 for the tests that follow.
    vezari3do::set_bulk_piece_size(c.piece_size);
    opened dev;
    // Bit 7 of a USB endpoint address gives the direction: 0x02 carries data to the chip, 0x82
    // data from it. Both belong to the first channel, which the model addresses as 0.
    const uint8_t ep = c.write ? 0x02 : 0x82;
    // Held by pointer because a record can be neither copied nor moved, and because the address
    // handed to the library must stay the same while the vector grows.
    std::vector<std::unique_ptr<record>> records;
    std::vector<std::vector<uint8_t>> buffers;
    // One continuous run of bytes is shared out among the transfers: transfer k owns the bytes
    // from k * length up to (k + 1) * length. Bytes that land in the wrong transfer therefore show
    // up as a mismatch, which identical buffers would hide.
    const auto all = pattern(size_t{c.depth} * c.length, 7);
    for (unsigned k = 0; k < c.depth; ++k) {
        records.push_back(std::make_unique<record>(dev.handle));
        ASSERT_TRUE(records.back()->initialised);
        if (c.write) {
            buffers.emplace_back(all.begin() + k * c.length, all.begin() + (k + 1) * c.length);
        } else {
            buffers.emplace_back(c.length, 0xEE);
        }
    }
    // Drops what opening the device put in the log; the count of commands below must equal the
    // number of transfers exactly.
    dev.clear_traffic();
    // All transfers are started before any result is asked for, so that they really queue up on
    // the pipe together.
    for (unsigned k = 0; k < c.depth; ++k) {
        const FT_STATUS started = c.write
                                      ? FT_WritePipeAsync(dev.handle, ep, buffers[k].data(), c.length, &records[k]->ov)
                                      : FT_ReadPipeAsync(dev.handle, ep, buffers[k].data(), c.length, &records[k]->ov);
        ASSERT_EQ(started, FT_IO_PENDING) << "transfer " << k;
    }
    if (!c.write) {
        // Nothing is there yet: the reads are under way, as many pieces in
        // flight as the pipe's budget holds.
        const uint32_t piece = c.piece_size != 0 ? c.piece_size : vezari3do::bulk_piece_size();
        // A transfer shorter than the piece size goes out as one piece of its own length, hence
        // the min. Three reads of 40 KiB in 16 KiB pieces make 3 pieces each (16 + 16 + 8), 9 in
        // all; the wait below expects those 9 or as many as the budget holds, whichever is less.
        const size_t fit = vezari3do::bulk_pipe_budget() / std::min(piece, c.length);
        ASSERT_TRUE(dev.wait_in_flight(ep, std::min<size_t>(fit, size_t{c.depth} * ((c.length + piece - 1) / piece))));
        // 99 is a count that no outcome here produces, so the 0 checked below must have been
        // written by the call.
        uint32_t moved = 99;
        EXPECT_EQ(records[0]->result(&moved, false), FT_IO_INCOMPLETE);
        EXPECT_EQ(moved, 0u);
        // The bytes for all the reads arrive in one go, after the reads are known to be under way.
        // The library has to split them at the transfer boundaries by the order of the reads
        // alone.
        dev.model->inject(0, all, false);
    }
    for (unsigned k = 0; k < c.depth; ++k) {
        uint32_t moved = 0;
        EXPECT_EQ(records[k]->result(&moved), FT_OK) << "transfer " << k;
        EXPECT_EQ(moved, c.length) << "transfer " << k;
        if (!c.write) {
            EXPECT_TRUE(std::equal(buffers[k].begin(), buffers[k].end(), all.begin() + k * c.length))
                << "transfer " << k;
        }
    }
    if (c.write) {
        // Comparing the whole output covers the order of the writes as well as their contents: two
        // swapped transfers would hold the right bytes in the wrong places.
        EXPECT_TRUE(dev.model->out_bytes(0) == all);
    }

    // The chip saw a session for every request.
    EXPECT_EQ(dev.model->requests_without_session(ep), 0u);
    const logged l = log_of(dev.traffic(), ep);
    ASSERT_EQ(l.commands.size(), c.depth);
    // Index of the next data entry not yet assigned to a transfer. It runs on across the loop, so
    // each transfer's pieces must follow directly on those of the one before.
    size_t data_seen = 0;
    for (unsigned k = 0; k < c.depth; ++k) {
        EXPECT_EQ(l.commands[k].second.code, static_cast<uint8_t>(emu::session_code::start));
        EXPECT_EQ(l.commands[k].second.endpoint, ep);
        EXPECT_EQ(l.commands[k].second.length, c.length);
        // The data of transfer k: the pieces that add up to its length.
        ASSERT_LT(data_seen, l.data.size());
        EXPECT_LT(l.commands[k].first, l.data[data_seen].first) << "command " << k << " after its data";
        // Adds up pieces until the transfer's length is reached. For 40 KiB in 16 KiB pieces that
        // is 16, 32, 40 and then stop, so transfer 0 takes entries 0 to 2 and transfer 1 starts at
        // entry 3. A piece reaching across two transfers would overshoot the length and fail the
        // comparison.
        size_t bytes = 0;
        while (bytes < c.length && data_seen < l.data.size()) bytes += l.data[data_seen++].second;
        EXPECT_EQ(bytes, c.length) << "transfer " << k;
    }
    vezari3do::set_bulk_piece_size(0);
}

// The 40 KiB cases are deliberately not a multiple of the 16 KiB piece, so each transfer ends in a
// shorter piece of 8 KiB and the next one must start on a fresh piece.
INSTANTIATE_TEST_SUITE_P(depths, in_flight,
                         ::testing::Values(depth_case{"read_4_of_64_KiB", false, 4, 64 << 10, 0},
                                           depth_case{"read_8_of_1_MiB", false, 8, 1 << 20, 0},
                                           depth_case{"write_4_of_64_KiB", true, 4, 64 << 10, 0},
                                           depth_case{"write_8_of_1_MiB", true, 8, 1 << 20, 0},
                                           depth_case{"read_3_in_pieces", false, 3, 40 << 10, 16 << 10},
                                           depth_case{"write_3_in_pieces", true, 3, 40 << 10, 16 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ order on the wire

struct held_command_case {
    const char* name;
    bool write;
};

class held_command : public ::testing::TestWithParam<held_command_case> {};

// The chip holds a transfer's start-session command (it takes nothing on
// 0x01 for a while): no piece of the transfer goes to the chip until the
// command has completed, even with the bytes to read there already.
TEST_P(held_command, no_piece_goes_before_the_command_completed) {
    const held_command_case& c = GetParam();
    // Restores the default piece size on every way out, including a failed ASSERT, which returns
    // from the middle of the test. Being declared first, it is destroyed last, after the device
    // has been closed.
    struct piece_size {
        piece_size() { vezari3do::set_bulk_piece_size(16 << 10); }
        ~piece_size() { vezari3do::set_bulk_piece_size(0); }
    } three_pieces;
    // Splits into pieces of 16, 16 and 8 KiB, which is where the count of 3 data entries at the
    // end comes from.
    constexpr uint32_t length = 40 << 10;
    const uint8_t ep = c.write ? 0x02 : 0x82;
    const auto bytes = pattern(length, 11);
    std::vector<uint8_t> buffer = c.write ? bytes : std::vector<uint8_t>(length, 0xEE);
    // Declared before the device: its close ends the transfer before the
    // record is released, whatever an assertion left behind.
    FT_OVERLAPPED ov{};
    // Releases without waiting first, which works only because `dev` is declared later and so
    // destroyed earlier. Moving `dev` above this would release the record while its transfer could
    // still be in flight. The null check covers a test that stopped before the record was
    // initialised.
    struct release {
        FT_OVERLAPPED& ov;
        ~release() {
            if (ov.internal) FT_ReleaseOverlapped(nullptr, &ov);
        }
    } released{ov};
    opened dev;
    ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &ov), FT_OK);
    // With the bytes already waiting, a read piece sent too early would have data to complete
    // with, so the order cannot come out right merely because there was nothing to read.
    if (!c.write) dev.model->inject(0, bytes, false);
    // The hold must be in place before the transfer starts; otherwise the command could complete
    // before the test looks.
    dev.model->hold_out(0x01);
    dev.clear_traffic();
    const FT_STATUS started = c.write ? FT_WritePipeAsync(dev.handle, ep, buffer.data(), length, &ov)
                                      : FT_ReadPipeAsync(dev.handle, ep, buffer.data(), length, &ov);
    ASSERT_EQ(started, FT_IO_PENDING);
    // Without this wait the check for no pieces could pass simply because nothing had reached the
    // chip yet.
    ASSERT_TRUE(dev.model->wait_parked(0x01, 1, 5s)) << "the command never reached the chip";
    // The start has returned: what the pipe submits without a completion
    // it has submitted.
    EXPECT_TRUE(on_endpoint(dev.traffic(), ep).empty()) << "a piece went out while the chip held the command";
    uint32_t moved = 99;
    EXPECT_EQ(FT_GetOverlappedResult(nullptr, &ov, &moved, 0), FT_IO_INCOMPLETE);

    dev.model->release_out(0x01);
    // Set by the polling lambda through its reference, so after the loop it holds the status of
    // the last poll, and `moved` the count that came with it. Starting from FT_IO_INCOMPLETE means
    // a success can only come from a poll.
    FT_STATUS status = FT_IO_INCOMPLETE;
    EXPECT_TRUE(eventually([&] {
        status = FT_GetOverlappedResult(nullptr, &ov, &moved, 0);
        return status != FT_IO_INCOMPLETE;
    })) << "the transfer did not complete after the command";
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(moved, length);
    if (c.write) {
        EXPECT_TRUE(dev.model->out_bytes(0) == bytes);
    } else {
        EXPECT_TRUE(buffer == bytes);
    }
    const auto traffic = dev.traffic();
    const auto commands = on_endpoint(traffic, 0x01);
    ASSERT_EQ(commands.size(), 1u);
    // The completion time compared below means something only for a command that has completed, so
    // this stops the test if it has not.
    ASSERT_TRUE(commands[0].completed);
    EXPECT_EQ(as_command(commands[0]).endpoint, ep);
    const auto data = on_endpoint(traffic, ep);
    EXPECT_EQ(data.size(), 3u);
    // Submission times are compared with the command's completion time, a stricter test than log
    // order: a piece logged after the command but sent while it was still pending would fail.
    // Equal times pass.
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_GE(data[i].submitted_at, commands[0].completed_at) << "piece " << i << " before the command completed";
}

INSTANTIATE_TEST_SUITE_P(directions, held_command,
                         ::testing::Values(held_command_case{"read", false}, held_command_case{"write", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ cancel and abort

TEST(cancel, ends_one_transfer_and_the_next_one_takes_the_bytes) {
    opened dev;
    record first(dev.handle), second(dev.handle);
    std::vector<uint8_t> a(4096), b(4096);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, a.data(), 4096, &first.ov), FT_IO_PENDING);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, b.data(), 4096, &second.ov), FT_IO_PENDING);
    // Both reads must be at the chip, so that the cancel takes back a request in flight and not
    // one still queued in the library.
    ASSERT_TRUE(dev.wait_in_flight(0x82, 2));
    EXPECT_EQ(FT_CancelOverlapped(dev.handle, &first.ov), FT_OK);
    uint32_t moved = 99;
    EXPECT_EQ(first.result(&moved), FT_OPERATION_ABORTED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(FT_CancelOverlapped(dev.handle, &first.ov), FT_OK);  // completed already

    // Injected only after the cancelled read has ended. The second read must receive the bytes
    // from the very first one, which shows that the cancelled read took none; 1000 bytes are
    // enough to end its 4096-byte request.
    const auto bytes = pattern(1000);
    dev.model->inject(0, bytes, false);
    EXPECT_EQ(second.result(&moved), FT_OK);
    ASSERT_EQ(moved, 1000u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.begin()));
}

TEST(abort, ends_every_transfer_of_the_pipe) {
    opened dev;
    std::array<std::unique_ptr<record>, 3> records;
    std::vector<uint8_t> buffer(3 * 4096);
    for (size_t k = 0; k < records.size(); ++k) {
        records[k] = std::make_unique<record>(dev.handle);
        ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data() + k * 4096, 4096, &records[k]->ov), FT_IO_PENDING);
    }
    // Waits until all three reads are at the chip, so the abort has to end requests in flight.
    ASSERT_TRUE(dev.wait_in_flight(0x82, 3));
    EXPECT_EQ(FT_AbortPipe(dev.handle, 0x82), FT_OK);
    for (auto& r : records) {
        uint32_t moved = 99;
        EXPECT_EQ(r->result(&moved), FT_OPERATION_ABORTED);
        EXPECT_EQ(moved, 0u);
    }
    EXPECT_EQ(dev.in_flight(0x82), 0u);
    // The pipe goes on.
    record next(dev.handle);
    // A fresh read after the abort shows that the pipe is not left in an aborted state. The 10
    // bytes are injected before the read starts and complete it short of its 4096.
    dev.model->inject(0, pattern(10), false);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), 4096, &next.ov), FT_IO_PENDING);
    uint32_t moved = 0;
    EXPECT_EQ(next.result(&moved), FT_OK);
    EXPECT_EQ(moved, 10u);
}

// ------------------------------------------------------------ close and unplug

struct ending_case {
    const char* name;
    bool unplug;
    FT_STATUS expected;
};

class ending : public ::testing::TestWithParam<ending_case> {};

// Reads wait for bytes that never come; the first has some.  Close or
// unplug ends all of them with their counts; the records stay usable.
TEST_P(ending, ends_every_transfer_in_flight_and_the_records_outlive_it) {
    const ending_case c = GetParam();
    opened dev;
    constexpr size_t depth = 4;
    // Plain structures instead of `record`, because releasing them after the handle has gone is
    // part of what is tested and is done by hand at the end.
    std::array<FT_OVERLAPPED, depth> ovs{};
    std::vector<uint8_t> buffer(depth * 8192);
    for (auto& ov : ovs) ASSERT_EQ(FT_InitializeOverlapped(dev.handle, &ov), FT_OK);
    for (size_t k = 0; k < depth; ++k)
        ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data() + k * 8192, 8192, &ovs[k]), FT_IO_PENDING);
    // From here a read ends early only on a short packet. The 2048 bytes injected next fill whole
    // packets, so the first 8192-byte read keeps them and stays open.
    dev.model->set_read_end(emu::read_end::short_packet);
    const auto bytes = pattern(2048);
    dev.model->inject(0, bytes, false);  // two whole packets: the first read keeps waiting
    // Waits until the chip has handed over all 2048 bytes while all four reads are still in
    // flight. The poll must still count 0 bytes: a partial count is reported only once the
    // transfer has ended.
    ASSERT_TRUE(eventually([&] {
        uint32_t moved = 0;
        return FT_GetOverlappedResult(dev.handle, &ovs[0], &moved, 0) == FT_IO_INCOMPLETE && moved == 0 &&
               dev.in_flight(0x82) == depth && dev.model->pending(0) == 0;
    }));
    // A second thread waits on the last read while the device goes away, so the ending also has to
    // end a wait in progress. It passes a null handle and so does not depend on the one being
    // closed.
    auto waiter = std::async(std::launch::async, [&] {
        uint32_t moved = 0;
        const FT_STATUS status = rig_common::overlapped_result_bounded(nullptr, &ovs[depth - 1], &moved);
        return std::make_pair(status, moved);
    });
    if (c.unplug) {
        dev.unplug();
    } else {
        // After a close a single poll of each record must already give a final status. The unplug
        // branch makes no such check and leaves it to the bounded waits below.
        EXPECT_EQ(dev.close(), FT_OK);
        // FT_Close returned: every completion has run.
        for (auto& ov : ovs) {
            uint32_t moved = 0;
            EXPECT_NE(FT_GetOverlappedResult(nullptr, &ov, &moved, 0), FT_IO_INCOMPLETE);
        }
    }
    const auto [waited, waited_count] = waiter.get();
    EXPECT_EQ(waited, c.expected);
    EXPECT_EQ(waited_count, 0u);
    for (size_t k = 0; k < depth; ++k) {
        uint32_t moved = 99;
        EXPECT_EQ(rig_common::overlapped_result_bounded(nullptr, &ovs[k], &moved), c.expected) << "transfer " << k;
        // The first read reports its 2048 bytes together with the failure status, and the three
        // others report 0. A caller can thus still use what arrived before the end.
        EXPECT_EQ(moved, k == 0 ? bytes.size() : 0u) << "transfer " << k;
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.begin()));
    if (c.unplug) {
        // An unplugged device still has a handle to close, and closing it succeeds. It is done
        // here so that in both cases the records are released after the close.
        EXPECT_EQ(dev.close(), FT_OK);
    }
    // Released after the handle has gone.
    for (auto& ov : ovs) EXPECT_EQ(FT_ReleaseOverlapped(nullptr, &ov), FT_OK);
}

INSTANTIATE_TEST_SUITE_P(ways, ending,
                         ::testing::Values(ending_case{"close", false, FT_OPERATION_ABORTED},
                                           ending_case{"unplug", true, FT_DEVICE_NOT_CONNECTED}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ arguments

TEST(arguments, are_checked_before_anything_is_sent) {
    opened dev;
    record r(dev.handle);
    // Zeroed but not initialised, to stand for a record the caller forgot to set up. The refused
    // FT_InitializeOverlapped below must leave it that way, since later calls still expect it to
    // be rejected.
    FT_OVERLAPPED bare{};
    uint8_t byte = 0;
    uint32_t moved = 0;
    // Gives the check for an empty log further down a clean start, so that a single request sent
    // by one of the refused calls would show.
    dev.clear_traffic();
    EXPECT_EQ(FT_InitializeOverlapped(dev.handle, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_InitializeOverlapped(nullptr, &bare), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ReadPipeAsync(nullptr, 0x82, &byte, 1, &r.ov), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x8F, &byte, 1, &r.ov), FT_INVALID_PARAMETER);  // no such pipe
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, &byte, 1, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, &byte, 1, &bare), FT_INVALID_PARAMETER);  // not initialised
    // A missing buffer or a zero length answers FT_INVALID_ARGS, unlike a bad pipe or record,
    // which answers FT_INVALID_PARAMETER. Callers can tell the two groups apart, so the codes must
    // not be merged.
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, nullptr, 1, &r.ov), FT_INVALID_ARGS);
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, &byte, 0, &r.ov), FT_INVALID_ARGS);
    EXPECT_EQ(FT_GetOverlappedResult(dev.handle, &r.ov, &moved, 0), FT_INVALID_PARAMETER);  // nothing started
    EXPECT_EQ(FT_GetOverlappedResult(dev.handle, &bare, &moved, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_CancelOverlapped(dev.handle, &r.ov), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &bare), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_AbortPipe(dev.handle, 0x8F), FT_INVALID_PARAMETER);
    EXPECT_TRUE(dev.traffic().empty());

    // One transfer per record at a time; released only once it ended.
    std::vector<uint8_t> buffer(64);
    // No bytes are injected, so this read stays pending and keeps the record busy for the two
    // refusals that follow.
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), 64, &r.ov), FT_IO_PENDING);
    EXPECT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, buffer.data(), 64, &r.ov), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_ReleaseOverlapped(dev.handle, &r.ov), FT_BUSY);
    EXPECT_EQ(FT_CancelOverlapped(dev.handle, &r.ov), FT_OK);
    // Collects the cancelled transfer's outcome, after which the record can be released when the
    // test ends.
    EXPECT_EQ(r.result(&moved), FT_OPERATION_ABORTED);
}

// ------------------------------------------------------------ streaming

// Streaming on, then off, between asynchronous and synchronous transfers:
// the traffic shows the enable-streaming command, no start-session while it
// is on, the stop-session that ends it, and start-session again.
TEST(streaming, on_and_off_between_transfers) {
    opened dev;
    dev.clear_traffic();
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x82, 32768), FT_OK);
    EXPECT_TRUE(device_of(dev.handle).get_in_pipe(0)->is_streaming());
    EXPECT_EQ(dev.model->streaming_size(0x82), std::optional<uint32_t>(32768));
    const auto bytes = pattern(3 * 4096);
    // Three blocks of 4096 bytes, one for each read below: two asynchronous ones at offsets 0 and
    // 4096, then a synchronous one at 8192. The comparison of the whole buffer shows that both
    // kinds of read share one order.
    dev.model->inject(0, bytes, false);
    std::vector<uint8_t> got(bytes.size());
    record a(dev.handle), b(dev.handle);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, got.data(), 4096, &a.ov), FT_IO_PENDING);
    ASSERT_EQ(FT_ReadPipeAsync(dev.handle, 0x82, got.data() + 4096, 4096, &b.ov), FT_IO_PENDING);
    uint32_t moved = 0;
    EXPECT_EQ(a.result(&moved), FT_OK);
    EXPECT_EQ(b.result(&moved), FT_OK);
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data() + 8192, 4096, &moved, 0), FT_OK);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(dev.model->requests_without_session(0x82), 0u);  // streaming needs none
    std::vector<emu::session_command> commands;
    for (const auto& [index, command] : log_of(dev.traffic(), 0x82).commands) commands.push_back(command);
    // The single command is the one that switched streaming on; the three reads added none.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, static_cast<uint8_t>(emu::session_code::streaming));
    EXPECT_EQ(commands[0].endpoint, 0x82);
    EXPECT_EQ(commands[0].length, 32768u);

    ASSERT_EQ(FT_ClearStreamPipe(dev.handle, 0, 0, 0x82), FT_OK);
    EXPECT_FALSE(device_of(dev.handle).get_in_pipe(0)->is_streaming());
    EXPECT_EQ(dev.model->streaming_size(0x82), std::nullopt);
    dev.model->inject(0, bytes, false);
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), 4096, &moved, 0), FT_OK);
    commands.clear();
    for (const auto& [index, command] : log_of(dev.traffic(), 0x82).commands) commands.push_back(command);
    // The log has not been cleared since the start of the test, so the list still begins with the
    // streaming command. The stop is therefore at index 1, and the start for the 4096-byte read at
    // index 2.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1].code, static_cast<uint8_t>(emu::session_code::stop));
    EXPECT_EQ(commands[1].endpoint, 0x82);
    EXPECT_EQ(commands[2].code, static_cast<uint8_t>(emu::session_code::start));
    EXPECT_EQ(commands[2].length, 4096u);
    EXPECT_EQ(dev.model->requests_without_session(0x82), 0u);
}

struct scope_case {
    const char* name;
    uint32_t all_write;
    uint32_t all_read;
    uint8_t pipe_id;
    uint32_t size;
    std::vector<uint8_t> endpoints;  // commands sent, in order
    // Differs from `size` when that is 0, where the command carries the pipe's configured size
    // instead.
    uint32_t sent_size;
};

class streaming_scope : public ::testing::TestWithParam<scope_case> {};

TEST_P(streaming_scope, names_the_pipes_it_covers) {
    const scope_case& c = GetParam();
    emu::ft60x_options options;
    options.channel_config = 1;  // two channels
    opened dev(options);
    // Removes any commands sent while opening, so the list read back holds just those of
    // FT_SetStreamPipe.
    dev.model->clear_session_commands();
    ASSERT_EQ(FT_SetStreamPipe(dev.handle, c.all_write, c.all_read, c.pipe_id, c.size), FT_OK);
    const auto commands = dev.model->session_commands();
    ASSERT_EQ(commands.size(), c.endpoints.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i].code, static_cast<uint8_t>(emu::session_code::streaming));
        EXPECT_EQ(commands[i].endpoint, c.endpoints[i]);
        EXPECT_EQ(commands[i].length, c.sent_size);
    }
    // The stop commands are counted on their own: they must go to the same endpoints in the same
    // order as the commands that switched streaming on.
    dev.model->clear_session_commands();
    ASSERT_EQ(FT_ClearStreamPipe(dev.handle, c.all_write, c.all_read, c.pipe_id), FT_OK);
    const auto cleared = dev.model->session_commands();
    ASSERT_EQ(cleared.size(), c.endpoints.size());
    for (size_t i = 0; i < cleared.size(); ++i) {
        EXPECT_EQ(cleared[i].code, static_cast<uint8_t>(emu::session_code::stop));
        EXPECT_EQ(cleared[i].endpoint, c.endpoints[i]);
    }
}

// The order of the endpoints is part of the expectation. With all pipes selected the commands go
// channel by channel, 0x02 and 0x82 before 0x03 and 0x83, and not all the write pipes first.
INSTANTIATE_TEST_SUITE_P(scopes, streaming_scope,
                         ::testing::Values(scope_case{"one_in_pipe", 0, 0, 0x83, 4096, {0x83}, 4096},
                                           scope_case{"one_out_pipe", 0, 0, 0x02, 512, {0x02}, 512},
                                           // 0: the pipe's configured streaming size (the default configuration's)
                                           scope_case{"configured_size", 0, 0, 0x82, 0, {0x82}, 0x40000000},
                                           scope_case{"all_read", 0, 1, 0, 8192, {0x82, 0x83}, 8192},
                                           scope_case{"all_write", 1, 0, 0, 8192, {0x02, 0x03}, 8192},
                                           scope_case{"all_pipes", 1, 1, 0, 8192, {0x02, 0x82, 0x03, 0x83}, 8192}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(streaming_refusal, no_such_pipe) {
    opened dev;
    EXPECT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x8F, 4096), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetStreamPipe(nullptr, 0, 0, 0x82, 4096), FT_INVALID_HANDLE);
}

// A command the chip does not take reports how it ended, as every request
// does, and the pipe keeps its mode.
struct command_fault_case {
    const char* name;
    // Prepares the fault on the model. The test runs it after the device has been opened, so the
    // fault meets the streaming command and not the opening.
    void (*stage)(emu::ft60x_model& model);
    FT_STATUS expected;
};

class streaming_command_fault : public ::testing::TestWithParam<command_fault_case> {};

TEST_P(streaming_command_fault, is_reported_and_the_pipe_keeps_its_mode) {
    opened dev;
    GetParam().stage(*dev.model);
    EXPECT_EQ(FT_SetStreamPipe(dev.handle, 0, 0, 0x82, 4096), GetParam().expected);
    // The pipe may count as streaming only once the chip has taken the command. If it changed mode
    // regardless, later transfers would go out without a start-session command the chip still
    // expects.
    EXPECT_FALSE(device_of(dev.handle).get_in_pipe(0)->is_streaming());
}

INSTANTIATE_TEST_SUITE_P(
    faults, streaming_command_fault,
    ::testing::Values(command_fault_case{"stall", [](emu::ft60x_model& m) { m.set_session_commands_fail(true); },
                                         FT_IO_ERROR},
                      // The command's 1000 ms time-out passes.
                      command_fault_case{"no_answer", [](emu::ft60x_model& m) { m.hold_out(0x01); }, FT_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
