#include "pipe.hpp"

#include "logging.hpp"

#include <algorithm>
#include <climits>
#include <system_error>

namespace vezari3do {

namespace {

std::atomic<uint32_t> piece_size{DEFAULT_BULK_PIECE_SIZE};

// The caller of a piece waits here for its completion, which libusb runs on
// the library's event thread.
struct piece_wait {
    mutex lock;
    std::condition_variable completed;
    bool done GUARDED_BY(lock) = false;  // guarded by lock
};

void LIBUSB_CALL piece_complete(libusb_transfer* transfer) {
    auto* wait = static_cast<piece_wait*>(transfer->user_data);
    lock_guard guard(wait->lock);
    wait->done = true;
    // Under the lock: the waiter frees the transfer and `wait` as soon as it
    // sees `done`, which it can only do after this function let go of it.
    wait->completed.notify_all();
}

// A finished transfer's outcome as libusb_bulk_transfer would report it.
int transfer_result(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_IO;
    }
    return LIBUSB_ERROR_OTHER;
}

}  // namespace

void set_bulk_piece_size(uint32_t bytes) { piece_size.store(bytes != 0 ? bytes : DEFAULT_BULK_PIECE_SIZE); }

uint32_t bulk_piece_size() { return piece_size.load(); }

// ---------------------------------------------------------------- pipe

pipe::~pipe() = default;

bool pipe::create(handle_lib& usb, uint8_t endpoint, const FT_PIPE_TRANSFER_CONF* conf) {
    usb_handle = &usb;
    ep_addr = endpoint;
    thread_safe = conf == nullptr || conf->non_thread_safe_transfer == 0;
    if (const int size = usb.max_packet_size(endpoint); size > 0) max_packet = static_cast<uint32_t>(size);
    return true;
}

void pipe::stop() {
    lock_guard guard(flight_lock);
    // The completion does not take flight_lock, and libusb runs it on the
    // event thread, never inside this call.
    for (libusb_transfer* transfer : in_flight) libusb_cancel_transfer(transfer);
}

void pipe::close() {
    lock_guard guard(flight_lock);
    closed = true;
    for (libusb_transfer* transfer : in_flight) libusb_cancel_transfer(transfer);
}

int pipe::run_piece(usb_transfer& transfer, uint8_t* data, int length, unsigned timeout, int* moved) {
    *moved = 0;
    piece_wait wait;
    usb_handle->init_bulk(transfer.get(), ep_addr, data, length, &piece_complete, &wait, timeout);
    {
        lock_guard guard(flight_lock);
        if (closed) return LIBUSB_ERROR_IO;  // as a cancelled transfer
        // Room first: once submitted, nothing here may throw.
        in_flight.reserve(in_flight.size() + 1);
        const int submitted = transfer.submit();
        if (submitted != 0) return submitted;
        in_flight.push_back(transfer.get());
    }
    {
        // No time limit here: libusb ends the piece at its time-out, a
        // cancel or an unplug, and the transfer may not go before that.
        unique_lock guard(wait.lock);
        while (!wait.done) guard.wait(wait.completed);
    }
    {
        lock_guard guard(flight_lock);
        in_flight.erase(std::find(in_flight.begin(), in_flight.end(), transfer.get()));
    }
    *moved = transfer.get()->actual_length > 0 ? transfer.get()->actual_length : 0;
    return transfer_result(transfer.get()->status);
}

uint32_t pipe::effective_timeout(uint32_t timeout_ms_arg) {
    if (timeout_ms_arg != 0) timeout_ms.store(timeout_ms_arg);  // sticky: later transfers passing 0 use it
    return timeout_ms.load();
}

