// The pipes of an open device.
//
// pipe: one bulk endpoint of a FIFO channel.  Every transfer, synchronous
// (read, write) or asynchronous (start), is one operation on the pipe: an
// optional start-session command on the session endpoint, then the data as
// asynchronous libusb bulk transfers over the caller's buffer (no copy),
// several pieces in flight at a time.  Each piece is at most
// bulk_piece_size() bytes, every piece but the last a whole number of the
// endpoint's maximum packets, and the pieces in flight of one pipe hold at
// most bulk_pipe_budget() bytes: a single URB of a large request would
// exceed the kernel's usbfs memory limit (16 MiB for all of usbfs by
// default).  When usbfs refuses a piece (ENOMEM), fewer pieces go in flight,
// and with none in flight smaller ones, down to one packet.  Each piece that
// completes whole lets one more go in flight again, and a pipe with nothing
// in flight tries its whole budget again: memory back, the pipe keeps as
// many pieces in flight as before the refusal.
//
// The operations of a pipe are carried out in the order they were started:
// the session command of each is submitted at its start (so the commands
// reach the chip in that order), its pieces once its command completed and
// every earlier operation has submitted all of its own.  Completions run on
// a libusb event-handling thread, which also submits the next pieces and
// never waits there: the caller that waits for the operation (it handles
// events while it waits), or the library's event thread when nobody waits.  A short IN piece ends its read:
// the pieces after it are cancelled, and bytes that one of them received all
// the same are moved down behind the bytes before it, so a read's bytes are
// always contiguous and in order.  An operation can be cancelled (stop,
// close, cancel); its owner waits for its outcome, and the pipe's destructor
// waits until no operation is left, so no completion outlives the pipe.
#pragma once

#include "d3er_types.h"
#include "library.hpp"
#include "protocol.hpp"
#include "sync.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

namespace vezari3do {

// Largest piece of a bulk read or write (bytes), and the most bytes one
// pipe keeps in flight.  Chosen by measurement (bench/pipe_throughput_bench.cpp,
// BM_Pieces_*, 40 MiB against raw libusb with 4 x 2 MiB in flight, medians
// of interleaved rounds on the rig): 2 MiB pieces keep up with the raw
// reference (read 0.93-1.9, write 1.05-1.07), 1 MiB pieces are mixed
// (0.75-1.17), 512 KiB lose 20-30 % and 256 KiB about half, since every URB
// costs a round trip of its own.  Four 2 MiB pieces in flight are what
// reached the bus limit with raw libusb on a real kernel, and let eight
// asynchronous 1 MiB transfers be in flight at once.  Two pipes that both
// move large transfers would ask usbfs for all of its default 16 MiB; the
// ENOMEM handling below then keeps fewer in flight.  usbfs memory is shared
// by every process on the machine, so a piece that does not fit (ENOMEM)
// waits for the pieces in flight, or with none in flight is retried at half
// the size, down to one packet, before the transfer fails.
constexpr uint32_t DEFAULT_BULK_PIECE_SIZE = uint32_t{2} << 20;
constexpr uint32_t DEFAULT_BULK_PIPE_BUDGET = uint32_t{8} << 20;
// Process-wide piece size and pipe budget, for measurements; the piece is
// rounded to whole packets per endpoint.  0 restores the default.  Not for
// production callers.
void set_bulk_piece_size(uint32_t bytes);
uint32_t bulk_piece_size();
void set_bulk_pipe_budget(uint32_t bytes);
uint32_t bulk_pipe_budget();

class pipe;

// The outcome of one operation on a pipe, shared by the pipe and whoever
// waits for it (a synchronous caller, or an FT_OVERLAPPED record).
class transfer_outcome {
  public:
    // True once the operation has ended and its completions have run.
    bool done() const { return done_.load(); }
    // Blocks until done().  The waiting thread handles libusb's events
    // meanwhile (or waits while another thread does), so the completions
    // that end the operation normally run on it.  Never from a completion.
    void wait() const EXCLUDES(lock);
    // Blocks until done() or until `deadline`, whichever comes first; returns
    // done() (so an operation that ends as the deadline passes counts as done).
    bool wait_until(std::chrono::steady_clock::time_point deadline) const EXCLUDES(lock);
    // Threads blocked in wait() or wait_until() now (for the rig's tests).
    unsigned waiters() const EXCLUDES(lock);
    // For a caller that polls done() instead of waiting: makes sure a
    // thread handles the events that end the operation.
    void nudge() const;
    // Valid once done(): the status, the USB result it came from, and
    // the bytes moved (contiguous from the start of the buffer).
    FT_STATUS status() const { return status_; }
    usb_result result() const { return result_; }
    uint32_t count() const { return count_; }
    // The pipe that carries the operation; valid while !done().
    pipe* owner() const { return owner_; }

