// FT_SetNotificationCallback and the per-device notification reader: one
// thread keeps a notification-wait request pending on the driver and runs
// the callback, under notify_lock, for each message.
#include "layer.hpp"

#include <mutex>
#include <process.h>

namespace fifolynx::win {
namespace {

enum class armed { pending, completed, failed };

armed arm_wait(driver_handle& record, OVERLAPPED& overlapped, uint8_t (&message)[notification_message_size]) {
    overlapped.Internal = 0;
    overlapped.InternalHigh = 0;
    overlapped.Offset = 0;
    overlapped.OffsetHigh = 0;
    message[0] = message[1] = message[2] = message[3] = 0;
    DWORD returned = 0;
    if (port().device_io_control(record.device.get(), record.requests->wait_notification, nullptr, 0, message,
                                 sizeof message, &returned, &overlapped))
        return armed::completed;
    return GetLastError() == ERROR_IO_PENDING ? armed::pending : armed::failed;
}

// Runs the callback for one message; false when the message ends the reader.
bool deliver(driver_handle& record, const uint8_t (&message)[notification_message_size]) {
    notification_message decoded = decode_notification_message(message);
    switch (decoded.kind) {
        case notification_message::data:
            record.callback(record.callback_context, E_FT_NOTIFICATION_CALLBACK_TYPE_DATA, &decoded.data_info);
            return true;
        case notification_message::gpio:
            record.callback(record.callback_context, E_FT_NOTIFICATION_CALLBACK_TYPE_GPIO, &decoded.gpio_info);
            return false;
        case notification_message::ended:
            return false;
        case notification_message::ignored:
            return true;
    }
    return true;
}

unsigned __stdcall reader_main(void* argument) {
    driver_handle& record = *static_cast<driver_handle*>(argument);
    HANDLE stop = record.stop_event.get();  // written before this thread started; only this thread closes it
    unique_handle completion(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    overlapped.hEvent = completion.get();
    uint8_t message[notification_message_size] = {};
    armed state = completion ? arm_wait(record, overlapped, message) : armed::failed;

    std::unique_lock lock(record.notify_lock, std::defer_lock);
    for (;;) {
        if (state == armed::failed) {
            lock.lock();
            break;
        }
        if (state == armed::pending) {
            const HANDLE wake[2] = {completion.get(), stop};
            const DWORD woken = WaitForMultipleObjects(2, wake, FALSE, INFINITE);
            lock.lock();
            if (woken != WAIT_OBJECT_0) {
                // Never leave a request pending on memory that goes away.
                DWORD ignored = 0;
                port().cancel_io(record.device.get(), &overlapped);
                port().get_overlapped_result(record.device.get(), &overlapped, &ignored, TRUE);
                break;
            }
        } else {
            lock.lock();
        }
        // FT_Close has begun to stop this reader: no callback from here on.
        if (record.stopping) break;
        if (!deliver(record, message)) break;
        state = arm_wait(record, overlapped, message);
        lock.unlock();
    }
    // notify_lock is held here.
    completion.reset();
    record.ended_reader = std::move(record.reader_thread);
    record.reader_thread_id.store(0);
    record.stop_event.reset();
    record.callback_context = nullptr;
    record.callback = nullptr;
    lock.unlock();
    return 0;
}

// From the first reader on, FreeLibrary no longer unloads the DLL: a reader
// runs its code, and under the loader lock nothing can wait for it to end.
void keep_loaded() {
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&reader_main), &self) != 0;
    }();
    (void)pinned;
}

}  // namespace

