// The notification channel: the armed interrupt request on 0x81, one thread
// per delivered message, the pause before re-arming, and teardown of the
// request in every state it can be in (armed, pausing, after a failed
// re-arm, after unplug).
#include "handler_rig.hpp"

#include "ft600_handle.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>

using namespace handler_rig;

namespace {

using clock_type = std::chrono::steady_clock;

// What the callbacks saw.  Outlives every callback thread: the destructor
// waits until none is running.
struct recorder {
    struct call {
        int type;
        FT_NOTIFICATION_INFO info;
        clock_type::time_point at;
        std::thread::id thread;
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<call> calls;  // guarded by lock
    int running = 0;          // guarded by lock
    // Optional work inside the callback (runs without the lock).
    std::function<void(const FT_NOTIFICATION_INFO&)> action;  // set before registration

    // The callback context to register (see callback_contexts).
    void* const context = callback_contexts::enter(this);

    recorder() = default;
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;
    ~recorder() { callback_contexts::leave(context); }

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
        callback_contexts::with<recorder>(context, [&](recorder& self) {
            const auto* record = static_cast<const FT_NOTIFICATION_INFO*>(info);
            {
                std::lock_guard<std::mutex> guard(self.lock);
                ++self.running;
                self.calls.push_back({type, *record, clock_type::now(), std::this_thread::get_id()});
            }
            self.changed.notify_all();
            if (self.action) self.action(*record);
            std::lock_guard<std::mutex> guard(self.lock);
            --self.running;
            self.changed.notify_all();
        });
    }

    bool wait_calls(size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, timeout, [&] { return calls.size() >= n; });
    }
    void wait_idle() {
        std::unique_lock<std::mutex> guard(lock);
        rig_common::bounded("the recorder's callbacks to return",
                            [&] { changed.wait(guard, [&] { return running == 0; }); });
    }
    std::vector<call> snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

// Interrupt requests the host submitted on 0x81 since the device was opened
// (the first is the arming at open; each later one a re-arm, made only after
// the completion of the one before had run).
size_t interrupt_submissions(const plugged& dev) {
    size_t n = 0;
    for (const auto& t : dev.traffic()) n += t.type == emu::traffic_entry::kind::interrupt && t.endpoint == 0x81;
    return n;
}

bool wait_submissions(const plugged& dev, size_t n) {
    return eventually([&] { return interrupt_submissions(dev) >= n; });
}

// Waits until the handle's notification request will never be armed again.
bool wait_channel_ended(FT_HANDLE handle) {
    auto* chip = dynamic_cast<vezari3do::ft600_handle*>(&device_of(handle));
    return chip != nullptr && eventually([&] { return chip->notification_channel_ended(); });
}

// ------------------------------------------------------------ delivery

struct message_case {
    uint8_t ep;
    uint16_t length;
};

class delivery : public ::testing::TestWithParam<message_case> {};

TEST_P(delivery, one_callback_per_message_on_its_own_thread) {
    const message_case c = GetParam();
    recorder seen;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    dev.model->notify(c.ep, c.length);
    ASSERT_TRUE(seen.wait_calls(1));
    const auto calls = seen.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, E_FT_NOTIFICATION_CALLBACK_TYPE_DATA);
    EXPECT_EQ(calls[0].info.data_length, c.length);
    EXPECT_EQ(calls[0].info.ep_addr, c.ep);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    // Armed again for the next message.
    EXPECT_TRUE(dev.wait_in_flight(0x81, 1));
}

INSTANTIATE_TEST_SUITE_P(messages, delivery,
                         ::testing::Values(message_case{0x82, 1234}, message_case{0x82, 0}, message_case{0x85, 65535},
                                           message_case{0x83, 1}));

TEST(delivery_path, callback_reads_the_announced_bytes) {
    recorder seen;
    opened dev;
    std::vector<uint8_t> received;
    FT_STATUS read_status = 99;
    seen.action = [&](const FT_NOTIFICATION_INFO& info) {
        std::vector<uint8_t> buffer(info.data_length);
        uint32_t moved = 0;
        read_status = FT_ReadPipe(dev.handle, info.ep_addr, buffer.data(), info.data_length, &moved, 0);
        buffer.resize(moved);
        received = buffer;
    };
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i ^ 0x5A);
    dev.model->inject(1, bytes, true);
    ASSERT_TRUE(seen.wait_calls(1));
    seen.wait_idle();
    EXPECT_EQ(seen.snapshot()[0].info.ep_addr, 0x83);
    EXPECT_EQ(read_status, FT_OK);
    EXPECT_EQ(received, bytes);
}