  private:
    friend class pipe;
    class counted_wait;
    // Records the end; the status is the pipe transfer's meaning of `result`.
    void finish(usb_result result, uint32_t count) EXCLUDES(lock);

    pipe* owner_ = nullptr;          // immutable after the start
    session_lib* events_ = nullptr;  // immutable after the start: handles the events while waiting; may be null
    mutable mutex lock;              // leaf
    mutable std::condition_variable finished_cond;
    bool finished GUARDED_BY(lock) = false;
    mutable unsigned waiting GUARDED_BY(lock) = 0;  // threads in wait() or wait_until()
    // Set after the three fields below (sequentially consistent with the
    // session's count of waiting callers, see session_lib::wake_waiters).
    std::atomic<bool> done_{false};
    // Written once by finish() before done_ (release), read after it (acquire).
    usb_result result_ = usb_result::completed;
    FT_STATUS status_ = FT_OK;
    uint32_t count_ = 0;
};

class pipe {
  public:
    pipe() = default;
    virtual ~pipe();
    pipe(const pipe&) = delete;
    pipe& operator=(const pipe&) = delete;

    // Binds the pipe to its endpoint.  Called once, on the opening thread,
    // before the device handle is published; always true.
    bool create(handle_lib& usb, uint8_t endpoint, const FT_PIPE_TRANSFER_CONF* conf);

    // Bulk IN of up to `length` bytes into `buffer`, in pieces; a short piece
    // ends the read.  `command` (may be null) is sent on the session
    // endpoint first; its failure is logged and the read is made all the
    // same.  A non-zero timeout_ms replaces the pipe's time-out for this and
    // later transfers; the time-out covers the whole read from its first
    // piece.  The count of bytes moved (all pieces) is stored even on failure.
    FT_STATUS read(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                   const protocol::session_frame* command = nullptr);
    // Bulk OUT of exactly the caller's bytes, in pieces (no zero-length packet).
    FT_STATUS write(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                    const protocol::session_frame* command = nullptr);
    // Starts an operation without waiting for it (no time-out: it ends when
    // done, cancelled, closed or unplugged).  Null when it could not start,
    // with the reason in *status (FT_OPERATION_ABORTED: the pipe is closed;
    // FT_INSUFFICIENT_RESOURCES).  Any thread; does not block.
    std::shared_ptr<transfer_outcome> start(uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                                            FT_STATUS* status) EXCLUDES(flight_lock);

    // Cancels one operation if it is still under way: it ends with
    // FT_OPERATION_ABORTED and what it moved.  Any thread.
    void cancel(const transfer_outcome& which) EXCLUDES(flight_lock);
    // Cancels every operation under way: each ends with a cancellation
    // (FT_OPERATION_ABORTED) and its partial count.  Later transfers run as
    // usual.
    void stop() EXCLUDES(flight_lock);
    // As stop(), and every later read, write or start fails at once the same
    // way: the device handle is going.  Any thread.
    void close() EXCLUDES(flight_lock);
    // Blocks until no operation is under way (after close(): until the
    // cancelled ones have completed).  Not from a completion.
    void drain() EXCLUDES(flight_lock);

    // False for a pipe that was never bound (direction not offered by the
    // chip, or marked not used): such a pipe counts as absent.
    bool is_set_up() const { return usb_handle != nullptr; }
    uint8_t get_ep_addr() const { return ep_addr; }
    // Kept with the other accessors of the pipe's binding; the handlers reach
    // the USB handle through their device handle, so nothing calls it.
    handle_lib* get_handle_lib() const { return usb_handle; }
    bool thread_safe_transfer() const { return thread_safe; }
    mutex& get_transfer_mutex() { return transfer_mutex; }
    uint32_t get_timeout_ms() const { return timeout_ms.load(); }
    uint32_t get_streaming_size() const { return streaming_size; }

    // The streaming mode: every transfer reads the flag as it starts, with no
    // lock; the handlers change it only while they hold the stream lock,
    // which they hold across the chip's command that changes the mode, so
    // the switches of one pipe are carried out one at a time.
    bool is_streaming() const { return streaming.load(); }
    mutex& get_stream_lock() RETURN_CAPABILITY(stream_lock) { return stream_lock; }
    void set_streaming(bool on) REQUIRES(stream_lock) { streaming.store(on); }

