// The device library's one log function, its level and its stream.
#pragma once

#include "d3er_types.h"

#include <cstdio>

namespace vezari3do {

// Writes the printf-style message to the configured stream when the level set
// by set_log_stream is at least `level`.  Costs one atomic load when it is not.
void logging(FT_LOG_LEVEL level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Puts `stream` in place for the messages of `level` and below (null or
// stdout: standard output) and returns the level.  A stream the caller handed
// over before is closed; standard output and standard error never are.  The
// swap happens under the same lock as the writes, so a message being written
// on another thread never sees a closed stream.
uint32_t set_log_stream(FILE* stream, uint32_t level);

}  // namespace vezari3do
