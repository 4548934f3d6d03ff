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

// libusb error code (negative) or transfer state (positive) to a status code.
FT_STATUS libusb_status_to_FT_status(int result);

}  // namespace vezari3do
