// The texts of FT_StatusString, one table for both device layers (the
// libusb one in vezari3do/ and the Windows one in windriver/).
#pragma once

#include "d3er_types.h"

namespace fifolynx {

// The status's name and what it means; never null.
constexpr const char* status_text(FT_STATUS status) {
    // Each branch returns a string literal, which lives as long as the library stays loaded, so a
    // caller neither frees the text nor needs a lock or buffer for it. Being constexpr, the lookup
    // also works at compile time.
    switch (status) {
        case FT_OK:
            return "FT_OK: success";
        case FT_INVALID_HANDLE:
            return "FT_INVALID_HANDLE: the handle is null or not open, or its device is no longer listed";
        case FT_DEVICE_NOT_FOUND:
            return "FT_DEVICE_NOT_FOUND: no listed device matches, or the handle is not open";
        case FT_DEVICE_NOT_OPENED:
            return "FT_DEVICE_NOT_OPENED: the device was found but could not be set up";
        case FT_IO_ERROR:
            return "FT_IO_ERROR: a USB transfer stalled or overflowed";
        case FT_INSUFFICIENT_RESOURCES:
            return "FT_INSUFFICIENT_RESOURCES: out of memory or system resources";
        // The record in this text is an FT_OVERLAPPED: the suites built on foreign_cases() expect
        // this status when a record is used with another device's handle.
        case FT_INVALID_PARAMETER:
            return "FT_INVALID_PARAMETER: an argument is not valid (null output, open mode, text, pipe id, record)";
        case FT_INVALID_ARGS:
            return "FT_INVALID_ARGS: a null buffer, a zero length or a missing output location";
        case FT_NOT_SUPPORTED:
            return "FT_NOT_SUPPORTED: the operation does not exist for this device";
        case FT_NO_MORE_ITEMS:
            return "FT_NO_MORE_ITEMS: no more devices";
        case FT_TIMEOUT:
            return "FT_TIMEOUT: the transfer did not end within its time-out";
        case FT_OPERATION_ABORTED:
            return "FT_OPERATION_ABORTED: the transfer was cancelled or failed (a transfer error)";
        case FT_RESERVED_PIPE:
            return "FT_RESERVED_PIPE: the pipe is the library's own (session or notification endpoint)";
        // This status and FT_IO_INCOMPLETE describe a transfer still under way, not a failed one,
        // so the record and its buffer must stay alive.
        case FT_IO_PENDING:
            return "FT_IO_PENDING: the transfer was started and has not completed";
        case FT_IO_INCOMPLETE:
            return "FT_IO_INCOMPLETE: the transfer is still in flight";
        case FT_HANDLE_EOF:
            return "FT_HANDLE_EOF: end of file";
        case FT_BUSY:
            return "FT_BUSY: the resource is in use";
        case FT_NO_SYSTEM_RESOURCES:
            return "FT_NO_SYSTEM_RESOURCES: the system ran out of a resource the driver needs";
        case FT_DEVICE_NOT_CONNECTED:
            return "FT_DEVICE_NOT_CONNECTED: the device went away";
        case FT_OTHER_ERROR:
            return "FT_OTHER_ERROR: the library could not start, or another error";
        // Keeps the result non-null for values outside the list, such as a number cast to
        // FT_STATUS. A status added later without its own case still compiles and reads as unknown
        // here, whereas FT_OTHER_ERROR is a listed status with its own text.
        default:
            return "unknown status";
    }
}

}  // namespace fifolynx