// The library promises the hand-over pause: after handing a message to its
// thread, the request waits 100 ms (on its own re-arm thread, not on the
// event thread) before it is armed again.  The rig stamps when it finished each request and when it took the
// next one, so the promise is checked on the wire, whatever the scheduler
// does to the callback threads.
TEST(pause, re_arm_comes_at_least_100_ms_after_the_message) {
    recorder seen;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    dev.model->notify(0x82, 10);
    dev.model->notify(0x82, 20);
    dev.model->notify(0x82, 30);
    ASSERT_TRUE(seen.wait_calls(3));
    ASSERT_TRUE(wait_submissions(dev, 4));
    const auto requests = on_endpoint(dev.traffic(), 0x81);
    ASSERT_GE(requests.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(requests[i].completed);
        EXPECT_GE(requests[i + 1].submitted_at - requests[i].completed_at, 100ms) << "re-arm " << i + 1;
    }
    const auto calls = seen.snapshot();
    EXPECT_EQ(calls[0].info.data_length, 10u);
    EXPECT_EQ(calls[1].info.data_length, 20u);
    EXPECT_EQ(calls[2].info.data_length, 30u);
}

TEST(registration, messages_without_a_callback_are_dropped) {
    recorder seen;
    opened dev;
    ASSERT_TRUE(wait_submissions(dev, 1));
    dev.model->notify(0x82, 11);
    ASSERT_TRUE(wait_submissions(dev, 2));  // dropped, re-armed
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    dev.model->notify(0x82, 22);
    ASSERT_TRUE(seen.wait_calls(1));
    ASSERT_TRUE(wait_submissions(dev, 3));

    FT_ClearNotificationCallback(dev.handle);
    dev.model->notify(0x82, 33);
    ASSERT_TRUE(wait_submissions(dev, 4));
    dev.model->notify(0x82, 44);
    ASSERT_TRUE(wait_submissions(dev, 5));
    const auto calls = seen.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.data_length, 22u);
    // A dropped message is followed by the same pause as a delivered one,
    // so a chip that announces after every read costs no request per read.
    const auto requests = on_endpoint(dev.traffic(), 0x81);
    ASSERT_GE(requests.size(), 5u);
    for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
        ASSERT_TRUE(requests[i].completed);
        EXPECT_GE(requests[i + 1].submitted_at - requests[i].completed_at, 100ms) << "re-arm " << i + 1;
    }
}

TEST(registration, a_new_callback_replaces_the_old_one) {
    recorder first, second;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, first.context), FT_OK);
    dev.model->notify(0x82, 1);
    ASSERT_TRUE(first.wait_calls(1));
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, second.context), FT_OK);
    dev.model->notify(0x82, 2);
    ASSERT_TRUE(second.wait_calls(1));
    EXPECT_EQ(first.snapshot().size(), 1u);
    EXPECT_EQ(second.snapshot()[0].info.data_length, 2u);
}

// ------------------------------------------------------------ a bad packet does not end the channel

// How the request on 0x81 is made to fail.  A bus time-out is the nearest a
// device can come to timing the request out: the host controller ends the
// URB with -ETIME, which libusb reports as a transfer error.  libusb's own
// "timed out" status belongs to a transfer whose time-out expired, and the
// notification request has none (it waits for ever), so usbfs can never
// report it for this request.
enum class failure_shape { overflow, stall, stall_at_re_arm, protocol_error, bus_time_out };

struct failure_case {
    const char* name;
    failure_shape shape;
    const char* logged;  // the library's line for it
};

void produce(plugged& dev, failure_shape shape) {
    switch (shape) {
        case failure_shape::overflow: {
            // 16 bytes into the 12-byte request: babble.
            const uint8_t message[16] = {0, 0, 0, 0, 0x82, 0, 0x80, 0, 0, 0, 0, 0, 1, 2, 3, 4};
            dev.model->send_raw_interrupt(message);
            break;
        }
        case failure_shape::stall:
            ASSERT_TRUE(dev.model->fail_parked(0x81, emu::usb_status::stall));
            break;
        case failure_shape::stall_at_re_arm:
            // The armed request takes this message; its re-submission stalls.
            dev.model->stall_next(0x81);
            dev.model->notify(0x82, 5);
            break;
        case failure_shape::protocol_error:
            ASSERT_TRUE(dev.model->fail_parked(0x81, emu::usb_status::error));
            break;
        case failure_shape::bus_time_out:
            ASSERT_TRUE(dev.model->fail_parked(0x81, emu::usb_status::timed_out));
            break;
    }
}

