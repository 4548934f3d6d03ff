#include "pipe.hpp"

#include "logging.hpp"
#include "status.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace vezari3do {

namespace {

constexpr uint8_t SESSION_COMMAND_ENDPOINT = 0x01;

std::atomic<uint32_t> piece_size{DEFAULT_BULK_PIECE_SIZE};
std::atomic<uint32_t> pipe_budget{DEFAULT_BULK_PIPE_BUDGET};

}  // namespace

void set_bulk_piece_size(uint32_t bytes) { piece_size.store(bytes != 0 ? bytes : DEFAULT_BULK_PIECE_SIZE); }

uint32_t bulk_piece_size() { return piece_size.load(); }

void set_bulk_pipe_budget(uint32_t bytes) { pipe_budget.store(bytes != 0 ? bytes : DEFAULT_BULK_PIPE_BUDGET); }

uint32_t bulk_pipe_budget() { return pipe_budget.load(); }

// ---------------------------------------------------------------- transfer_outcome

// Counts the thread in `waiting` while it handles events for the outcome.
class transfer_outcome::counted_wait {
  public:
    explicit counted_wait(const transfer_outcome& o) EXCLUDES(o.lock) : outcome(o) {
        lock_guard guard(outcome.lock);
        ++outcome.waiting;
    }
    ~counted_wait() {
        lock_guard guard(outcome.lock);
        --outcome.waiting;
    }
    counted_wait(const counted_wait&) = delete;
    counted_wait& operator=(const counted_wait&) = delete;

  private:
    const transfer_outcome& outcome;
};

void transfer_outcome::wait() const {
    if (done()) return;
    // The completion that ends the operation runs on this thread, or on one
    // that wakes it; the outcome's own lock is not needed for that.
    if (events_) {
        const counted_wait counted(*this);
        if (events_->handle_events_until(done_)) return;
    }
    unique_lock guard(lock);
    ++waiting;
    while (!finished) guard.wait(finished_cond);
    --waiting;
}

bool transfer_outcome::wait_until(std::chrono::steady_clock::time_point deadline) const {
    if (done()) return true;
    if (events_) {
        // As wait(), with a bound: the completion normally runs here.
        bool handled = false;
        {
            const counted_wait counted(*this);
            handled = events_->handle_events_until(done_, deadline);
        }
        if (handled) return done();
    }
    unique_lock guard(lock);
    ++waiting;
    while (!finished)
        if (guard.wait_until(finished_cond, deadline) == std::cv_status::timeout) break;
    --waiting;
    return finished;
}

unsigned transfer_outcome::waiters() const {
    lock_guard guard(lock);
    return waiting;
}

void transfer_outcome::nudge() const {
    if (events_ && !done()) events_->kick();
}

void transfer_outcome::finish(usb_result result, uint32_t count) {
    {
        lock_guard guard(lock);
        result_ = result;
        status_ = transfer_status(result);
        count_ = count;
        finished = true;
        done_.store(true);
    }
    // The finisher holds a reference, so the outcome outlives this call
    // whatever the waiter does once it sees `finished`.
    finished_cond.notify_all();
}

// ---------------------------------------------------------------- pipe

pipe::~pipe() {
    // No completion may reach this pipe once it is gone.
    close();
    drain();
}

bool pipe::create(handle_lib& usb, uint8_t endpoint, const FT_PIPE_TRANSFER_CONF* conf) {
    usb_handle = &usb;
    ep_addr = endpoint;
    thread_safe = conf == nullptr || conf->non_thread_safe_transfer == 0;
    streaming_size = conf ? conf->streaming_size : 0;
    if (const int size = usb.max_packet_size(endpoint); size > 0) max_packet = static_cast<uint32_t>(size);
    return true;
}

void pipe::deliver(finished_list& done, session_lib* wake) {
    if (done.empty()) return;
    for (finished_op& f : done) f.outcome->finish(f.result, f.count);
    done.clear();
    if (wake) wake->wake_waiters();
}

