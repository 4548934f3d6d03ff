// Synchronous reads and writes through FT_ReadPipe / FT_WritePipe: the
// start-session command before each transfer, one bulk transfer per call
// (requests up to one piece; larger ones are test_pipe_pieces'),
// channel mapping, statuses of failed transfers, time-outs and the per-pipe
// serialisation.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "pipe.hpp"

#include <atomic>
#include <numeric>
#include <optional>

using namespace handler_rig;

namespace {

using emu::traffic_entry;

// Index in the traffic log of the first bulk entry on ep at or after `from`.
size_t find_bulk(const std::vector<traffic_entry>& t, uint8_t ep, size_t from = 0) {
    // Entries other than bulk transfers are skipped even when they carry the same endpoint number.
    for (size_t i = from; i < t.size(); ++i)
        if (t[i].type == traffic_entry::kind::bulk && t[i].endpoint == ep) return i;
    // A miss returns the log size, which sorts after every real index. An order check with
    // EXPECT_LT(a, b) therefore also passes when b is absent, so callers prove separately that the
    // later entry exists.
    return t.size();
}

// ------------------------------------------------------------ round trips

struct round_trip_case {
    // True sends with FT_WritePipe on 0x02, false receives with FT_ReadPipe on 0x82.
    bool write;
    uint32_t length;
};

class round_trip : public ::testing::TestWithParam<round_trip_case> {};

// Runs one transfer per size and direction, then checks the traffic log for exactly one command on
// 0x01 and one bulk transfer on the data endpoint.
TEST_P(round_trip, start_session_then_one_bulk_transfer) {
    const round_trip_case c = GetParam();
    opened dev;
    // Both logs are emptied after the open, so the counts below cover this one call and nothing
    // left over from opening.
    dev.model->clear_session_commands();
    dev.clear_traffic();
    std::vector<uint8_t> data = pattern(c.length);
    // A value that matches none of the tested lengths, so the later check proves that the call
    // stored the count itself.
    uint32_t moved = 12345;
    const uint8_t ep = c.write ? 0x02 : 0x82;
    if (c.write) {
        ASSERT_EQ(FT_WritePipe(dev.handle, ep, data.data(), c.length, &moved, 0), FT_OK);
        EXPECT_EQ(dev.model->out_bytes(0), data);
    } else {
        // The data is queued before the read starts, so the read finds it waiting.
        dev.model->inject(0, data, false);
        std::vector<uint8_t> got(c.length);
        ASSERT_EQ(FT_ReadPipe(dev.handle, ep, got.data(), c.length, &moved, 0), FT_OK);
        EXPECT_EQ(got, data);
    }
    EXPECT_EQ(moved, c.length);

    const auto traffic = dev.traffic();
    const auto commands = on_endpoint(traffic, 0x01);
    // ASSERT, because commands[0] is indexed next.
    ASSERT_EQ(commands.size(), 1u);
    const auto command = as_command(commands[0]);
    EXPECT_TRUE(command.well_formed);
    EXPECT_EQ(command.code, static_cast<uint8_t>(emu::session_code::start));
    EXPECT_EQ(command.endpoint, ep);
    EXPECT_EQ(command.length, c.length);
    // The whole request is one transfer, after the command.
    EXPECT_EQ(on_endpoint(traffic, ep).size(), 1u);
    // Exactly one entry per endpoint was checked above, so both searches hit and the comparison
    // really orders command before data.
    EXPECT_LT(find_bulk(traffic, 0x01), find_bulk(traffic, ep));
}

INSTANTIATE_TEST_SUITE_P(sizes, round_trip,
                         ::testing::Values(round_trip_case{true, 1}, round_trip_case{true, 4096},
                                           round_trip_case{true, 1 << 20}, round_trip_case{false, 1},
                                           round_trip_case{false, 65535}, round_trip_case{false, 1 << 20}));

// On USB a packet shorter than the endpoint's maximum ends a bulk transfer. Here 100 bytes answer
// a request for 4096, and the call must return FT_OK with moved at 100 instead of waiting for the
// rest.
TEST(read, short_packet_is_success_with_the_shorter_count) {
    opened dev;
    dev.model->inject(0, pattern(100), false);
    std::vector<uint8_t> got(4096);
    uint32_t moved = 0;
    ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, got.data(), 4096, &moved, 0), FT_OK);
    EXPECT_EQ(moved, 100u);
}

