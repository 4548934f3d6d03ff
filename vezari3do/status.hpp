// The one place that decides what a USB request's end means to the API:
// for each usb_result, the status code of a request (a session command, an
// interrupt request), the status code of a pipe transfer (FT_ReadPipe,
// FT_WritePipe and their asynchronous forms), and the name a failure has in
// log lines.
#pragma once

#include "d3er_types.h"
#include "library.hpp"

namespace vezari3do {

struct result_meaning {
    FT_STATUS request;   // a request that ended so
    FT_STATUS transfer;  // a pipe transfer that ended so
    // The failure's name in log lines ("stall", "overflow", "error", "timed
    // out"); null when the request completed or ended without a fault of
    // its own (cancelled, no device), which ends an interrupt request
    // silently.
    const char* failure;
};

// A pipe transfer folds a transfer error into FT_OPERATION_ABORTED, as a
// cancellation: synchronous libusb reports both as one I/O error, and callers
// of the pipes have always been told so.  A request keeps FT_IO_ERROR.
constexpr result_meaning meaning_of(usb_result result) {
    switch (result) {
        case usb_result::completed:
            return {FT_OK, FT_OK, nullptr};
        case usb_result::error:
            return {FT_IO_ERROR, FT_OPERATION_ABORTED, "error"};
        case usb_result::timed_out:
            return {FT_TIMEOUT, FT_TIMEOUT, "timed out"};
        case usb_result::cancelled:
            return {FT_OPERATION_ABORTED, FT_OPERATION_ABORTED, nullptr};
        case usb_result::stall:
            return {FT_IO_ERROR, FT_IO_ERROR, "stall"};
        case usb_result::no_device:
            return {FT_DEVICE_NOT_CONNECTED, FT_DEVICE_NOT_CONNECTED, nullptr};
        case usb_result::overflow:
            return {FT_IO_ERROR, FT_IO_ERROR, "overflow"};
        case usb_result::no_memory:
            return {FT_INSUFFICIENT_RESOURCES, FT_INSUFFICIENT_RESOURCES, nullptr};
        case usb_result::other:
            break;
    }
    return {FT_OTHER_ERROR, FT_OTHER_ERROR, nullptr};
}

constexpr FT_STATUS request_status(usb_result result) { return meaning_of(result).request; }
constexpr FT_STATUS transfer_status(usb_result result) { return meaning_of(result).transfer; }

}  // namespace vezari3do