FT_STATUS start_reader(driver_handle& record, FT_NOTIFICATION_CALLBACK callback, void* context) {
    std::lock_guard lock(record.notify_lock);
    if (record.closing.load()) return FT_INVALID_HANDLE;
    if (record.callback || record.stopping) return FT_OTHER_ERROR;
    if (record.ended_reader) {
        // A reader that ended by itself: it has left the lock, so it is about to return.
        WaitForSingleObject(record.ended_reader.get(), INFINITE);
        record.ended_reader.reset();
    }
    keep_loaded();
    unique_handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return FT_INSUFFICIENT_RESOURCES;
    record.stop_event = std::move(stop);
    unsigned thread_id = 0;
    const uintptr_t thread = _beginthreadex(nullptr, 0, reader_main, &record, 0, &thread_id);
    if (thread == 0) {
        record.stop_event.reset();
        return FT_INSUFFICIENT_RESOURCES;
    }
    record.reader_thread.reset(reinterpret_cast<HANDLE>(thread));
    record.reader_thread_id.store(thread_id);
    record.callback = callback;
    record.callback_context = context;
    return FT_OK;
}

bool on_reader_thread(const driver_handle& record) { return record.reader_thread_id.load() == GetCurrentThreadId(); }

void stop_reader(driver_handle& record) {
    std::unique_lock lock(record.notify_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        // A callback runs and holds notify_lock.  When the device is being
        // closed, a transfer the callback is waiting for is cancelled, so that
        // a read for data that never comes cannot hold the close up for ever;
        // one issued later cancels itself (it sees `closing`), and the
        // callback's later lookups of the handle fail.
        if (record.closing.load()) port().cancel_io(record.device.get(), nullptr);
        lock.lock();
    }
    record.stopping = true;
    if (record.reader_thread) {
        send_request(record, record.requests->abort_notification, nullptr, 0, nullptr, 0);
        // The abort finds nothing pending when the reader was just running a
        // callback and re-arms afterwards; the stop event ends it then.
        SetEvent(record.stop_event.get());
        // The reader moves its thread handle to ended_reader as it ends, and
        // start_reader refuses while stopping.  A second stop at the same
        // time (a clear racing a close) may close that handle before this one
        // waits, so the wait is on a handle of this call's own.
        // (Should the copy fail, the record's own handle is the fallback.)
        HANDLE copy = nullptr;
        const HANDLE self = GetCurrentProcess();
        if (!DuplicateHandle(self, record.reader_thread.get(), self, &copy, SYNCHRONIZE, FALSE, 0)) copy = nullptr;
        const unique_handle own(copy);
        const HANDLE reader = own ? own.get() : record.reader_thread.get();
        lock.unlock();
        Sleep(100);  // the close's pause
        WaitForSingleObject(reader, INFINITE);
        lock.lock();
    } else if (record.ended_reader) {
        // The reader ended just before (a cancelled transfer above, a GPIO
        // message, an unplug): the close still keeps its pause after it.
        lock.unlock();
        Sleep(100);
        lock.lock();
    }
    record.callback = nullptr;
    record.callback_context = nullptr;
    unique_handle ended = std::move(record.ended_reader);
    record.stopping = false;
    lock.unlock();
    if (ended) WaitForSingleObject(ended.get(), INFINITE);
}

}  // namespace fifolynx::win

using namespace fifolynx::win;

extern "C" {

FT_STATUS FT_SetNotificationCallback(FT_HANDLE handle, FT_NOTIFICATION_CALLBACK callback, void* context) {
    if (!callback) return FT_INVALID_PARAMETER;
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    {
        std::lock_guard lock(record->notify_lock);
        if (record->callback) return FT_OTHER_ERROR;
    }
    uint8_t config[chip_config_size] = {};
    if (!send_request(*record.get(), record->requests->chip_config, config, sizeof config, config, sizeof config))
        return map_last_error();
    if (!notifications_enabled(config)) return FT_OTHER_ERROR;
    return start_reader(*record.get(), callback, context);
}

void FT_ClearNotificationCallback(FT_HANDLE handle) {
    // From inside its own callback the reader cannot be waited for.
    if (handle_ref record = find_handle(handle); record && !on_reader_thread(*record.get())) stop_reader(*record.get());
}

}  // extern "C"
