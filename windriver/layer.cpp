// Layer-wide pieces: error mapping, one-time set-up, the registry of open
// handle records and synchronous driver requests.
#include "layer.hpp"

namespace fifolynx::win {

// Codes without a case of their own, such as ERROR_ACCESS_DENIED, end up as FT_OTHER_ERROR.
FT_STATUS map_error(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS:
            return FT_OK;
        case ERROR_INVALID_HANDLE:
            return FT_INVALID_HANDLE;
        case ERROR_NOT_ENOUGH_MEMORY:
            return FT_INSUFFICIENT_RESOURCES;
        case ERROR_HANDLE_EOF:
            return FT_HANDLE_EOF;
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_NOT_CONNECTED:
            return FT_DEVICE_NOT_CONNECTED;
        case ERROR_INVALID_PARAMETER:
            return FT_INVALID_PARAMETER;
        case ERROR_SEM_TIMEOUT:
            return FT_TIMEOUT;
        case ERROR_BUSY:
            return FT_BUSY;
        case ERROR_NO_MORE_ITEMS:
            return FT_NO_MORE_ITEMS;
        case ERROR_OPERATION_ABORTED:
            return FT_OPERATION_ABORTED;
        case ERROR_IO_INCOMPLETE:
            return FT_IO_INCOMPLETE;
        case ERROR_IO_PENDING:
            return FT_IO_PENDING;
        case ERROR_BAD_DEVICE:
            return FT_DEVICE_NOT_FOUND;
        case ERROR_NO_SYSTEM_RESOURCES:
            return FT_NO_SYSTEM_RESOURCES;
        default:
            return FT_OTHER_ERROR;
    }
}

// Call it straight after the failing call, since another Windows call in between may overwrite the
// thread's last error.
FT_STATUS map_last_error() { return map_error(GetLastError()); }

namespace {

struct layer_state {
    SRWLOCK init_guard = SRWLOCK_INIT;     // serialises the one-time set-up
    std::atomic<bool> initialised{false};  // atomic; set once the locks exist
    std::atomic<int> init_count{0};        // atomic
    // Created once under init_guard, then read-only for the life of the process.
    std::unique_ptr<critical_section> text_open_lock;
    HANDLE open_lock = nullptr;
    HANDLE list_lock = nullptr;

    SRWLOCK registry_lock = SRWLOCK_INIT;
    // Each record owns the one after it through next, so the head owns the whole chain.
    std::unique_ptr<driver_handle> head;  // guarded by registry_lock; newest first
};

// Kept for the life of the process; never destroyed, so that threads still
// running at exit find their locks.
layer_state& state() {
    static layer_state* s = new layer_state;
    return *s;
}

class shared_hold {
  public:
    explicit shared_hold(SRWLOCK& l) : l_(l) {
        note_acquire(lock_rank::registry);
        AcquireSRWLockShared(&l_);
    }
    ~shared_hold() {
        ReleaseSRWLockShared(&l_);
        note_release(lock_rank::registry);
    }
    shared_hold(const shared_hold&) = delete;
    shared_hold& operator=(const shared_hold&) = delete;

  private:
    SRWLOCK& l_;
};

// Changes to the registry take this hold and lookups take shared_hold. Both count as
// lock_rank::registry whichever lock they are given.
class exclusive_hold {
  public:
    explicit exclusive_hold(SRWLOCK& l) : l_(l) {
        note_acquire(lock_rank::registry);
        AcquireSRWLockExclusive(&l_);
    }
    ~exclusive_hold() {
        ReleaseSRWLockExclusive(&l_);
        note_release(lock_rank::registry);
    }
    exclusive_hold(const exclusive_hold&) = delete;
    exclusive_hold& operator=(const exclusive_hold&) = delete;

  private:
    SRWLOCK& l_;
};

// Indexed by rank; ranks start at 1, so slot 0 stays unused.
thread_local int held_ranks[lock_rank_count] = {};  // owner thread only: locks of each rank it holds
std::atomic<int> order_violations{0};               // atomic

// Call with the registry lock held and closing seen false. begin_close needs that lock
// exclusively, so no user can be added once a record is closing.
handle_ref pin(driver_handle* h) {
    h->users.fetch_add(1, std::memory_order_acq_rel);
    return handle_ref(h);
}

}  // namespace

// Counts one violation for each rank held at or above the new one, then lets the caller go on. A
// thread holding open (3) that asks for notify (2) adds one; taking the same rank twice also
// counts.
void note_acquire(lock_rank rank) {
    const int r = static_cast<int>(rank);
    for (int higher = r; higher < lock_rank_count; ++higher)
        if (held_ranks[higher] > 0) order_violations.fetch_add(1, std::memory_order_relaxed);
    ++held_ranks[r];
}

void note_release(lock_rank rank) { --held_ranks[static_cast<int>(rank)]; }

int lock_order_violations() { return order_violations.load(); }

bool init_layer() {
    layer_state& s = state();
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // lock handles written before it.
    if (s.initialised.load(std::memory_order_acquire)) return true;
    exclusive_hold hold(s.init_guard);
    if (s.initialised.load(std::memory_order_relaxed)) return true;
    // Survives a failed attempt, so a retry reuses it instead of making another.
    if (!s.text_open_lock) s.text_open_lock = std::make_unique<critical_section>(lock_rank::list_or_text);
    unique_handle open(CreateMutexW(nullptr, FALSE, nullptr));
    unique_handle list(CreateMutexW(nullptr, FALSE, nullptr));
    // If just one mutex was made, its unique_handle closes it here, and the next call tries again.
    if (!open || !list) return false;
    s.open_lock = open.release();
    s.list_lock = list.release();
    s.init_count.fetch_add(1, std::memory_order_relaxed);
    s.initialised.store(true, std::memory_order_release);
    return true;
}

