// Callers that wait for their transfers handle libusb's events themselves
// (session_lib::handle_events_until): the completion a caller waits for runs
// on that caller's thread, a caller woken from outside a completion returns,
// and the event thread, which stays out of the waiting callers' way, still
// completes the transfers nobody waits for, during and after such a wait.
// Raw libusb transfers on the handle of an opened FT601 model, so that the
// test sees which thread ran each completion.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "library.hpp"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace handler_rig;

namespace {

// One raw bulk IN transfer on the handle of an opened device: its
// completion records its thread and sets `done`.  Never freed while in
// flight: the destructor cancels it and waits for its completion.
class probe_transfer {
  public:
    probe_transfer(vezari3do::handle_lib& usb, uint8_t endpoint) : usb(usb), transfer(libusb_alloc_transfer(0)) {
        libusb_fill_bulk_transfer(transfer, usb.get_libusb_device_handle(), endpoint, buffer, sizeof buffer,
                                  &probe_transfer::complete, this, 0);
    }
    ~probe_transfer() {
        if (submitted) {
            libusb_cancel_transfer(transfer);
            const bool ended = eventually([&] { return done.load(); }, 5s);
            EXPECT_TRUE(ended) << "the cancelled probe transfer never completed";
            if (!ended) return;  // leaked rather than freed in flight
        }
        libusb_free_transfer(transfer);
    }
    probe_transfer(const probe_transfer&) = delete;
    probe_transfer& operator=(const probe_transfer&) = delete;

    bool submit() {
        submitted = libusb_submit_transfer(transfer) == 0;
        return submitted;
    }
    std::thread::id completed_on() const {
        std::lock_guard<std::mutex> guard(lock);
        return thread;
    }
    int actual() const { return transfer->actual_length; }

    std::atomic<bool> done{false};

  private:
    static void LIBUSB_CALL complete(libusb_transfer* t) {
        auto* self = static_cast<probe_transfer*>(t->user_data);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->thread = std::this_thread::get_id();
        }
        self->done.store(true);
    }

    vezari3do::handle_lib& usb;
    libusb_transfer* transfer;
    uint8_t buffer[512] = {};
    bool submitted = false;
    mutable std::mutex lock;
    std::thread::id thread;  // guarded by lock
};

vezari3do::session_lib& events_of(FT_HANDLE handle) {
    vezari3do::session_lib* events = device_of(handle).get_usb_lib().event_session();
    EXPECT_NE(events, nullptr);
    return *events;
}

// Waits in handle_events_until on its own thread; the wait is bounded from
// outside: after `limit` the flag is set and the waiter woken, and
// gave_up() tells that this happened.
class bounded_waiter {
  public:
    bounded_waiter(vezari3do::session_lib& events, std::atomic<bool>& done, std::chrono::milliseconds limit = 5s)
        : events(events), done(done) {
        waiter = std::async(std::launch::async, [this] {
            this->events.handle_events_until(this->done);
            return std::this_thread::get_id();
        });
        guard = std::thread([this, limit] {
            std::unique_lock<std::mutex> hold(lock);
            if (!stop_cond.wait_for(hold, limit, [&] { return stopping; })) {
                gave_up_ = true;
                this->done.store(true);
                this->events.wake_waiters();
            }
        });
    }
    ~bounded_waiter() {
        finish();
        guard.join();
    }
    // The waiting thread's id once it returned.
    std::thread::id finish() {
        if (!id) id = waiter.get();
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        stop_cond.notify_all();
        return *id;
    }
    bool returned_within(std::chrono::milliseconds limit) {
        return waiter.valid() ? waiter.wait_for(limit) == std::future_status::ready : true;
    }
    bool gave_up() {
        std::lock_guard<std::mutex> hold(lock);
        return gave_up_;
    }

  private:
    vezari3do::session_lib& events;
    std::atomic<bool>& done;
    std::future<std::thread::id> waiter;
    std::optional<std::thread::id> id;
    std::mutex lock;
    std::condition_variable stop_cond;
    bool stopping = false;  // guarded by lock
    bool gave_up_ = false;  // guarded by lock
    std::thread guard;
};

TEST(event_waiters, the_waiting_caller_runs_its_own_completion) {
    opened dev;
    vezari3do::session_lib& events = events_of(dev.handle);
    probe_transfer in(device_of(dev.handle).get_usb_lib(), 0x82);
    ASSERT_TRUE(in.submit());
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    bounded_waiter waiter(events, in.done);
    ASSERT_TRUE(eventually([&] { return events.waiting_callers() == 1; })) << "the caller never started waiting";
    dev.model->inject(0, pattern(100), false);
    const std::thread::id waited_on = waiter.finish();
    ASSERT_FALSE(waiter.gave_up()) << "the completion did not end the wait within 5 s";
    EXPECT_EQ(in.actual(), 100);
    EXPECT_EQ(in.completed_on(), waited_on) << "the completion ran on another thread than the waiting caller's";
    EXPECT_EQ(events.waiting_callers(), 0);
}

