// The native methods of io.github.fifolynx.Native: the Java device API
// (io.github.fifolynx.Ft60x and its classes) over the FT_* functions.
//
// Unlike the nine methods of FTDIcom.Fifolynx, these are thin: every transfer
// is one asynchronous transfer of the device library (FT_ReadPipeAsync,
// FT_WritePipeAsync) on a record that Java owns through a handle to a record
// set, waited for with a bound, so that the same code serves Linux, macOS and
// Windows and every wait has a time-out.  Java keeps the buffers (direct
// ByteBuffers) and the bookkeeping; nothing here allocates per block.
//
// Results that carry a status and a count come back packed in one long:
// status << 32 | count (no object per call).  Handles and record sets cross
// as longs; Java guards their lifetime (io.github.fifolynx.Ft60xDevice).
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "d3er_api.h"
#include "thread_annotations.hpp"

#ifndef _WIN32
#include "device_watch.hpp"
#endif

namespace {

jlong pack(FT_STATUS status, uint32_t count) {
    return static_cast<jlong>((static_cast<uint64_t>(status) << 32) | count);
}

FT_HANDLE to_handle(jlong handle) { return reinterpret_cast<FT_HANDLE>(static_cast<intptr_t>(handle)); }

// The records of one stream (or of one blocking call), initialised on one
// handle.  Owned by Java from newRecords to releaseRecords.
struct record_set {
    FT_HANDLE handle;
    std::vector<FT_OVERLAPPED> records;
};

record_set* to_set(jlong set) { return reinterpret_cast<record_set*>(static_cast<intptr_t>(set)); }

// The outcome of the record's transfer, waiting at most timeout_ms (< 0: no
// bound).  FT_TIMEOUT when it is still in flight at the bound; the transfer
// then goes on and the record stays valid.
FT_STATUS await_result(FT_HANDLE handle, FT_OVERLAPPED* record, uint32_t* moved, int32_t timeout_ms) {
    *moved = 0;
    if (timeout_ms < 0) return FT_GetOverlappedResult(handle, record, moved, 1);
    FT_STATUS status = FT_GetOverlappedResultTimeout(handle, record, moved, static_cast<uint32_t>(timeout_ms));
    // FT_IO_INCOMPLETE is never a transfer's own outcome: the bound expired.
    if (status == FT_IO_INCOMPLETE) return FT_TIMEOUT;
    return status;
}

// Java waits for every transfer of the set before it releases it; should one
// still be in flight (FT_BUSY), the set is kept rather than freed under it.
void release_set(record_set* set) {
    if (!set) return;
    bool busy = false;
    for (FT_OVERLAPPED& record : set->records) {
        if (record.internal && FT_ReleaseOverlapped(set->handle, &record) == FT_BUSY) busy = true;
    }
    if (!busy) delete set;
}

jobject new_device_info(JNIEnv* env, const FT_DEVICE_INFO& info) {
    jclass cls = env->FindClass("io/github/fifolynx/DeviceInfo");
    if (!cls) return nullptr;
    jmethodID make = env->GetMethodID(cls, "<init>", "(JIIILjava/lang/String;Ljava/lang/String;Z)V");
    if (!make) return nullptr;
    char serial[sizeof info.serial_number + 1] = {};
    std::memcpy(serial, info.serial_number, sizeof info.serial_number);
    char description[sizeof info.description + 1] = {};
    std::memcpy(description, info.description, sizeof info.description);
    jstring s = env->NewStringUTF(serial);
    if (!s) return nullptr;
    jstring d = env->NewStringUTF(description);
    if (!d) return nullptr;
#ifdef _WIN32
    // The driver's list marks a device another process holds as opened, with no handle of ours.
    const bool elsewhere = (info.flags & FT_FLAGS_OPENED) && !info.handle;
#else
    const bool elsewhere = vezari3do::held_elsewhere(info);
#endif
    jobject made = env->NewObject(cls, make, static_cast<jlong>(info.loc_id), static_cast<jint>(info.type),
                                  static_cast<jint>(info.id), static_cast<jint>(info.flags), s, d,
                                  static_cast<jboolean>(elsewhere));
    env->DeleteLocalRef(s);
    env->DeleteLocalRef(d);
    env->DeleteLocalRef(cls);
    return made;
}

// Arrivals and departures, queued by the device library's hotplug (on its
// tracker worker) and taken by the Java API's one event thread.
struct device_event {
    bool arrived;
    FT_DEVICE_INFO info;
};

struct event_queue {
    fifolynx::sync::mutex lock;  // leaf
    std::condition_variable changed;
    std::deque<device_event> events GUARDED_BY(lock);  // at most `limit`
    static constexpr size_t limit = 1024;
};

// Never destroyed: the tracker may still tell it while the process ends.
event_queue& watch_queue() {
    static event_queue* queue = new event_queue;
    return *queue;
}

#ifndef _WIN32
void queue_event(void*, bool arrived, const FT_DEVICE_INFO& info) {
    event_queue& q = watch_queue();
    {
        fifolynx::sync::lock_guard guard(q.lock);
        if (q.events.size() >= event_queue::limit) q.events.pop_front();  // a listener that stopped listening
        q.events.push_back(device_event{arrived, info});
    }
    q.changed.notify_one();
}
#endif

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_io_github_fifolynx_Native_version(JNIEnv* env, jclass) {
    return env->NewStringUTF(fifolynx_version());
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_libraryVersion(JNIEnv*, jclass) {
    uint32_t version = 0;
    return FT_GetLibraryVersion(&version) == FT_OK ? static_cast<jint>(version) : 0;
}

JNIEXPORT jstring JNICALL Java_io_github_fifolynx_Native_statusText(JNIEnv* env, jclass, jint status) {
    return env->NewStringUTF(FT_StatusString(static_cast<FT_STATUS>(status)));
}

// The listed devices after a rescan, or null with *status (slot 0 of
// `status`) set when the list could not be made.
JNIEXPORT jobjectArray JNICALL Java_io_github_fifolynx_Native_list(JNIEnv* env, jclass, jintArray status_out) {
    auto fail = [&](FT_STATUS status) -> jobjectArray {
        jint value = static_cast<jint>(status);
        env->SetIntArrayRegion(status_out, 0, 1, &value);
        return nullptr;
    };
    uint32_t count = 0;
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) return fail(status);
    std::vector<FT_DEVICE_INFO> infos(count + 4);
    uint32_t listed = 0;
    status = FT_GetDeviceInfoListEx(infos.data(), static_cast<uint32_t>(infos.size()), &listed);
    if (status != FT_OK) return fail(status);
    if (listed > infos.size()) listed = static_cast<uint32_t>(infos.size());
    jclass cls = env->FindClass("io/github/fifolynx/DeviceInfo");
    if (!cls) return nullptr;
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(listed), cls, nullptr);
    env->DeleteLocalRef(cls);
    if (!out) return nullptr;
    for (uint32_t i = 0; i < listed; ++i) {
        jobject info = new_device_info(env, infos[i]);
        if (!info) return nullptr;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), info);
        env->DeleteLocalRef(info);
    }
    return out;
}

