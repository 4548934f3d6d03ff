// The library's log function, its level and its stream.
#include "logging.hpp"

#include "inside.hpp"
#include "sync.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace vezari3do {
namespace {

// Both are constant-initialised, so they outlive every object with dynamic
// initialisation (the session logs from its destructor at process exit).
constinit std::atomic<uint32_t> lvl{0};            // atomic; read without the lock on every call
constinit mutex fp_lock;                           // guards fp and every write to it
constinit FILE* fp GUARDED_BY(fp_lock) = nullptr;  // null stands for stdout

}  // namespace

void logging(FT_LOG_LEVEL level, const char* format, ...) {
    if (lvl.load(std::memory_order_relaxed) < static_cast<uint32_t>(level)) return;
    // The stream may be the caller's (fopencookie, a pipe): its code runs
    // here, with the log lock held.
    const inside_library writing;
    lock_guard guard(fp_lock);
    // Again under the lock: a message must not reach the stream that
    // FT_SetDebug put in place after a lower level was set.
    if (lvl.load(std::memory_order_relaxed) < static_cast<uint32_t>(level)) return;
    FILE* out = fp ? fp : stdout;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fflush(out);
}

uint32_t set_log_stream(FILE* stream, uint32_t level) {
    const inside_library closing;  // fclose runs the old stream's own code
    lock_guard guard(fp_lock);
    if (fp && fp != stdout && fp != stderr) std::fclose(fp);
    fp = (stream == stdout) ? nullptr : stream;
    lvl.store(level, std::memory_order_relaxed);
    return level;
}

}  // namespace vezari3do