class bad_packet : public ::testing::TestWithParam<failure_case> {};

TEST_P(bad_packet, is_logged_and_later_notifications_still_arrive) {
    log_capture log(1);
    recorder seen;
    opened dev;
    std::vector<uint8_t> received;
    seen.action = [&](const FT_NOTIFICATION_INFO& info) {
        std::vector<uint8_t> buffer(info.data_length);
        uint32_t moved = 0;
        if (info.data_length == 0) return;
        FT_ReadPipe(dev.handle, info.ep_addr, buffer.data(), info.data_length, &moved, 1000);
        buffer.resize(moved);
        received.insert(received.end(), buffer.begin(), buffer.end());
    };
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    const size_t before = interrupt_submissions(dev);
    produce(dev, GetParam().shape);
    ASSERT_TRUE(eventually([&] { return log.contains(GetParam().logged); })) << log.text();
    // Armed again, and the halt (if any) cleared before that.
    ASSERT_TRUE(wait_submissions(dev, before + 1 + (GetParam().shape == failure_shape::stall_at_re_arm)));
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    EXPECT_FALSE(dev.model->halted(0x81));
    if (GetParam().shape == failure_shape::stall || GetParam().shape == failure_shape::stall_at_re_arm) {
        EXPECT_GE(dev.model->halt_clears(0x81), 1);
    }
    seen.wait_idle();
    const size_t calls_before = seen.snapshot().size();

    // Nothing stranded: the next announcement is delivered and read whole.
    std::vector<uint8_t> bytes(2500);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    dev.model->inject(0, bytes, true);
    ASSERT_TRUE(seen.wait_calls(calls_before + 1));
    seen.wait_idle();
    EXPECT_EQ(received, bytes);
    EXPECT_EQ(dev.model->pending(0), 0u);
    EXPECT_EQ(dev.model->interrupts_pending(), 0u);
    EXPECT_EQ(dev.close(), FT_OK);
}

TEST_P(bad_packet, close_during_the_retry_pause_is_prompt) {
    for (int round = 0; round < 4; ++round) {
        log_capture log(1);
        recorder seen;
        opened dev;
        ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
        ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
        produce(dev, GetParam().shape);
        ASSERT_TRUE(eventually([&] { return log.contains(GetParam().logged); }));
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        // The pause is cut short and nothing is armed after the close.
        const auto start = clock_type::now();
        EXPECT_EQ(dev.close(), FT_OK);
        EXPECT_LT(clock_type::now() - start, 2500ms);
        seen.wait_idle();
        EXPECT_EQ(environment::get().in_flight(dev.id, 0x81), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(shapes, bad_packet,
                         ::testing::Values(failure_case{"overflow", failure_shape::overflow,
                                                        "FT600 notification request failed: overflow, re-arming\r\n"},
                                           failure_case{"stall", failure_shape::stall,
                                                        "FT600 notification request failed: stall, re-arming\r\n"},
                                           failure_case{"stall_at_re_arm", failure_shape::stall_at_re_arm,
                                                        "FT600 notification request failed: stall, re-arming\r\n"},
                                           failure_case{"protocol_error", failure_shape::protocol_error,
                                                        "FT600 notification request failed: error, re-arming\r\n"},
                                           failure_case{"bus_time_out", failure_shape::bus_time_out,
                                                        "FT600 notification request failed: error, re-arming\r\n"}),
                         [](const ::testing::TestParamInfo<failure_case>& info) {
                             return std::string(info.param.name);
                         });

// ------------------------------------------------------------ the channel ends

TEST(channel_end, unplug_with_notifications_armed) {
    recorder seen;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    const size_t armed = interrupt_submissions(dev);
    dev.unplug();
    // The request ends with the device and is not armed again: once the
    // channel is over, nothing more went to 0x81, not even a submission the
    // gone device refused.
    ASSERT_TRUE(wait_channel_ended(dev.handle));
    EXPECT_EQ(interrupt_submissions(dev), armed);
    EXPECT_EQ(dev.in_flight(0x81), 0u);
    EXPECT_TRUE(seen.snapshot().empty());
    uint8_t byte = 0;
    uint32_t moved = 0;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, &byte, 1, &moved, 500), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(dev.close(), FT_OK);
    EXPECT_EQ(interrupt_submissions(dev), armed);
}

// Cancelled by the close: the request's teardown is over when FT_Close
// returns, and nothing was armed after the cancel.
TEST(channel_end, close_with_notifications_armed) {
    recorder seen;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    const size_t armed = interrupt_submissions(dev);
    EXPECT_EQ(dev.close(), FT_OK);
    const auto requests = on_endpoint(dev.traffic(), 0x81);
    EXPECT_EQ(requests.size(), armed);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().discarded);
    EXPECT_EQ(dev.in_flight(0x81), 0u);
}

// ------------------------------------------------------------ teardown in every state

TEST(teardown, close_while_the_completion_pauses) {
    for (int round = 0; round < 10; ++round) {
        recorder seen;
        opened dev;
        ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
        dev.model->notify(0x82, 7);
        dev.model->notify(0x82, 8);  // waits for the re-arm after the pause
        ASSERT_TRUE(seen.wait_calls(1));
        // The request is now inside its pause: the cancel finds
        // nothing in flight, and the re-arm must not happen.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round * 9));
        EXPECT_EQ(dev.close(), FT_OK);
        seen.wait_idle();
    }
}

TEST(teardown, close_after_a_failed_re_arm) {
    recorder seen;
    opened dev;
    std::mutex gate;
    std::condition_variable gate_changed;
    bool in_callback = false;
    seen.action = [&](const FT_NOTIFICATION_INFO&) {
        std::lock_guard<std::mutex> guard(gate);
        in_callback = true;
        gate_changed.notify_all();
    };
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    dev.model->notify(0x82, 7);
    {
        std::unique_lock<std::mutex> guard(gate);
        ASSERT_TRUE(gate_changed.wait_for(guard, 5s, [&] { return in_callback; }));
    }
    // During the pause the device stops answering: the re-submission fails,
    // and that ends the channel.
    environment::get().vanish(dev.id);
    ASSERT_TRUE(wait_channel_ended(dev.handle));
    EXPECT_EQ(environment::get().in_flight(dev.id, 0x81), 0u);
    const auto requests = on_endpoint(dev.traffic(), 0x81);
    ASSERT_FALSE(requests.empty());
    // Refused at the re-arm (or, on a machine slow enough to re-arm before
    // the vanish, failed with it).
    EXPECT_TRUE(requests.back().refused || requests.back().status == emu::usb_status::no_device);
    EXPECT_EQ(dev.close(), FT_OK);
}

TEST(teardown, open_close_with_messages_flowing) {
    recorder seen;
    for (int round = 0; round < 20; ++round) {
        opened dev;
        ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
        for (int i = 0; i < round % 4; ++i) dev.model->notify(0x82, static_cast<uint16_t>(i));
        if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round));
        EXPECT_EQ(dev.close(), FT_OK);
    }
    seen.wait_idle();
}

