// Internal state of the Windows driver-access layer: the request table, the
// handle records and their registry, the layer-wide locks.
//
// Lock order: list_lock or text_open_lock, then open_lock, then the registry
// lock.  A record's notify_lock may be held while the registry lock is taken;
// the registry lock is a leaf and never held across a driver request.  A
// record's users_lock is a leaf too: every user's release and the closer's
// wait for the last user take it, and nothing else.  The overlapped lock
// (the asynchronous records) and a record's flight_lock (its synchronous
// transfers in flight) are leaves as well; under them the layer only asks the
// driver to cancel a request, which does not wait.
#pragma once

#include "d3er_api.h"
#include "driver_port.hpp"
#include "replies.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace fifolynx::win {

// Device interface class of the FT60x driver.
inline constexpr GUID driver_interface_guid = {
    0xD1E8FE6A, 0xAB75, 0x4D9E, {0x97, 0xD2, 0x06, 0xFA, 0x22, 0xC7, 0x73, 0x6C}};

// Control codes of the driver's requests (device type 0x22, any access).
struct request_table {
    DWORD list_location;
    DWORD device_info;
    DWORD chip_config;
    DWORD read_pipe;
    DWORD write_pipe;
    DWORD device_descriptor;
    DWORD vendor_read;
    DWORD wait_notification;
    DWORD descriptor;
    DWORD abort_notification;
    DWORD open_complete;
};
inline constexpr request_table driver_requests = {
    0x2220A4, 0x222198, 0x222200, 0x22220A, 0x22220D, 0x222248, 0x222258, 0x222260, 0x222264, 0x222268, 0x222278,
};

// The buffer sizes of the requests are in replies.hpp.
inline constexpr uint32_t library_version = 0x01030010;

