/*
 * Simulates the SetupAPI and device-file calls of the layer in memory, so tests can run without
 * hardware. The constructor installs a table of static functions that find the one live object
 * through instance. Requests that cannot be served yet are parked per device, and later data,
 * messages, releases or cancels turn them into entries of a completion queue. A separate thread
 * works off that queue and fills in the caller's OVERLAPPED, so transfers finish asynchronously,
 * as with a real driver. One mutex guards devices, files, snapshots and the queue, and the helpers
 * that park or complete requests expect it to be held.
 */
#include "standin_driver.hpp"

#include "layer.hpp"

#include <algorithm>
#include <cstring>

namespace fifolynx::win::test {

namespace {
// NTSTATUS values, because GetOverlappedResult expects one in OVERLAPPED::Internal. Those with the
// top bit set need the cast to fit the signed LONG.
constexpr LONG status_success = 0;
constexpr LONG status_pending = 0x103;
constexpr LONG status_cancelled = static_cast<LONG>(0xC0000120);
constexpr LONG status_io_timeout = static_cast<LONG>(0xC00000B5);
constexpr LONG status_device_not_connected = static_cast<LONG>(0xC000009D);

void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low byte first: 0x00020100 is stored as 00 01 02 00.
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

standin_driver* standin_driver::instance = nullptr;

// The index sets apart everything a caller may select by: for i = 2 the serial is FT1002, dev_inst
// 0x1002 and the location 0x00020102.
device_config make_device(int i) {
    device_config c;
    c.path = L"\\\\?\\usb#vid_0403&pid_601f#0000" + std::to_wstring(i) + L"#{d1e8fe6a-ab75-4d9e-97d2-06fa22c7736c}";
    c.dev_inst = 0x1000 + static_cast<DWORD>(i);
    c.serial = "FT" + std::to_string(1000 + i);
    c.description = "Lynx SuperSpeed-FIFO Bridge";
    c.identity = 1u << 25;  // FT601
    c.location = 0x00020100u + static_cast<uint32_t>(i);
    return c;
}

standin_driver::standin_driver() {
    // The list is positional and must follow the member order of the port. GetOverlappedResult is
    // the real one, which works because completions fill in the OVERLAPPED the way Windows does.
    port_ = {get_class_devs,
             enum_device_interfaces,
             get_device_interface_detail,
             enum_device_info,
             destroy_device_info_list,
             create_file,
             device_io_control,
             GetOverlappedResult,
             wait_for_completion,
             cancel_io,
             close_device};
    instance = this;
    completer_ = std::thread([this] { run_completions(); });
    // Comes last, since a call through the port needs instance and the completion thread to be
    // there already.
    set_driver_port(&port_);
}

standin_driver::~standin_driver() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the completion thread cannot miss it between testing its
        // condition and going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread empties the queue before it ends, so completions already queued still reach their
    // callers.
    completer_.join();
    set_driver_port(nullptr);
    for (auto& [file, dev] : files_) CloseHandle(file);
    instance = nullptr;
}

// The position serves as the device number. It stays valid because devices are marked absent and
// not removed.
int standin_driver::add(device_config config) {
    std::lock_guard lock(mutex_);
    device d;
    d.config = std::move(config);
    devices_.push_back(std::move(d));
    return static_cast<int>(devices_.size() - 1);
}

void standin_driver::unplug(int n) {
    std::lock_guard lock(mutex_);
    device& d = devices_[n];
    d.present = false;
    // Null for both file and record matches every parked request. The file itself stays open until
    // close_device is called.
    cancel_parked(d, nullptr, nullptr, status_device_not_connected);
}

void standin_driver::set_held_elsewhere(int n, bool held) {
    std::lock_guard lock(mutex_);
    devices_[n].config.held_elsewhere = held;
}

// A set value is returned in place of a device list, whatever it is; an empty optional brings back
// the normal behaviour.
void standin_driver::set_get_class_devs_result(std::optional<HDEVINFO> result) {
    std::lock_guard lock(mutex_);
    class_devs_result_ = result;
}

// The lock covers only the lookup. The caller changes the configuration without it, so this
// belongs in a moment when no request is running.
device_config& standin_driver::config(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].config;
}