// A length of 0 still takes the full path in both directions: a command carrying length 0, then a
// bulk transfer with no data.
TEST(zero_length, command_with_length_0_then_the_empty_transfer) {
    opened dev;
    dev.model->clear_session_commands();
    dev.clear_traffic();
    uint32_t moved = 9;
    // A null buffer is accepted when the length is 0, and moved must change from 9 to 0.
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, nullptr, 0, &moved, 0), FT_OK);
    EXPECT_EQ(moved, 0u);
    uint8_t byte = 0;
    // The status is not checked because both outcomes are allowed. The 100 ms time-out bounds the
    // wait, and what matters is that command and transfer were submitted.
    FT_ReadPipe(dev.handle, 0x82, &byte, 0, &moved, 100);  // a zero-length IN may or may not complete
    const auto traffic = dev.traffic();
    const auto commands = on_endpoint(traffic, 0x01);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(as_command(commands[0]).endpoint, 0x02);
    EXPECT_EQ(as_command(commands[0]).length, 0u);
    EXPECT_EQ(as_command(commands[1]).endpoint, 0x82);
    EXPECT_EQ(as_command(commands[1]).length, 0u);
    const size_t out = find_bulk(traffic, 0x02);
    // Guards the traffic[out] access below, since find_bulk returns the log size on a miss.
    ASSERT_LT(out, traffic.size());
    EXPECT_TRUE(traffic[out].data.empty());
    EXPECT_LT(find_bulk(traffic, 0x01), out);
    EXPECT_LT(find_bulk(traffic, 0x82), traffic.size());
    // Searching from out + 1 steps past the write's command, so this finds the read's own command
    // and checks that it precedes the IN transfer.
    EXPECT_LT(find_bulk(traffic, 0x01, out + 1), find_bulk(traffic, 0x82));
}

// ------------------------------------------------------------ channel mapping

struct mapping_case {
    bool write;
    // The id as the caller passes it. The low seven bits select the channel and the called
    // function decides the direction, so writing to 0x82 sends on 0x02 and reading from 0x02
    // receives on 0x82.
    uint8_t pipe_id;
    FT_STATUS status;
    uint8_t data_ep;  // where the bytes go, when status is 0
};

class channel_mapping : public ::testing::TestWithParam<mapping_case> {};

TEST_P(channel_mapping, direction_bit_plays_no_part) {
    const mapping_case c = GetParam();
    emu::ft60x_options options;
    options.channel_config = 1;  // two channels
    opened two(options);
    two.model->clear_session_commands();
    two.clear_traffic();
    std::vector<uint8_t> data = pattern(16);
    uint32_t moved = 0;
    if (c.write) {
        EXPECT_EQ(FT_WritePipe(two.handle, c.pipe_id, data.data(), 16, &moved, 0), c.status);
    } else {
        // Turns the endpoint into a zero-based channel: 0x83 & 0x7F is 3, minus 2 is channel 1.
        // Rejected ids are skipped because their data_ep of 0 would wrap to a huge unsigned
        // channel.
        if (c.status == FT_OK) two.model->inject(static_cast<unsigned>((c.data_ep & 0x7F) - 2), data, false);
        EXPECT_EQ(FT_ReadPipe(two.handle, c.pipe_id, data.data(), 16, &moved, 0), c.status);
    }
    const auto traffic = two.traffic();
    if (c.status == FT_OK) {
        EXPECT_EQ(on_endpoint(traffic, c.data_ep).size(), 1u);
        // The command must name the endpoint actually used, with the corrected direction bit, and
        // not the id the caller passed.
        EXPECT_EQ(as_command(on_endpoint(traffic, 0x01).at(0)).endpoint, c.data_ep);
    } else {
        EXPECT_TRUE(traffic.empty());  // nothing sent for an absent pipe
    }
}

INSTANTIATE_TEST_SUITE_P(ids, channel_mapping,
                         ::testing::Values(mapping_case{false, 0x82, FT_OK, 0x82},
                                           mapping_case{false, 0x02, FT_OK, 0x82},
                                           mapping_case{false, 0x83, FT_OK, 0x83},
                                           mapping_case{true, 0x82, FT_OK, 0x02}, mapping_case{true, 0x03, FT_OK, 0x03},
                                           mapping_case{false, 0x00, FT_INVALID_PARAMETER, 0},
                                           mapping_case{false, 0x01, FT_INVALID_PARAMETER, 0},
                                           mapping_case{true, 0x81, FT_INVALID_PARAMETER, 0},
                                           mapping_case{false, 0x84, FT_INVALID_PARAMETER, 0},
                                           mapping_case{true, 0x04, FT_INVALID_PARAMETER, 0},
                                           mapping_case{true, 0xFF, FT_INVALID_PARAMETER, 0}));