int layer_init_count() { return state().init_count.load(); }

// These three are usable only after init_layer has returned true; before that the handles are null
// and text_open_lock may dereference a null pointer.
HANDLE open_lock() { return state().open_lock; }
HANDLE list_lock() { return state().list_lock; }
critical_section& text_open_lock() { return *state().text_open_lock; }

// The caller's value is only compared with registered addresses, never dereferenced, so a stale or
// made-up handle gives an empty reference. The record is pinned before the shared lock is dropped,
// which leaves no gap for a closer to free it.
handle_ref find_handle(FT_HANDLE handle) {
    layer_state& s = state();
    if (!handle) return {};
    shared_hold hold(s.registry_lock);
    for (driver_handle* h = s.head.get(); h; h = h->next.get())
        if (h == handle) return h->closing.load() ? handle_ref() : pin(h);
    return {};
}

// Unlike find_handle, it passes over a closing record and keeps looking for another with the same
// dev_inst.
handle_ref find_by_dev_inst(DWORD dev_inst) {
    layer_state& s = state();
    shared_hold hold(s.registry_lock);
    for (driver_handle* h = s.head.get(); h; h = h->next.get())
        if (h->dev_inst == dev_inst && !h->closing.load()) return pin(h);
    return {};
}

void register_handle(std::unique_ptr<driver_handle> record) {
    layer_state& s = state();
    exclusive_hold hold(s.registry_lock);
    // The old chain must move into next first; assigning head before that would destroy every
    // record already registered.
    record->next = std::move(s.head);
    s.head = std::move(record);
}

// The record stays linked, and owned by the registry, until unregister; from here on lookups just
// refuse it.
driver_handle* begin_close(FT_HANDLE handle) {
    layer_state& s = state();
    if (!handle) return nullptr;
    exclusive_hold hold(s.registry_lock);
    for (driver_handle* h = s.head.get(); h; h = h->next.get()) {
        if (h != handle) continue;
        // The exchange lets one closer win: a second call for the same handle finds true and gets
        // null.
        if (h->closing.exchange(true)) return nullptr;
        return h;
    }
    return nullptr;
}

// Walks the owning links rather than the records, so removing the head needs no special case. The
// caller receives ownership, and the record is then destroyed outside the registry lock.
std::unique_ptr<driver_handle> unregister(driver_handle* record) {
    layer_state& s = state();
    exclusive_hold hold(s.registry_lock);
    for (std::unique_ptr<driver_handle>* link = &s.head; *link; link = &(*link)->next) {
        if (link->get() != record) continue;
        // Ownership is taken out of the link before the link is overwritten with next, so the
        // record survives to be returned.
        std::unique_ptr<driver_handle> owned = std::move(*link);
        *link = std::move(owned->next);
        return owned;
    }
    return nullptr;
}

void release_user(driver_handle& record) {
    // The decrement and the wake-up both under users_lock: the closer frees
    // the record once it has seen no user under that lock, so releasing the
    // lock is the last thing a user does with the record.
    AcquireSRWLockExclusive(&record.users_lock);
    // fetch_sub returns the count before the decrement, so 1 means this was the last user. With
    // two users the first to leave sees 2 and wakes nobody.
    if (record.users.fetch_sub(1) == 1 && record.closing.load()) WakeAllConditionVariable(&record.users_left);
    ReleaseSRWLockExclusive(&record.users_lock);
}

// Call after begin_close, when the count can only fall. A thread that still holds a handle_ref on
// this record would wait here forever.
void wait_until_unused(driver_handle& record) {
    // The sleep gives up users_lock and retakes it before returning; the loop tests the count
    // again because a wake-up can be spurious.
    AcquireSRWLockExclusive(&record.users_lock);
    while (record.users.load() > 0) SleepConditionVariableSRW(&record.users_left, &record.users_lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&record.users_lock);
}

bool send_request(driver_handle& record, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                  DWORD* returned) {
    // DeviceIoControl needs somewhere to store the byte count when no OVERLAPPED is passed, even
    // if the caller does not want it.
    DWORD ignored = 0;
    return port().device_io_control(record.device.get(), code, in, in_size, out, out_size,
                                    returned ? returned : &ignored, nullptr) != FALSE;
}

device_info_set::device_info_set()
    : set_(port().get_class_devs(&driver_interface_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}

device_info_set::~device_info_set() {
    if (valid()) port().destroy_device_info_list(set_);
}

// Each failure ends the count, not just running out of items. With two interfaces, indexes 0 and 1
// succeed, 2 fails and the result is 2.
DWORD device_info_set::count_interfaces() const {
    DWORD n = 0;
    for (;;) {
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI rejects the structure unless cbSize is set before the call.
        data.cbSize = sizeof data;
        if (!port().enum_device_interfaces(set_, nullptr, &driver_interface_guid, n, &data)) break;
        ++n;
    }
    return n;
}

}  // namespace fifolynx::win