// Serves parked reads of this pipe in order of arrival. Normally a read ends with whatever is
// there: 5 bytes end a read of 16, and the next read stays parked because the queue is empty. With
// whole_reads the read keeps its 5 bytes and waits for 11 more.
void standin_driver::push_in(int n, uint8_t pipe, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    device& d = devices_[n];
    auto& q = d.in_data[pipe];
    q.insert(q.end(), bytes.begin(), bytes.end());
    // The index moves on only when an entry stays, because erasing one shifts the next into its
    // place.
    for (size_t i = 0; i < d.parked_reads.size();) {
        if (d.whole_reads && d.parked_reads[i].pipe == pipe) {
            // Works on the parked entry itself and not on a copy, so that the filled count lasts
            // until the next push.
            if (feed_read(d, d.parked_reads[i]))
                d.parked_reads.erase(d.parked_reads.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        } else if (d.parked_reads[i].pipe == pipe && !q.empty()) {
            request r = d.parked_reads[i];
            d.parked_reads.erase(d.parked_reads.begin() + static_cast<std::ptrdiff_t>(i));
            complete_read(d, r);
        } else {
            ++i;
        }
    }
}

size_t standin_driver::held(int n, uint8_t pipe) {
    std::lock_guard lock(mutex_);
    return devices_[n].in_data[pipe].size();
}

// Drops undelivered input and queued messages. Parked requests and the record of written data are
// left alone.
void standin_driver::reset_pipes(int n) {
    std::lock_guard lock(mutex_);
    devices_[n].in_data.clear();
    devices_[n].messages.clear();
}

std::vector<uint8_t> standin_driver::written(int n, uint8_t pipe) {
    std::lock_guard lock(mutex_);
    return devices_[n].out_data[pipe];
}

// Looked up when a transfer completes and not when it is issued, so it also affects transfers
// already parked.
void standin_driver::set_transfers_time_out(int n, bool on) {
    std::lock_guard lock(mutex_);
    devices_[n].time_out = on;
}

// Switching this off affects new writes only; those already parked still need release_writes.
void standin_driver::hold_writes(int n, bool on) {
    std::lock_guard lock(mutex_);
    devices_[n].hold_writes = on;
}

void standin_driver::release_writes(int n, size_t count) {
    std::lock_guard lock(mutex_);
    device& d = devices_[n];
    // Asking for more than is parked is allowed: with 2 parked, a count of 5 completes 2, the
    // oldest first.
    const size_t taken = std::min(count, d.parked_writes.size());
    for (size_t i = 0; i < taken; ++i) complete_write(d, d.parked_writes[i]);
    d.parked_writes.erase(d.parked_writes.begin(), d.parked_writes.begin() + static_cast<std::ptrdiff_t>(taken));
}

void standin_driver::notify(int n, std::array<uint8_t, 4> message) {
    std::lock_guard lock(mutex_);
    post_message(devices_[n], message);
}

// Hands the message to the oldest parked wait or queues it for the next one. It is separate from
// notify because complete_read calls it with the mutex already held.
void standin_driver::post_message(device& d, std::array<uint8_t, 4> message) {
    if (d.parked_waits.empty()) {
        d.messages.push_back(message);
        return;
    }
    request r = d.parked_waits.front();
    d.parked_waits.erase(d.parked_waits.begin());
    complete_later(
        {r.overlapped, r.event, status_success, 4, std::vector<uint8_t>(message.begin(), message.end()), r.out});
}

// Counts successful opens only; create_file returns before this for a refused one.
int standin_driver::opens(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].opens;
}
int standin_driver::closes(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].closes;
}
int standin_driver::open_files(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].open_files;
}
int standin_driver::requests(int n, DWORD code) {
    std::lock_guard lock(mutex_);
    auto it = devices_[n].requests.find(code);
    // Uses find, so asking about a code that was not requested adds no entry. Requests that failed
    // are included.
    return it == devices_[n].requests.end() ? 0 : it->second;
}
// Counts the calls made on an open file, including those that found nothing to cancel.
int standin_driver::cancels(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].cancels;
}
int standin_driver::stalled_reads(int n) {
    std::lock_guard lock(mutex_);
    return devices_[n].stalled_reads;
}
void standin_driver::stall_reads(int n, bool on) {
    {
        std::lock_guard lock(mutex_);
        devices_[n].stall_reads = on;
    }
    // Waiting reads check the flag again when woken, so this wake-up matters when stalling is
    // switched off and does no harm when it is switched on.
    unstalled_.notify_all();
}
int standin_driver::pending_waits(int n) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_[n].parked_waits.size());
}
int standin_driver::pending_reads(int n) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_[n].parked_reads.size());
}
int standin_driver::pending_writes(int n) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_[n].parked_writes.size());
}
void standin_driver::set_whole_reads(int n, bool on) {
    std::lock_guard lock(mutex_);
    devices_[n].whole_reads = on;
}

