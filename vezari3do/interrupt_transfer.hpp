// interrupt_transfer: one armed interrupt IN request (the notification
// channel, and revision A's status messages).  Its completion runs on a
// libusb event-handling thread and never waits there; a re-arm that has to
// wait is made by the request's own re-arm thread.  Teardown cancels it and
// waits until no completion can run any more.
#pragma once

#include "library.hpp"
#include "sync.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>

namespace vezari3do {

// One interrupt IN request that re-arms itself from its completion.
//
// State machine (guarded by `lock`):
//   idle         never submitted (the first submission failed)
//   armed        in flight at libusb
//   completing   the completion function is running (event thread)
//   waiting      done with this completion; to be submitted again by the
//                request's re-arm thread once `not_before` has passed
//   clearing     the re-arm thread clears a halt on the endpoint
//   finished     can no longer complete; never armed again
// plus `stopping`, set by the destructor.  The completion function decides
// with rearm() (submit again), rearm_clearing_halt() (the same after a
// CLEAR_FEATURE(ENDPOINT_HALT) on the endpoint, for a stall) or finish() (the
// default), each re-arm optionally no earlier than a given delay; the request
// carries the decision out after the function returned.  An immediate re-arm
// is submitted from the completion itself; a delayed one, and every halt
// clear, is left to the re-arm thread, so that no completion ever holds the
// event thread back: the bulk transfers of every pipe complete on that same
// thread.  Re-arming is skipped once `stopping` is set, and a failed
// re-submission finishes.  The destructor sets `stopping`, cancels a request
// that is in flight, waits until no completion or halt clear is under way,
// and joins the re-arm thread, so teardown ends at once whether the cancel
// lands on an armed request, during a delay, or after a failed re-arm.
class interrupt_transfer {
  public:
    // The owner's completion function: the request and how its transfer
    // ended (the message is in done.buffer, done.actual_length bytes).
    using completion_fn = void (*)(interrupt_transfer& request, const usb_completion& done);

    // owner() gives back `owner` (must not be null) to `callback`.
    interrupt_transfer(handle_lib& usb, uint8_t endpoint, completion_fn callback, void* owner, uint16_t size);
    virtual ~interrupt_transfer();
    interrupt_transfer(const interrupt_transfer&) = delete;
    interrupt_transfer& operator=(const interrupt_transfer&) = delete;

    bool started() const { return started_; }
    void* owner() const { return owner_; }
    bool finished() const;

    // For the completion function only (it runs on the event-handling thread):
    // what to do once it returns.  A re-arm is submitted no earlier than
    // `delay` after this call; none of these calls waits.
    void rearm(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void rearm_clearing_halt(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    void finish();

  private:
    using clock = std::chrono::steady_clock;
    enum class state { idle, armed, completing, waiting, clearing, finished };
    enum class decision { finish, rearm, rearm_clearing_halt };
    static void on_complete(const usb_completion& done);
    // Body of the re-arm thread: carries out delayed re-arms until stopping.
    void rearm_loop() EXCLUDES(lock);
    // Submits again (lock held): armed, or finished when libusb refuses.
    void resubmit_locked() REQUIRES(lock);
    void decide(decision what, std::chrono::milliseconds delay) EXCLUDES(lock);

    handle_lib& usb;  // borrowed; outlives the request
    const uint8_t endpoint;
    usb_transfer transfer;              // in flight only while state == armed
    std::unique_ptr<uint8_t[]> buffer;  // receive buffer, written by libusb while armed
    completion_fn callback;             // immutable
    void* owner_;                       // immutable
    bool started_ = false;              // immutable after construction

    mutable mutex lock;
    std::condition_variable changed;    // current left armed, completing or clearing; stopping set
    std::condition_variable rearm_due;  // current became waiting; stopping set (the re-arm thread's)
    state current GUARDED_BY(lock) = state::idle;
    bool stopping GUARDED_BY(lock) = false;
    decision next GUARDED_BY(lock) = decision::finish;  // set during a completion
    clock::time_point not_before GUARDED_BY(lock){};    // earliest re-submission
    std::thread rearm_thread;                           // started by the constructor, joined by the destructor
};

}  // namespace vezari3do
