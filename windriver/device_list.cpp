// The device list: FT_CreateDeviceInfoList rebuilds it, FT_GetDeviceInfoList
// and FT_GetDeviceInfoListEx copy it out.
#include "layer.hpp"

#include <cstring>
#include <new>

namespace fifolynx::win {
namespace {

// FT_CreateDeviceInfoList empties this and later swaps in a finished list; the two getters only
// copy from it, so they report the devices as of the last rebuild.
std::vector<FT_DEVICE_INFO> device_list;  // guarded by list_lock

// The thresholds are tested from the largest down, because 1024 would also pass the 512 test. So
// 1024 gives FT_FLAGS_SUPERSPEED, 512 gives FT_FLAGS_HISPEED and 64 gives 0.
uint32_t flags_for(uint16_t max_packet_size) {
    if (max_packet_size >= 1024) return FT_FLAGS_SUPERSPEED;
    if (max_packet_size >= 512) return FT_FLAGS_HISPEED;
    return 0;
}

// Leaves handle and loc_id to the caller: the handle depends on who holds the device, and the
// location takes a driver request.
void fill_identity(FT_DEVICE_INFO& entry, const driver_handle& record) {
    entry.flags = flags_for(record.max_packet_size);
    entry.type = record.chip_type;
    entry.id = record.id;
    std::memcpy(entry.serial_number, record.serial_number, sizeof entry.serial_number);
    std::memcpy(entry.description, record.description, sizeof entry.description);
}

}  // namespace
}  // namespace fifolynx::win

using namespace fifolynx::win;

extern "C" {

FT_STATUS FT_CreateDeviceInfoList(uint32_t* count) {
    if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
    // Held for the whole rebuild, driver requests included, so a getter on another thread waits
    // for it to finish.
    mutex_hold hold(list_lock(), lock_rank::list_or_text);
    if (!count) return FT_INVALID_PARAMETER;
    // Emptied before anything can fail, so that each error return below leaves an empty list and a
    // count of 0.
    device_list.clear();
    *count = 0;

    device_info_set set;
    // Tested before valid(), which also rejects null and would turn this case into FT_OTHER_ERROR.
    if (set.is_null()) return FT_DEVICE_NOT_FOUND;
    if (!set.valid()) return FT_OTHER_ERROR;
    const DWORD n = set.count_interfaces();
    // Filled aside and moved into device_list only after the loop has finished, so an early return
    // never leaves a partial list.
    std::vector<FT_DEVICE_INFO> entries;
    try {
        entries.assign(n, FT_DEVICE_INFO{});
    } catch (const std::bad_alloc&) {
        return FT_INSUFFICIENT_RESOURCES;
    }

    for (DWORD i = 0; i < n; ++i) {
        FT_DEVICE_INFO& entry = entries[i];
        driver_handle* record = nullptr;
        if (open_device_at(i, &record) == FT_OK) {
            // Not held anywhere: opened just to read its identity.
            fill_identity(entry, *record);
            entry.handle = nullptr;
            if (!query_location(*record, &entry.loc_id)) entry.loc_id = 0;
            close_record(record);
            continue;
        }
        // Held open, by this process or by another one.
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        // Interfaces were counted, but this looks up a device by the same index i. A failure drops
        // the entries gathered so far.
        if (!port().enum_device_info(set.get(), i, &info)) return FT_OK;  // keeps the empty list
        // held pins the record until the end of this if/else, so a concurrent FT_Close cannot free
        // it during query_location.
        if (handle_ref held = find_by_dev_inst(info.DevInst)) {
            fill_identity(entry, *held.get());
            entry.handle = held->self;
            if (!query_location(*held.get(), &entry.loc_id)) entry.loc_id = 0;
        } else {
            entry.flags = FT_FLAGS_OPENED;
            entry.type = FT_DEVICE_UNKNOWN;
        }
    }
    device_list = std::move(entries);
    *count = n;
    return FT_OK;
}

// Copies at most capacity entries but reports the full size: with 3 devices and a capacity of 2 it
// copies 2 and sets count to 3. A null list just asks for the count.
FT_STATUS FT_GetDeviceInfoListEx(FT_DEVICE_INFO* list, uint32_t capacity, uint32_t* count) {
    if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
    mutex_hold hold(list_lock(), lock_rank::list_or_text);
    const size_t n = device_list.size();
    if (list && n) std::memcpy(list, device_list.data(), (n < capacity ? n : capacity) * sizeof(FT_DEVICE_INFO));
    if (count) *count = static_cast<uint32_t>(n);
    return FT_OK;
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_INFO* list, uint32_t* count) {
    if (!count) return FT_INVALID_PARAMETER;
    if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
    mutex_hold hold(list_lock(), lock_rank::list_or_text);
    // The caller's array has room for the count last reported.
    if (list && !device_list.empty())
        std::memcpy(list, device_list.data(), device_list.size() * sizeof(FT_DEVICE_INFO));
    *count = static_cast<uint32_t>(device_list.size());
    return FT_OK;
}

}  // extern "C"