// Atomic and read without the mutex, because wait_for_completion does not hold the mutex while it
// waits.
int standin_driver::completion_waiters() { return completion_waiters_.load(); }

// The action runs once, in the first wait that times out after this call.
void standin_driver::at_wait_expiry(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    expiry_action_ = std::move(action);
}

int standin_driver::queued_messages(int n) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_[n].messages.size());
}

// Polls without holding the mutex, so the predicate may call the locking members. ms counts the
// polls, and real time can be longer because Sleep(1) may oversleep. The last check means that
// even 0 tests the predicate once.
bool standin_driver::wait_for(const std::function<bool()>& pred, int ms) {
    for (int waited = 0; waited < ms; ++waited) {
        if (pred()) return true;
        Sleep(1);
    }
    return pred();
}

// ---- completions -------------------------------------------------------

HANDLE standin_driver::go_pending(OVERLAPPED* overlapped) {
    // Set before the request can be completed. A value left from an earlier transfer would make
    // the record look finished.
    overlapped->Internal = static_cast<ULONG_PTR>(status_pending);
    overlapped->InternalHigh = 0;
    HANDLE event = nullptr;
    if (overlapped->hEvent) {
        // An event still signalled from an earlier transfer would end the caller's wait at once.
        ResetEvent(overlapped->hEvent);
        // Like the kernel, keep the event alive until the completion has
        // signalled it, even if the caller closes its handle first.
        DuplicateHandle(GetCurrentProcess(), overlapped->hEvent, GetCurrentProcess(), &event, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
    // The duplicate belongs to the request from here on, and run_completions closes it. It is null
    // when the caller gave no event.
    return event;
}

// Callers hold the mutex. Even a request that can be served at once goes through the queue and so
// finishes on the other thread.
void standin_driver::complete_later(completion c) {
    completions_.push_back(std::move(c));
    wake_.notify_all();
}

void standin_driver::run_completions() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !completions_.empty(); });
        // The wait ends on stopping or on work, so an empty queue here means stopping. Entries
        // still queued are handled first.
        if (completions_.empty()) return;
        completion c = std::move(completions_.front());
        completions_.pop_front();
        // As the I/O manager does: data, byte count, status, then the event.
        if (c.out && !c.data.empty()) std::memcpy(c.out, c.data.data(), c.data.size());
        c.overlapped->InternalHigh = c.bytes;
        // Keeps the data and byte count from becoming visible after the status, which is what a
        // polling caller looks at.
        std::atomic_thread_fence(std::memory_order_release);
        // From here on the caller may return and free the record.
        InterlockedExchangePointer(reinterpret_cast<PVOID*>(&c.overlapped->Internal),
                                   reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(c.status))));
        // Uses the copied handle and not the caller's record, which may be gone by now.
        if (c.event) {
            SetEvent(c.event);
            CloseHandle(c.event);
        }
    }
}

// Delivers what is queued, up to the size asked for. With 10 bytes queued and a read of 4, 4 are
// delivered and 6 stay; under announces::leftovers a message then names those 6.
void standin_driver::complete_read(device& d, const request& r) {
    auto& q = d.in_data[r.pipe];
    const DWORD n = static_cast<DWORD>(std::min<size_t>(q.size(), r.out_size));
    // The completion gets its own copy, because the caller's buffer is written later by the
    // completion thread.
    std::vector<uint8_t> data(q.begin(), q.begin() + n);
    q.erase(q.begin(), q.begin() + n);
    complete_later({r.overlapped, r.event, d.time_out ? status_io_timeout : status_success, n, std::move(data), r.out});
    if (d.config.announce == announces::leftovers && !q.empty()) {
        // The message's count is 16 bits wide: more than that is named as 65535.
        const auto left = static_cast<uint16_t>(std::min<size_t>(q.size(), 0xFFFF));
        // Low byte first: 300 bytes left are announced as 2C 01, and 70000 as FF FF.
        post_message(d, {r.pipe, 0x00, static_cast<uint8_t>(left & 0xFF), static_cast<uint8_t>(left >> 8)});
    }
}

