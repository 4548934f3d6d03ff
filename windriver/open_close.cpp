// Opening a device interface, the identity queries made at open, FT_Create,
// FT_Close, FT_GetVIDPID, FT_StatusString and FT_GetLibraryVersion.
#include "layer.hpp"
#include "status_text.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace fifolynx::win {

namespace {

// Returns false when the request fails. The callers pass uninitialised stack arrays, and the same
// array is sent as the request and receives the reply, so it is cleared before it goes to the
// driver.
bool read_device_descriptor(driver_handle& record, uint8_t (&descriptor)[device_descriptor_size]) {
    std::memset(descriptor, 0, sizeof descriptor);
    return send_request(record, record.requests->device_descriptor, descriptor, sizeof descriptor, descriptor,
                        sizeof descriptor);
}

}  // namespace

// Copies `length` bytes of chip memory into `destination`, in pieces of at most vendor_read_chunk
// bytes. Each piece is its own request, and one buffer carries the request out and the reply back.
// `closing` is looked at before every piece, so a long read gives up soon after a close begins. On
// failure the pieces already copied stay in `destination`.
FT_STATUS read_chip_memory(driver_handle& record, uint32_t address, void* destination, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        if (record.closing.load()) return FT_INVALID_HANDLE;
        const uint32_t chunk = std::min<uint32_t>(length - done, vendor_read_chunk);
        std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[vendor_read_size]());
        if (!request) return FT_INSUFFICIENT_RESOURCES;
        request[0] = 0xC0;  // vendor request, device to host
        request[1] = 0x03;
        // The address goes out as two little-endian halves, the high one first. For the 4-byte
        // read at 0x18400, bytes 2-3 hold 0x0001, bytes 4-5 hold 0x8400 and bytes 6-7 hold the
        // length 4. The data comes back from byte 8 on.
        put_u16(&request[2], static_cast<uint16_t>(address >> 16));
        put_u16(&request[4], static_cast<uint16_t>(address & 0xFFFF));
        put_u16(&request[6], static_cast<uint16_t>(chunk));
        if (!send_request(record, record.requests->vendor_read, request.get(), vendor_read_size, request.get(),
                          vendor_read_size))
            return map_last_error();
        std::memcpy(static_cast<uint8_t*>(destination) + done, &request[8], chunk);
        // Only the last piece can be uneven, since every other one is 512 bytes. A length of 514
        // thus copies 512 and then 2 bytes and still reports an error, so callers must ask for
        // multiples of 4.
        if (chunk % 4 != 0) return FT_OTHER_ERROR;  // the chip reads whole 32-bit words
        address += chunk;
        done += chunk;
    }
    return FT_OK;
}

// `buffer` must be descriptor_area_size bytes long and initialised: it is copied into the request
// as well as overwritten by the reply. It keeps its old content when the request fails.
FT_STATUS query_string_descriptor(driver_handle& record, uint8_t index, uint8_t* buffer) {
    if (record.closing.load()) return FT_INVALID_HANDLE;
    std::unique_ptr<uint8_t[]> request(new (std::nothrow) uint8_t[descriptor_request_size]());
    if (!request) return FT_INSUFFICIENT_RESOURCES;
    request[0] = 3;  // string descriptor
    request[1] = index;
    // The size of the area takes eight bytes, 4 to 11, and the area itself follows at byte 12.
    // That ends at byte 526, inside the 530 bytes of the request.
    const uint64_t area = descriptor_area_size;
    std::memcpy(&request[4], &area, sizeof area);
    std::memcpy(&request[12], buffer, descriptor_area_size);
    if (!send_request(record, record.requests->descriptor, request.get(), descriptor_request_size, request.get(),
                      descriptor_request_size))
        return map_last_error();
    std::memcpy(buffer, &request[12], descriptor_area_size);
    return FT_OK;
}

// Writes `*location` only on success, so a caller must test the result before it uses the value.
bool query_location(driver_handle& record, uint32_t* location) {
    uint32_t in = 0;
    uint32_t out = 0;
    DWORD returned = 0;
    if (!send_request(record, record.requests->list_location, &in, sizeof in, &out, sizeof out, &returned))
        return false;
    *location = out;
    return true;
}