// Owner of one kernel handle closed with CloseHandle.
class unique_handle {
  public:
    unique_handle() = default;
    explicit unique_handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    unique_handle(unique_handle&& o) noexcept : h_(o.release()) {}
    unique_handle& operator=(unique_handle&& o) noexcept {
        reset(o.release());
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_) CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

// Owner of an opened device interface file, closed through the driver port.
class device_file {
  public:
    device_file() = default;
    explicit device_file(HANDLE h) : h_(h) {}
    device_file(const device_file&) = delete;
    device_file& operator=(const device_file&) = delete;
    ~device_file() { reset(); }
    HANDLE get() const { return h_; }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (h_ != INVALID_HANDLE_VALUE) port().close_device(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Owner of a SetupAPI device information set, destroyed through the port.
class device_info_set {
  public:
    device_info_set();  // the present interfaces of the driver's class
    device_info_set(const device_info_set&) = delete;
    device_info_set& operator=(const device_info_set&) = delete;
    ~device_info_set();
    HDEVINFO get() const { return set_; }
    bool valid() const { return set_ != nullptr && set_ != INVALID_HANDLE_VALUE; }
    bool is_null() const { return set_ == nullptr; }
    // Number of interfaces: enumeration from index 0 until it fails.
    DWORD count_interfaces() const;

  private:
    HDEVINFO set_;
};

// Rank of each lock: a thread takes locks only in rising rank.  The layer
// counts every acquisition that breaks the order (checked by the tests).
enum class lock_rank { list_or_text = 1, notify = 2, open = 3, registry = 4, overlapped = 5, flight = 6 };
inline constexpr int lock_rank_count = 7;
void note_acquire(lock_rank rank);
void note_release(lock_rank rank);
int lock_order_violations();

// A critical section that lives exactly as long as its owner.
class critical_section {
  public:
    explicit critical_section(lock_rank rank) : rank_(rank) { InitializeCriticalSection(&cs_); }
    ~critical_section() { DeleteCriticalSection(&cs_); }
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;
    void lock() {
        note_acquire(rank_);
        EnterCriticalSection(&cs_);
    }
    void unlock() {
        LeaveCriticalSection(&cs_);
        note_release(rank_);
    }
    bool try_lock() {
        if (!TryEnterCriticalSection(&cs_)) return false;
        note_acquire(rank_);
        return true;
    }

  private:
    CRITICAL_SECTION cs_;
    lock_rank rank_;
};

// Holds an unnamed Win32 mutex for a scope (no time-out).
class mutex_hold {
  public:
    mutex_hold(HANDLE m, lock_rank rank) : m_(m), rank_(rank) {
        note_acquire(rank_);
        WaitForSingleObject(m_, INFINITE);
    }
    ~mutex_hold() {
        ReleaseMutex(m_);
        note_release(rank_);
    }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;

  private:
    HANDLE m_;
    lock_rank rank_;
};

// Holds an SRW lock exclusively for a scope.
class srw_hold {
  public:
    srw_hold(SRWLOCK& l, lock_rank rank) : l_(l), rank_(rank) {
        note_acquire(rank_);
        AcquireSRWLockExclusive(&l_);
    }
    ~srw_hold() {
        ReleaseSRWLockExclusive(&l_);
        note_release(rank_);
    }
    srw_hold(const srw_hold&) = delete;
    srw_hold& operator=(const srw_hold&) = delete;
    SRWLOCK& lock() { return l_; }

  private:
    SRWLOCK& l_;
    lock_rank rank_;
};

// A synchronous pipe transfer in flight, on its caller's stack: FT_AbortPipe
// finds it here to cancel it.  Linked into its record while its request may
// be pending.
struct pipe_flight {
    OVERLAPPED* overlapped;
    uint8_t pipe;
    pipe_flight* prev = nullptr;  // guarded by the record's flight_lock
    pipe_flight* next = nullptr;  // guarded by the record's flight_lock
};

// One device opened through the driver.  Its address is the FT_HANDLE given
// to callers.  Identity fields are written before the record is registered
// and never change afterwards, so registered records can be read freely.
struct driver_handle {
    std::unique_ptr<driver_handle> next;            // guarded by the registry lock
    device_file device;                             // set before registration
    std::unique_ptr<std::byte[]> interface_detail;  // set before registration
    const request_table* requests = &driver_requests;
    uint32_t chip_type = 0;
    uint32_t id = 0;
    char serial_number[16] = {};
    char description[32] = {};
    driver_handle* self = nullptr;
    DWORD dev_inst = 0;
    uint16_t max_packet_size = 0;
    std::atomic<uint32_t> opened{0};  // atomic; 1 after FT_Create's post-open steps

    critical_section notify_lock{lock_rank::notify};
    FT_NOTIFICATION_CALLBACK callback = nullptr;  // guarded by notify_lock
    void* callback_context = nullptr;             // guarded by notify_lock
    unique_handle reader_thread;                  // guarded by notify_lock
    unique_handle ended_reader;                   // guarded by notify_lock; a reader that ended, to be joined
    unique_handle stop_event;                     // guarded by notify_lock
    bool stopping = false;                        // guarded by notify_lock; FT_Close is stopping the reader
    std::atomic<DWORD> reader_thread_id{0};       // atomic; the running reader's thread, 0 when none

    unique_handle instance_mutex;  // set before registration

    SRWLOCK flight_lock = SRWLOCK_INIT;  // leaf; the synchronous transfers in flight
    pipe_flight* flights = nullptr;      // guarded by flight_lock

    std::atomic<bool> closing{false};                         // atomic; FT_Close has begun, lookups no longer find it
    std::atomic<int> users{0};                                // atomic; operations in progress on the record
    SRWLOCK users_lock = SRWLOCK_INIT;                        // leaf; each user's release and the closer's wait
    CONDITION_VARIABLE users_left = CONDITION_VARIABLE_INIT;  // woken when a closing record's last user leaves
};

// Ends one operation on the record; the last one to leave a closing record
// wakes the closer.
void release_user(driver_handle& record);
// Returns once no operation is in progress on a closing record.
void wait_until_unused(driver_handle& record);

// Keeps a registered record alive for the duration of one operation.
class handle_ref {
  public:
    handle_ref() = default;
    explicit handle_ref(driver_handle* h) : h_(h) {}
    handle_ref(handle_ref&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    handle_ref& operator=(handle_ref&&) = delete;
    handle_ref(const handle_ref&) = delete;
    ~handle_ref() { reset(); }
    void reset() {
        if (h_) release_user(*h_);
        h_ = nullptr;
    }
    driver_handle* operator->() const { return h_; }
    driver_handle* get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

  private:
    driver_handle* h_ = nullptr;
};

// Status of the last failed Windows call.
FT_STATUS map_last_error();
FT_STATUS map_error(DWORD error);

// One-time creation of the layer's locks; false when they could not be made.
bool init_layer();
// How many times the locks were created (for tests of the one-time set-up).
int layer_init_count();

HANDLE open_lock();
HANDLE list_lock();
critical_section& text_open_lock();

// Registry lookups and changes.
handle_ref find_handle(FT_HANDLE handle);
handle_ref find_by_dev_inst(DWORD dev_inst);
void register_handle(std::unique_ptr<driver_handle> record);
// Takes the record out of the registry and marks it closing; null if it was
// not registered or is already being closed.
driver_handle* begin_close(FT_HANDLE handle);
std::unique_ptr<driver_handle> unregister(driver_handle* record);

// Sends one synchronous request; false with the Windows error set on failure.
bool send_request(driver_handle& record, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned = nullptr);

// Part of the open path, also used by the list and the pipe operations.
FT_STATUS open_device_at(DWORD index, driver_handle** out);
FT_STATUS close_record(driver_handle* record);
FT_STATUS query_device_info(driver_handle& record, uint32_t* type, uint32_t* id, char* serial, char* description);
FT_STATUS read_chip_memory(driver_handle& record, uint32_t address, void* destination, uint32_t length);
FT_STATUS query_string_descriptor(driver_handle& record, uint8_t index, uint8_t* buffer);
// Location the driver reports for a device; false when the request fails.
bool query_location(driver_handle& record, uint32_t* location);

// Asynchronous transfers (async_io.cpp).  Called by FT_Close once no
// operation holds the record: cancels each asynchronous transfer still in
// flight on it, waits for the driver to complete it and keeps its result in
// the caller's record, which outlives the handle.
void end_async_transfers(driver_handle& record);

// Notification reader.
// 0, 32 (a reader runs or is being stopped), 5 (no thread or event), 1 (closing).
FT_STATUS start_reader(driver_handle& record, FT_NOTIFICATION_CALLBACK callback, void* context);
void stop_reader(driver_handle& record);
// True on the handle's own reader thread, that is inside its callback.
bool on_reader_thread(const driver_handle& record);

}  // namespace fifolynx::win
