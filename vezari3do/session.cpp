// Session and device list.
#include "session.hpp"

#include "device_checks.hpp"
#include "ft600_handle.hpp"
#include "ft600a_handle.hpp"
#include "ft603_handle.hpp"
#include "handle_registry.hpp"
#include "logging.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

namespace vezari3do {

namespace {

// The factory of the FT600 and FT601 rows: the chip revision picks the
// handler.  A chip of revision ft600a_handle::LAST_REVISION or lower
// (revision A) reports its GPIO levels on the notification endpoint and gets
// the handler that reads them there.  Empty when the revision could not be
// read.
std::unique_ptr<dev_handle> create_ft600_handle(handle_lib&& usb, FT_DEVICE_INFO& info) {
    // The revision is read through usb while this function still owns it; the move comes later, so
    // the chosen handler takes over the same open USB handle. A failed read returns null and the
    // handle closes with the parameter.
    const std::optional<uint32_t> revision = ft600_handle::read_chip_revision(usb);
    if (!revision) return nullptr;
    if (*revision <= ft600a_handle::LAST_REVISION)
        return std::make_unique<ft600a_handle>(std::move(usb), *revision, info);
    return std::make_unique<ft600_handle>(std::move(usb), *revision, info);
}

}  // namespace

// One table serves two steps: get_device_type takes the first row whose check accepts a device,
// and open_device later finds the row again by the type stored in the record.
const std::array<d3er_device_kind, 3> D3ER_DEVICE = {{
    {FT_DEVICE_600, "FT_DEVICE_600", &ft600_handle::is_geniune_device, &create_ft600_handle},
    {FT_DEVICE_601, "FT_DEVICE_601", &ft600_handle::is_geniune_device, &create_ft600_handle},
    {FT_DEVICE_603, "FT_DEVICE_603", &ft603_handle::is_geniune_device, &ft603_handle::create_handle},
}};

// Merges two sorted sets in one pass. With known {1, 3} and current {2, 3}, 1 departs, 2 arrives
// and 3, being in both, is skipped. Results are appended; the vectors are not cleared first.
void set_differences(const std::set<uint64_t>& known, const std::set<uint64_t>& current,
                     std::vector<uint64_t>& arrivals, std::vector<uint64_t>& departures) {
    auto k = known.begin();
    auto c = current.begin();
    while (k != known.end() || c != current.end()) {
        // The end tests come before the dereferences: when c is at its end, the loop condition
        // guarantees that k is not, so *k is readable.
        if (c == current.end() || (k != known.end() && *k < *c)) {
            departures.push_back(*k++);
        } else if (k == known.end() || *c < *k) {
            arrivals.push_back(*c++);
        } else {
            ++k;
            ++c;
        }
    }
}

// -------------------------------------------------------------------- session

session::session() : tracker(usb_access, *this) { update_d3er_dev_lists(); }

session::~session() {
    logging(FT_LOG_LEVEL_INFO, "Session Deinit\r\n");
    std::vector<std::unique_ptr<dev_handle>> closing;
    {
        lock_guard guard(mutex);
        // After the swap no lookup in opened can find a handle that is being closed, and the slow
        // part below can run without the lock.
        closing.swap(opened);
        for (auto& handle : closing) live_handles().withdraw(handle.get());
    }
    for (auto& handle : closing) {
        handle->close_pipes();
        live_handles().retire(handle.get());
        handle.reset();
    }
    // The tracker goes next (the last member), then the device list and the
    // known keys, then the USB access.
}

void session::device_arrived(device_lib& device, uint64_t key) {
    lock_guard guard(mutex);
    // known_keys is unset until the first scan. A device reported before that is still examined,
    // and when the scan meets it again add_d3er_device keeps the existing entry.
    if (known_keys) known_keys->insert(key);
    examine_device(device, key);
}

void session::device_left(uint64_t key) {
    lock_guard guard(mutex);
    if (known_keys) known_keys->erase(key);
    remove_d3er_device(key);
}

int session::register_hotplug_client(hotplug_client fn) {
    lock_guard guard(mutex);
    // 0 reports that listening could not be started; the client is then not stored.
    if (!tracker.listen()) return 0;
    int id = next_client++;
    clients.emplace(id, std::move(fn));
    return id;
}

void session::deregister_hotplug_client(int id) {
    lock_guard guard(mutex);
    // Callbacks run under this same lock, so a call from another thread waits for a callback in
    // progress, and the client is not called after this returns. An unknown id is ignored.
    clients.erase(id);
}

void session::tell_clients(bool arrived, const FT_DEVICE_INFO& info) {
    for (const auto& entry : clients) entry.second(arrived, info);
}

void session::update_d3er_dev_lists() {
    lock_guard guard(mutex);
    // A registered client means that listening has started, so device_arrived and device_left keep
    // the list current. Without clients, each update compares a fresh enumeration with known_keys.
    if (!clients.empty()) return;
    scan_locked();
}

void session::scan_locked() {
    std::set<uint64_t> current;
    usb_access.get_device_list([&](usb_device* device) {
        current.insert(device_lib(device).get_uid());
        return true;
    });

    std::vector<uint64_t> arrivals;
    std::vector<uint64_t> departures;
    // On the first scan everything present counts as an arrival.
    if (!known_keys)
        arrivals.assign(current.begin(), current.end());
    else
        set_differences(*known_keys, current, arrivals, departures);
    // Keys of devices of no supported kind are remembered too, so later scans do not examine them
    // again.
    known_keys = std::move(current);

    for (uint64_t key : departures) remove_d3er_device(key);
    if (arrivals.empty()) return;
    std::set<uint64_t> arrived(arrivals.begin(), arrivals.end());
    // The visitor runs inside this call, so still under the session lock.
    usb_access.get_device_list([&](usb_device* device) REQUIRES(mutex) {
        device_lib view(device);
        uint64_t key = view.get_uid();
        // A device plugged in between the two enumerations is in neither arrived nor known_keys,
        // so it is left for the next scan, which sees it as an arrival.
        if (arrived.count(key)) examine_device(view, key);
        return true;
    });
}

size_t session::get_device_count() {
    lock_guard guard(mutex);
    return devices.size();
}

bool session::get_device_info(const std::function<bool(const FT_DEVICE_INFO&)>& visitor) {
    lock_guard guard(mutex);
    for (const auto& entry : devices) {
        // The visitor runs under the session lock; its false ends the walk and becomes the result.
        // An empty list gives true.
        if (!visitor(entry.second.info)) return false;
    }
    return true;
}

void session::examine_device(device_lib& device, uint64_t key) {
    uint32_t type = get_device_type(device);
    if (type != FT_DEVICE_UNKNOWN) add_d3er_device(key, device, type);
}

uint32_t session::get_device_type(device_lib& device) {
    for (const d3er_device_kind& kind : D3ER_DEVICE) {
        if (kind.is_genuine(device)) return kind.type;
    }
    return FT_DEVICE_UNKNOWN;
}

void session::add_d3er_device(uint64_t key, device_lib& device, uint32_t type) {
    device_record record{};
    const usb_speed speed = device.get_usb_speed();
    uint16_t vid = 0;
    uint16_t pid = 0;
    if (!device.get_vid_pid(&vid, &pid)) return;

    handle_lib usb(device.get_raw(), &usb_access);
    // The strings below need an open device, so one that cannot be opened gets no record.
    if (!usb.opened()) return;

    FT_DEVICE_INFO& info = record.info;
    info.flags = speed == usb_speed::super ? FT_FLAGS_SUPERSPEED : speed == usb_speed::high ? FT_FLAGS_HISPEED : 0;
    info.handle = nullptr;
    info.type = type;
    // Vendor 0x1234 with product 0x5678 gives 0x12345678.
    info.id = static_cast<uint32_t>(vid) << 16 | pid;
    // Bus 2, address 5 gives 0x205, the value open_device_by_location compares with.
    info.loc_id = static_cast<uint32_t>(device.get_bus()) << 8 | device.get_device_address();
    // The serial number may run on into the description, which is read next.
    const device_text_fields text = text_fields(record.info);
    usb.get_serial_number(text.serial, text.serial_room);
    usb.get_description(text.description, text.description_room);
    record.bus = device.get_bus();
    record.port = device.get_port();
    record.address = device.get_device_address();
    uint8_t path[7] = {};
    int depth = device.get_topology(path);
    if (depth > 0)  // only the entries libusb reports; the rest stay 0
        std::memcpy(record.port_path, path, static_cast<size_t>(depth));

    // A key already listed keeps its old record, with its opened flag and handle, and clients are
    // not told a second time.
    auto inserted = devices.emplace(key, record);
    if (inserted.second) tell_clients(true, inserted.first->second.info);
    // The temporary USB handle closes here.
}

void session::remove_d3er_device(uint64_t key) {
    auto it = devices.find(key);
    if (it == devices.end()) return;
    // Clients are told before the erase because the info they receive lives in the record. A
    // handle still open on the device stays in opened; record_of then returns null for it.
    tell_clients(false, it->second.info);
    devices.erase(it);
}

std::unique_ptr<dev_handle> session::open_device_by_index(const guard&, size_t index) {
    // The index follows the order in which get_device_info visits the devices, and is valid only
    // while the list is unchanged.
    if (index >= devices.size()) return nullptr;
    auto it = std::next(devices.begin(), static_cast<std::ptrdiff_t>(index));
    return open_device(it->first, it->second);
}

std::unique_ptr<dev_handle> session::open_device_by_text(const guard&, const char* text, bool serial) {
    for (auto& entry : devices) {
        if (device_text_matches(entry.second.info, text, serial)) return open_device(entry.first, entry.second);
    }
    return nullptr;
}

std::unique_ptr<dev_handle> session::open_device_by_location(const guard&, uint32_t location) {
    for (auto& entry : devices) {
        if (entry.second.info.loc_id == location) return open_device(entry.first, entry.second);
    }
    return nullptr;
}

// Returns null when the device is gone, cannot be opened or its factory fails. The new handle is
// not yet registered; add_opened_handle does that.
std::unique_ptr<dev_handle> session::open_device(uint64_t key, device_record& record) {
    std::unique_ptr<dev_handle> result;
    usb_access.get_device_list([&](usb_device* device) {
        if (device_lib(device).get_uid() != key) return true;
        for (const d3er_device_kind& kind : D3ER_DEVICE) {
            if (kind.type != record.info.type) continue;
            handle_lib usb(device, &usb_access);
            if (!usb.opened()) continue;
            logging(FT_LOG_LEVEL_INFO, "Try to open device %s 0x%08X %s\r\n", kind.name, record.info.id,
                    record.info.description);
            result = kind.create_handle(std::move(usb), record.info);
            return false;
        }
        // The key has been found, so the enumeration stops even though no handle was made.
        return false;
    });
    return result;
}

// The pointer refers into devices, so use it only while holding the session lock.
device_record* session::record_of(const dev_handle& handle) {
    auto it = devices.find(handle.get_uid());
    return it == devices.end() ? nullptr : &it->second;
}

void session::add_opened_handle(const guard&, std::unique_ptr<dev_handle> handle) {
    if (device_record* record = record_of(*handle)) {
        record->info.flags |= FT_FLAGS_OPENED;
        record->info.handle = handle.get();
    }
    // Published before the move below, which leaves handle null.
    live_handles().publish(handle.get());
    opened.push_back(std::move(handle));
}

bool session::remove_opened_handle(const void* address) {
    std::unique_ptr<dev_handle> closing;
    {
        lock_guard guard(mutex);
        // The address is only compared, never dereferenced, so a stale pointer or a second close
        // just ends in false.
        auto it = std::find_if(opened.begin(), opened.end(),
                               [&](const std::unique_ptr<dev_handle>& h) { return h.get() == address; });
        if (it == opened.end()) {
            logging(FT_LOG_LEVEL_ERROR, "Cannot find handle %p in opened devices\r\n", address);
            return false;
        }
        if (device_record* record = record_of(**it)) {
            record->info.flags &= ~static_cast<uint32_t>(FT_FLAGS_OPENED);
            record->info.handle = nullptr;
        }
        // Ownership moves out before the erase; otherwise the erase would destroy the handle under
        // the lock with its pipes still open.
        closing = std::move(*it);
        opened.erase(it);
        // From here on no call can pin it: the registry's published handles
        // stay those of `opened`.
        live_handles().withdraw(address);
    }
    // Outside the session lock: the transfers in flight on this handle are
    // cancelled, and must have ended before the handle goes; a pinned call
    // that waits for the session lock gets it meanwhile.
    closing->close_pipes();
    live_handles().retire(closing.get());
    closing.reset();
    return true;
}

bool session::is_valid_handle(const void* address) {
    lock_guard guard(mutex);
    return std::any_of(opened.begin(), opened.end(),
                       [&](const std::unique_ptr<dev_handle>& h) { return h.get() == address; });
}

std::optional<FT_DEVICE_INFO> session::get_device_info_by_handle(const dev_handle& handle) {
    lock_guard guard(mutex);
    device_record* record = record_of(handle);
    if (!record) return std::nullopt;
    // Returns a copy, which stays usable after the lock is released and the record is gone.
    return record->info;
}

}  // namespace vezari3do
