// Pipe transfers, notification callbacks and the reader thread.
#include "layer.hpp"
#include "standin_driver.hpp"
#include "test_waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

namespace {

constexpr DWORD read_code = driver_requests.read_pipe;
constexpr DWORD write_code = driver_requests.write_pipe;
constexpr DWORD wait_code = driver_requests.wait_notification;

// Fixture with one open device. A test that closes the device itself sets handle to null
// afterwards, or TearDown would close it a second time.
class pipe_test : public ::testing::Test {
  protected:
    void SetUp() override { open(make_device(0)); }
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(close_bounded(handle), FT_OK);
        }
        // create_file raises this count and close_device lowers it, so 0 shows that the layer gave
        // back the file it opened.
        EXPECT_EQ(drv.open_files(dev), 0);
    }
    // add returns the device's position, which is also its open index as long as the devices
    // listed before it are present. FT_OPEN_BY_INDEX takes that index in the pointer argument,
    // hence the double cast.
    void open(device_config c) {
        dev = drv.add(std::move(c));
        ASSERT_EQ(FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(dev)), FT_OPEN_BY_INDEX, &handle), FT_OK);
    }
    // The handle is the address of the layer's own record, which gives tests access to notify_lock
    // and callback. They use it only while the device is open.
    driver_handle& record() { return *static_cast<driver_handle*>(handle); }

    standin_driver drv;
    int dev = 0;
    FT_HANDLE handle = nullptr;
};

using transfer_fn = FT_STATUS (*)(FT_HANDLE, uint8_t, uint8_t*, uint32_t, uint32_t*, OVERLAPPED*);
// One call with a single fault in it. The name becomes the test's suffix, so it must be unique and
// made of letters, digits and underscores.
struct refusal {
    const char* name;
    bool read;
    uint8_t pipe;
    // False passes a null pointer instead of the buffer; transferred does the same for the count.
    bool buffer;
    uint32_t length;
    bool transferred;
    FT_STATUS status;
};
class pipe_refusals : public pipe_test, public ::testing::WithParamInterface<refusal> {};