// The channel is the endpoint number without its direction bit, minus 2: 0x85 gives 5 - 2 = 3.
// Numbers 0 and 1 belong to no channel and give 0xFE and 0xFF, the values that 0 - 2 and 1 - 2
// wrap to in eight bits.
TEST(channel_mapping_ids, ft600_handler_maps_endpoint_to_channel) {
    opened dev;
    const auto& device = device_of(dev.handle);
    EXPECT_EQ(device.get_fifo_id_from_ep(0x02), 0);
    EXPECT_EQ(device.get_fifo_id_from_ep(0x85), 3);
    EXPECT_EQ(device.get_fifo_id_from_ep(0x00), 0xFE);
    EXPECT_EQ(device.get_fifo_id_from_ep(0x81), 0xFF);
}

// ------------------------------------------------------------ failed transfers

enum class fault { stall, timeout, disconnect };

struct failure_case {
    const char* name;
    bool write;
    fault kind;
    FT_STATUS status;
    // Text that must appear in the captured log. The read lines end in the libusb result: -9 is
    // LIBUSB_ERROR_PIPE, -7 LIBUSB_ERROR_TIMEOUT and -4 LIBUSB_ERROR_NO_DEVICE. The write lines
    // carry no result code.
    const char* log_line;
};

class transfer_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(transfer_failure, maps_the_libusb_result_and_logs_it) {
    const failure_case& c = GetParam();
    opened dev;
    // The time-out case needs no setup: nothing is injected, so the read simply runs out its 100
    // ms.
    if (c.kind == fault::stall) dev.model->stall_next(c.write ? 0x02 : 0x82);
    // The device is gone before the call starts, so this covers a transfer that cannot be
    // submitted; the unplug tests further down cover removal while transfers run.
    if (c.kind == fault::disconnect) environment::get().vanish(dev.id);
    log_capture log(1);
    std::vector<uint8_t> data = pattern(64);
    // A failed call must overwrite this with 0, so a caller cannot mistake an old count for
    // transferred bytes.
    uint32_t moved = 77;
    const FT_STATUS status = c.write ? FT_WritePipe(dev.handle, 0x02, data.data(), 64, &moved, 100)
                                     : FT_ReadPipe(dev.handle, 0x82, data.data(), 64, &moved, 100);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
    if (c.kind == fault::stall) {
        // The pipe stays usable.
        dev.model->inject(0, data, false);
        // The stall applied to one transfer, so the same call now succeeds on the same handle
        // without reopening. The injected data serves the read case; the write case ignores it.
        EXPECT_EQ(c.write ? FT_WritePipe(dev.handle, 0x02, data.data(), 64, &moved, 0)
                          : FT_ReadPipe(dev.handle, 0x82, data.data(), 64, &moved, 0),
                  FT_OK);
    }
    // Closing must report FT_OK after every one of these faults, including when the device has
    // already vanished.
    EXPECT_EQ(dev.close(), FT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    faults, transfer_failure,
    ::testing::Values(
        failure_case{"read_stall", false, fault::stall, FT_IO_ERROR, "vezari3do/pipe read 254 FAILED!! ret=-9\n"},
        failure_case{"write_stall", true, fault::stall, FT_IO_ERROR, "vezari3do/pipe write 417 FAILED!!\n"},
        failure_case{"read_timeout", false, fault::timeout, FT_TIMEOUT, "vezari3do/pipe read 254 FAILED!! ret=-7\n"},
        failure_case{"read_unplugged", false, fault::disconnect, FT_DEVICE_NOT_CONNECTED,
                     "vezari3do/pipe read 254 FAILED!! ret=-4\n"},
        failure_case{"write_unplugged", true, fault::disconnect, FT_DEVICE_NOT_CONNECTED,
                     "vezari3do/pipe write 417 FAILED!!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed start-session command does not stop the call: the data transfer is still submitted and
// its result alone decides the status. The command's failure shows up only in the log.
TEST(start_session_failure, is_logged_and_the_transfer_still_runs) {
    opened dev;
    dev.model->set_session_commands_fail(true);
    log_capture log(1);
    std::vector<uint8_t> data = pattern(32);
    uint32_t moved = 0;
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, data.data(), 32, &moved, 0), FT_OK);
    EXPECT_EQ(moved, 32u);
    EXPECT_EQ(dev.model->out_bytes(0), data);
    EXPECT_TRUE(log.contains("libusb_bulk_transfer error:")) << log.text();
}

// ------------------------------------------------------------ time-outs

TEST(timeout, non_zero_timeout_is_sticky_for_the_pipe) {
    opened dev;
    auto& device = device_of(dev.handle);
    // 5000 ms is the time-out a pipe starts with after opening.
    EXPECT_EQ(device.get_in_pipe(0)->get_timeout_ms(), 5000u);
    uint8_t buffer[16];
    uint32_t moved = 0;
    auto start = std::chrono::steady_clock::now();
    // Nothing is injected, so the read must wait out its full 200 ms. Passing a non-zero time-out
    // also stores it in the pipe.
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, buffer, 16, &moved, 200), FT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(device.get_in_pipe(0)->get_timeout_ms(), 200u);

    start = std::chrono::steady_clock::now();
    // A time-out of 0 means keep the stored value. The elapsed-time check alone would also pass at
    // 5000 ms, so the getter below confirms that 200 is still in force.
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, buffer, 16, &moved, 0), FT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(device.get_in_pipe(0)->get_timeout_ms(), 200u);
    // Other pipes keep their own.
    EXPECT_EQ(device.get_out_pipe(0)->get_timeout_ms(), 5000u);
    EXPECT_EQ(device.get_in_pipe(1)->get_timeout_ms(), 5000u);
}

