// Pipes and the asynchronous request objects of an open device.
//
// pipe: one bulk endpoint of a FIFO channel.  A read or write is
// synchronous for its caller and runs as a sequence of asynchronous libusb
// bulk transfers over the caller's buffer (no copy), one piece in flight at
// a time, each piece at most bulk_piece_size() bytes and a multiple of the
// endpoint's maximum packet size.  Pieces keep every URB well inside the
// kernel's usbfs memory limit (16 MiB for all of usbfs by default), which a
// single URB of a large request would exceed.  The completion of a piece runs
// on the library's event thread and wakes the caller; a piece in flight can
// be cancelled (stop, close), and the caller always waits for the completion
// before the transfer is freed.
//
// interrupt_transfer: one armed interrupt IN request (the notification
// channel).  Its completion runs on a libusb event-handling thread and never
// waits there; a re-arm that has to wait is made by the request's own re-arm
// thread.  Teardown cancels it and waits until no completion can run any more.
//
// event_handle: an auto-reset event.
#pragma once

#include "d3er_api.h"
#include "library.hpp"
#include "thread_annotations.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vezari3do {

// Largest piece of a bulk read or write (bytes).  Chosen by measurement
// (bench/pipe_pieces_bench.cpp, 8 MiB transfers against one URB on the
// rig): 2 MiB pieces run as fast as one URB (write 1.04, read >= 1.0),
// 1 MiB pieces lose 10-30 % (0.73 / 0.85), 256 KiB and less lose more than
// half.  Two busy pipes (the bridge's) hold 4 MiB of the kernel's default
// 16 MiB.  usbfs memory is shared by every process on the machine, so a
// piece that does not fit (ENOMEM) is retried at half the size, down to one
// packet, before the transfer fails.
constexpr uint32_t DEFAULT_BULK_PIECE_SIZE = uint32_t{2} << 20;
// Process-wide piece size, for measurements; rounded to whole packets per
// endpoint.  Not for production callers.
void set_bulk_piece_size(uint32_t bytes);
uint32_t bulk_piece_size();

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
    // ends the read.  A non-zero timeout_ms replaces the pipe's time-out for
    // this and later transfers; the time-out covers the whole read.  The
    // count of bytes moved (all pieces) is stored even on failure.  The two
    // trailing flags are accepted for the handlers' sake and change nothing.
    FT_STATUS read(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms,
                   bool stop_on_underrun = false, bool reserved = false);
    // Bulk OUT of exactly the caller's bytes, in pieces (no zero-length packet).
    FT_STATUS write(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms);

    // Cancels the piece in flight, if any: that read or write ends with a
    // cancellation (FT_OPERATION_ABORTED) and its partial count.  Later
    // transfers run as usual.
    void stop();
    // As stop(), and every later read or write fails at once the same way:
    // the device handle is going.  Any thread.
    void close();

    // False for a pipe that was never bound (direction not offered by the
    // chip, or marked not used): such a pipe counts as absent.
    bool is_set_up() const { return usb_handle != nullptr; }
    uint8_t get_ep_addr() const { return ep_addr; }
    handle_lib* get_handle_lib() const { return usb_handle; }
    bool thread_safe_transfer() const { return thread_safe; }
    mutex& get_transfer_mutex() { return transfer_mutex; }
    uint32_t get_timeout_ms() const { return timeout_ms.load(); }

    bool is_streaming() const { return streaming.load(); }
    void set_streaming(bool on) { streaming.store(on); }

  private:
    uint32_t effective_timeout(uint32_t timeout_ms_arg);
    // The pieces of one read or write over the caller's buffer (no copy);
    // the count is always stored, and a failure is reported through
    // log_failure with a libusb error code, as libusb_bulk_transfer gives it.
    FT_STATUS bulk_transfer(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                            void (*log_failure)(int ret));
    // One piece: submitted, then waited for until its completion has run.
    // Returns a libusb error code; *moved gets the piece's count.
    int run_piece(usb_transfer& transfer, uint8_t* data, int length, unsigned timeout, int* moved);

    uint8_t ep_addr = 0;               // immutable after create()
    handle_lib* usb_handle = nullptr;  // borrowed from the device handle; immutable after create()
    bool thread_safe = true;           // immutable after create()
    uint32_t max_packet = 1024;        // immutable after create(): the endpoint's wMaxPacketSize
    // The pieces in flight (one per transfer; several only on a pipe that is
    // not thread-safe), and whether the pipe is closed.  A piece's owner
    // removes it here before it frees it, and frees it only after its
    // completion has run.
    mutex flight_lock;
    std::vector<libusb_transfer*> in_flight GUARDED_BY(flight_lock);  // guarded by flight_lock
    bool closed GUARDED_BY(flight_lock) = false;                      // guarded by flight_lock
    // Written inside transfer_mutex when thread_safe; atomic so that a
    // non-thread-safe pipe used from several threads is still race-free.
    std::atomic<uint32_t> timeout_ms{5000};
    mutex transfer_mutex;                // held across the session command and the bulk transfer
    std::atomic<bool> streaming{false};  // set only by the streaming operations
};

// Created in place of a plain pipe for FT600/FT601 revisions up to 0x10F;
// it behaves like a plain pipe on every synchronous path.
class pause_on_short_packet_pipe : public pipe {
  public:
    ~pause_on_short_packet_pipe() override;
};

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
    // `callback` receives the libusb transfer; its user_data is this object,
    // and owner() gives back `owner` (must not be null).
    interrupt_transfer(handle_lib& usb, uint8_t endpoint, libusb_transfer_cb_fn callback, void* owner, uint16_t size);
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

    // The completion function's view of the request from its libusb transfer.
    static interrupt_transfer& from(libusb_transfer* transfer) {
        return *static_cast<interrupt_transfer*>(transfer->user_data);
    }

  private:
    using clock = std::chrono::steady_clock;
    enum class state { idle, armed, completing, waiting, clearing, finished };
    enum class decision { finish, rearm, rearm_clearing_halt };
    static void LIBUSB_CALL on_complete(libusb_transfer* transfer);
    // Body of the re-arm thread: carries out delayed re-arms until stopping.
    void rearm_loop() EXCLUDES(lock);
    // Submits again (lock held): armed, or finished when libusb refuses.
    void resubmit_locked() REQUIRES(lock);
    void decide(decision what, std::chrono::milliseconds delay) EXCLUDES(lock);

    handle_lib& usb;  // borrowed; outlives the request
    const uint8_t endpoint;
    usb_transfer transfer;              // in flight only while state == armed
    std::unique_ptr<uint8_t[]> buffer;  // receive buffer, written by libusb while armed
    libusb_transfer_cb_fn callback;     // immutable
    void* owner_;                       // immutable
    bool started_ = false;              // immutable after construction

    mutable mutex lock;
    std::condition_variable changed;                    // any change of current or stopping
    state current GUARDED_BY(lock) = state::idle;       // guarded by lock
    bool stopping GUARDED_BY(lock) = false;             // guarded by lock
    decision next GUARDED_BY(lock) = decision::finish;  // guarded by lock; set during a completion
    clock::time_point not_before GUARDED_BY(lock){};    // guarded by lock; earliest re-submission
    std::thread rearm_thread;                           // started by the constructor, joined by the destructor
};

// Auto-reset event.
class event_handle {
  public:
    void set();
    // Clears the flag; when it was not set, waits once for set().
    void wait();
    // The same with a deadline; true unless the deadline passed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_ms(uint32_t ms) { return wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

  private:
    mutex lock;
    std::condition_variable cond;
    std::atomic<bool> flag{false};  // atomic; written under lock
};

}  // namespace vezari3do
