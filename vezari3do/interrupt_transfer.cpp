#include "interrupt_transfer.hpp"

#include "inside.hpp"

#include <system_error>

namespace vezari3do {

interrupt_transfer::interrupt_transfer(handle_lib& usb, uint8_t endpoint, completion_fn cb, void* owner, uint16_t size)
    : usb(usb), endpoint(endpoint), buffer(std::make_unique<uint8_t[]>(size)), callback(cb), owner_(owner) {
    if (!transfer || !usb.opened()) return;
    // on_complete keeps the state machine and then hands the completion to
    // the owner's function.
    transfer.fill_interrupt(usb, endpoint, buffer.get(), size, &interrupt_transfer::on_complete, this);
    try {
        rearm_thread = std::thread(&interrupt_transfer::rearm_loop, this);
    } catch (const std::system_error&) {
        return;  // no thread to re-arm it: the request is not armed at all
    }
    lock_guard guard(lock);
    if (transfer.submit() == usb_result::completed) {
        started_ = true;
        current = state::armed;
    }
}

interrupt_transfer::~interrupt_transfer() {
    bool cancel = false;
    {
        lock_guard guard(lock);
        stopping = true;
        cancel = current == state::armed;
        // Notified under the lock: the re-arm thread leaves its delay at once.
        changed.notify_all();
        rearm_due.notify_all();
    }
    // Cancelled outside the lock: libusb may take its own locks here, and a
    // completion racing with us must be able to take ours.  A completion that
    // got in first re-arms nothing, since `stopping` is already set, and no
    // submission can follow: every one happens under the lock after a look
    // at `stopping`.
    if (cancel) transfer.cancel();
    // Its completion runs on a thread that handles events; the event thread
    // is asked not to stay out of the way of waiting callers meanwhile.
    if (session_lib* events = usb.event_session()) events->kick();
    {
        unique_lock guard(lock);
        while (current == state::armed || current == state::completing || current == state::clearing)
            guard.wait(changed);
    }
    if (rearm_thread.joinable()) rearm_thread.join();
}

bool interrupt_transfer::finished() const {
    lock_guard guard(lock);
    return current == state::finished;
}

void interrupt_transfer::on_complete(const usb_completion& done) {
    interrupt_transfer& self = *static_cast<interrupt_transfer*>(done.user_data);
    {
        lock_guard guard(self.lock);
        self.current = state::completing;
        self.next = decision::finish;
        self.not_before = clock::time_point{};
    }
    self.callback(self, done);
    // The decision is carried out here, after the completion function is
    // done with the request: once the state below is published (armed,
    // waiting or finished) and the lock released, the destructor may run, so
    // nothing of `self` is touched after that.  Submitting under the lock
    // means the destructor either sees `armed` and cancels a request that
    // really is in flight, or set `stopping` before and no submission
    // happens.  Nothing here waits: a delayed re-arm and a halt clear go to
    // the re-arm thread.
    lock_guard guard(self.lock);
    if (self.next == decision::finish || self.stopping) {
        self.current = state::finished;
    } else if (self.next == decision::rearm && self.not_before <= clock::now()) {
        self.resubmit_locked();
        return;
    } else {
        self.current = state::waiting;
        self.rearm_due.notify_one();
    }
    self.changed.notify_all();
}

void interrupt_transfer::resubmit_locked() {
    current = transfer.submit() == usb_result::completed ? state::armed : state::finished;
    changed.notify_all();
}

void interrupt_transfer::rearm_loop() {
    const inside_library own_thread;  // joined by the teardown: never run it here
    unique_lock guard(lock);
    for (;;) {
        // Woken only for a delayed re-arm or the stop: an immediate re-arm
        // from the completion (once per message nobody listens to) does not
        // wake this thread.
        while (!stopping && current != state::waiting) guard.wait(rearm_due);
        if (stopping) break;
        while (!stopping && guard.wait_until(rearm_due, not_before) != std::cv_status::timeout) {}
        if (stopping) break;
        if (next == decision::rearm_clearing_halt) {
            // A stalled endpoint stays halted until cleared.  Without our
            // lock: on usbfs the clear is one ioctl of its own, and the
            // destructor waits while the state is `clearing`.
            current = state::clearing;
            guard.unlock();
            usb.clear_halt(endpoint);
            guard.lock();
            if (stopping) break;
        }
        resubmit_locked();
    }
    if (current == state::waiting || current == state::clearing) {
        current = state::finished;
        changed.notify_all();
    }
}

void interrupt_transfer::decide(decision what, std::chrono::milliseconds delay) {
    lock_guard guard(lock);
    next = what;
    not_before = clock::now() + delay;
}

void interrupt_transfer::finish() { decide(decision::finish, std::chrono::milliseconds(0)); }

void interrupt_transfer::rearm(std::chrono::milliseconds delay) { decide(decision::rearm, delay); }

void interrupt_transfer::rearm_clearing_halt(std::chrono::milliseconds delay) {
    decide(decision::rearm_clearing_halt, delay);
}

}  // namespace vezari3do
