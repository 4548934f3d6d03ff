// The FT_* functions of the device library.  Each one gets the session,
// checks its arguments, delegates and turns the outcome into a status code;
// nothing is thrown to the caller.
#include "d3er_api.h"

#include "api_state.hpp"
#include "dev_handle.hpp"
#include "handle_registry.hpp"
#include "inside.hpp"
#include "library.hpp"
#include "logging.hpp"
#include "pipe.hpp"
#include "session.hpp"
#include "status_text.hpp"
#include "sync.hpp"

#ifndef __APPLE__
#include <sys/utsname.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace vezari3do {
namespace {

constexpr size_t MAX_OPEN_TEXT = 32;

// Owns the session of the process.  Built inside get_session(), so it is
// destroyed at exit before the constant-initialised log state; the
// live-handle registry, built first, is never destroyed.
struct session_holder {
    std::unique_ptr<session> lib;  // set once by the constructor

    session_holder() {
        live_handles();
        try {
            lib = std::make_unique<session>();
        } catch (...) {
            lib.reset();
        }
    }
    ~session_holder();
};

// Set when the session of the process is torn down at exit: a call that
// comes later (another thread of an ending process) finds no session, not a
// destroyed one.  atomic; stored and loaded sequentially consistent, for the
// hand-over with calls_inside.
constinit std::atomic<bool> session_ended{false};

// Calls of the FT_* functions that use the session (session_use) under way.
// atomic; changed and loaded sequentially consistent: a call counts itself
// before it looks at session_ended, the teardown sets session_ended before
// it looks at the count, so either the call finds no session or the
// teardown waits for it.
constinit std::atomic<unsigned> calls_inside{0};

// How long the teardown waits for calls of other threads already inside to
// leave.  A call that uses the session waits at most for the session lock
// and for control transfers of one open or scan (each within
// CTRL_TRANSFER_TIMEOUT), or, in FT_Close, for the transfers its close
// cancelled and the stop-session commands of its streaming pipes (within
// CTRL_TRANSFER_TIMEOUT together).  Only the caller's log stream runs the
// caller's code inside such a call; should it block there, the wait ends at
// this bound and the session stays.
constexpr auto teardown_wait = std::chrono::milliseconds(CTRL_TRANSFER_TIMEOUT + 500);

// Where a session still in use at exit is kept: deliberately never
// destroyed (the process ends; the system closes its files).
constinit session* abandoned_session = nullptr;

session_holder::~session_holder() {
    // No new call gets the session from here on.
    session_ended.store(true, std::memory_order_seq_cst);
    if (!lib) return;
    // The process is ended from inside the library (a log stream or a
    // signal handler that calls exit(), exit() on one of the library's
    // threads): this thread holds what the teardown would wait for, and no
    // wait can end that.  Nothing is logged either: the log lock may be held.
    if (this_thread_is_inside_library()) {
        abandoned_session = lib.release();
        return;
    }
    // Calls already inside may use the session until they return; each ends
    // within one control or pipe time-out, the chip answering or not.
    bool left = true;
    const auto deadline = std::chrono::steady_clock::now() + teardown_wait;
    while (left && calls_inside.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() > deadline) left = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!left) {
        abandoned_session = lib.release();
        return;
    }
    // Closes every handle (cancelling its transfers, waiting for its pinned
    // calls), then stops the tracker and the event thread.
    lib.reset();
}

// The session for one FT_* call, counted in calls_inside while the call
// uses it; null when there is none (its construction failed, or the
// teardown has begun).
class session_use {
  public:
    session_use() noexcept {
        calls_inside.fetch_add(1, std::memory_order_seq_cst);
        lib = get_session();
    }
    ~session_use() { calls_inside.fetch_sub(1, std::memory_order_seq_cst); }
    session_use(const session_use&) = delete;
    session_use& operator=(const session_use&) = delete;
    session* get() const { return lib; }

  private:
    const inside_library marked;  // first: the thread is inside before it counts
    session* lib = nullptr;
};

// The pending transfer configuration; taken by the next FT_Create.
constinit mutex xfr_lock;
constinit std::unique_ptr<xfr_conf_set> xfr_confs GUARDED_BY(xfr_lock);