// Each output pointer may be null and is then skipped. `serial` needs room for 16 bytes and
// `description` for 32, since the whole fields are copied, terminator and padding included.
// Nothing is written unless the device information request succeeds.
FT_STATUS query_device_info(driver_handle& record, uint32_t* type, uint32_t* id, char* serial, char* description) {
    if (record.closing.load()) return FT_NOT_SUPPORTED;
    uint8_t info[device_info_record_size] = {};
    info[0] = FT_NOT_SUPPORTED;  // the driver writes 0 here on success
    // When the request fails without touching the buffer, the status placed in byte 0 above is
    // what the caller gets.
    if (!send_request(record, record.requests->device_info, info, sizeof info, info, sizeof info)) return get_u32(info);
    const device_info_reply reply = parse_device_info(info);
    if (reply.status != 0) return reply.status;
    if (type) {
        uint8_t identity[4] = {};
        // The identity register decides the chip type. If it cannot be read, the product id in the
        // device descriptor is used instead, and if that fails too the type is unknown; neither
        // failure makes the whole query fail.
        if (read_chip_memory(record, chip_identity_address, identity, sizeof identity) == FT_OK) {
            *type = type_from_identity(get_u32(identity));
        } else {
            uint8_t descriptor[device_descriptor_size];
            *type = read_device_descriptor(record, descriptor) ? type_from_device_descriptor(descriptor)
                                                               : uint32_t{FT_DEVICE_UNKNOWN};
        }
    }
    if (id) *id = reply.id;
    if (serial) std::memcpy(serial, reply.serial_number, sizeof reply.serial_number);
    if (description) std::memcpy(description, reply.description, sizeof reply.description);
    return FT_OK;
}

// Opens the interface at position `index` and registers a record for it. open_lock is held
// throughout, so opens run one at a time and do not overlap the final part of a close. On success
// the registry owns the record and `*out` is only a borrowed pointer, to be given up through
// close_record. On failure `*out` is left as it was.
FT_STATUS open_device_at(DWORD index, driver_handle** out) {
    if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
    mutex_hold hold(open_lock(), lock_rank::open);
    if (!out) return FT_INVALID_ARGS;

    // Declared outside the block below because the path in it is needed after the device set has
    // been released.
    std::unique_ptr<std::byte[]> detail;
    DWORD dev_inst = 0;
    {
        device_info_set set;
        if (!set.valid()) return FT_DEVICE_NOT_FOUND;
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (port().enum_device_interfaces(set.get(), nullptr, &driver_interface_guid, index, &data)) {
            DWORD required = 0;
            // This call only asks for the size. It is expected to fail for want of a buffer, so
            // `required` is checked and not the result.
            port().get_device_interface_detail(set.get(), &data, nullptr, 0, &required, nullptr);
            if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return FT_DEVICE_NOT_FOUND;
            detail.reset(new (std::nothrow) std::byte[required]());
            if (!detail) return FT_INSUFFICIENT_RESOURCES;
            auto* d = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.get());
            // SetupAPI wants the size of the fixed structure here, not that of the allocation,
            // which is longer by the rest of the path.
            d->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (!port().get_device_interface_detail(set.get(), &data, d, required, nullptr, nullptr))
                return FT_DEVICE_NOT_FOUND;
        } else if (GetLastError() != ERROR_NO_MORE_ITEMS) {
            // Running out of items is not treated as an error here: `detail` then stays empty and
            // the check after the block reports the missing device.
            return FT_DEVICE_NOT_FOUND;
        }
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (port().enum_device_info(set.get(), index, &info)) dev_inst = info.DevInst;
    }
    if (!detail) return FT_DEVICE_NOT_FOUND;

    // Nothing waits on the instance mutex; it marks the open instance.
    unique_handle instance(CreateMutexW(nullptr, FALSE, nullptr));
    if (!instance) return FT_DEVICE_NOT_OPENED;
    const auto* path = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail.get())->DevicePath;
    // Share mode 0: a device open anywhere else fails here.
    HANDLE file = port().create_file(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FT_DEVICE_NOT_OPENED;

    std::unique_ptr<driver_handle> record(new (std::nothrow) driver_handle);
    if (!record) {
        // Nothing owns the raw handle until record->device takes it, so this path has to close it
        // by hand.
        port().close_device(file);
        return FT_INSUFFICIENT_RESOURCES;
    }
    record->device.reset(file);
    record->instance_mutex = std::move(instance);
    record->interface_detail = std::move(detail);
    record->dev_inst = dev_inst;

    // The identity is complete before the record becomes visible to other
    // threads; a failed query leaves it zero and the open goes on.
    uint32_t type = 0;
    uint32_t id = 0;
    char serial[16];
    char description[32];
    if (query_device_info(*record, &type, &id, serial, description) == FT_OK) {
        record->chip_type = type;
        record->id = id;
        std::memcpy(record->serial_number, serial, sizeof serial);
        std::memcpy(record->description, description, sizeof description);
        record->self = record.get();
    }
    uint8_t descriptor[device_descriptor_size];
    // If the descriptor cannot be read, the record keeps the packet size it was constructed with.
    if (read_device_descriptor(*record, descriptor))
        record->max_packet_size = packet_size_from_device_descriptor(descriptor);

    *out = record.get();
    // The pointer is handed out first because the move empties `record`. From this call on other
    // threads can find the handle, and even close it.
    register_handle(std::move(record));
    return FT_OK;
}