  private:
    // One piece of an operation.  `transfer` is empty once it completed.
    struct piece {
        uint32_t offset = 0;
        uint32_t size = 0;
        usb_transfer transfer{nullptr};
        uint32_t actual = 0;
    };
    // One operation.  Every field is guarded by the pipe's flight_lock
    // (immutable ones are set before it is listed).
    struct operation {
        pipe* owner = nullptr;
        std::shared_ptr<transfer_outcome> outcome;
        uint8_t* buffer = nullptr;
        uint32_t length = 0;
        unsigned timeout_ms = 0;  // 0: none
        protocol::session_frame command{};
        usb_transfer session{nullptr};  // the command in flight, else empty
        bool deadline_set = false;
        std::chrono::steady_clock::time_point deadline{};
        uint32_t piece_size = 0;
        uint32_t next_offset = 0;
        bool fed = false;                           // every piece submitted
        bool ending = false;                        // no more pieces; the ones in flight are cancelled
        usb_result result = usb_result::completed;  // the first failure; completed also for a short read
        std::deque<piece> pieces;
        unsigned in_flight = 0;  // pieces with a transfer
        uint32_t count = 0;      // bytes in order at the start of the buffer
    };
    struct finished_op {
        std::shared_ptr<transfer_outcome> outcome;
        usb_result result;
        uint32_t count;
    };
    using finished_list = std::vector<finished_op>;

    uint32_t effective_timeout(uint32_t timeout_ms_arg);
    std::shared_ptr<transfer_outcome> begin(uint8_t* buffer, uint32_t length, const protocol::session_frame* command,
                                            unsigned timeout, usb_result* why) EXCLUDES(flight_lock);
    // A synchronous read or write; the count is always stored, and a failure
    // is reported through log_failure.
    FT_STATUS bulk_transfer(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                            const protocol::session_frame* command, void (*log_failure)(usb_result result));

    static void piece_complete(const usb_completion& completion);
    static void session_complete(const usb_completion& completion);
    void on_piece(operation& op, const usb_completion& completion, finished_list& done) REQUIRES(flight_lock);
    void on_session(operation& op, const usb_completion& completion, finished_list& done) REQUIRES(flight_lock);
    // Submits pieces in operation order while the budget allows, then
    // settles.
    void pump(finished_list& done) REQUIRES(flight_lock);
    void feed(operation& op) REQUIRES(flight_lock);
    // Ends an operation: no more pieces, the ones in flight cancelled.
    void end(operation& op, usb_result result) REQUIRES(flight_lock);
    // Takes every operation with nothing left in flight off the list.
    void settle(finished_list& done) REQUIRES(flight_lock);
    // Publishes the ends.  Outside a completion, `wake` (the session of
    // the pipe's handle) has its callers waiting in libusb woken to see
    // them; a completion passes null, since libusb wakes them after it.
    // Static: a completion may run it after the pipe went.
    static void deliver(finished_list& done, session_lib* wake);
    session_lib* event_session() const { return usb_handle ? usb_handle->event_session() : nullptr; }

    uint8_t ep_addr = 0;               // immutable after create()
    handle_lib* usb_handle = nullptr;  // borrowed from the device handle; immutable after create()
    bool thread_safe = true;           // immutable after create()
    uint32_t max_packet = 1024;        // immutable after create(): the endpoint's wMaxPacketSize
    uint32_t streaming_size = 0;       // immutable after create(): the configured streaming size
    // The operations under way in start order, the bytes their pieces hold
    // in flight, how many may be in flight (lowered after an ENOMEM), and
    // whether the pipe is closed.  Taken by completions (event thread); libusb
    // is asked to submit and cancel under it.
    mutex flight_lock;
    std::condition_variable drained;  // the list became empty
    std::list<std::unique_ptr<operation>> operations GUARDED_BY(flight_lock);
    uint64_t bytes_in_flight GUARDED_BY(flight_lock) = 0;
    uint64_t budget_limit GUARDED_BY(flight_lock) = 0;  // 0: the default
    bool closed GUARDED_BY(flight_lock) = false;
    // Written inside transfer_mutex when thread_safe; atomic so that a
    // non-thread-safe pipe used from several threads is still race-free.
    std::atomic<uint32_t> timeout_ms{5000};
    mutex transfer_mutex;  // held across a synchronous transfer
    // Held across a switch of the streaming mode (the chip's command and the
    // flag); nothing else is taken under it but the log lock.
    mutex stream_lock;
    // Written only under stream_lock; atomic, read by transfers without it.
    std::atomic<bool> streaming{false};
};

// The library's state of one FT_OVERLAPPED record (its `internal` field).
// Used by one thread at a time, as the record is.
struct async_slot {
    std::shared_ptr<transfer_outcome> transfer;  // the last transfer started on the record
    const void* device = nullptr;                // the handle the record was initialised for; set once
};

// Created in place of a plain pipe for FT600/FT601 revisions up to 0x10F;
// it behaves like a plain pipe on every synchronous path.
class pause_on_short_packet_pipe : public pipe {
  public:
    ~pause_on_short_packet_pipe() override;
};

}  // namespace vezari3do