// A test device in front of the chip model: bulk IN requests on 0x82 get
// `sent` bytes and then either nothing more (completed only by the host's
// discard) or an immediate end with `status`.
class in_endpoint_fault final : public rig_common::forwarding_function {
  public:
    // Without a status, a matching request is filled with sent bytes and then left pending; with
    // one, it completes at once with that status and count.
    in_endpoint_fault(std::shared_ptr<emu::ft60x_model> inner, size_t sent,
                      std::optional<emu::usb_status> status = std::nullopt)
        : forwarding_function(std::move(inner)), sent(sent), status(status) {}
    void submit(std::shared_ptr<emu::transfer_request> request) override {
        // Other endpoints go straight to the chip model, and so do requests that the sent bytes
        // would fill completely. Only a request left incomplete can show the fault, so with sent
        // at 0 any non-empty read on 0x82 qualifies.
        if (request->endpoint() != 0x82 || request->data().size() <= sent) return inner->submit(std::move(request));
        for (size_t i = 0; i < sent; ++i) request->data()[i] = static_cast<uint8_t>(i);
        if (status) return request->complete(*status, sent);
        // Records the count before the request is parked, so that when the host discards it the
        // bytes already delivered are still reported.
        request->set_partial(sent);
        std::lock_guard<std::mutex> guard(lock);
        held.push_back(std::move(request));
    }

  private:
    size_t sent;
    std::optional<emu::usb_status> status;
    std::mutex lock;
    // Holding the shared pointers keeps the pending requests alive after submit returns.
    std::vector<std::shared_ptr<emu::transfer_request>> held;  // guarded by lock
};

struct in_fault_case {
    const char* name;
    emu::usb_status status;
    FT_STATUS expected;
    const char* log_line;
};

class in_transfer_fault : public ::testing::TestWithParam<in_fault_case> {};

TEST_P(in_transfer_fault, maps_the_transfer_state) {
    const in_fault_case& c = GetParam();
    // With sent at 0 the read fails at once and delivers no bytes, so the pipe's time-out plays no
    // part in the result.
    opened dev({}, [&](auto model) { return std::make_shared<in_endpoint_fault>(model, 0, c.status); });
    log_capture log(1);
    std::vector<uint8_t> buffer(512);
    uint32_t moved = 5;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, buffer.data(), 512, &moved, 0), c.expected);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(log.contains(c.log_line)) << log.text();
}