void pipe::stop() {
    finished_list done;
    {
        lock_guard guard(flight_lock);
        for (auto& op : operations) end(*op, usb_result::cancelled);
        settle(done);
    }
    deliver(done, event_session());
}

void pipe::close() {
    finished_list done;
    {
        lock_guard guard(flight_lock);
        closed = true;
        for (auto& op : operations) end(*op, usb_result::cancelled);
        settle(done);
    }
    deliver(done, event_session());
}

void pipe::cancel(const transfer_outcome& which) {
    finished_list done;
    {
        lock_guard guard(flight_lock);
        for (auto& op : operations)
            if (op->outcome.get() == &which) end(*op, usb_result::cancelled);
        // A later operation may now feed its pieces.
        pump(done);
    }
    deliver(done, event_session());
}

void pipe::drain() {
    unique_lock guard(flight_lock);
    if (operations.empty()) return;
    // The completions still to come run on the event thread, or on callers
    // waiting in libusb; the event thread is asked not to stay out of the
    // way meanwhile.
    if (session_lib* events = event_session()) events->kick();
    while (!operations.empty()) guard.wait(drained);
}

std::shared_ptr<transfer_outcome> pipe::start(uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                                              FT_STATUS* status) {
    usb_result why = usb_result::completed;
    std::shared_ptr<transfer_outcome> started = begin(buffer, length, command, 0, &why);
    if (!started) *status = transfer_status(why);
    return started;
}

std::shared_ptr<transfer_outcome> pipe::begin(uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                                              unsigned timeout, usb_result* why) {
    std::shared_ptr<transfer_outcome> outcome;
    std::unique_ptr<operation> op;
    try {
        outcome = std::make_shared<transfer_outcome>();
        op = std::make_unique<operation>();
    } catch (const std::bad_alloc&) {
        *why = usb_result::no_memory;
        return nullptr;
    }
    outcome->owner_ = this;
    outcome->events_ = event_session();
    op->owner = this;
    op->outcome = outcome;
    op->buffer = buffer;
    op->length = length;
    op->timeout_ms = timeout;
    const uint32_t packet = std::max<uint32_t>(max_packet, 1);
    op->piece_size = std::max(packet, std::min(bulk_piece_size(), bulk_pipe_budget()) / packet * packet);

    finished_list done;
    {
        lock_guard guard(flight_lock);
        if (closed) {
            *why = usb_result::cancelled;
            return nullptr;
        }
        try {
            operations.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            *why = usb_result::no_memory;
            return nullptr;
        }
        operation& listed = *(operations.back() = std::move(op));
        if (command) {
            // Submitted now, under the lock: the commands of one pipe reach
            // the chip in the order of their transfers.
            listed.command = *command;
            listed.session = usb_transfer();
            listed.session.fill_bulk(*usb_handle, SESSION_COMMAND_ENDPOINT, listed.command.data(),
                                     static_cast<uint32_t>(listed.command.size()), CTRL_TRANSFER_TIMEOUT,
                                     &pipe::session_complete, &listed);
            const usb_result submitted = listed.session.submit();
            // As before the pieces: a failed command is logged, and the
            // transfer is made all the same.
            if (submitted != usb_result::completed) {
                listed.session.reset();
                logging(FT_LOG_LEVEL_ERROR, "libusb_bulk_transfer error:%s\n", usb_result_name(submitted));
            }
        }
        pump(done);
    }
    deliver(done, event_session());
    return outcome;
}

void pipe::piece_complete(const usb_completion& completion) {
    auto* op = static_cast<operation*>(completion.user_data);
    pipe& self = *op->owner;
    finished_list done;
    {
        lock_guard guard(self.flight_lock);
        self.on_piece(*op, completion, done);  // may free *op
    }
    deliver(done, nullptr);
}

void pipe::session_complete(const usb_completion& completion) {
    auto* op = static_cast<operation*>(completion.user_data);
    pipe& self = *op->owner;
    finished_list done;
    {
        lock_guard guard(self.flight_lock);
        self.on_session(*op, completion, done);  // may free *op
    }
    deliver(done, nullptr);
}