TEST(event_waiters, a_caller_woken_from_outside_a_completion_returns) {
    opened dev;
    vezari3do::session_lib& events = events_of(dev.handle);
    probe_transfer in(device_of(dev.handle).get_usb_lib(), 0x82);  // never answered: only cancelled at the end
    ASSERT_TRUE(in.submit());
    std::atomic<bool> ended{false};
    bounded_waiter waiter(events, ended, 20s);
    ASSERT_TRUE(eventually([&] { return events.waiting_callers() == 1; })) << "the caller never started waiting";
    ended.store(true);
    events.wake_waiters();
    EXPECT_TRUE(waiter.returned_within(2s)) << "the woken caller still waits in libusb";
    waiter.finish();
    EXPECT_FALSE(waiter.gave_up());
}

// Two callers wait at once: whichever handles the events runs the other's
// completion too, and the other returns all the same.
TEST(event_waiters, two_callers_each_get_their_own_completion) {
    opened dev;
    vezari3do::session_lib& events = events_of(dev.handle);
    probe_transfer first(device_of(dev.handle).get_usb_lib(), 0x82);
    probe_transfer second(device_of(dev.handle).get_usb_lib(), 0x83);
    ASSERT_TRUE(first.submit());
    ASSERT_TRUE(second.submit());
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    ASSERT_TRUE(dev.wait_in_flight(0x83, 1));
    bounded_waiter first_waiter(events, first.done, 10s);
    bounded_waiter second_waiter(events, second.done, 10s);
    ASSERT_TRUE(eventually([&] { return events.waiting_callers() == 2; })) << "the callers never started waiting";
    dev.model->inject(1, pattern(64), false);
    EXPECT_TRUE(second_waiter.returned_within(5s)) << "the second caller was not woken by its completion";
    EXPECT_FALSE(first.done.load());
    dev.model->inject(0, pattern(32), false);
    EXPECT_TRUE(first_waiter.returned_within(5s)) << "the first caller was not woken by its completion";
    first_waiter.finish();
    second_waiter.finish();
    EXPECT_FALSE(first_waiter.gave_up());
    EXPECT_FALSE(second_waiter.gave_up());
    EXPECT_EQ(first.actual(), 32);
    EXPECT_EQ(second.actual(), 64);
}

// A transfer nobody waits for completes while a caller waits for another
// one (on that caller's thread), and after the caller left (on the event
// thread, which no longer stays out of the way).
TEST(event_waiters, transfers_nobody_waits_for_complete_during_and_after_a_wait) {
    opened dev;
    vezari3do::session_lib& events = events_of(dev.handle);
    vezari3do::handle_lib& usb = device_of(dev.handle).get_usb_lib();
    probe_transfer waited(usb, 0x82);
    probe_transfer during(usb, 0x83);
    ASSERT_TRUE(waited.submit());
    ASSERT_TRUE(during.submit());
    ASSERT_TRUE(dev.wait_in_flight(0x83, 1));
    {
        bounded_waiter waiter(events, waited.done, 10s);
        ASSERT_TRUE(eventually([&] { return events.waiting_callers() == 1; })) << "the caller never started waiting";
        dev.model->inject(1, pattern(16), false);
        EXPECT_TRUE(eventually([&] { return during.done.load(); }, 5s))
            << "a transfer nobody waits for did not complete while a caller waited";
        dev.model->inject(0, pattern(8), false);
        waiter.finish();
        EXPECT_FALSE(waiter.gave_up());
    }
    ASSERT_EQ(events.waiting_callers(), 0);
    probe_transfer after(usb, 0x83);
    ASSERT_TRUE(after.submit());
    ASSERT_TRUE(dev.wait_in_flight(0x83, 1));
    dev.model->inject(1, pattern(24), false);
    EXPECT_TRUE(eventually([&] { return after.done.load(); }, 5s))
        << "a transfer nobody waits for did not complete after the caller left";
    EXPECT_NE(after.completed_on(), std::this_thread::get_id());
    EXPECT_EQ(after.actual(), 24);
}

// FT_ReadPipe waits (handling events) for bytes that never come; FT_Close
// from another thread ends it long before the pipe's 5 s time-out.
TEST(event_waiters, a_reader_handling_events_is_ended_by_ft_close) {
    opened dev;
    vezari3do::session_lib& events = events_of(dev.handle);
    std::vector<uint8_t> got(4096);
    uint32_t moved = 99;
    auto reader =
        std::async(std::launch::async, [&] { return FT_ReadPipe(dev.handle, 0x82, got.data(), 4096, &moved, 0); });
    ASSERT_TRUE(dev.wait_in_flight(0x82, 1));
    ASSERT_TRUE(eventually([&] { return events.waiting_callers() == 1; })) << "the reader never started waiting";
    EXPECT_EQ(dev.close(), FT_OK);
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready) << "FT_Close did not end the waiting read";
    EXPECT_EQ(reader.get(), FT_OPERATION_ABORTED);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(events.waiting_callers(), 0);
}

}  // namespace