// A protocol error surfaces as libusb result -1 and maps to FT_OPERATION_ABORTED, while an
// overflow surfaces as -8 and maps to FT_IO_ERROR.
INSTANTIATE_TEST_SUITE_P(states, in_transfer_fault,
                         ::testing::Values(in_fault_case{"protocol_error", emu::usb_status::error, FT_OPERATION_ABORTED,
                                                         "vezari3do/pipe read 254 FAILED!! ret=-1\n"},
                                           in_fault_case{"overflow", emu::usb_status::overflow, FT_IO_ERROR,
                                                         "vezari3do/pipe read 254 FAILED!! ret=-8\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A time-out does not discard what has arrived: 300 of the 4096 bytes are delivered, the request
// then hangs until the 100 ms expire, and the call returns FT_TIMEOUT with moved at 300.
TEST(timeout, partial_count_with_status_19) {
    opened dev({}, [](auto model) { return std::make_shared<in_endpoint_fault>(model, 300); });
    std::vector<uint8_t> buffer(4096, 0xEE);
    uint32_t moved = 0;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, buffer.data(), 4096, &moved, 100), FT_TIMEOUT);
    EXPECT_EQ(moved, 300u);
    // The fill pattern wraps at 256, so index 299 holds 43. The next byte must still be the 0xEE
    // fill, which shows that nothing was written past the reported count.
    EXPECT_EQ(buffer[299], static_cast<uint8_t>(299));
    EXPECT_EQ(buffer[300], 0xEE);
}

// ------------------------------------------------------------ serialisation

TEST(serialisation, two_readers_of_one_pipe_never_overlap) {
    opened dev;
    dev.clear_traffic();
    std::vector<std::thread> readers;
    std::atomic<int> timeouts{0};
    // With no data injected, each read holds the pipe for its full 150 ms, which makes the three
    // threads contend. Run one after another they take about 450 ms.
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            uint8_t buffer[8];
            uint32_t moved = 0;
            if (FT_ReadPipe(dev.handle, 0x82, buffer, 8, &moved, 150) == FT_TIMEOUT) ++timeouts;
        });
    for (auto& t : readers) rig_common::bounded_join(t, "a reader (FT_ReadPipe with a 150 ms time-out)");
    EXPECT_EQ(timeouts.load(), 3);
    // The peak number of simultaneous transfers on the endpoint; two would mean the lock failed to
    // cover the transfer.
    EXPECT_EQ(dev.max_in_flight(0x82), 1u);
    // Each reader's command is sent under the pipe's lock: command, transfer,
    // command, transfer...
    const auto traffic = dev.traffic();
    std::vector<uint8_t> order;
    for (const auto& t : traffic)
        if (t.type == traffic_entry::kind::bulk && (t.endpoint == 0x01 || t.endpoint == 0x82))
            order.push_back(t.endpoint);
    // Had the command been sent outside the lock, two 0x01 entries could appear in a row, and the
    // chip would get a second command before the first one's transfer.
    EXPECT_EQ(order, (std::vector<uint8_t>{0x01, 0x82, 0x01, 0x82, 0x01, 0x82}));
}

TEST(serialisation, non_thread_safe_pipe_takes_no_lock) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    conf.pipe_conf[0].non_thread_safe_transfer = 1;
    // Set before the device is opened, so that the pipes created by the open already have the
    // flag.
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    opened dev;
    std::thread first([&] {
        uint8_t buffer[8];
        uint32_t moved = 0;
        FT_ReadPipe(dev.handle, 0x82, buffer, 8, &moved, 1000);
    });
    // The first read must be pending before the second starts, otherwise the overlap checked below
    // would depend on thread timing.
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    std::thread second([&] {
        uint8_t buffer[8];
        uint32_t moved = 0;
        FT_ReadPipe(dev.handle, 0x82, buffer, 8, &moved, 1000);
    });
    // With the lock in place the second read would not be submitted until the first had finished,
    // and the count would stay at 1.
    EXPECT_TRUE(dev.wait_in_flight(0x82, 2));
    // 16 bytes are enough for both 8-byte reads, so the threads finish without waiting for their
    // time-outs.
    dev.model->inject(0, pattern(16), false);
    rig_common::bounded_join(first, "the first reader (FT_ReadPipe, answered by the chip)");
    rig_common::bounded_join(second, "the second reader (FT_ReadPipe, answered by the chip)");
    EXPECT_EQ(dev.max_in_flight(0x82), 2u);
}

