// Revision-A handles under load: closes and unplugs while both requests on
// 0x81 keep completing, and notification threads that outlive the handle.
// Meant to run under AddressSanitizer and ThreadSanitizer too.
#include "test_reva_rig.hpp"

#include <numeric>

using namespace reva_rig;

namespace {

// Keeps a stream of messages going to 0x81: valid statuses, data
// notifications with bytes behind them, and malformed messages.
class message_flood {
  public:
    message_flood(std::shared_ptr<emu::ft60x_model> model, std::chrono::milliseconds period)
        : model_(std::move(model)), period_(period) {
        worker_ = std::thread([this] { run(); });
    }
    ~message_flood() { stop(); }
    message_flood(const message_flood&) = delete;
    message_flood& operator=(const message_flood&) = delete;

    void stop() {
        running_.store(false);
        rig_common::bounded_join(worker_, "the message flood's thread");
    }

  private:
    void run() {
        const std::vector<uint8_t> bytes(64, 0xA5);
        for (unsigned n = 0; running_.load(); ++n) {
            switch (n % 4) {
                case 0:
                    model_->send_raw_interrupt(emu::gpio_status_message(n & 4, n & 8));
                    break;
                case 1:
                    model_->inject(0, bytes, true);
                    break;
                case 2:
                    model_->send_raw_interrupt(std::vector<uint8_t>{0, 0, 0, 0, 0x40, 0x10, 0, 0});
                    break;
                default:
                    model_->notify(0x82, 0);
                    break;
            }
            std::this_thread::sleep_for(period_);
        }
    }

    std::shared_ptr<emu::ft60x_model> model_;
    const std::chrono::milliseconds period_;
    std::atomic<bool> running_{true};
    std::thread worker_;
};

// A callback that reads what each notification announces, as the bridge
// does, and counts the callbacks still running so that its context is not
// freed under one of them.
struct reading_callback {
    std::atomic<FT_HANDLE> handle{nullptr};
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<int> after_close{0};
    std::atomic<bool> closed{false};

    // The callback context to register (see callback_contexts).
    void* const context = callback_contexts::enter(this);

    reading_callback() = default;
    reading_callback(const reading_callback&) = delete;
    reading_callback& operator=(const reading_callback&) = delete;
    ~reading_callback() { callback_contexts::leave(context); }

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE, void* info) {
        callback_contexts::with<reading_callback>(context, [&](reading_callback& self) {
            ++self.running;
            ++self.calls;
            const auto* n = static_cast<const FT_NOTIFICATION_INFO*>(info);
            std::vector<uint8_t> buffer(n->data_length);
            uint32_t moved = 0;
            const FT_STATUS status =
                FT_ReadPipe(self.handle.load(), n->ep_addr, buffer.data(), n->data_length, &moved, 200);
            if (self.closed.load() && status == FT_INVALID_HANDLE) ++self.after_close;
            --self.running;
        });
    }
    // Threads are detached: once no request can take a message, those
    // started before have all returned when the library's notification
    // threads are idle.
    bool wait_idle() const {
        return notification_threads::wait_idle(10s) && eventually([&] { return running.load() == 0; }, 10s);
    }

    const notification_threads counted;  // while the callback is in use
};

// With a callback, each request takes its next message only 100 ms after it
// handed one over, so those rounds send at a pace the pauses can follow (the
// callbacks' reads and the close's own transfers run meanwhile).  Without a callback
// both requests re-arm at once and the flood is fast, so the cancels meet
// them in every state.  Rounds alternate between the two.
TEST(reva_stress, close_while_both_requests_keep_completing) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const bool with_callback = round % 2 == 0;
        emu::ft60x_options options = reva_options();
        options.channel_config = 2;
        reading_callback cb;
        {
            reva_device dev(options);
            ASSERT_EQ(dev.open_status, FT_OK);
            cb.handle.store(dev.handle);
            if (with_callback) {
                ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &reading_callback::callback, cb.context), FT_OK);
            }
            message_flood flood(dev.model, with_callback ? 120ms : 1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + 50 * round));
            cb.closed.store(true);
            ASSERT_EQ(dev.close(), FT_OK);
            // Nothing of the handle is armed any more, however the cancel
            // met the two requests (in flight, completing, re-arming).
            EXPECT_EQ(dev.in_flight(0x81), 0u);
            flood.stop();
        }
        EXPECT_TRUE(cb.wait_idle());
    }
}

TEST(reva_stress, unplug_ends_both_requests_and_close_follows) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reading_callback cb;
    {
        reva_device dev(options);
        ASSERT_EQ(dev.open_status, FT_OK);
        cb.handle.store(dev.handle);
        ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &reading_callback::callback, cb.context), FT_OK);
        const int started_before = notification_threads::started();
        {
            message_flood flood(dev.model, 5ms);
            // The unplug meets the channel at work.
            ASSERT_TRUE(eventually([&] { return cb.calls.load() >= 3; }));
            dev.unplug();
            flood.stop();
        }
        // Both requests end with the device (one in its pause then, at its
        // refused re-arm), and nothing more is armed: then no message can
        // come, and every notification thread started makes its one call.
        EXPECT_TRUE(eventually([&] { return dev.reva().notification_channel_ended(); }));
        EXPECT_EQ(dev.in_flight(0x81), 0u);
        EXPECT_TRUE(cb.wait_idle());
        EXPECT_EQ(cb.calls.load(), notification_threads::started() - started_before);
        cb.closed.store(true);
        EXPECT_EQ(dev.close(), FT_OK);
    }
    EXPECT_TRUE(cb.wait_idle());
}

// A notification thread still inside its callback when the handle is
// closed: its FT_ReadPipe finds the handle gone.
TEST(reva_stress, late_notification_thread_finds_the_handle_closed) {
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);

    struct late {
        FT_HANDLE handle;
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;      // guarded by lock
        bool released = false;     // guarded by lock
        bool done = false;         // guarded by lock
        FT_STATUS status = FT_OK;  // guarded by lock
    } state;
    state.handle = dev.handle;
    auto callback = +[](void* context, E_FT_NOTIFICATION_CALLBACK_TYPE, void* info) {
        auto* s = static_cast<late*>(context);
        const auto* n = static_cast<const FT_NOTIFICATION_INFO*>(info);
        std::unique_lock<std::mutex> guard(s->lock);
        if (s->entered) return;  // only the first notification is held back
        s->entered = true;
        s->changed.notify_all();
        s->changed.wait(guard, [&] { return s->released; });
        uint8_t buffer[16];
        uint32_t moved = 0;
        guard.unlock();
        const FT_STATUS status = FT_ReadPipe(s->handle, n->ep_addr, buffer, sizeof buffer, &moved, 0);
        guard.lock();
        s->status = status;
        s->done = true;
        s->changed.notify_all();
    };
    callback_log probes;  // for arranging the order only
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &callback_log::callback, probes.context), FT_OK);
    make_oldest(dev, probes, taker::data);
    ASSERT_EQ(FT_SetNotificationCallback(dev.handle, callback, &state), FT_OK);
    dev.model->notify(0x82, 16);
    {
        std::unique_lock<std::mutex> guard(state.lock);
        ASSERT_TRUE(state.changed.wait_for(guard, 5s, [&] { return state.entered; }));
    }
    ASSERT_EQ(dev.close(), FT_OK);
    {
        std::unique_lock<std::mutex> guard(state.lock);
        state.released = true;
        state.changed.notify_all();
        ASSERT_TRUE(state.changed.wait_for(guard, 5s, [&] { return state.done; }));
        EXPECT_EQ(state.status, FT_INVALID_HANDLE);
    }
}

}  // namespace