void pipe::on_session(operation& op, const usb_completion& completion, finished_list& done) {
    op.session.reset();  // frees the transfer: legal in its own completion
    if (completion.result != usb_result::completed && !op.ending)
        logging(FT_LOG_LEVEL_ERROR, "libusb_bulk_transfer error:%s\n", usb_result_name(completion.result));
    pump(done);
}

void pipe::on_piece(operation& op, const usb_completion& completion, finished_list& done) {
    const bool in = (ep_addr & 0x80) != 0;
    auto it = std::find_if(op.pieces.begin(), op.pieces.end(),
                           [&](const piece& p) { return &p.transfer == completion.transfer; });
    if (it == op.pieces.end()) return;  // cannot happen: every piece in flight is listed
    it->transfer.reset();               // frees the transfer: legal in its own completion
    it->actual = std::min(completion.actual_length, it->size);
    --op.in_flight;
    bytes_in_flight -= it->size;
    if (!op.ending) {
        if (completion.result != usb_result::completed) {
            end(op, completion.result);
        } else if (in && it->actual < it->size) {
            end(op, usb_result::completed);  // a short piece: the chip has no more for now
        } else {
            // Room again after an ENOMEM: one piece more may go in flight.
            const uint64_t budget = bulk_pipe_budget();
            if (budget_limit != 0 && budget_limit < budget) budget_limit = std::min(budget, budget_limit + it->size);
        }
    }
    // The finished pieces at the front, in order.  A piece after a short one
    // (cancelled, but it may have received bytes before its cancel) has its
    // bytes moved down behind the last byte before it: nothing is lost or
    // reordered, and the bytes stay contiguous.  Never done to a write's
    // buffer, which is the caller's data.
    while (!op.pieces.empty() && !op.pieces.front().transfer) {
        const piece& front = op.pieces.front();
        if (in && front.actual > 0 && front.offset != op.count)
            std::memmove(op.buffer + op.count, op.buffer + front.offset, front.actual);
        op.count += front.actual;
        op.pieces.pop_front();
    }
    pump(done);
}

void pipe::end(operation& op, usb_result result) {
    if (!op.ending) {
        op.ending = true;
        op.result = result;
    }
    // libusb runs the cancelled pieces' completions on the event thread,
    // never inside this call.
    for (piece& p : op.pieces) p.transfer.cancel();
    op.session.cancel();
}

void pipe::feed(operation& op) {
    if (!op.deadline_set) {
        op.deadline_set = true;
        op.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(op.timeout_ms);
    }
    const uint32_t packet = std::max<uint32_t>(max_packet, 1);
    const uint64_t budget = bulk_pipe_budget();
    // With nothing of the pipe in flight a lowered limit is stale: what
    // usbfs refused then may be free now, and a refusal lowers it again.
    if (budget_limit == 0 || budget_limit > budget || bytes_in_flight == 0) budget_limit = budget;
    while (!op.fed && !op.ending) {
        const uint32_t size = std::min(op.piece_size, op.length - op.next_offset);
        // At least one piece is always allowed in flight.
        if (bytes_in_flight > 0 && bytes_in_flight + size > budget_limit) return;
        unsigned timeout = 0;
        if (op.timeout_ms != 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(op.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                end(op, usb_result::timed_out);
                return;
            }
            timeout = static_cast<unsigned>(left.count());
        }
        usb_transfer t;
        if (!t) {
            end(op, usb_result::no_memory);
            return;
        }
        try {
            op.pieces.push_back(piece{op.next_offset, size, std::move(t), 0});
        } catch (const std::bad_alloc&) {
            end(op, usb_result::no_memory);  // the transfer was freed with the piece
            return;
        }
        // Filled where it stays while in flight (a deque keeps its elements
        // in place).
        usb_transfer& listed = op.pieces.back().transfer;
        listed.fill_bulk(*usb_handle, ep_addr, op.buffer + op.next_offset, size, timeout, &pipe::piece_complete, &op);
        const usb_result submitted = listed.submit();
        if (submitted != usb_result::completed) {
            op.pieces.pop_back();  // frees the transfer
            if (submitted == usb_result::no_memory) {
                if (bytes_in_flight > 0) {
                    // usbfs is short of memory: no more in flight than now,
                    // until completions make room.
                    budget_limit = bytes_in_flight;
                    return;
                }
                if (op.piece_size > packet) {
                    // Not even one piece this large fits: smaller ones.
                    op.piece_size = std::max(packet, op.piece_size / 2 / packet * packet);
                    continue;
                }
            }
            end(op, submitted);
            return;
        }
        bytes_in_flight += size;
        ++op.in_flight;
        op.next_offset += size;
        if (op.next_offset == op.length) op.fed = true;  // a zero-length request is one zero-length piece
    }
}

