// FT_ReadPipe and FT_WritePipe: one pipe request to the driver per call.
// The asynchronous forms are in async_io.cpp.
#include "layer.hpp"

namespace fifolynx::win {
namespace {

constexpr bool reserved_pipe(uint8_t pipe) { return ((pipe - 1) & 0x7F) == 0; }  // 0x01 and 0x81

// Links a synchronous transfer into its record's flights for its lifetime.
class flight_listing {
  public:
    flight_listing(driver_handle& record, OVERLAPPED* overlapped, uint8_t pipe)
        : record_(record), flight_{overlapped, pipe} {
        srw_hold hold(record_.flight_lock, lock_rank::flight);
        flight_.next = record_.flights;
        if (flight_.next) flight_.next->prev = &flight_;
        record_.flights = &flight_;
    }
    ~flight_listing() {
        srw_hold hold(record_.flight_lock, lock_rank::flight);
        if (flight_.prev)
            flight_.prev->next = flight_.next;
        else
            record_.flights = flight_.next;
        if (flight_.next) flight_.next->prev = flight_.prev;
    }
    flight_listing(const flight_listing&) = delete;
    flight_listing& operator=(const flight_listing&) = delete;

  private:
    driver_handle& record_;
    pipe_flight flight_;
};

FT_STATUS transfer(FT_HANDLE handle, uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                   OVERLAPPED* overlapped, bool read) {
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    if (reserved_pipe(pipe)) return FT_RESERVED_PIPE;
    if (!buffer || length == 0 || !transferred) return FT_INVALID_ARGS;
    const DWORD code = read ? record->requests->read_pipe : record->requests->write_pipe;
    HANDLE device = record->device.get();
    uint8_t pipe_id = pipe;
    DWORD done = 0;

    if (overlapped) {
        // The caller completes the request; 24 while it is in flight.
        const BOOL ok = port().device_io_control(device, code, &pipe_id, 1, buffer, length, &done, overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING && record->closing.load()) {
            port().cancel_io(device, overlapped);  // issued after FT_Close's cancel
            SetLastError(ERROR_IO_PENDING);
        }
        *transferred = done;
        return ok ? FT_STATUS{FT_OK} : map_last_error();
    }

    unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return FT_INSUFFICIENT_RESOURCES;
    OVERLAPPED own{};
    own.hEvent = event.get();
    // Listed while its request may be pending, so that FT_AbortPipe finds it.
    const flight_listing listed(*record.get(), &own, pipe);
    FT_STATUS status = FT_OK;
    if (!port().device_io_control(device, code, &pipe_id, 1, buffer, length, &done, &own)) {
        status = map_last_error();
        if (status == FT_IO_PENDING && record->closing.load())
            port().cancel_io(device, &own);  // issued after FT_Close's cancel, which missed it
        if (status == FT_IO_PENDING) {
            // Waits until the driver completes or cancels the request, so the
            // record and the buffer outlive it.
            status = port().get_overlapped_result(device, &own, &done, TRUE) ? FT_STATUS{FT_OK} : map_last_error();
        }
    }
    *transferred = done;
    // A read that timed out after it had delivered all it asked for is whole.
    if (read && status == FT_TIMEOUT && done == length) status = FT_OK;
    return status;
}

}  // namespace
}  // namespace fifolynx::win

using namespace fifolynx::win;

extern "C" {

FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                      OVERLAPPED* overlapped) {
    return transfer(handle, pipe_id, buffer, length, transferred, overlapped, true);
}

FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                       OVERLAPPED* overlapped) {
    return transfer(handle, pipe_id, buffer, length, transferred, overlapped, false);
}

}  // extern "C"