FT_STATUS pipe::bulk_transfer(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                              void (*log_failure)(int ret)) {
    uint32_t local_count = 0;
    uint32_t* count = transferred ? transferred : &local_count;
    *count = 0;
    if (!usb_handle) return FT_INVALID_PARAMETER;
    // Counts are ints in libusb and in the pieces' bookkeeping: longer
    // requests stay refused.
    if (length > static_cast<uint32_t>(INT_MAX)) return FT_INVALID_PARAMETER;
    const unsigned timeout = effective_timeout(timeout_ms_arg);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    const bool in = (ep_addr & 0x80) != 0;
    const uint32_t packet = std::max<uint32_t>(max_packet, 1);
    uint32_t piece = std::max(packet, bulk_piece_size() / packet * packet);

    usb_transfer transfer;
    int ret = transfer.get() ? 0 : LIBUSB_ERROR_NO_MEM;
    uint32_t done = 0;
    // A zero-length request is one zero-length piece.
    while (ret == 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ret = LIBUSB_ERROR_TIMEOUT;
            break;
        }
        const uint32_t size = std::min(piece, length - done);
        int moved = 0;
        ret = run_piece(transfer, buffer + done, static_cast<int>(size), static_cast<unsigned>(left.count()), &moved);
        if (ret == LIBUSB_ERROR_NO_MEM && piece > packet) {
            // usbfs is short of memory for a piece this large: smaller ones.
            piece = std::max(packet, piece / 2 / packet * packet);
            ret = 0;
            continue;
        }
        done += static_cast<uint32_t>(moved);
        *count = done;
        // A short piece ends a read: the chip has no more for now.
        if (ret != 0 || done == length || (in && static_cast<uint32_t>(moved) < size)) break;
    }
    *count = done;
    if (ret != 0) {
        log_failure(ret);
        return libusb_status_to_FT_status(ret);
    }
    return FT_OK;
}

FT_STATUS pipe::read(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                     bool /*stop_on_underrun*/, bool /*reserved*/) {
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, [](int ret) {
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!! ret=%d\n", "vezari3do/pipe", "read", 254, ret);
    });
}

FT_STATUS pipe::write(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg) {
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, [](int) {
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!!\n", "vezari3do/pipe", "write", 417);
    });
}

pause_on_short_packet_pipe::~pause_on_short_packet_pipe() = default;

// ---------------------------------------------------------------- interrupt_transfer

interrupt_transfer::interrupt_transfer(handle_lib& usb, uint8_t endpoint, libusb_transfer_cb_fn cb, void* owner,
                                       uint16_t size)
    : usb(usb), endpoint(endpoint), buffer(std::make_unique<uint8_t[]>(size)), callback(cb), owner_(owner) {
    libusb_transfer* t = transfer.get();
    if (!t || !usb.opened()) return;
    // libusb calls on_complete, which keeps the state machine and then hands
    // the transfer to the owner's completion function.
    usb.init_interrupt(t, endpoint, buffer.get(), size, &interrupt_transfer::on_complete, this);
    try {
        rearm_thread = std::thread(&interrupt_transfer::rearm_loop, this);
    } catch (const std::system_error&) {
        return;  // no thread to re-arm it: the request is not armed at all
    }
    lock_guard guard(lock);
    if (transfer.submit_transfer()) {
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
    }
    // Cancelled outside the lock: libusb may take its own locks here, and a
    // completion racing with us must be able to take ours.  A completion that
    // got in first re-arms nothing, since `stopping` is already set, and no
    // submission can follow: every one happens under the lock after a look
    // at `stopping`.
    if (cancel) libusb_cancel_transfer(transfer.get());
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

void LIBUSB_CALL interrupt_transfer::on_complete(libusb_transfer* t) {
    interrupt_transfer& self = from(t);
    {
        lock_guard guard(self.lock);
        self.current = state::completing;
        self.next = decision::finish;
        self.not_before = clock::time_point{};
    }
    self.callback(t);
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
    }
    self.changed.notify_all();
}

void interrupt_transfer::resubmit_locked() {
    current = transfer.submit_transfer() ? state::armed : state::finished;
    changed.notify_all();
}

void interrupt_transfer::rearm_loop() {
    unique_lock guard(lock);
    for (;;) {
        while (!stopping && current != state::waiting) guard.wait(changed);
        if (stopping) break;
        while (!stopping && guard.wait_until(changed, not_before) != std::cv_status::timeout) {}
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

// ---------------------------------------------------------------- event_handle

void event_handle::set() {
    {
        lock_guard guard(lock);
        flag.store(true);
    }
    cond.notify_all();
}

void event_handle::wait() {
    unique_lock guard(lock);
    guard.wait(cond, [this] { return flag.load(); });
    flag.store(false);
}

bool event_handle::wait_until(std::chrono::steady_clock::time_point deadline) {
    unique_lock guard(lock);
    const bool was_set = guard.wait_until(cond, deadline, [this] { return flag.load(); });
    flag.store(false);
    return was_set;
}

}  // namespace vezari3do
