// The device library's one log function and its status mapping.
#pragma once

#include "d3er_types.h"

namespace vezari3do {

// Writes the printf-style message to the configured stream when the level set
// by FT_SetDebug is at least `level`.  Costs one atomic load when it is not.
void logging(FT_LOG_LEVEL level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The one mapping of a finished libusb transfer's status
// (libusb_transfer_status): what the library reports for it.
struct transfer_status_meaning {
    FT_STATUS status;     // the status code of the transfer's outcome
    const char* failure;  // its name in log lines ("stall", "overflow", "error", "timed out"); null when the
                          // transfer completed or ended without a fault of its own (cancelled, no device)
    int error;            // the libusb error code a synchronous transfer returns for it (0: completed)
};
transfer_status_meaning describe_transfer_status(int transfer_status);

// libusb error code (negative) or transfer status (positive, through
// describe_transfer_status) to a status code.
FT_STATUS libusb_status_to_FT_status(int result);

}  // namespace vezari3do