FT_STATUS set_transfer_params_locked(const FT_TRANSFER_CONF* conf, uint32_t fifo_id) REQUIRES(xfr_lock) {
    if (!xfr_confs) xfr_confs = std::make_unique<xfr_conf_set>(xfr_conf_set{});
    if (fifo_id == 4) fifo_id = 0;
    if (fifo_id <= 3 && conf && conf->wStructSize == sizeof(FT_TRANSFER_CONF)) {
        (*xfr_confs)[fifo_id] = *conf;
        return FT_OK;
    }
    logging(FT_LOG_LEVEL_ERROR, "wStructSize:%d is not correct, expected:%zu\r\n",
            conf ? static_cast<int>(conf->wStructSize) : 0, sizeof(FT_TRANSFER_CONF));
    return FT_INVALID_PARAMETER;
}

// Kernels before 3.4 cap the queued request buffers at 16 KiB.
bool kernel_caps_urb_buffers(const char* release) {
    unsigned major = 0;
    unsigned minor = 0;
    if (!release || std::sscanf(release, "%u.%u", &major, &minor) != 2) return false;
    return major < 3 || (major == 3 && minor <= 3);
}

session* session_or_log(const session_use& use, const char* function) {
    session* s = use.get();
    if (!s) logging(FT_LOG_LEVEL_ERROR, "%s: constructor failed.\n", function);
    return s;
}

// Length of an open text, or MAX_OPEN_TEXT + 1 when it is longer.
size_t open_text_length(const char* text) { return text ? strnlen(text, MAX_OPEN_TEXT + 1) : 0; }

// Runs `call` with the open handle pinned: FT_Close waits for it to return
// before the handle, its pipes and its USB handle go.  Status 1 for a null
// handle or one that is not open.
template <typename Call>
FT_STATUS with_pinned(FT_HANDLE handle, Call call) {
    if (!handle) return FT_INVALID_HANDLE;
    const inside_library marked;  // a pin the teardown would wait for
    handle_registry::pinned pin(live_handles(), handle);
    dev_handle* device = pin.get();
    if (!device) return FT_INVALID_HANDLE;
    return call(*device);
}

// Every FT_* function that can fail runs its body here: nothing is thrown
// to the caller (std::bad_alloc, std::system_error), which gets
// FT_OTHER_ERROR instead, after `on_throw` has put its outputs right.
template <typename Body, typename OnThrow>
FT_STATUS guarded(Body body, OnThrow on_throw) noexcept {
    try {
        return body();
    } catch (...) {
        on_throw();
        return FT_OTHER_ERROR;
    }
}

template <typename Body>
FT_STATUS guarded(Body body) noexcept {
    return guarded(body, [] {});
}

// The pipe a transfer function names: the IN pipe of the channel that the
// pipe id's channel number picks for a read, its OUT pipe for a write
// (whatever the id's direction bit says); null when absent.
pipe* transfer_pipe(dev_handle& device, uint8_t channel, bool read) {
    return read ? device.get_in_pipe(channel) : device.get_out_pipe(channel);
}

FT_STATUS pipe_call(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                    uint32_t timeout, bool read) {
    // Pinned for the whole transfer.
    return with_pinned(handle, [=](dev_handle& device) -> FT_STATUS {
        const uint8_t channel = device.get_fifo_id_from_ep(pipe_id);
        pipe* p = transfer_pipe(device, channel, read);
        if (!p) return FT_INVALID_PARAMETER;
        if (!transferred || (!buffer && length != 0)) return FT_INVALID_PARAMETER;
        return read ? device.read(channel, *p, buffer, length, transferred, timeout)
                    : device.write(*p, buffer, length, transferred, timeout);
    });
}

// The pipe an endpoint address names on the device (IN for 0x80 and up);
// null when absent.
pipe* pipe_of(dev_handle& device, uint8_t pipe_id) {
    const uint8_t channel = device.get_fifo_id_from_ep(pipe_id);
    return (pipe_id & 0x80) ? device.get_in_pipe(channel) : device.get_out_pipe(channel);
}