void pipe::pump(finished_list& done) {
    for (auto& listed : operations) {
        operation& op = *listed;
        if (op.ending || op.fed) continue;
        // Its pieces follow its command, and the pieces of every earlier
        // operation.
        if (op.session) break;
        feed(op);
        if (!op.fed && !op.ending) break;  // out of budget: the rest waits
    }
    settle(done);
}

void pipe::settle(finished_list& done) {
    for (auto it = operations.begin(); it != operations.end();) {
        operation& op = **it;
        const bool idle = op.in_flight == 0 && !op.session;
        if (!idle || !(op.ending || (op.fed && op.pieces.empty()))) {
            ++it;
            continue;
        }
        try {
            done.push_back(finished_op{op.outcome, op.result, op.count});
        } catch (const std::bad_alloc&) {
            // Delivered here instead; the outcome's lock is a leaf.
            op.outcome->finish(op.result, op.count);
        }
        it = operations.erase(it);
    }
    if (operations.empty()) drained.notify_all();
}

uint32_t pipe::effective_timeout(uint32_t timeout_ms_arg) {
    if (timeout_ms_arg != 0) timeout_ms.store(timeout_ms_arg);  // sticky: later transfers passing 0 use it
    return timeout_ms.load();
}

FT_STATUS pipe::bulk_transfer(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                              const protocol::session_frame* command, void (*log_failure)(usb_result result)) {
    uint32_t local_count = 0;
    uint32_t* count = transferred ? transferred : &local_count;
    *count = 0;
    if (!usb_handle) return FT_INVALID_PARAMETER;
    // Counts are ints in libusb and in the pieces' bookkeeping: longer
    // requests stay refused.
    if (length > static_cast<uint32_t>(INT_MAX)) return FT_INVALID_PARAMETER;
    const unsigned timeout = effective_timeout(timeout_ms_arg);
    usb_result why = usb_result::completed;
    const std::shared_ptr<transfer_outcome> outcome = begin(buffer, length, command, timeout, &why);
    if (!outcome) {
        log_failure(why);
        return transfer_status(why);
    }
    // No time limit here: libusb ends each piece at its time-out, a cancel
    // or an unplug, and the buffer may not go before that.
    outcome->wait();
    *count = outcome->count();
    if (outcome->result() != usb_result::completed) log_failure(outcome->result());
    return outcome->status();
}

FT_STATUS pipe::read(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                     const protocol::session_frame* command) {
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, command, [](usb_result result) {
        // 254 and 417 are fixed text of these two lines (kept as the log
        // has always read), not line numbers; the number is libusb's.
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!! ret=%d\n", "vezari3do/pipe", "read", 254,
                usb_result_code(result));
    });
}

FT_STATUS pipe::write(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                      const protocol::session_frame* command) {
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, command, [](usb_result) {
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!!\n", "vezari3do/pipe", "write", 417);
    });
}

pause_on_short_packet_pipe::~pause_on_short_packet_pipe() = default;

}  // namespace vezari3do
