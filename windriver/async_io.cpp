// Asynchronous pipe transfers over the driver's overlapped requests:
// FT_InitializeOverlapped gives a caller's FT_OVERLAPPED a private OVERLAPPED
// and event, FT_ReadPipeAsync / FT_WritePipeAsync issue one pipe request on
// it, FT_GetOverlappedResult and FT_GetOverlappedResultTimeout complete it,
// FT_CancelOverlapped and FT_AbortPipe cancel.  The driver carries out a
// pipe's requests in the order they were issued.  FT_SetStreamPipe and
// FT_ClearStreamPipe: the driver has no request for the streaming mode, so
// the layer reports it unsupported.
//
// The private state of a record lives until FT_ReleaseOverlapped, also after
// its device is closed: FT_Close cancels each transfer still in flight, waits
// until the driver has completed it and keeps the result in the state, so
// that the driver never writes to memory that was freed and the caller can
// still fetch the outcome.
#include "layer.hpp"

#include <new>
#include <set>

namespace fifolynx::win {
namespace {

constexpr bool reserved_pipe(uint8_t pipe) { return ((pipe - 1) & 0x7F) == 0; }  // 0x01 and 0x81

enum class phase { idle, in_flight, completed };

// The library's side of one FT_OVERLAPPED record.
struct async_state {
    FT_OVERLAPPED* user = nullptr;  // the record this state belongs to; set at creation
    const void* device = nullptr;   // the handle it was initialised for; set at creation, kept after the close
    unique_handle event;            // set at creation; the driver signals it
    OVERLAPPED overlapped{};        // written by the driver while a request is in flight
    // Written under the overlapped lock as a transfer starts, then constant
    // while it is in flight.
    uint8_t pipe_id = 0;  // the request's input
    bool read = false;
    uint32_t length = 0;
    driver_handle* owner = nullptr;  // guarded by the overlapped lock; null once the device is closed
    phase state = phase::idle;       // guarded by the overlapped lock
    FT_STATUS status = FT_OK;        // guarded by the overlapped lock; the result once completed
    DWORD bytes = 0;                 // guarded by the overlapped lock; the bytes moved once completed
};

// Every initialised record of the process.  Never destroyed, so that a
// record released late (at exit) still finds the lock.
struct overlapped_registry {
    SRWLOCK lock = SRWLOCK_INIT;                             // rank overlapped; a leaf
    CONDITION_VARIABLE completed = CONDITION_VARIABLE_INIT;  // woken when FT_Close has ended a transfer
    std::set<async_state*> states;                           // guarded by lock
};

overlapped_registry& registry() {
    static overlapped_registry* r = new overlapped_registry;
    return *r;
}

// The state of `overlapped` if it is an initialised record; overlapped lock held.
async_state* find_state(overlapped_registry& r, FT_OVERLAPPED* overlapped) {
    if (!overlapped) return nullptr;
    auto* candidate = static_cast<async_state*>(overlapped->internal);
    const auto it = r.states.find(candidate);  // compares the address only: a stale value is never followed
    return it != r.states.end() && (*it)->user == overlapped ? *it : nullptr;
}

// A record answers the handle it was initialised for, open or closed (only
// the address is compared), and no handle at all; another device's handle
// is refused.
bool answers(const async_state& s, FT_HANDLE handle) { return !handle || handle == s.device; }

// The outcome of a completed request, as the synchronous transfers report it.
FT_STATUS result_status(const async_state& s, BOOL ok, DWORD done) {
    FT_STATUS status = ok ? FT_STATUS{FT_OK} : map_last_error();
    // A read that timed out after it had delivered all it asked for is whole.
    if (s.read && status == FT_TIMEOUT && done == s.length) status = FT_OK;
    return status;
}

void finish(overlapped_registry& r, async_state& s, FT_STATUS status, DWORD done) {
    s.status = status;
    s.bytes = done;
    s.state = phase::completed;
    WakeAllConditionVariable(&r.completed);
}

FT_STATUS start(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, FT_OVERLAPPED* overlapped,
                bool read) {
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    // Reads go to IN pipes (bit 7 set), writes to OUT pipes.
    if (reserved_pipe(pipe) || ((pipe & 0x80) != 0) != read) return FT_INVALID_PARAMETER;
    if (!overlapped) return FT_INVALID_PARAMETER;
    if (!buffer || length == 0) return FT_INVALID_ARGS;
    overlapped_registry& r = registry();
    async_state* s = nullptr;
    {
        srw_hold hold(r.lock, lock_rank::overlapped);
        s = find_state(r, overlapped);
        if (!s || s->owner != record.get() || s->state == phase::in_flight) return FT_INVALID_PARAMETER;
        // From here on the record is busy: its release is refused, and
        // FT_Close (which waits for this call to return) ends the request.
        s->state = phase::in_flight;
        s->pipe_id = pipe;  // FT_AbortPipe reads it under the lock
        s->read = read;
        s->length = length;
    }
    HANDLE event = s->overlapped.hEvent;
    s->overlapped = OVERLAPPED{};
    s->overlapped.hEvent = event;
    const DWORD code = read ? record->requests->read_pipe : record->requests->write_pipe;
    DWORD done = 0;
    const BOOL ok =
        port().device_io_control(record->device.get(), code, &s->pipe_id, 1, buffer, length, &done, &s->overlapped);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // Issued after FT_Close's cancel, which missed it: a transfer that waits
    // for data must not hold a close up that waits for the waiter.
    if (error == ERROR_IO_PENDING && record->closing.load()) port().cancel_io(record->device.get(), &s->overlapped);
    if (ok || error != ERROR_IO_PENDING) {
        srw_hold hold(r.lock, lock_rank::overlapped);
        if (!ok) {
            s->state = phase::idle;  // nothing is in flight; the record can start again
            return map_error(error);
        }
        finish(r, *s, FT_OK, done);  // completed at once: fetched like any other
    }
    return FT_IO_PENDING;
}

enum class wait_bound { none, at_most };

// The outcome of the record's transfer, waited for without bound or at most
// `ms` (0: not at all).  Needs no open handle: the record names its device,
// and a transfer that FT_Close ended keeps its result.  A transfer still in
// flight reports no bytes: the driver gives the count at completion only.
FT_STATUS collect(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred, wait_bound bound, DWORD ms) {
    const ULONGLONG start = GetTickCount64();
    const auto incomplete = [transferred] {
        if (transferred) *transferred = 0;
        return FT_STATUS{FT_IO_INCOMPLETE};
    };
    overlapped_registry& r = registry();
    async_state* s = nullptr;
    driver_handle* owner = nullptr;
    {
        srw_hold hold(r.lock, lock_rank::overlapped);
        s = find_state(r, overlapped);
        if (!s || s->state == phase::idle || !answers(*s, handle)) return FT_INVALID_PARAMETER;
        owner = s->owner;
    }
    // Pinned: while this call holds the device, FT_Close cannot end the
    // transfer behind its back (it cancels it and waits for this call).  The
    // owner was alive under the lock; should it have been closed since (and
    // its address reused), the check below sees the state detached.
    handle_ref record = owner ? find_handle(owner) : handle_ref();
    HANDLE device = record ? record->device.get() : nullptr;
    {
        srw_hold hold(r.lock, lock_rank::overlapped);
        if (s->state == phase::in_flight && (!record || s->owner != record.get())) {
            if (s->owner && on_reader_thread(*s->owner)) {
                // Inside the device's own callback: FT_Close waits for the
                // callback to return (notify_lock) before it ends the
                // transfers, so this call ends the transfer itself.  FT_Close
                // cancels it as it finds notify_lock held (one issued after
                // that cancelled itself), and the device stays open until the
                // callback returns.
                device = s->owner->device.get();
            } else {
                // The device is being closed: FT_Close ends the transfer.
                while (s->state == phase::in_flight) {
                    DWORD left = INFINITE;
                    if (bound == wait_bound::at_most) {
                        const ULONGLONG waited = GetTickCount64() - start;
                        if (waited >= ms) break;
                        left = static_cast<DWORD>(ms - waited);
                    }
                    SleepConditionVariableSRW(&r.completed, &r.lock, left, 0);
                }
                if (s->state == phase::in_flight) return incomplete();
            }
        }
        if (s->state == phase::completed) {
            if (transferred) *transferred = s->bytes;
            return s->status;
        }
    }
    // In flight on the pinned device (or the closing one whose callback this
    // is): only this call completes it.  A bounded wait looks once more after
    // its time is up, so a completion that lands as it expires is reported.
    if (bound == wait_bound::at_most && ms != 0) port().wait_for_completion(s->overlapped.hEvent, ms);
    DWORD done = 0;
    const BOOL ok =
        port().get_overlapped_result(device, &s->overlapped, &done, bound == wait_bound::none ? TRUE : FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return incomplete();
    const FT_STATUS status = result_status(*s, ok, done);
    {
        srw_hold hold(r.lock, lock_rank::overlapped);
        finish(r, *s, status, done);
    }
    if (transferred) *transferred = done;
    return status;
}

}  // namespace

void end_async_transfers(driver_handle& record) {
    overlapped_registry& r = registry();
    HANDLE device = record.device.get();
    for (;;) {
        // Each pass detaches the record's states up to the next one in
        // flight: their later calls no longer reach the device.  A detached
        // state in flight stays (its release is refused), and no other call
        // completes it: a waiting FT_GetOverlappedResult waits for this one.
        async_state* s = nullptr;
        {
            srw_hold hold(r.lock, lock_rank::overlapped);
            for (async_state* candidate : r.states) {
                if (candidate->owner != &record) continue;
                candidate->owner = nullptr;
                if (candidate->state == phase::in_flight) {
                    s = candidate;
                    break;
                }
            }
        }
        if (!s) return;
        port().cancel_io(device, &s->overlapped);
        DWORD done = 0;
        const BOOL ok = port().get_overlapped_result(device, &s->overlapped, &done, TRUE);
        const FT_STATUS status = result_status(*s, ok, done);
        srw_hold hold(r.lock, lock_rank::overlapped);
        finish(r, *s, status, done);
    }
}

}  // namespace fifolynx::win

using namespace fifolynx::win;

extern "C" {

FT_STATUS FT_SetStreamPipe(FT_HANDLE handle, uint32_t, uint32_t, uint8_t, uint32_t) {
    handle_ref record = find_handle(handle);
    return record ? FT_STATUS{FT_NOT_SUPPORTED} : FT_STATUS{FT_INVALID_HANDLE};
}

FT_STATUS FT_ClearStreamPipe(FT_HANDLE handle, uint32_t, uint32_t, uint8_t) {
    handle_ref record = find_handle(handle);
    return record ? FT_STATUS{FT_NOT_SUPPORTED} : FT_STATUS{FT_INVALID_HANDLE};
}

FT_STATUS FT_InitializeOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    if (!overlapped) return FT_INVALID_PARAMETER;
    std::unique_ptr<async_state> s(new (std::nothrow) async_state);
    if (!s) return FT_INSUFFICIENT_RESOURCES;
    s->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s->event) return FT_INSUFFICIENT_RESOURCES;
    s->overlapped.hEvent = s->event.get();
    s->user = overlapped;
    s->device = record.get();
    s->owner = record.get();
    overlapped_registry& r = registry();
    srw_hold hold(r.lock, lock_rank::overlapped);
    // Initialised before and not released: the caller must release it first.
    // (Looked up by the record's address: a new record's fields are not read.)
    for (const async_state* other : r.states)
        if (other->user == overlapped) return FT_INVALID_PARAMETER;
    try {
        r.states.insert(s.get());
    } catch (const std::bad_alloc&) {
        return FT_INSUFFICIENT_RESOURCES;
    }
    overlapped->internal = s.release();
    return FT_OK;
}