// Streaming on or off for one pipe or for every OUT and/or IN pipe.
FT_STATUS stream_call(FT_HANDLE handle, uint32_t all_write, uint32_t all_read, uint8_t pipe_id, bool on,
                      uint32_t size) {
    return with_pinned(handle, [=](dev_handle& device) -> FT_STATUS {
        if (!device.supports_streaming()) return FT_NOT_SUPPORTED;
        std::vector<pipe*> pipes;
        if (all_write || all_read) {
            for (size_t i = 0; i < device.get_fifo_interface_count(); ++i) {
                const auto channel = static_cast<uint8_t>(i);
                if (all_write)
                    if (pipe* p = device.get_out_pipe(channel)) pipes.push_back(p);
                if (all_read)
                    if (pipe* p = device.get_in_pipe(channel)) pipes.push_back(p);
            }
        } else if (pipe* p = pipe_of(device, pipe_id)) {
            pipes.push_back(p);
        }
        if (pipes.empty()) return FT_INVALID_PARAMETER;
        for (pipe* p : pipes) {
            const FT_STATUS status =
                on ? device.SetStreamPipe(p, size != 0 ? size : p->get_streaming_size()) : device.ClearStreamPipe(p);
            if (status != FT_OK) return status;
        }
        return FT_OK;
    });
}

async_slot* slot_of(FT_OVERLAPPED* overlapped) {
    return overlapped ? static_cast<async_slot*>(overlapped->internal) : nullptr;
}

// A record answers the handle it was initialised for, open or closed (only
// the address is compared), and no handle at all; another device's handle
// is refused.
bool answers(const async_slot& slot, FT_HANDLE handle) { return !handle || handle == slot.device; }

// The outcome of the record's transfer, waited for at most `bound` (none:
// without bound; 0: not at all).  A transfer still in flight reports no
// bytes: its count is known once it has completed.
FT_STATUS collect(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                  std::optional<std::chrono::milliseconds> bound) {
    const auto start = std::chrono::steady_clock::now();
    async_slot* slot = slot_of(overlapped);
    if (!slot || !slot->transfer || !answers(*slot, handle)) return FT_INVALID_PARAMETER;
    const transfer_outcome& transfer = *slot->transfer;
    if (!bound) {
        transfer.wait();  // handles the events itself where it can
    } else if (!transfer.done() &&
               (bound->count() == 0 ? (transfer.nudge(), true) : !transfer.wait_until(start + *bound))) {
        if (transferred) *transferred = 0;
        return FT_IO_INCOMPLETE;
    }
    if (transferred) *transferred = transfer.count();
    return transfer.status();
}

FT_STATUS async_call(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, FT_OVERLAPPED* overlapped,
                     bool read) {
    return with_pinned(handle, [=](dev_handle& device) -> FT_STATUS {
        const uint8_t channel = device.get_fifo_id_from_ep(pipe_id);
        pipe* p = transfer_pipe(device, channel, read);
        if (!p) return FT_INVALID_PARAMETER;
        async_slot* slot = slot_of(overlapped);
        if (!slot || slot->device != &device || (slot->transfer && !slot->transfer->done()))
            return FT_INVALID_PARAMETER;
        if (!buffer || length == 0) return FT_INVALID_ARGS;
        return read ? device.read_async(channel, *p, buffer, length, *slot)
                    : device.write_async(*p, buffer, length, *slot);
    });
}

}  // namespace

session* get_session() {
    static session_holder holder;
    if (session_ended.load(std::memory_order_acquire)) return nullptr;
    return holder.lib.get();
}

void apply_xfr_defaults(xfr_conf_set& confs, const char* release) {
    bool capped = kernel_caps_urb_buffers(release);
    for (FT_TRANSFER_CONF& conf : confs) {
        for (FT_PIPE_TRANSFER_CONF& pipe_conf : conf.pipe_conf) {
            if (pipe_conf.urb_count <= 1) pipe_conf.urb_count = 8;
            if (pipe_conf.urb_buffer_count <= 1) pipe_conf.urb_buffer_count = 256;
            if (pipe_conf.urb_buffer_size < 512) pipe_conf.urb_buffer_size = 32768;
            if (capped && pipe_conf.urb_buffer_size > 16384) pipe_conf.urb_buffer_size = 16384;
            if (pipe_conf.streaming_size == 0) pipe_conf.streaming_size = 0x40000000;
        }
    }
}