// A handle (> 0), or a negated status.
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_open(JNIEnv* env, jclass, jint mode, jlong location,
                                                            jstring text) {
    FT_HANDLE handle = nullptr;
    FT_STATUS status;
    if (text) {
        const char* chars = env->GetStringUTFChars(text, nullptr);
        if (!chars) return -static_cast<jlong>(FT_INSUFFICIENT_RESOURCES);
        status = FT_Create(const_cast<char*>(chars), static_cast<uint32_t>(mode), &handle);
        env->ReleaseStringUTFChars(text, chars);
    } else {
        status =
            FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(location)), static_cast<uint32_t>(mode), &handle);
    }
    if (status != FT_OK) return -static_cast<jlong>(status);
    if (!handle) return -static_cast<jlong>(FT_OTHER_ERROR);
    return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_close(JNIEnv*, jclass, jlong handle) {
    return static_cast<jint>(FT_Close(to_handle(handle)));
}

// status << 32 | vid << 16 | pid.
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_vidPid(JNIEnv*, jclass, jlong handle) {
    uint16_t vid = 0;
    uint16_t pid = 0;
    FT_STATUS status = FT_GetVIDPID(to_handle(handle), &vid, &pid);
    return pack(status, static_cast<uint32_t>(vid) << 16 | pid);
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_firmwareVersion(JNIEnv*, jclass, jlong handle) {
#ifdef _WIN32
    (void)handle;
    return -1;
#else
    uint32_t version = 0;
    return FT_GetFirmwareVersion(to_handle(handle), &version) == FT_OK ? static_cast<jint>(version) : -1;
#endif
}

// A record set of `count` records (> 0), or a negated status.
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_newRecords(JNIEnv*, jclass, jlong handle, jint count) {
    if (count <= 0) return -static_cast<jlong>(FT_INVALID_PARAMETER);
    std::unique_ptr<record_set> set(new (std::nothrow) record_set{to_handle(handle), {}});
    if (!set) return -static_cast<jlong>(FT_INSUFFICIENT_RESOURCES);
    try {
        set->records.resize(static_cast<size_t>(count));
    } catch (...) {
        return -static_cast<jlong>(FT_INSUFFICIENT_RESOURCES);
    }
    for (FT_OVERLAPPED& record : set->records) {
        std::memset(&record, 0, sizeof record);
        FT_STATUS status = FT_InitializeOverlapped(set->handle, &record);
        if (status != FT_OK) {
            record.internal = nullptr;
            release_set(set.release());
            return -static_cast<jlong>(status);
        }
    }
    return static_cast<jlong>(reinterpret_cast<intptr_t>(set.release()));
}

// Every record's transfer must have completed (Java waits for them first).
JNIEXPORT void JNICALL Java_io_github_fifolynx_Native_releaseRecords(JNIEnv*, jclass, jlong set) {
    release_set(to_set(set));
}

// Starts a transfer of buffer[offset, offset + length) on record `index`.
// FT_IO_PENDING: started.
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_submit(JNIEnv* env, jclass, jlong set_ref, jint index, jint pipe,
                                                             jobject buffer, jint offset, jint length, jboolean write) {
    record_set* set = to_set(set_ref);
    auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
    if (!base) return static_cast<jint>(FT_INVALID_ARGS);
    FT_OVERLAPPED* record = &set->records[static_cast<size_t>(index)];
    uint8_t* data = base + offset;
    FT_STATUS status =
        write ? FT_WritePipeAsync(set->handle, static_cast<uint8_t>(pipe), data, static_cast<uint32_t>(length), record)
              : FT_ReadPipeAsync(set->handle, static_cast<uint8_t>(pipe), data, static_cast<uint32_t>(length), record);
    return static_cast<jint>(status);
}

// status << 32 | bytes moved; FT_TIMEOUT when still in flight after
// timeout_ms (< 0: no bound).
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_await(JNIEnv*, jclass, jlong set_ref, jint index,
                                                             jint timeout_ms) {
    record_set* set = to_set(set_ref);
    uint32_t moved = 0;
    FT_STATUS status =
        await_result(set->handle, &set->records[static_cast<size_t>(index)], &moved, static_cast<int32_t>(timeout_ms));
    return pack(status, moved);
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_cancel(JNIEnv*, jclass, jlong set_ref, jint index) {
    record_set* set = to_set(set_ref);
    return static_cast<jint>(FT_CancelOverlapped(set->handle, &set->records[static_cast<size_t>(index)]));
}

// One transfer from start to end on a record of its own: into or out of a
// direct buffer, or a byte array (through a native copy).  A transfer still
// in flight at the time-out (< 0: none) is cancelled and reports FT_TIMEOUT
// with what it moved.  status << 32 | bytes moved.
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_transfer(JNIEnv* env, jclass, jlong handle, jint pipe,
                                                                jobject direct, jbyteArray array, jint offset,
                                                                jint length, jint timeout_ms, jboolean write) {
    FT_HANDLE h = to_handle(handle);
    std::unique_ptr<uint8_t[]> copy;
    uint8_t* data = nullptr;
    if (direct) {
        auto* base = static_cast<uint8_t*>(env->GetDirectBufferAddress(direct));
        if (!base) return pack(FT_INVALID_ARGS, 0);
        data = base + offset;
    } else {
        copy.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
        if (!copy) return pack(FT_INSUFFICIENT_RESOURCES, 0);
        data = copy.get();
        if (write) {
            env->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(data));
            if (env->ExceptionCheck()) return pack(FT_INVALID_ARGS, 0);
        }
    }
    FT_OVERLAPPED record{};
    FT_STATUS status = FT_InitializeOverlapped(h, &record);
    if (status != FT_OK) return pack(status, 0);
    status = write ? FT_WritePipeAsync(h, static_cast<uint8_t>(pipe), data, static_cast<uint32_t>(length), &record)
                   : FT_ReadPipeAsync(h, static_cast<uint8_t>(pipe), data, static_cast<uint32_t>(length), &record);
    uint32_t moved = 0;
    if (status == FT_IO_PENDING) {
        status = await_result(h, &record, &moved, static_cast<int32_t>(timeout_ms));
        if (status == FT_TIMEOUT) {
            FT_CancelOverlapped(h, &record);
            FT_STATUS ended = FT_GetOverlappedResult(h, &record, &moved, 1);
            // Completed between the bound and the cancel: its own outcome.
            if (ended != FT_OPERATION_ABORTED) status = ended;
        }
    }
    FT_ReleaseOverlapped(h, &record);
    if (!direct && !write && moved > 0) {
        env->SetByteArrayRegion(array, offset, static_cast<jsize>(moved), reinterpret_cast<const jbyte*>(data));
    }
    return pack(status, moved);
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_streamPipe(JNIEnv*, jclass, jlong handle, jint pipe, jint size,
                                                                 jboolean on) {
    FT_HANDLE h = to_handle(handle);
    auto id = static_cast<uint8_t>(pipe);
    return static_cast<jint>(on ? FT_SetStreamPipe(h, 0, 0, id, static_cast<uint32_t>(size))
                                : FT_ClearStreamPipe(h, 0, 0, id));
}

JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_abortPipe(JNIEnv*, jclass, jlong handle, jint pipe) {
    return static_cast<jint>(FT_AbortPipe(to_handle(handle), static_cast<uint8_t>(pipe)));
}

// Starts listening to the library's hotplug events: an id (> 0), or 0 when
// there are none (Windows, or libusb without hotplug): Java then rescans.
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_watchStart(JNIEnv*, jclass) {
#ifdef _WIN32
    return 0;
#else
    return static_cast<jint>(vezari3do::watch_devices(queue_event, nullptr));
#endif
}

JNIEXPORT void JNICALL Java_io_github_fifolynx_Native_watchStop(JNIEnv*, jclass, jint id) {
#ifdef _WIN32
    (void)id;
#else
    vezari3do::unwatch_devices(static_cast<int>(id));
    event_queue& q = watch_queue();
    fifolynx::sync::lock_guard guard(q.lock);
    q.events.clear();
#endif
}

// The next arrival or departure, waiting at most timeout_ms: a DeviceEvent,
// or null when none came.
JNIEXPORT jobject JNICALL Java_io_github_fifolynx_Native_watchNext(JNIEnv* env, jclass, jint timeout_ms) {
    event_queue& q = watch_queue();
    device_event event{};
    {
        fifolynx::sync::unique_lock guard(q.lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (q.events.empty()) {
            if (guard.wait_until(q.changed, deadline) == std::cv_status::timeout && q.events.empty()) return nullptr;
        }
        event = q.events.front();
        q.events.pop_front();
    }
    jobject info = new_device_info(env, event.info);
    if (!info) return nullptr;
    jclass cls = env->FindClass("io/github/fifolynx/DeviceEvent");
    if (!cls) return nullptr;
    jmethodID make = env->GetMethodID(cls, "<init>", "(ZLio/github/fifolynx/DeviceInfo;)V");
    if (!make) return nullptr;
    jobject made = env->NewObject(cls, make, static_cast<jboolean>(event.arrived), info);
    env->DeleteLocalRef(info);
    env->DeleteLocalRef(cls);
    return made;
}

}  // extern "C"