// Needs no open handle either: the record outlives FT_Close.
FT_STATUS FT_ReleaseOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    overlapped_registry& r = registry();
    std::unique_ptr<async_state> s;
    {
        srw_hold hold(r.lock, lock_rank::overlapped);
        async_state* found = find_state(r, overlapped);
        if (!found || !answers(*found, handle)) return FT_INVALID_PARAMETER;
        if (found->state == phase::in_flight) return FT_BUSY;
        r.states.erase(found);
        overlapped->internal = nullptr;
        s.reset(found);
    }
    return FT_OK;  // the event closes with the state
}

FT_STATUS FT_ReadPipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                           FT_OVERLAPPED* overlapped) {
    return start(handle, pipe_id, buffer, length, overlapped, true);
}

FT_STATUS FT_WritePipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                            FT_OVERLAPPED* overlapped) {
    return start(handle, pipe_id, buffer, length, overlapped, false);
}

FT_STATUS FT_GetOverlappedResult(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred, uint32_t wait) {
    return collect(handle, overlapped, transferred, wait ? wait_bound::none : wait_bound::at_most, 0);
}

FT_STATUS FT_GetOverlappedResultTimeout(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                        uint32_t timeout_ms) {
    return collect(handle, overlapped, transferred, wait_bound::at_most, timeout_ms);
}

