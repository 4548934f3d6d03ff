// The library's log function, its level and stream, and the mapping of libusb
// results to status codes.
#include "logging.hpp"

#include "d3er_api.h"
#include "inside.hpp"
#include "sync.hpp"

#include <libusb.h>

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

transfer_status_meaning describe_transfer_status(int transfer_status) {
    switch (transfer_status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return {FT_OK, nullptr, 0};
        case LIBUSB_TRANSFER_ERROR:
            return {FT_IO_ERROR, "error", LIBUSB_ERROR_IO};
        case LIBUSB_TRANSFER_TIMED_OUT:
            return {FT_TIMEOUT, "timed out", LIBUSB_ERROR_TIMEOUT};
        case LIBUSB_TRANSFER_CANCELLED:
            return {FT_OPERATION_ABORTED, nullptr, LIBUSB_ERROR_IO};
        case LIBUSB_TRANSFER_STALL:
            return {FT_IO_ERROR, "stall", LIBUSB_ERROR_PIPE};
        case LIBUSB_TRANSFER_NO_DEVICE:
            return {FT_DEVICE_NOT_CONNECTED, nullptr, LIBUSB_ERROR_NO_DEVICE};
        case LIBUSB_TRANSFER_OVERFLOW:
            return {FT_IO_ERROR, "overflow", LIBUSB_ERROR_OVERFLOW};
        default:
            return {FT_OTHER_ERROR, nullptr, LIBUSB_ERROR_OTHER};
    }
}

FT_STATUS libusb_status_to_FT_status(int result) {
    if (result > 0) return describe_transfer_status(result).status;
    switch (result) {
        case 0:
            return FT_OK;
        case LIBUSB_ERROR_OVERFLOW:
        case LIBUSB_ERROR_PIPE:
            return FT_IO_ERROR;
        case LIBUSB_ERROR_TIMEOUT:
            return FT_TIMEOUT;
        case LIBUSB_ERROR_IO:
            return FT_OPERATION_ABORTED;
        case LIBUSB_ERROR_NO_DEVICE:
            return FT_DEVICE_NOT_CONNECTED;
        default:
            return FT_OTHER_ERROR;
    }
}

}  // namespace vezari3do

// The stream swap happens under the same lock as the writes, so a message
// being written on another thread never sees a closed stream.
extern "C" FT_API uint32_t FT_SetDebug(FILE* stream, uint32_t level) {
    using namespace vezari3do;
    const inside_library closing;  // fclose runs the old stream's own code
    lock_guard guard(fp_lock);
    // Standard output and standard error belong to the process; only a stream
    // the caller handed over is closed when it is replaced.
    if (fp && fp != stdout && fp != stderr) std::fclose(fp);
    fp = (stream == stdout) ? nullptr : stream;
    lvl.store(level, std::memory_order_relaxed);
    return level;
}