std::unique_ptr<xfr_conf_set> get_xfr_confs() {
    std::unique_ptr<xfr_conf_set> taken;
    {
        lock_guard guard(xfr_lock);
        if (!xfr_confs) {
            FT_TRANSFER_CONF conf{};
            conf.wStructSize = sizeof(FT_TRANSFER_CONF);
            set_transfer_params_locked(&conf, 0);
        }
        taken = std::move(xfr_confs);
    }
#ifdef __APPLE__
    // The queued-buffer cap is one of old Linux kernels: macOS has none.
    apply_xfr_defaults(*taken, nullptr);
#else
    utsname name{};
    apply_xfr_defaults(*taken, uname(&name) == 0 ? name.release : nullptr);
#endif
    return taken;
}

}  // namespace vezari3do

using namespace vezari3do;

extern "C" {

FT_API const char* FT_StatusString(FT_STATUS status) { return fifolynx::status_text(status); }

// The stream swap happens under the same lock as the log's writes.
FT_API uint32_t FT_SetDebug(FILE* stream, uint32_t level) { return set_log_stream(stream, level); }

FT_API FT_STATUS FT_GetLibraryVersion(uint32_t* version) {
    if (!version) return FT_INVALID_PARAMETER;
    *version = usb_library_version();
    return FT_OK;
}

FT_API FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    return guarded([&]() -> FT_STATUS {
        const session_use use;
        session* s = session_or_log(use, "FT_CreateDeviceInfoList");
        if (!s) return FT_OTHER_ERROR;
        if (!count) return FT_INVALID_PARAMETER;
        s->update_d3er_dev_lists();
        *count = static_cast<uint32_t>(s->get_device_count());
        return FT_OK;
    });
}

FT_API FT_STATUS FT_GetDeviceInfoListEx(FT_DEVICE_INFO* list, uint32_t capacity, uint32_t* count) {
    return guarded([&]() -> FT_STATUS {
        const session_use use;
        session* s = session_or_log(use, "FT_GetDeviceInfoList");
        if (!s) return FT_OTHER_ERROR;
        if (!list) return FT_INVALID_PARAMETER;
        // Count and copy under the one session lock, so a rescan on another
        // thread can neither grow the copy past capacity nor change the count.
        uint32_t listed = 0;
        s->get_device_info([&](const FT_DEVICE_INFO& info) {
            if (listed < capacity) std::memcpy(&list[listed], &info, sizeof(FT_DEVICE_INFO));
            ++listed;
            return true;
        });
        if (count) *count = listed;
        return FT_OK;
    });
}

FT_API FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_INFO* list, uint32_t* count) {
    // The caller's array has room for the last count reported.
    return FT_GetDeviceInfoListEx(list, UINT32_MAX, count);
}

FT_API FT_STATUS FT_Create(void* arg, uint32_t open_mode, FT_HANDLE* handle) {
    return guarded(
        [&]() -> FT_STATUS {
            const session_use use;
            session* s = session_or_log(use, "FT_Create");
            if (!s) return FT_OTHER_ERROR;
            s->update_d3er_dev_lists();
            if (!handle) return FT_INVALID_HANDLE;
            *handle = nullptr;

            bool text_mode =
                !(open_mode & FT_OPEN_BY_INDEX) && (open_mode & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION));
            if (!(open_mode &
                  (FT_OPEN_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION)))
                return FT_INVALID_PARAMETER;
            const char* text = static_cast<const char*>(arg);
            if (text_mode) {
                size_t length = open_text_length(text);
                if (length < 1 || length > MAX_OPEN_TEXT) {
                    logging(FT_LOG_LEVEL_ERROR, "String too long:%s\r\n", text ? text : "");
                    return FT_INVALID_PARAMETER;
                }
            }

            session::guard held(*s);
            std::unique_ptr<dev_handle> device;
            if (open_mode & FT_OPEN_BY_INDEX)
                device = s->open_device_by_index(held, reinterpret_cast<uintptr_t>(arg));
            else if (open_mode & FT_OPEN_BY_SERIAL_NUMBER)
                device = s->open_device_by_text(held, text, true);
            else if (open_mode & FT_OPEN_BY_DESCRIPTION)
                device = s->open_device_by_text(held, text, false);
            else
                device = s->open_device_by_location(held, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
            if (!device) {
                logging(FT_LOG_LEVEL_ERROR, "FT_Create failed to find device\r\n");
                return FT_DEVICE_NOT_FOUND;
            }

            std::unique_ptr<xfr_conf_set> confs = get_xfr_confs();
            if (!device->create(confs->data())) {
                logging(FT_LOG_LEVEL_ERROR, "FT_Create failed to open device\r\n");
                return FT_DEVICE_NOT_OPENED;  // the handler goes here and closes the device
            }
            *handle = device.get();
            s->add_opened_handle(held, std::move(device));
            return FT_OK;
        },
        [handle] {
            if (handle) *handle = nullptr;
        });
}