TEST(teardown, callback_thread_outliving_its_handle_touches_nothing) {
    recorder seen;
    opened dev;
    std::mutex gate;
    std::condition_variable gate_changed;
    bool closed = false;
    FT_STATUS late_status = 99;
    const FT_HANDLE handle = dev.handle;
    seen.action = [&](const FT_NOTIFICATION_INFO& info) {
        std::unique_lock<std::mutex> guard(gate);
        gate_changed.wait(guard, [&] { return closed; });
        uint8_t buffer[16];
        uint32_t moved = 0;
        late_status = FT_ReadPipe(handle, info.ep_addr, buffer, 16, &moved, 0);
    };
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    dev.model->notify(0x82, 16);
    ASSERT_TRUE(seen.wait_calls(1));
    EXPECT_EQ(dev.close(), FT_OK);
    {
        std::lock_guard<std::mutex> guard(gate);
        closed = true;
    }
    gate_changed.notify_all();
    seen.wait_idle();
    EXPECT_EQ(late_status, FT_INVALID_HANDLE);
}

// ------------------------------------------------------------ a thread that cannot start

std::atomic<int> refused_starts{0};

void refuse_start(FT_NOTIFICATION_CALLBACK, void*, FT_NOTIFICATION_INFO) {
    ++refused_starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST(thread_start_failure, the_request_is_armed_again) {
    recorder seen;
    opened dev;
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &recorder::callback, seen.context), FT_OK);
    ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
    refused_starts.store(0);
    const auto original = vezari3do::ft600_handle::notification_thread_starter.exchange(&refuse_start);
    dev.model->notify(0x82, 1);
    ASSERT_TRUE(wait_submissions(dev, 2));  // re-armed after the failed start
    vezari3do::ft600_handle::notification_thread_starter.store(original);
    EXPECT_EQ(refused_starts.load(), 1);
    dev.model->notify(0x82, 2);
    ASSERT_TRUE(seen.wait_calls(1));
    EXPECT_EQ(seen.snapshot()[0].info.data_length, 2u);
}

}  // namespace