// Closes in a fixed order: stop the reader, take the record out of the registry, cancel and wait
// for the transfers, then destroy it. Must not run on the reader's own thread, nor while the
// caller holds a handle_ref to the record, since it waits for both.
FT_STATUS close_record(driver_handle* handle) {
    driver_handle* record = begin_close(handle);
    if (!record) return FT_INVALID_HANDLE;
    if (record->opened.load()) {
        // Done before open_lock is taken: the wait lasts until a running callback returns, and a
        // callback that itself opens a device needs that lock.
        stop_reader(*record);
        record->opened.store(0);
    }
    mutex_hold hold(open_lock(), lock_rank::open);
    std::unique_ptr<driver_handle> owned = unregister(record);
    if (!owned) return FT_DEVICE_NOT_FOUND;
    // Transfers that began before the close still use the device: cancel
    // them and wait until each has returned before the record goes.  One
    // cancel is enough: a transfer that issues its request after it sees
    // `closing` and cancels its own.  The wait runs even when no user is
    // left, since only a look under users_lock knows the last one is done.
    if (owned->users.load() > 0) port().cancel_io(owned->device.get(), nullptr);
    wait_until_unused(*owned);
    // Asynchronous transfers hold no user: each still in flight is cancelled
    // and waited for here, before the device and the record go.
    end_async_transfers(*owned);
    // Destroyed while open_lock is still held, so that an open waiting for the lock finds the
    // device closed and is not turned away by share mode 0.
    owned.reset();
    return FT_OK;
}

namespace {

// Opens, one index after the other, until `matches` accepts a device.
// `matches` runs under text_open_lock with the candidate open.
template <typename Match>
FT_STATUS open_first_matching(FT_HANDLE* handle, FT_STATUS none_matched, Match matches) {
    // The count is a snapshot. open_device_at enumerates afresh for each index, so a device
    // unplugged in between just makes that index fail.
    DWORD count = 0;
    {
        device_info_set set;
        if (!set.valid()) return FT_DEVICE_NOT_FOUND;
        count = set.count_interfaces();
    }
    if (count == 0) return FT_DEVICE_NOT_FOUND;
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (DWORD index = 0; index < count; ++index) {
        // Held from the open to the close of a candidate. Without it, two searches at once could
        // find each other's candidates in use and miss a device that matches.
        std::lock_guard hold(text_open_lock());
        driver_handle* candidate = nullptr;
        status = open_device_at(index, &candidate);
        // The failure is kept in `status` but the search goes on. With `none_matched` 0 the last
        // index decides the result: a mismatch followed by a device in use gives
        // FT_DEVICE_NOT_OPENED, the reverse order gives FT_DEVICE_NOT_FOUND.
        if (status != FT_OK) continue;
        if (matches(*candidate)) {
            *handle = candidate;
            return FT_OK;
        }
        close_record(candidate);
        status = FT_DEVICE_NOT_FOUND;
    }
    return none_matched ? none_matched : status;
}

// A descriptor that cannot be read counts as a mismatch, so the search moves on to the next
// device.
bool descriptor_equals(driver_handle& record, uint8_t index, const char* text) {
    uint8_t buffer[descriptor_area_size] = {};
    return query_string_descriptor(record, index, buffer) == FT_OK && string_descriptor_equals(buffer, text);
}

}  // namespace

}  // namespace fifolynx::win