FT_API FT_STATUS FT_Close(FT_HANDLE handle) {
    return guarded([&]() -> FT_STATUS {
        const session_use use;
        session* s = use.get();
        if (!s || !s->remove_opened_handle(handle)) {
            logging(FT_LOG_LEVEL_ERROR, "Failed to close due to invalid device handle\r\n");
            return FT_DEVICE_NOT_FOUND;
        }
        return FT_OK;
    });
}

FT_API FT_STATUS FT_GetVIDPID(FT_HANDLE handle, uint16_t* vid, uint16_t* pid) {
    return guarded([&]() -> FT_STATUS {
        const session_use use;
        session* s = use.get();
        if (!s) return FT_INVALID_HANDLE;
        if (!vid || !pid) return FT_INVALID_PARAMETER;
        return with_pinned(handle, [&](dev_handle& device) -> FT_STATUS {
            std::optional<FT_DEVICE_INFO> info = s->get_device_info_by_handle(device);
            if (!info) return FT_INVALID_HANDLE;
            *vid = static_cast<uint16_t>(info->id >> 16);
            *pid = static_cast<uint16_t>(info->id & 0xFFFF);
            return FT_OK;
        });
    });
}

FT_API FT_STATUS FT_SetNotificationCallback(FT_HANDLE handle, FT_NOTIFICATION_CALLBACK callback, void* context) {
    return guarded([&]() -> FT_STATUS {
        const session_use use;
        session* s = use.get();
        if (!s) return FT_INVALID_HANDLE;  // no session, so no open handle to register on
        return with_pinned(handle, [&](dev_handle& device) -> FT_STATUS {
            std::optional<FT_DEVICE_INFO> info = s->get_device_info_by_handle(device);
            if (!info) return FT_INVALID_HANDLE;
            if (info->type == FT_DEVICE_UNKNOWN) return FT_NOT_SUPPORTED;
            device.set_callback(callback, context);
            return FT_OK;
        });
    });
}

FT_API void FT_ClearNotificationCallback(FT_HANDLE handle) {
    guarded([handle] {
        return with_pinned(handle, [](dev_handle& device) -> FT_STATUS {
            device.set_callback(nullptr, nullptr);
            return FT_OK;
        });
    });
}

FT_API FT_STATUS FT_ReadPipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                             FT_PIPE_ARG6 timeout) {
    return guarded(
        [&]() -> FT_STATUS { return pipe_call(handle, pipe_id, buffer, length, transferred, timeout, true); });
}

FT_API FT_STATUS FT_WritePipe(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                              uint32_t* transferred, FT_PIPE_ARG6 timeout) {
    return guarded(
        [&]() -> FT_STATUS { return pipe_call(handle, pipe_id, buffer, length, transferred, timeout, false); });
}

FT_API FT_STATUS FT_SetTransferParams(FT_TRANSFER_CONF* conf, uint32_t fifo_id) {
    return guarded([&]() -> FT_STATUS {
        lock_guard guard(xfr_lock);
        return set_transfer_params_locked(conf, fifo_id);
    });
}

FT_API FT_STATUS FT_GetFirmwareVersion(FT_HANDLE handle, uint32_t* version) {
    return guarded([&]() -> FT_STATUS {
        return with_pinned(handle, [version](dev_handle& device) -> FT_STATUS {
            if (!version) return FT_INVALID_PARAMETER;
            uint32_t value = 0;
            if (!device.get_firmware_version(&value)) return FT_IO_ERROR;
            *version = value;
            return FT_OK;
        });
    });
}