TEST_P(pipe_refusals, are_answered_without_a_driver_request) {
    const refusal& r = GetParam();
    transfer_fn fn = r.read ? FT_ReadPipe : FT_WritePipe;
    uint8_t buffer[8] = {};
    uint32_t done = 0;
    EXPECT_EQ(fn(handle, r.pipe, r.buffer ? buffer : nullptr, r.length, r.transferred ? &done : nullptr, nullptr),
              r.status);
    EXPECT_EQ(drv.requests(dev, read_code) + drv.requests(dev, write_code), 0);
}
// Pipes 0x01 and 0x81 give 21 in both directions. With the data pipes 0x82 and 0x02 one argument
// is spoiled at a time, which gives 16.
INSTANTIATE_TEST_SUITE_P(all, pipe_refusals,
                         ::testing::Values(refusal{"read_session_pipe", true, 0x01, true, 8, true, 21},
                                           refusal{"read_interrupt_pipe", true, 0x81, true, 8, true, 21},
                                           refusal{"write_session_pipe", false, 0x01, true, 8, true, 21},
                                           refusal{"write_interrupt_pipe", false, 0x81, true, 8, true, 21},
                                           refusal{"read_no_buffer", true, 0x82, false, 8, true, 16},
                                           refusal{"read_zero_length", true, 0x82, true, 0, true, 16},
                                           refusal{"read_no_count", true, 0x82, true, 8, false, 16},
                                           refusal{"write_no_buffer", false, 0x02, false, 8, true, 16},
                                           refusal{"write_zero_length", false, 0x02, true, 0, true, 16},
                                           refusal{"write_no_count", false, 0x02, true, 8, false, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// The address of a plain int and a null pointer stand for handles the layer did not hand out. Both
// must be refused by their value, because there is no record behind them to look into.
TEST_F(pipe_test, unknown_handles_are_refused) {
    uint8_t buffer[4];
    uint32_t done = 0;
    int unrelated = 0;
    EXPECT_EQ(FT_ReadPipe(&unrelated, 0x82, buffer, 4, &done, nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_WritePipe(nullptr, 0x02, buffer, 4, &done, nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetNotificationCallback(
                  &unrelated, [](void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {}, nullptr),
              FT_INVALID_HANDLE);
}

TEST_F(pipe_test, write_is_synchronous_through_a_pending_request) {
    std::vector<uint8_t> data(3000);
    // The pattern repeats only every 256 bytes, so lost or shifted data shows up in the
    // comparison. For i = 37 the product 259 is stored as 3.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    uint32_t done = 0;
    EXPECT_EQ(FT_WritePipe(handle, 0x02, data.data(), static_cast<uint32_t>(data.size()), &done, nullptr), FT_OK);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(drv.written(dev, 0x02), data);
}

TEST_F(pipe_test, read_waits_for_data_delivered_later) {
    std::thread later([&] {
        // Pushing only after the read is parked forces the waiting path. Data that came earlier
        // would be in the queue already and the read would complete at once.
        drv.wait_for([&] { return drv.pending_reads(dev) == 1; });
        drv.push_in(dev, 0x82, {1, 2, 3, 4, 5});
    });
    uint8_t buffer[16] = {};
    uint32_t done = 0;
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, buffer, sizeof buffer, &done, nullptr), FT_OK);
    bounded_join(later, "the thread later");
    // A read ends with what is there: 16 bytes were asked for, 5 arrived, and the call succeeds
    // with 5.
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

struct time_out_case {
    const char* name;
    bool read;
    uint32_t delivered;  // of 8 asked for
    FT_STATUS status;
};
class transfer_time_out : public pipe_test, public ::testing::WithParamInterface<time_out_case> {};
TEST_P(transfer_time_out, counts_as_success_only_for_a_whole_read) {
    const time_out_case& c = GetParam();
    drv.set_transfers_time_out(dev, true);
    uint8_t buffer[8] = {};
    // 99 matches no expected count, so the test also shows that the count is stored when the call
    // reports a time-out.
    uint32_t done = 99;
    FT_STATUS status;
    if (c.read) {
        // The data goes in before the read, so the read completes at once with the smaller of 5 or
        // 8 delivered and 8 asked for.
        drv.push_in(dev, 0x83, std::vector<uint8_t>(c.delivered, 0x5A));
        status = FT_ReadPipe(handle, 0x83, buffer, sizeof buffer, &done, nullptr);
    } else {
        status = FT_WritePipe(handle, 0x03, buffer, sizeof buffer, &done, nullptr);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(done, c.delivered);
}
INSTANTIATE_TEST_SUITE_P(all, transfer_time_out,
                         ::testing::Values(time_out_case{"read_whole", true, 8, FT_OK},
                                           time_out_case{"read_short", true, 5, FT_TIMEOUT},
                                           time_out_case{"write_whole", false, 8, FT_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

// With an OVERLAPPED from the caller the layer returns without waiting. The record, the event and
// the buffer must then stay alive until the completion, which the waiting GetOverlappedResult
// below ensures.
TEST_F(pipe_test, callers_overlapped_record_is_completed_by_the_caller) {
    unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    uint8_t buffer[4] = {};
    uint32_t done = 0;
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, buffer, sizeof buffer, &done, &ov), FT_IO_PENDING);
    drv.push_in(dev, 0x82, {9, 8, 7, 6});
    DWORD got = 0;
    // ov.hEvent is set, so the wait is on that event, and the event handle can fill the place of
    // the file handle that a test does not have.
    EXPECT_TRUE(GetOverlappedResult(event.get(), &ov, &got, TRUE));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer[0], 9);
}

TEST_F(pipe_test, unplugged_device_reports_not_connected) {
    drv.unplug(dev);
    uint8_t buffer[4] = {};
    uint32_t done = 0;
    EXPECT_EQ(FT_WritePipe(handle, 0x02, buffer, 4, &done, nullptr), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, buffer, 4, &done, nullptr), FT_DEVICE_NOT_CONNECTED);
}

TEST_F(pipe_test, close_ends_a_read_still_in_flight) {
    FT_STATUS status = 0;
    std::thread reader([&] {
        uint8_t buffer[4];
        uint32_t done = 0;
        status = FT_ReadPipe(handle, 0x82, buffer, 4, &done, nullptr);
    });
    // Without this wait the close could come first, and the read would then meet a closed handle
    // instead of being aborted in flight.
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 1; }));
    EXPECT_EQ(close_bounded(handle), FT_OK);
    bounded_join(reader, "the reader (FT_ReadPipe ended by the close)");
    handle = nullptr;
    // The reader thread writes status without a lock; the join above is what makes reading it here
    // valid.
    EXPECT_EQ(status, FT_OPERATION_ABORTED);
}

// ---- notifications -----------------------------------------------------

struct seen {
    E_FT_NOTIFICATION_CALLBACK_TYPE type;
    uint32_t a;  // data_length or gpio0
    uint32_t b;  // ep_addr or gpio1
    // Compared with the test's own thread id and between calls, to show that one separate thread
    // runs the callbacks.
    DWORD thread;
    bool lock_held;
    // Filled only when drain is set, and cut to the number of bytes the read delivered.
    std::vector<uint8_t> data;
};

// Callback target that logs what it was given. The callback is a plain function pointer, so the
// object travels as the context and must outlive the reader; in the fixture TearDown closes the
// device before rec is destroyed.
struct recorder {
    std::mutex mutex;
    std::vector<seen> calls;  // guarded by mutex
    // Must be set before a callback runs, because the callback reaches notify_lock and the device
    // through it.
    driver_handle* record = nullptr;
    bool drain = false;        // read the announced bytes in the callback
    HANDLE release = nullptr;  // when set, each callback waits for it
    // True from the start of a callback until its entry is in calls. It is atomic because tests
    // read it without the mutex.
    std::atomic<bool> in_callback{false};

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
        auto& self = *static_cast<recorder*>(context);
        self.in_callback = true;
        seen s{type, 0, 0, GetCurrentThreadId(), false, {}};
        // notify_lock is held by this thread: another one cannot enter it.
        std::thread probe([&] {
            // The holding thread cannot test its own lock this way, hence the extra thread. If
            // try_lock succeeds the lock was free, and it is released at once to leave it as it
            // was.
            s.lock_held = !self.record->notify_lock.try_lock();
            if (!s.lock_held) self.record->notify_lock.unlock();
        });
        bounded_join(probe, "the thread probe");
        if (type == E_FT_NOTIFICATION_CALLBACK_TYPE_DATA) {
            auto* n = static_cast<FT_NOTIFICATION_INFO*>(info);
            s.a = n->data_length;
            s.b = n->ep_addr;
            if (self.drain) {
                s.data.resize(n->data_length);
                // Starts at 0, so a read that is cancelled before it delivers anything leaves data
                // empty.
                uint32_t done = 0;
                FT_ReadPipe(self.record, n->ep_addr, s.data.data(), n->data_length, &done, nullptr);
                s.data.resize(done);
            }
        } else {
            auto* g = static_cast<FT_GPIO_NOTIFICATION_INFO*>(info);
            s.a = g->gpio0;
            s.b = g->gpio1;
        }
        // Waiting before the entry is stored keeps count() unchanged while the callback is held
        // up.
        if (self.release) WaitForSingleObject(self.release, INFINITE);
        {
            std::lock_guard lock(self.mutex);
            // Stored as the last step, so a test that sees the new count also sees a complete
            // entry.
            self.calls.push_back(std::move(s));
        }
        self.in_callback = false;
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

class notify_test : public pipe_test {
  protected:
    void SetUp() override {
        pipe_test::SetUp();
        rec.record = &record();
    }
    FT_STATUS subscribe() { return FT_SetNotificationCallback(handle, recorder::callback, &rec); }
    // Waits for at least n calls. A surplus call goes unnoticed here, so tests that care compare
    // count() themselves.
    bool wait_calls(size_t n) {
        return drv.wait_for([&] { return rec.count() >= n; });
    }
    // A parked wait means that the reader has sent its request and found no queued message.
    bool reader_waiting() {
        return drv.wait_for([&] { return drv.pending_waits(dev) == 1; });
    }
    // The reader's end shows as a cleared callback. Callbacks run with notify_lock held, so taking
    // it here also waits for a running one to finish.
    bool reader_ended() {
        return drv.wait_for([&] {
            std::lock_guard lock(record().notify_lock);
            return record().callback == nullptr;
        });
    }
    recorder rec;
};

TEST_F(notify_test, data_notifications_run_on_the_reader_under_its_lock) {
    rec.drain = true;
    ASSERT_EQ(subscribe(), FT_OK);
    // The data must be there before the messages, because the callback reads the announced bytes
    // at once and would otherwise block in that read.
    drv.push_in(dev, 0x82, {10, 11, 12});
    drv.push_in(dev, 0x83, {20, 21, 22, 23, 24});
    // Byte 0 is the pipe, byte 1 the kind (0x00 for data), and bytes 2 and 3 hold the count, low
    // byte first.
    drv.notify(dev, {0x82, 0x00, 3, 0});
    drv.notify(dev, {0x83, 0x00, 5, 0});
    ASSERT_TRUE(wait_calls(2));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.calls[0].type, E_FT_NOTIFICATION_CALLBACK_TYPE_DATA);
    EXPECT_EQ(rec.calls[0].a, 3u);
    EXPECT_EQ(rec.calls[0].b, 0x82u);
    EXPECT_EQ(rec.calls[0].data, (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ(rec.calls[1].a, 5u);
    EXPECT_EQ(rec.calls[1].b, 0x83u);
    EXPECT_EQ(rec.calls[1].data, (std::vector<uint8_t>{20, 21, 22, 23, 24}));
    EXPECT_NE(rec.calls[0].thread, GetCurrentThreadId());
    EXPECT_EQ(rec.calls[0].thread, rec.calls[1].thread);
    EXPECT_TRUE(rec.calls[0].lock_held);
    EXPECT_TRUE(rec.calls[1].lock_held);
}

// 0x34 + 0x12 * 256 = 0x1234, so swapped bytes would show as 0x3412. Nothing is drained here, so
// no data has to back the count.
TEST_F(notify_test, large_counts_are_little_endian) {
    ASSERT_EQ(subscribe(), FT_OK);
    drv.notify(dev, {0x84, 0x00, 0x34, 0x12});
    ASSERT_TRUE(wait_calls(1));
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.calls[0].a, 0x1234u);
    EXPECT_EQ(rec.calls[0].b, 0x84u);
}

struct ending_case {
    const char* name;
    std::array<uint8_t, 4> message;
    size_t calls;  // callbacks the message causes
    bool ends;     // the reader ends after it
};
class reader_messages : public notify_test, public ::testing::WithParamInterface<ending_case> {};
// Each case message is followed by a plain data message. If the reader ended, that one stays
// queued until a new subscription collects it; for "gpio" the count goes from 1 to 2. For
// "other_kind" the same reader reports it as call 1.
TEST_P(reader_messages, end_the_reader_or_keep_it) {
    const ending_case& c = GetParam();
    ASSERT_EQ(subscribe(), FT_OK);
    drv.notify(dev, c.message);
    drv.notify(dev, {0x82, 0x00, 1, 0});  // reported only while the reader runs
    if (c.ends) {
        ASSERT_TRUE(reader_ended());
        // Leaves time for a reader that wrongly went on to take the second message, which the
        // count would then show.
        Sleep(20);
        EXPECT_EQ(rec.count(), c.calls);
        EXPECT_EQ(drv.pending_waits(dev), 0);
        // A new callback starts a new reader, which reports the next message.
        ASSERT_EQ(subscribe(), FT_OK);
        ASSERT_TRUE(wait_calls(c.calls + 1));
    } else {
        ASSERT_TRUE(wait_calls(c.calls + 1));
        EXPECT_TRUE(reader_waiting());
    }
}
INSTANTIATE_TEST_SUITE_P(all, reader_messages,
                         ::testing::Values(ending_case{"empty", {0, 0, 0, 0}, 0, true},
                                           ending_case{"pipe_zero", {0x00, 0x00, 8, 0}, 0, true},
                                           ending_case{"length_zero", {0x82, 0x00, 0, 0}, 0, true},
                                           ending_case{"gpio", {0x04, 0x10, 0, 0}, 1, true},
                                           ending_case{"other_kind", {0x82, 0x20, 4, 0}, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mask is 0x04 for gpio0 and 0x08 for gpio1. 0xF3 sets all the other bits and must still give
// 0 for both.
TEST_F(notify_test, gpio_levels_come_from_bits_2_and_3) {
    for (auto [byte, g0, g1] : {std::tuple{0x04, 1u, 0u}, {0x08, 0u, 1u}, {0x0C, 1u, 1u}, {0xF3, 0u, 0u}}) {
        // Needs no lock, since no reader runs at this point: a GPIO message ends it, and each
        // round waits for that end before the next one subscribes again.
        rec.calls.clear();
        ASSERT_EQ(subscribe(), FT_OK);
        drv.notify(dev, {static_cast<uint8_t>(byte), 0x10, 0, 0});
        ASSERT_TRUE(wait_calls(1));
        ASSERT_TRUE(reader_ended());
        std::lock_guard lock(rec.mutex);
        EXPECT_EQ(rec.calls[0].type, E_FT_NOTIFICATION_CALLBACK_TYPE_GPIO);
        EXPECT_EQ(rec.calls[0].a, g0) << byte;
        EXPECT_EQ(rec.calls[0].b, g1) << byte;
    }
}

// A second callback gives FT_OTHER_ERROR and a null function FT_INVALID_PARAMETER. Neither attempt
// may disturb the first subscription, which the message afterwards checks.
TEST_F(notify_test, second_callback_is_refused_and_the_first_keeps_running) {
    ASSERT_EQ(subscribe(), FT_OK);
    recorder other;
    EXPECT_EQ(FT_SetNotificationCallback(handle, recorder::callback, &other), FT_OTHER_ERROR);
    EXPECT_EQ(FT_SetNotificationCallback(handle, nullptr, &rec), FT_INVALID_PARAMETER);
    drv.notify(dev, {0x82, 0x00, 2, 0});
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(other.count(), 0u);
}

struct config_case {
    const char* name;
    uint16_t features;
    bool fails;
    FT_STATUS status;
};
class chip_configuration : public pipe_test, public ::testing::WithParamInterface<config_case> {
  protected:
    // Adds its own device instead of calling the base SetUp, so that the features and the failure
    // are in place before the layer opens it.
    void SetUp() override {
        device_config c = make_device(0);
        c.optional_features = GetParam().features;
        c.chip_config_fails = GetParam().fails;
        open(c);
    }
};
TEST_P(chip_configuration, decides_whether_notifications_start) {
    EXPECT_EQ(FT_SetNotificationCallback(
                  handle, [](void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {}, nullptr),
              GetParam().status);
    const bool started = GetParam().status == FT_OK;
    // A start is given up to 5000 polls to appear. That nothing starts can only be shown by
    // waiting, so those cases settle for 50.
    EXPECT_EQ(drv.wait_for([&] { return drv.requests(dev, wait_code) > 0; }, started ? 5000 : 50), started);
}
// Bits 2 to 5 decide: 0x04 or 0x20 alone is enough, while 0xFFC3 sets every bit except those four
// and gives 32. With the request failing, even 0x3C does not help.
INSTANTIATE_TEST_SUITE_P(all, chip_configuration,
                         ::testing::Values(config_case{"bit2", 0x04, false, 0}, config_case{"bit5", 0x20, false, 0},
                                           config_case{"none", 0x00, false, 32},
                                           config_case{"other_bits", 0xFFC3, false, 32},
                                           config_case{"request_fails", 0x3C, true, FT_BUSY}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(notify_test, close_waits_for_the_reader_and_no_callback_follows) {
    // Manual reset, so a single SetEvent lets the waiting callback through and the queued one
    // after it.
    unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    rec.release = release.get();
    ASSERT_EQ(subscribe(), FT_OK);
    drv.notify(dev, {0x82, 0x00, 1, 0});
    drv.notify(dev, {0x82, 0x00, 2, 0});  // queued while the first callback runs
    // The close must start while a callback is running, or there would be nothing for it to wait
    // for.
    ASSERT_TRUE(drv.wait_for([&] { return rec.in_callback.load(); }));

    std::atomic<bool> closed{false};
    size_t calls_at_close = 0;
    // Starts as true, so the check below passes only if the closer has seen the callback finished.
    bool callback_running_at_close = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
        EXPECT_EQ(close_bounded(handle), FT_OK);
        callback_running_at_close = rec.in_callback.load();
        calls_at_close = rec.count();
        closed = true;
    });
    Sleep(30);
    EXPECT_FALSE(closed.load());  // held up by the running callback
    SetEvent(release.get());
    bounded_join(closer, "the thread closer");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    handle = nullptr;
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_FALSE(callback_running_at_close);
    // Gives a late callback the chance to appear before the count is compared again.
    Sleep(50);
    EXPECT_EQ(rec.count(), calls_at_close);
    // The queued message may still be handled before the close reaches the
    // reader, never after the close returned.
    EXPECT_GE(calls_at_close, 1u);
    EXPECT_LE(calls_at_close, 2u);
    EXPECT_EQ(drv.pending_waits(dev), 0);
}

// The callback blocks in a read of 8 bytes while the close waits for the reader. Unless the close
// cancels that read, each would wait for the other.
TEST_F(notify_test, close_cancels_a_read_the_callback_waits_for) {
    rec.drain = true;
    ASSERT_EQ(subscribe(), FT_OK);
    drv.notify(dev, {0x82, 0x00, 8, 0});  // announced, but the data never comes
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(dev) == 1; }));
    EXPECT_EQ(close_bounded(handle), FT_OK);
    handle = nullptr;
    ASSERT_EQ(rec.count(), 1u);
    EXPECT_TRUE(rec.calls[0].data.empty());
}

TEST_F(notify_test, callback_cannot_close_its_own_device) {
    // A lambda that becomes a plain function pointer cannot capture, so the handle and the result
    // are static.
    static FT_HANDLE target;
    target = handle;
    static std::atomic<FT_STATUS> status{99};
    ASSERT_EQ(
        FT_SetNotificationCallback(
            handle, [](void*, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) { status = close_bounded(target); }, nullptr),
        FT_OK);
    drv.notify(dev, {0x82, 0x00, 1, 0});
    ASSERT_TRUE(drv.wait_for([&] { return status.load() != 99; }));
    // A close waits for the running callback, so one made from inside the callback would wait for
    // itself. It is refused, and the device stays usable.
    EXPECT_EQ(status.load(), FT_BUSY);
    uint16_t vid = 0, pid = 0;
    EXPECT_EQ(FT_GetVIDPID(handle, &vid, &pid), FT_OK);  // still open
}

TEST_F(notify_test, close_with_an_idle_reader_aborts_its_wait) {
    ASSERT_EQ(subscribe(), FT_OK);
    ASSERT_TRUE(reader_waiting());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(close_bounded(handle), FT_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    handle = nullptr;
    // Request counts belong to the device and not to the file, so they can still be read after the
    // close.
    EXPECT_EQ(drv.requests(dev, driver_requests.abort_notification), 1);
    EXPECT_EQ(rec.count(), 0u);
}

// unplug completes the parked wait with a not-connected status. The reader must take that as its
// end and make no callback.
TEST_F(notify_test, unplug_ends_the_reader) {
    ASSERT_EQ(subscribe(), FT_OK);
    ASSERT_TRUE(reader_waiting());
    drv.unplug(dev);
    EXPECT_TRUE(reader_ended());
    EXPECT_EQ(rec.count(), 0u);
}

TEST_F(notify_test, a_wait_that_fails_at_once_ends_the_reader) {
    // The flag makes the request fail outright instead of pending, so there is no completion to
    // wait for. It is set while no reader runs, because config hands out an unlocked reference.
    drv.config(dev).wait_fails_at_once = true;
    ASSERT_EQ(subscribe(), FT_OK);
    EXPECT_TRUE(reader_ended());
}

TEST_F(notify_test, cleared_callback_stops_the_reader_and_transfers_go_on) {
    ASSERT_EQ(subscribe(), FT_OK);
    ASSERT_TRUE(reader_waiting());
    FT_ClearNotificationCallback(handle);
    // Checked without polling: the wait must be gone by the time the clear returns.
    EXPECT_EQ(drv.pending_waits(dev), 0);
    uint8_t byte = 1;
    uint32_t done = 0;
    EXPECT_EQ(FT_WritePipe(handle, 0x02, &byte, 1, &done, nullptr), FT_OK);
    ASSERT_EQ(subscribe(), FT_OK);
    drv.notify(dev, {0x82, 0x00, 1, 0});
    EXPECT_TRUE(wait_calls(1));
}

}  // namespace
