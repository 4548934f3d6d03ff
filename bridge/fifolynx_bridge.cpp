// The native methods of FTDIcom.Fifolynx.
//
// Java lists FT60x devices by location id, opens one, writes byte blocks to
// its first OUT pipe (0x02) and drains the bytes the device announces from a
// process-wide receive ring.  The device library calls notificationCallback on
// its own threads; the callback reads the announced bytes from the connected
// device straight into the ring.  `read` and `available` do no I/O.
//
// The same source builds on Linux and macOS over the libusb device library and
// on Windows over the driver-access layer; both offer the FT_* functions of
// d3er_api.h.  The sixth argument of FT_ReadPipe/FT_WritePipe is a time-out on
// the former and an overlapped pointer on the latter: the bridge passes 0.
#include <jni.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "bridge_internal.hpp"
#include "d3er_api.h"
#include "receive_ring.hpp"

namespace {

using fifolynx::bridge::receive_ring;

// Zero at load (set up before any entry point can run), never reset.
receive_ring availableDataBuffer;            // see receive_ring.hpp for its threads
constinit std::atomic<FT_HANDLE> connectedDevice{nullptr};  // atomic; cleared under callbackLock
// Held by a callback from loading connectedDevice until its reads are done, and
// taken by closePort before it closes a device: after that, no callback is
// still reading through the handle being closed.  `read` and `available`
// never take it.
std::mutex callbackLock;

constexpr uint8_t write_pipe = 0x02;

jlong ToJavaHandle(FT_HANDLE handle) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(handle));
}

FT_HANDLE ToNativeHandle(jlong handle) {
    return reinterpret_cast<FT_HANDLE>(static_cast<intptr_t>(handle));
}

// Runs on a device-library thread for each notification.  Only data
// notifications are handled; the bytes are read from the connected device's
// announced IN pipe, at most as many as the ring has free room for.
void notificationCallback(void* /*context*/, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
    if (type != E_FT_NOTIFICATION_CALLBACK_TYPE_DATA || info == nullptr) return;
    const auto* note = static_cast<const FT_NOTIFICATION_INFO*>(info);
    std::lock_guard<std::mutex> lock(callbackLock);
    FT_HANDLE device = connectedDevice.load(std::memory_order_acquire);
    if (device == nullptr) return;
    const uint8_t pipe = note->ep_addr;
    availableDataBuffer.fill(note->data_length, [device, pipe](uint8_t* dst, uint32_t len) {
        uint32_t transferred = 0;
        // The status is not used: a failed or short read advances the ring by
        // what arrived, and the rest stays in the device.
        (void)FT_ReadPipe(device, pipe, dst, len, &transferred, 0);
        return transferred;
    });
}

}  // namespace

fifolynx::bridge::receive_ring& fifolynx::bridge::process_ring() { return availableDataBuffer; }

extern "C" {

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getDLLVersion(JNIEnv*, jobject) {
    uint32_t version = 0;
    if (FT_GetLibraryVersion(&version) != FT_OK) {
        std::fputs("error reading library version\n", stdout);
        std::fflush(stdout);
        version = 0;
    }
    return static_cast<jint>(version);
}

JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_getAvailableDevicesNum(JNIEnv*, jobject) {
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return 0;
    return static_cast<jlong>(count);
}

JNIEXPORT jlongArray JNICALL Java_FTDIcom_Fifolynx_getAvailableDevices(JNIEnv* env, jobject) {
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return nullptr;
    std::unique_ptr<FT_DEVICE_INFO[]> records;
    uint32_t n = 0;
    // The fill copies at most `count` records.  Should another thread's rescan
    // have grown the list since the count, size the arrays once more.
    for (int attempt = 0; attempt < 2 && count > 0; ++attempt) {
        records.reset(new (std::nothrow) FT_DEVICE_INFO[count]);
        if (!records) return nullptr;
        uint32_t listed = 0;
        if (FT_GetDeviceInfoListEx(records.get(), count, &listed) != FT_OK) return nullptr;
        n = std::min(count, listed);
        if (listed <= count) break;
        count = listed;
    }
    std::unique_ptr<jlong[]> ids(new (std::nothrow) jlong[n > 0 ? n : 1]);
    if (!ids) return nullptr;
    for (uint32_t i = 0; i < n; ++i) ids[i] = static_cast<jlong>(records[i].loc_id);  // zero-extended
    jlongArray result = env->NewLongArray(static_cast<jsize>(n));
    if (result == nullptr) return nullptr;  // the pending exception reports it
    if (n > 0) env->SetLongArrayRegion(result, 0, static_cast<jsize>(n), ids.get());
    return result;
}

JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_openPort(JNIEnv*, jobject, jlong location) {
    FT_HANDLE handle = nullptr;
    // The location id travels by value in the pointer-sized argument.
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(location));
    FT_STATUS status = FT_Create(arg, FT_OPEN_BY_LOCATION, &handle);
    if (status != FT_OK) return -static_cast<jlong>(status);
    // Connected before the callback is registered, so that a notification
    // arriving at once finds it.
    connectedDevice.store(handle, std::memory_order_release);
    status = FT_SetNotificationCallback(handle, notificationCallback, nullptr);
    if (status != FT_OK) return -static_cast<jlong>(status);  // the device stays open
    return ToJavaHandle(handle);
}

JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_closePort(JNIEnv*, jobject, jlong handle) {
    FT_HANDLE device = ToNativeHandle(handle);
    // Closing the connected device disconnects it first, and any callback
    // still reading (from this device, connected when it started) is waited
    // for, so that no callback reads through a closed handle.
    if (device != nullptr) {
        std::lock_guard<std::mutex> lock(callbackLock);
        FT_HANDLE expected = device;
        connectedDevice.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    (void)FT_Close(device);
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getPID(JNIEnv*, jobject, jlong handle) {
    uint16_t vid = 0;
    uint16_t pid = 0;  // stays 0 when the product id cannot be read
    (void)FT_GetVIDPID(ToNativeHandle(handle), &vid, &pid);
    return static_cast<jint>(pid);
}

JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_write(JNIEnv* env, jobject, jlong handle, jbyteArray data) {
    if (data == nullptr) return;
    const jsize n = env->GetArrayLength(data);
    std::unique_ptr<jbyte[]> copy(new (std::nothrow) jbyte[n > 0 ? n : 1]);
    if (!copy) return;
    env->GetByteArrayRegion(data, 0, n, copy.get());
    if (env->ExceptionCheck()) return;
    uint32_t transferred = 0;
    // Blocks until the transfer ends; Java learns nothing of the outcome.
    (void)FT_WritePipe(ToNativeHandle(handle), write_pipe, reinterpret_cast<uint8_t*>(copy.get()),
                       static_cast<uint32_t>(n), &transferred, 0);
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_read(JNIEnv* env, jobject, jlong, jbyteArray buffer, jint length) {
    if (length <= 0) return 0;
    if (buffer == nullptr) return -1;
    const jsize capacity = env->GetArrayLength(buffer);
    const uint32_t limit = static_cast<uint32_t>(std::min<jint>(length, capacity));
    // Only the delivered bytes are copied; the rest of the array is untouched.
    return availableDataBuffer.drain(limit, [env, buffer](const uint8_t* src, uint32_t len, uint32_t offset) {
        env->SetByteArrayRegion(buffer, static_cast<jsize>(offset), static_cast<jsize>(len),
                                reinterpret_cast<const jbyte*>(src));
        return !env->ExceptionCheck();
    });
}

JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_available(JNIEnv*, jobject, jlong) {
    return static_cast<jint>(availableDataBuffer.unread());
}

}  // extern "C"