FT_API FT_STATUS FT_GetChipConfigurationEx(FT_HANDLE handle, void* buffer, uint32_t capacity, uint32_t* length) {
    return guarded([&]() -> FT_STATUS {
        return with_pinned(handle, [buffer, capacity, length](dev_handle& device) -> FT_STATUS {
            const uint32_t size = device.chip_config_size();
            if (!buffer && capacity == 0) {
                if (!length) return FT_INVALID_PARAMETER;
                *length = size;
                return FT_OK;
            }
            if (!buffer || capacity < size) return FT_INVALID_PARAMETER;
            std::vector<uint8_t> record(size);
            if (!device.get_chip_config(record.data())) return FT_IO_ERROR;
            std::memcpy(buffer, record.data(), size);
            if (length) *length = size;
            return FT_OK;
        });
    });
}

FT_API FT_STATUS FT_SetStreamPipe(FT_HANDLE handle, uint32_t all_write, uint32_t all_read, uint8_t pipe_id,
                                  uint32_t stream_size) {
    return guarded([&]() -> FT_STATUS { return stream_call(handle, all_write, all_read, pipe_id, true, stream_size); });
}

FT_API FT_STATUS FT_ClearStreamPipe(FT_HANDLE handle, uint32_t all_write, uint32_t all_read, uint8_t pipe_id) {
    return guarded([&]() -> FT_STATUS { return stream_call(handle, all_write, all_read, pipe_id, false, 0); });
}

FT_API FT_STATUS FT_InitializeOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    return guarded([&]() -> FT_STATUS {
        return with_pinned(handle, [overlapped](dev_handle& device) -> FT_STATUS {
            if (!overlapped) return FT_INVALID_PARAMETER;
            auto* slot = new (std::nothrow) async_slot();
            if (!slot) return FT_INSUFFICIENT_RESOURCES;
            slot->device = &device;
            overlapped->internal = slot;
            return FT_OK;
        });
    });
}

// Needs no open handle: the record outlives FT_Close.
FT_API FT_STATUS FT_ReleaseOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    async_slot* slot = slot_of(overlapped);
    if (!slot || !answers(*slot, handle)) return FT_INVALID_PARAMETER;
    if (slot->transfer && !slot->transfer->done()) return FT_BUSY;
    delete slot;
    overlapped->internal = nullptr;
    return FT_OK;
}

FT_API FT_STATUS FT_ReadPipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                  FT_OVERLAPPED* overlapped) {
    return guarded([&]() -> FT_STATUS { return async_call(handle, pipe_id, buffer, length, overlapped, true); });
}

FT_API FT_STATUS FT_WritePipeAsync(FT_HANDLE handle, uint8_t pipe_id, uint8_t* buffer, uint32_t length,
                                   FT_OVERLAPPED* overlapped) {
    return guarded([&]() -> FT_STATUS { return async_call(handle, pipe_id, buffer, length, overlapped, false); });
}

// Needs no open handle either: a transfer ended by FT_Close keeps its result.
FT_API FT_STATUS FT_GetOverlappedResult(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                        uint32_t wait) {
    return collect(handle, overlapped, transferred,
                   wait ? std::nullopt : std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(0)));
}

FT_API FT_STATUS FT_GetOverlappedResultTimeout(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* transferred,
                                               uint32_t timeout_ms) {
    return collect(handle, overlapped, transferred, std::chrono::milliseconds(timeout_ms));
}

FT_API FT_STATUS FT_CancelOverlapped(FT_HANDLE handle, FT_OVERLAPPED* overlapped) {
    return guarded([&]() -> FT_STATUS {
        async_slot* slot = slot_of(overlapped);
        if (!slot || !slot->transfer) return FT_INVALID_PARAMETER;
        if (!handle) return FT_INVALID_HANDLE;
        if (handle != slot->device) return FT_INVALID_PARAMETER;
        if (slot->transfer->done()) return FT_OK;
        // Pinned, so that the pipe cannot go while it is asked.
        return with_pinned(handle, [slot](dev_handle&) -> FT_STATUS {
            if (vezari3do::pipe* owner = slot->transfer->owner(); owner && !slot->transfer->done())
                owner->cancel(*slot->transfer);
            return FT_OK;
        });
    });
}

FT_API FT_STATUS FT_AbortPipe(FT_HANDLE handle, uint8_t pipe_id) {
    return guarded([&]() -> FT_STATUS {
        return with_pinned(handle, [pipe_id](dev_handle& device) -> FT_STATUS {
            vezari3do::pipe* p = pipe_of(device, pipe_id);
            if (!p) return FT_INVALID_PARAMETER;
            p->stop();
            return FT_OK;
        });
    });
}

}  // extern "C"