// Adds to a read until it is full and returns true once it is completed; the caller then has to
// drop the request. For a read of 8, a push of 5 leaves it at 5, and a further push of 6 gives it
// 3 and leaves 3 queued.
bool standin_driver::feed_read(device& d, request& r) {
    auto& q = d.in_data[r.pipe];
    const DWORD n = static_cast<DWORD>(std::min<size_t>(q.size(), r.out_size - r.filled));
    std::copy(q.begin(), q.begin() + n, r.out + r.filled);
    q.erase(q.begin(), q.begin() + n);
    r.filled += n;
    if (r.filled < r.out_size) return false;
    // The bytes are already in the caller's buffer, so the completion carries only the status and
    // the count.
    complete_later({r.overlapped, r.event, d.time_out ? status_io_timeout : status_success, r.filled, {}, nullptr});
    return true;
}

void standin_driver::complete_write(device& d, const request& r) {
    auto& sink = d.out_data[r.pipe];
    // For a write, out is the source buffer. A held write is read only on release, so its buffer
    // must stay valid until then.
    sink.insert(sink.end(), r.out, r.out + r.out_size);
    complete_later({r.overlapped, r.event, d.time_out ? status_io_timeout : status_success, r.out_size, {}, nullptr});
}

// Ends the parked requests that match both filters, where null matches anything, and returns how
// many there were. They report 0 bytes, even a whole read that was partly filled.
int standin_driver::cancel_parked(device& d, HANDLE file, OVERLAPPED* only, LONG status) {
    int ended = 0;
    for (auto* list : {&d.parked_reads, &d.parked_writes, &d.parked_waits}) {
        for (size_t i = 0; i < list->size();) {
            request r = (*list)[i];
            if ((file && r.file != file) || (only && r.overlapped != only)) {
                ++i;
                continue;
            }
            list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
            complete_later({r.overlapped, r.event, status, 0, {}, nullptr});
            ++ended;
        }
    }
    return ended;
}

// ---- SetupAPI ----------------------------------------------------------

standin_driver::snapshot* standin_driver::find_snapshot(HDEVINFO set) {
    // The set handle is the snapshot's address. It is compared without being followed, so an
    // unknown handle just finds nothing.
    for (auto& s : snapshots_)
        if (reinterpret_cast<HDEVINFO>(s.get()) == set) return s.get();
    return nullptr;
}

HDEVINFO WINAPI standin_driver::get_class_devs(const GUID* guid, PCWSTR enumerator, HWND, DWORD flags) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    if (self.class_devs_result_) return *self.class_devs_result_;
    auto s = std::make_unique<snapshot>();
    // A query for another interface class or with other flags gets a valid but empty list, not an
    // error.
    const bool ours = guid && IsEqualGUID(*guid, driver_interface_guid) && !enumerator &&
                      flags == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The list is fixed at this point, so a later unplug does not shift the indexes of an
    // enumeration in progress.
    for (size_t i = 0; ours && i < self.devices_.size(); ++i)
        if (self.devices_[i].present) s->devices.push_back(static_cast<int>(i));
    auto* handle = reinterpret_cast<HDEVINFO>(s.get());
    self.snapshots_.push_back(std::move(s));
    return handle;
}

BOOL WINAPI standin_driver::enum_device_interfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID* guid, DWORD index,
                                                   PSP_DEVICE_INTERFACE_DATA data) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    snapshot* s = self.find_snapshot(set);
    DWORD error = ERROR_SUCCESS;
    if (!s || !data)
        error = ERROR_INVALID_HANDLE;
    else if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        error = ERROR_INVALID_USER_BUFFER;
    else if (!guid || !IsEqualGUID(*guid, driver_interface_guid) || index >= s->devices.size())
        error = ERROR_NO_MORE_ITEMS;
    if (error) {
        SetLastError(error);
        return FALSE;
    }
    data->InterfaceClassGuid = *guid;
    data->Flags = SPINT_ACTIVE;
    // Carries the device number to get_device_interface_detail. It is stored plus one, so that 0
    // can mean a record that was not filled in.
    data->Reserved = static_cast<ULONG_PTR>(s->devices[index]) + 1;
    return TRUE;
}