FT_STATUS FT_CancelOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    handle_ref record = find_handle(handle);
    overlapped_registry& r = registry();
    srw_hold hold(r.lock, lock_rank::overlapped);
    async_state* s = find_state(r, overlapped);
    if (!s || s->state == phase::idle) return FT_INVALID_PARAMETER;
    if (!handle) return FT_INVALID_HANDLE;
    if (handle != s->device) return FT_INVALID_PARAMETER;
    if (s->state == phase::completed) return FT_OK;
    if (!record || s->owner != record.get()) return FT_OK;  // being closed: FT_Close cancels it
    // Under the lock, so that the request is still the record's; the driver
    // completes it later with "aborted".  Already finished: nothing found.
    port().cancel_io(record->device.get(), &s->overlapped);
    return FT_OK;
}

FT_STATUS FT_AbortPipe(FT_HANDLE handle, uint8_t pipe_id) {
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    if (reserved_pipe(pipe_id)) return FT_INVALID_PARAMETER;
    HANDLE device = record->device.get();
    {
        overlapped_registry& r = registry();
        srw_hold hold(r.lock, lock_rank::overlapped);
        for (async_state* s : r.states)
            if (s->owner == record.get() && s->state == phase::in_flight && s->pipe_id == pipe_id)
                port().cancel_io(device, &s->overlapped);
    }
    // A synchronous transfer unlists itself under the lock after its request
    // completed, so each OVERLAPPED listed here is still its caller's.
    srw_hold hold(record->flight_lock, lock_rank::flight);
    for (pipe_flight* f = record->flights; f; f = f->next)
        if (f->pipe == pipe_id) port().cancel_io(device, f->overlapped);
    return FT_OK;
}

}  // extern "C"
