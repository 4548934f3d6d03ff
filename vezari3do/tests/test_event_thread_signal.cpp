// A signal that interrupts the event thread's wait must not end the event
// thread: every later notification and the cancellation at close are
// completed by it.
#include "handler_rig.hpp"

#include "ft600_handle.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace handler_rig;

namespace {

std::atomic<pid_t> completing_thread{0};  // atomic; set by the staged thread starter

void record_and_start(FT_NOTIFICATION_CALLBACK callback, void* context, FT_NOTIFICATION_INFO info) {
    completing_thread.store(static_cast<pid_t>(syscall(SYS_gettid)));
    vezari3do::ft600_handle::start_notification_thread(callback, context, info);
}

struct counter {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;  // guarded by lock

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE, void*) {
        auto* self = static_cast<counter*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        ++self->calls;
        self->changed.notify_all();  // under the lock: the counter may go once it is released
    }
    bool wait_calls(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return calls >= n; });
    }
};

void ignore_signal(int) {}

TEST(event_thread, survives_an_interrupted_wait) {
    struct sigaction action {};
    action.sa_handler = &ignore_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    const auto original = vezari3do::ft600_handle::notification_thread_starter.exchange(&record_and_start);

    counter seen;
    {
        opened dev;
        ASSERT_EQ(FT_SetNotificationCallback(dev.handle, &counter::callback, &seen), FT_OK);
        ASSERT_TRUE(dev.wait_in_flight(0x81, 1));
        dev.model->notify(0x82, 0);
        ASSERT_TRUE(seen.wait_calls(1));
        // Nothing else handles events here: the first message was completed
        // by the library's event thread.
        const pid_t event_thread = completing_thread.load();
        ASSERT_NE(event_thread, 0);
        ASSERT_TRUE(dev.wait_in_flight(0x81, 1));  // the pause is over, the request armed again

        for (int i = 0; i < 5; ++i) {
            syscall(SYS_tgkill, getpid(), event_thread, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }

        dev.model->notify(0x82, 0);
        if (!seen.wait_calls(2)) {
            // Without an event thread the close below would wait forever.
            ADD_FAILURE() << "no notification after the signal: the event thread ended";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(dev.close(), FT_OK);
    }
    vezari3do::ft600_handle::notification_thread_starter.store(original);
}

}  // namespace