TEST(serialisation, reader_and_writer_of_one_channel_overlap) {
    opened dev;
    // 99 stands for not returned yet; the read's real status replaces it when FT_ReadPipe comes
    // back.
    std::atomic<FT_STATUS> read_status{99};
    std::vector<uint8_t> incoming = pattern(32, 9);
    std::thread reader([&] {
        std::vector<uint8_t> buffer(32);
        uint32_t moved = 0;
        read_status = FT_ReadPipe(dev.handle, 0x82, buffer.data(), 32, &moved, 3000);
    });
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    std::vector<uint8_t> data = pattern(64);
    uint32_t moved = 0;
    // Completes while the read on 0x82 is still pending, which shows that the two directions of a
    // channel do not share a lock.
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, data.data(), 64, &moved, 0), FT_OK);
    EXPECT_EQ(read_status.load(), 99u);  // the read is still waiting
    EXPECT_EQ(environment::get().in_flight(dev.id, 0x82), 1u);
    dev.model->inject(0, incoming, false);
    rig_common::bounded_join(reader, "the reader (FT_ReadPipe, answered by the chip)");
    EXPECT_EQ(read_status.load(), FT_OK);
}

// ------------------------------------------------------------ streaming flag

TEST(streaming, no_start_session_while_the_pipe_streams) {
    opened dev;
    auto& device = device_of(dev.handle);
    vezari3do::pipe* out = device.get_out_pipe(0);
    dev.model->clear_session_commands();
    // Sends a streaming command with the stream size and marks the pipe, so that later transfers
    // on it leave out their own start-session command.
    ASSERT_EQ(device.SetStreamPipe(out, 4096), FT_OK);
    std::vector<uint8_t> data = pattern(16);
    uint32_t moved = 0;
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, data.data(), 16, &moved, 0), FT_OK);
    auto commands = dev.model->session_commands();
    // One entry after both calls: the streaming command. Its length is the 4096 of the stream, not
    // the 16 of the write.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, static_cast<uint8_t>(emu::session_code::streaming));
    EXPECT_EQ(commands[0].endpoint, 0x02);
    EXPECT_EQ(commands[0].length, 4096u);

    // Clearing ends the chip's streaming session; the next transfer has its
    // start-session command again.
    ASSERT_EQ(device.ClearStreamPipe(out), FT_OK);
    ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, data.data(), 16, &moved, 0), FT_OK);
    commands = dev.model->session_commands();
    // The log was not cleared in between, so it now holds streaming, stop and start, in that
    // order.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1].code, static_cast<uint8_t>(emu::session_code::stop));
    EXPECT_EQ(commands[1].endpoint, 0x02);
    EXPECT_EQ(commands[2].code, static_cast<uint8_t>(emu::session_code::start));
}

// ------------------------------------------------------------ unplug during transfers

TEST(unplug, during_a_read_gives_30_and_close_still_works) {
    opened dev;
    std::atomic<FT_STATUS> status{99};
    std::thread reader([&] {
        uint8_t buffer[64];
        uint32_t moved = 0;
        // The 4000 ms time-out is long enough that the unplug, and not the time-out, should end
        // the read.
        status = FT_ReadPipe(dev.handle, 0x82, buffer, 64, &moved, 4000);
    });
    // Makes sure the read is in flight before the device goes, so the test covers a pending
    // transfer being ended.
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    dev.unplug();
    rig_common::bounded_join(reader, "the reader (FT_ReadPipe ended by the unplug)");
    EXPECT_EQ(status.load(), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(dev.close(), FT_OK);
}

TEST(unplug, during_a_stream_of_writes_gives_30_and_close_still_works) {
    // Each round unplugs after a different number of finished writes, from 2 in round 0 to 6 in
    // round 4, to vary the point at which the removal hits.
    for (int round = 0; round < 5; ++round) {
        opened dev;
        std::atomic<bool> done{false};
        std::atomic<FT_STATUS> last{FT_OK};
        std::atomic<int> writes{0};
        std::thread writer([&] {
            std::vector<uint8_t> data = pattern(4096);
            while (!done) {
                uint32_t moved = 0;
                // The unplug can land during the command, during the data transfer or between two
                // calls. Wherever it lands, the first write that fails must report
                // FT_DEVICE_NOT_CONNECTED.
                const FT_STATUS s = FT_WritePipe(dev.handle, 0x02, data.data(), 4096, &moved, 1000);
                ++writes;
                if (s != FT_OK) {
                    last = s;
                    return;
                }
            }
        });
        while (writes.load() < 2 + round) std::this_thread::yield();
        dev.unplug();
        // The writer uses locals of this round by reference, so it must have ended before the
        // status is checked and the device is closed.
        rig_common::bounded_join(writer, "the writer (FT_WritePipe ended by the unplug)");
        done = true;
        EXPECT_EQ(last.load(), FT_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(dev.close(), FT_OK);
    }
}

}  // namespace