using namespace fifolynx::win;

extern "C" {

FT_STATUS FT_Create(void* arg, uint32_t mode, FT_HANDLE* handle) {
    enum class by { serial, description, first, index, location };
    by how;
    // The first bit that matches in this order wins: a mode with both the serial number and the
    // index bit opens by serial number.
    if (mode & FT_OPEN_BY_SERIAL_NUMBER)
        how = by::serial;
    else if (mode & FT_OPEN_BY_DESCRIPTION)
        how = by::description;
    else if (mode & 8)
        how = by::first;
    else if (mode & FT_OPEN_BY_INDEX)
        how = by::index;
    else if (mode & FT_OPEN_BY_LOCATION)
        how = by::location;
    else
        return FT_INVALID_PARAMETER;
    if (!handle) return FT_INVALID_ARGS;
    *handle = nullptr;

    driver_handle* record = nullptr;
    FT_STATUS status;
    switch (how) {
        case by::serial:
        case by::description: {
            if (!arg) return FT_INVALID_PARAMETER;
            if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
            // Index numbers of the device's string descriptors, as query_string_descriptor sends
            // them.
            const uint8_t index = how == by::serial ? 3 : 2;
            const char* text = static_cast<const char*>(arg);
            status = open_first_matching(reinterpret_cast<FT_HANDLE*>(&record), 0, [&](driver_handle& candidate) {
                return descriptor_equals(candidate, index, text);
            });
            break;
        }
        case by::location: {
            if (!init_layer()) return FT_INSUFFICIENT_RESOURCES;
            // Locations are the driver's 32-bit values; a wider argument names none.
            const uintptr_t wanted = reinterpret_cast<uintptr_t>(arg);
            status = open_first_matching(reinterpret_cast<FT_HANDLE*>(&record), FT_DEVICE_NOT_FOUND,
                                         [&](driver_handle& candidate) {
                                             uint32_t location = 0;
                                             return query_location(candidate, &location) && location == wanted;
                                         });
            break;
        }
        case by::first:
            status = open_device_at(0, &record);
            break;
        case by::index:
            status = open_device_at(static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg)), &record);
            break;
    }
    if (status != FT_OK) return status;

    // The record has been visible since open_device_at registered it, so it is looked up again;
    // the reference keeps it alive during the request below.
    handle_ref opened = find_handle(record);
    if (!opened) return FT_INVALID_HANDLE;  // closed by another thread meanwhile
    if (!send_request(*record, record->requests->open_complete, nullptr, 0, nullptr, 0)) {
        // The error is read before the clean-up, whose own calls may replace it. The reference is
        // then dropped before the close, which waits until the record has no user left and would
        // wait for this one for ever.
        status = map_last_error();
        opened.reset();
        close_record(record);
        return status;
    }
    // Set only once the driver has accepted the open. close_record skips stopping a reader for
    // records without it, such as candidates that did not match.
    record->opened.store(1);
    *handle = record;
    return FT_OK;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    // The close waits for the reader, so the reader's own callback cannot
    // close its device: that would never return.
    if (handle_ref record = find_handle(handle); record && on_reader_thread(*record.get())) return FT_BUSY;
    // The reference taken in the condition above ended with that statement; if it were still held,
    // the close would wait for its own caller.
    return close_record(static_cast<driver_handle*>(handle));
}

// Splits the id stored at open, without asking the device: 0x0403601F gives vendor 0x0403 and
// product 0x601F. Either pointer may be null, but not both. If the identity query failed at open,
// both values are 0.
FT_STATUS FT_GetVIDPID(FT_HANDLE handle, uint16_t* vid, uint16_t* pid) {
    handle_ref record = find_handle(handle);
    if (!record) return FT_INVALID_HANDLE;
    if (!vid && !pid) return FT_INVALID_ARGS;
    if (vid) *vid = static_cast<uint16_t>(record->id >> 16);
    if (pid) *pid = static_cast<uint16_t>(record->id & 0xFFFF);
    return FT_OK;
}

const char* FT_StatusString(FT_STATUS status) { return fifolynx::status_text(status); }

FT_STATUS FT_GetLibraryVersion(uint32_t* version) {
    if (!version) return FT_INVALID_PARAMETER;
    *version = library_version;
    return FT_OK;
}

}  // extern "C"