BOOL WINAPI standin_driver::get_device_interface_detail(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                                        PDWORD required, PSP_DEVINFO_DATA) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    if (!self.find_snapshot(set) || !data || data->Reserved == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring& path = self.devices_[data->Reserved - 1].config.path;
    // Counts the fixed part and the path with its terminator: 10 characters after an offset of 4
    // need 4 + 11 * 2 = 26 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (path.size() + 1) * sizeof(wchar_t));
    if (required) *required = needed;
    // The usual first call has no buffer: it fails with this error after the needed size was
    // stored, and the caller comes back with enough room.
    if (!detail || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize holds the size of the fixed structure and not that of the allocated buffer.
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    return TRUE;
}

BOOL WINAPI standin_driver::enum_device_info(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    snapshot* s = self.find_snapshot(set);
    if (!s || !info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (index >= s->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Uses the same snapshot order as enum_device_interfaces, so one index means the same device
    // in both.
    info->DevInst = self.devices_[s->devices[index]].config.dev_inst;
    return TRUE;
}

BOOL WINAPI standin_driver::destroy_device_info_list(HDEVINFO set) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    for (auto it = self.snapshots_.begin(); it != self.snapshots_.end(); ++it) {
        if (reinterpret_cast<HDEVINFO>(it->get()) != set) continue;
        // Erasing the entry frees the snapshot, so the handle is dead afterwards. A value set
        // through set_get_class_devs_result is not in the list unless it names a snapshot.
        self.snapshots_.erase(it);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// ---- the device file ---------------------------------------------------

HANDLE WINAPI standin_driver::create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                                          DWORD disposition, DWORD flags, HANDLE) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    // Remains the answer when no present device has exactly this path.
    DWORD error = ERROR_FILE_NOT_FOUND;
    for (size_t i = 0; i < self.devices_.size(); ++i) {
        device& d = self.devices_[i];
        if (!d.present || d.config.path != path) continue;
        if (access != (GENERIC_READ | GENERIC_WRITE) || disposition != OPEN_EXISTING ||
            !(flags & FILE_FLAG_OVERLAPPED)) {
            error = ERROR_INVALID_PARAMETER;
            break;
        }
        // The driver's device allows one open at a time.
        if (d.config.held_elsewhere || d.open_files > 0 || share != 0) {
            error = ERROR_SHARING_VIOLATION;
            break;
        }
        HANDLE file = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // a real handle stands for the file
        self.files_[file] = static_cast<int>(i);
        ++d.opens;
        ++d.open_files;
        return file;
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI standin_driver::close_device(HANDLE file) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    auto it = self.files_.find(file);
    if (it == self.files_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    device& d = self.devices_[it->second];
    // Requests of this file must be ended before it goes away, or their callers would wait without
    // end.
    self.cancel_parked(d, file, nullptr, status_cancelled);
    ++d.closes;
    --d.open_files;
    self.files_.erase(it);
    CloseHandle(file);
    return TRUE;
}

// Lets a test place an action exactly between a time-out and the caller's reaction to it. The
// caller still gets WAIT_TIMEOUT, although its request may have completed in the meantime.
DWORD WINAPI standin_driver::wait_for_completion(HANDLE event, DWORD ms) {
    standin_driver& self = *instance;
    ++self.completion_waiters_;
    const DWORD result = WaitForSingleObject(event, ms);
    if (result == WAIT_TIMEOUT) {
        std::function<void()> action;
        {
            std::lock_guard lock(self.mutex_);
            // Taken out under the mutex but run without it, since the action may call members that
            // lock it. The explicit reset is needed because a moved-from function has no defined
            // content.
            action = std::move(self.expiry_action_);
            self.expiry_action_ = nullptr;
        }
        if (action) {
            action();
            // Gives the completion set off by the action time to arrive, so the caller meets a
            // request that is already finished.
            WaitForSingleObject(event, 5000);
        }
    }
    --self.completion_waiters_;
    return result;
}

BOOL WINAPI standin_driver::cancel_io(HANDLE file, LPOVERLAPPED overlapped) {
    standin_driver& self = *instance;
    std::lock_guard lock(self.mutex_);
    auto it = self.files_.find(file);
    if (it == self.files_.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Counted before the search, so a cancel that comes too late is counted as well.
    ++self.devices_[it->second].cancels;
    // As CancelIoEx: ERROR_NOT_FOUND when no request of the file matched.
    if (self.cancel_parked(self.devices_[it->second], file, overlapped, status_cancelled) == 0) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI standin_driver::device_io_control(HANDLE file, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                                              DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped) {
    standin_driver& self = *instance;
    DWORD error;
    {
        std::unique_lock lock(self.mutex_);
        auto it = self.files_.find(file);
        // A stalled read is held before it is counted or parked, which keeps open the moment
        // between the caller's decision to read and the driver's knowledge of it.
        if (it != self.files_.end() && code == driver_requests.read_pipe && self.devices_[it->second].stall_reads) {
            const int n = it->second;
            ++self.devices_[n].stalled_reads;
            self.unstalled_.wait(lock, [&] { return !self.devices_[n].stall_reads; });
            --self.devices_[n].stalled_reads;
            // The wait gave up the mutex, so the file may have been closed in between and the old
            // iterator may be invalid.
            it = self.files_.find(file);
        }
        if (it == self.files_.end()) {
            error = ERROR_INVALID_HANDLE;
        } else {
            device& d = self.devices_[it->second];
            // Counted before the presence check and before parameters are examined, so refused
            // requests appear in the counts too.
            ++d.requests[code];
            error = d.present ? self.control(d, file, code, static_cast<uint8_t*>(in), in_size,
                                             static_cast<uint8_t*>(out), out_size, returned, overlapped)
                              : ERROR_DEVICE_NOT_CONNECTED;
        }
    }
    // Transfers and waits that were accepted return FALSE with ERROR_IO_PENDING, as overlapped
    // calls do.
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

// Answers one request with a Win32 error code. The caller holds the mutex and has checked that the
// device is present. Buffer sizes must match exactly, so a wrongly laid out request fails here
// instead of being half understood.
DWORD standin_driver::control(device& d, HANDLE file, DWORD code, uint8_t* in, DWORD in_size, uint8_t* out,
                              DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
    const request_table& rq = driver_requests;
    const device_config& c = d.config;
    auto done = [&](DWORD n) {
        if (returned) *returned = n;
        return DWORD{ERROR_SUCCESS};
    };
    if (code == rq.list_location) {
        if (in_size != 4 || out_size != 4 || get_u32(in) != 0) return ERROR_INVALID_PARAMETER;
        if (!c.location) return ERROR_GEN_FAILURE;
        put_u32(out, *c.location);
        return done(4);
    }
    if (code == rq.device_info) {
        // Input and output must be the same buffer, so the input is checked before anything is
        // written over it.
        if (in_size != 104 || out_size != 104 || in != out || get_u32(in) != 17) return ERROR_INVALID_PARAMETER;
        if (c.device_info_fails) return ERROR_GEN_FAILURE;
        put_u32(out, 0);
        // Vendor in the high half, product in the low: 0x0403 and 0x601F give 0x0403601F.
        put_u32(out + 8, static_cast<uint32_t>(c.vid) << 16 | c.pid);
        std::memset(out + 24, 0, 80);
        // The area was zeroed, so limits of 15 and 63 characters leave a terminator in the fields
        // at 24 to 39 and 40 to 103.
        std::memcpy(out + 24, c.serial.data(), std::min<size_t>(c.serial.size(), 15));
        std::memcpy(out + 40, c.description.data(), std::min<size_t>(c.description.size(), 63));
        return done(104);
    }
    if (code == rq.chip_config) {
        if (in_size != 152 || out_size != 152) return ERROR_INVALID_PARAMETER;
        if (c.chip_config_fails) return ERROR_BUSY;
        std::memset(out, 0, 152);
        put_u16(out + 140, c.optional_features);
        return done(152);
    }
    if (code == rq.device_descriptor) {
        if (in_size != 18 || out_size != 18) return ERROR_INVALID_PARAMETER;
        if (c.descriptor_fails) return ERROR_GEN_FAILURE;
        std::memset(out, 0, 18);
        // Laid out as a USB device descriptor: length 18, type 1, then the version at 2, the
        // vendor at 8 and the product at 10.
        out[0] = 18;
        out[1] = 1;
        put_u16(out + 2, c.bcd_usb);
        put_u16(out + 8, c.vid);
        put_u16(out + 10, c.pid);
        return done(18);
    }
    if (code == rq.vendor_read) {
        if (in_size != 522 || out_size != 522 || in[0] != 0xC0 || in[1] != 0x03) return ERROR_INVALID_PARAMETER;
        // The address comes in two 16-bit halves, high half first, each with its low byte first.
        // The bytes 01 00 00 84 give 0x18400.
        const uint32_t address = static_cast<uint32_t>(in[2] | in[3] << 8) << 16 | (in[4] | in[5] << 8);
        const unsigned length = in[6] | in[7] << 8;
        if (!c.identity || address != 0x18400 || length != 4) return ERROR_GEN_FAILURE;
        put_u32(out + 8, *c.identity);
        return done(522);
    }
    if (code == rq.descriptor) {
        uint64_t area = 0;
        if (in_size != 530 || out_size != 530 || in[0] != 3) return ERROR_INVALID_PARAMETER;
        // Copied because offset 4 need not be aligned for a 64-bit read.
        std::memcpy(&area, in + 4, 8);
        if (area != 514) return ERROR_INVALID_PARAMETER;
        // Type 3 asks for the serial and type 2 for the product text. A string set for the
        // descriptor wins over the one in device_info, so the two can be made to differ.
        const std::string* text = in[1] == 3   ? &(c.serial_string ? *c.serial_string : c.serial)
                                  : in[1] == 2 ? &(c.product_string ? *c.product_string : c.description)
                                               : nullptr;
        if (!text) return ERROR_GEN_FAILURE;
        uint8_t* d8 = out + 12;
        // The length must fit in one byte: 126 units give 2 + 252 = 254. The six characters of
        // FT1000 give 14.
        const size_t units = std::min<size_t>(text->size(), 126);
        d8[0] = static_cast<uint8_t>(2 + 2 * units);
        d8[1] = 3;
        for (size_t i = 0; i < units; ++i) put_u16(d8 + 2 + 2 * i, static_cast<uint8_t>((*text)[i]));
        return done(530);
    }
    if (code == rq.open_complete) return c.open_complete_error ? c.open_complete_error : done(0);
    if (code == rq.abort_notification) {
        // Ends the waits already parked. Queued messages stay and go to the next wait.
        for (const request& r : d.parked_waits)
            complete_later({r.overlapped, r.event, status_cancelled, 0, {}, nullptr});
        d.parked_waits.clear();
        return done(0);
    }
    if (code == rq.read_pipe || code == rq.write_pipe) {
        if (!overlapped || in_size != 1 || !out || out_size == 0) return ERROR_INVALID_PARAMETER;
        // The record must be marked pending before the request is completed or parked. The single
        // input byte is the pipe.
        request r{file, overlapped, go_pending(overlapped), out, out_size, in[0]};
        if (code == rq.write_pipe) {
            if (d.hold_writes)
                d.parked_writes.push_back(r);
            else
                complete_write(d, r);
        } else if (d.whole_reads) {
            if (!feed_read(d, r)) d.parked_reads.push_back(r);
        } else if (!d.in_data[r.pipe].empty()) {
            complete_read(d, r);
        } else {
            d.parked_reads.push_back(r);
        }
        // Returned even when the completion is already queued, so the caller has just one way to
        // learn the result.
        return ERROR_IO_PENDING;
    }
    if (code == rq.wait_notification) {
        if (!overlapped || in_size != 0 || out_size != 4) return ERROR_INVALID_PARAMETER;
        // Fails before the caller's record is touched, so no completion follows.
        if (c.wait_fails_at_once) return ERROR_GEN_FAILURE;
        HANDLE event = go_pending(overlapped);
        // Messages that came while no wait was parked are handed out first, oldest first, one for
        // each wait.
        if (!d.messages.empty()) {
            std::array<uint8_t, 4> m = d.messages.front();
            d.messages.pop_front();
            complete_later({overlapped, event, status_success, 4, std::vector<uint8_t>(m.begin(), m.end()), out});
        } else {
            d.parked_waits.push_back({file, overlapped, event, out, out_size, 0});
        }
        return ERROR_IO_PENDING;
    }
    return ERROR_INVALID_FUNCTION;
}

}  // namespace fifolynx::win::test
