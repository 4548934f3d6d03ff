#include "pipe.hpp"

#include "logging.hpp"

#include <climits>

namespace vezari3do {

// ---------------------------------------------------------------- pipe

pipe::~pipe() = default;

bool pipe::create(handle_lib& usb, uint8_t endpoint, const FT_PIPE_TRANSFER_CONF* conf)
{
    usb_handle = &usb;
    ep_addr = endpoint;
    thread_safe = conf == nullptr || conf->non_thread_safe_transfer == 0;
    return true;
}

uint32_t pipe::effective_timeout(uint32_t timeout_ms_arg)
{
    if (timeout_ms_arg != 0)
        timeout_ms.store(timeout_ms_arg);  // sticky: later transfers passing 0 use it
    return timeout_ms.load();
}

FT_STATUS pipe::bulk_transfer(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                              void (*log_failure)(int ret))
{
    uint32_t local_count = 0;
    uint32_t* count = transferred ? transferred : &local_count;
    *count = 0;
    if (!usb_handle)
        return FT_INVALID_PARAMETER;
    // libusb takes an int length; a larger request cannot be one transfer.
    if (length > static_cast<uint32_t>(INT_MAX))
        return FT_INVALID_PARAMETER;
    const unsigned timeout = effective_timeout(timeout_ms_arg);
    int moved = 0;
    const int ret = usb_handle->bulk_xfr_ext(ep_addr, buffer, static_cast<int>(length), &moved, timeout);
    *count = moved > 0 ? static_cast<uint32_t>(moved) : 0;
    if (ret != 0) {
        log_failure(ret);
        return libusb_status_to_FT_status(ret);
    }
    return FT_OK;
}

FT_STATUS pipe::read(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg,
                     bool /*stop_on_underrun*/, bool /*reserved*/)
{
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, [](int ret) {
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!! ret=%d\n", "vezari3do/pipe", "read", 254, ret);
    });
}

FT_STATUS pipe::write(uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeout_ms_arg)
{
    return bulk_transfer(buffer, length, transferred, timeout_ms_arg, [](int) {
        logging(FT_LOG_LEVEL_ERROR, "%s %s %d FAILED!!\n", "vezari3do/pipe", "write", 417);
    });
}

pause_on_short_packet_pipe::~pause_on_short_packet_pipe() = default;

// ---------------------------------------------------------------- interrupt_transfer

interrupt_transfer::interrupt_transfer(handle_lib& usb, uint8_t endpoint, libusb_transfer_cb_fn cb,
                                       void* owner, uint16_t size)
    : buffer(std::make_unique<uint8_t[]>(size)), callback(cb), owner_(owner)
{
    libusb_transfer* t = transfer.get();
    if (!t || !usb.opened())
        return;
    // libusb calls on_complete, which keeps the state machine and then hands
    // the transfer to the owner's completion function.
    usb.init_interrupt(t, endpoint, buffer.get(), size, &interrupt_transfer::on_complete, this);
    std::lock_guard<std::mutex> guard(lock);
    if (transfer.submit_transfer()) {
        started_ = true;
        current = state::armed;
    }
}

interrupt_transfer::~interrupt_transfer()
{
    bool cancel = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        cancel = current == state::armed;
    }
    changed.notify_all();  // cuts a pause short
    // Cancelled outside the lock: libusb may take its own locks here, and a
    // completion racing with us must be able to take ours.  A completion that
    // got in first re-arms nothing, since `stopping` is already set.
    if (cancel)
        libusb_cancel_transfer(transfer.get());
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return current == state::idle || current == state::finished; });
}

bool interrupt_transfer::finished() const
{
    std::lock_guard<std::mutex> guard(lock);
    return current == state::finished;
}

void LIBUSB_CALL interrupt_transfer::on_complete(libusb_transfer* t)
{
    interrupt_transfer& self = from(t);
    {
        std::lock_guard<std::mutex> guard(self.lock);
        self.current = state::completing;
        self.next = decision::finish;
    }
    self.callback(t);
    // The decision is carried out here, after the completion function is
    // done with the request: once the state below is published (armed or
    // finished) and the lock released, the destructor may run, so nothing of
    // `self` is touched after that.  Submitting under the lock means the
    // destructor either sees `armed` and cancels a request that really is in
    // flight, or set `stopping` before and no submission happens.
    std::lock_guard<std::mutex> guard(self.lock);
    if (self.next == decision::rearm && !self.stopping && self.transfer.submit_transfer()) {
        self.current = state::armed;
        return;
    }
    self.current = state::finished;
    self.changed.notify_all();
}

void interrupt_transfer::finish()
{
    std::lock_guard<std::mutex> guard(lock);
    next = decision::finish;
}

void interrupt_transfer::rearm()
{
    std::lock_guard<std::mutex> guard(lock);
    next = decision::rearm;
}

bool interrupt_transfer::pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> guard(lock);
    return !changed.wait_for(guard, duration, [this] { return stopping; });
}

// ---------------------------------------------------------------- event_handle

void event_handle::set()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        flag.store(true);
    }
    cond.notify_all();
}

void event_handle::wait()
{
    std::unique_lock<std::mutex> guard(lock);
    cond.wait(guard, [this] { return flag.load(); });
    flag.store(false);
}

bool event_handle::wait_until(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    const bool was_set = cond.wait_until(guard, deadline, [this] { return flag.load(); });
    flag.store(false);
    return was_set;
}

}  // namespace vezari3do
