// FT_ReadPipe and FT_WritePipe: one pipe request to the driver per call.
#include "layer.hpp"

namespace fifolynx::win {
namespace {

constexpr bool reserved_pipe(uint8_t pipe) { return ((pipe - 1) & 0x7F) == 0; }  // 0x01 and 0x81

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
