// The process-wide session: the USB access layer, the list of attached FT60x
// devices, the handles this process has opened, the hotplug clients and the
// device tracker.  The handles it opens are published in the live-handle
// registry (handle_registry.hpp); the FT_* functions reach the session
// through get_session() (api_state.hpp).
//
// Device events go one way: libusb's hotplug callback queues them in the
// tracker (hotplug), whose worker hands each to the session as its
// device_events sink; the session lists the device and tells its hotplug
// clients.  Nothing below the session calls back up into it.
//
// Threads and the lock order of the whole library are written down once, in
// THREADS.md at the top of the tree: the session lock is the outermost lock
// below the bridge, and a thread may wait for a completion or an event-thread
// pass while it holds it, because completions never take it.
#pragma once

#include "d3er_types.h"
#include "dev_handle.hpp"
#include "device_events.hpp"
#include "hotplug.hpp"
#include "library.hpp"
#include "sync.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vezari3do {

// A listed device as the session keeps it: the 72 bytes callers see, then
// the position fields, which never leave the session.
struct device_record {
    FT_DEVICE_INFO info;
    uint8_t bus;
    uint8_t port;
    uint8_t address;
    uint8_t port_path[7];  // from the root hub down, unused entries 0
};

// One row of the chip table.
struct d3er_device_kind {
    uint32_t type;
    const char* name;
    bool (*is_genuine)(device_lib&);
    std::unique_ptr<dev_handle> (*create_handle)(handle_lib&&, FT_DEVICE_INFO&);
};
extern const std::array<d3er_device_kind, 3> D3ER_DEVICE;

// arrivals = current - known, departures = known - current, in one merge pass.
void set_differences(const std::set<uint64_t>& known, const std::set<uint64_t>& current,
                     std::vector<uint64_t>& arrivals, std::vector<uint64_t>& departures);

class session final : private device_events {
  public:
    // Told about each listed device that arrives (true) or leaves (false),
    // once a client is registered.  Runs on the tracker's worker with the
    // session lock held: it must not call back into the library.
    using hotplug_client = std::function<void(bool arrived, const FT_DEVICE_INFO& info)>;

    session();
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Holding the guard: the caller has the session lock (needed by the open
    // operations, which FT_Create runs from the choice to add_opened_handle).
    class SCOPED_CAPABILITY guard {
      public:
        explicit guard(session& s) ACQUIRE(s.mutex) : held(s.mutex) { held.lock(); }
        ~guard() RELEASE() { held.unlock(); }
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

      private:
        fifolynx::sync::mutex& held;
    };

    void update_d3er_dev_lists();
    size_t get_device_count();
    // Visits the records in list order; false when the visitor stopped the walk.
    bool get_device_info(const std::function<bool(const FT_DEVICE_INFO&)>& visitor);

    std::unique_ptr<dev_handle> open_device_by_index(const guard& held, size_t index) REQUIRES(mutex);
    std::unique_ptr<dev_handle> open_device_by_text(const guard& held, const char* text, bool serial) REQUIRES(mutex);
    std::unique_ptr<dev_handle> open_device_by_location(const guard& held, uint32_t location) REQUIRES(mutex);
    void add_opened_handle(const guard& held, std::unique_ptr<dev_handle> handle) REQUIRES(mutex);

    bool remove_opened_handle(const void* address);
    // Kept as the session's own answer; the FT_* calls ask the live-handle
    // registry instead (they pin the handle), so nothing calls it.
    bool is_valid_handle(const void* address);
    // The record listed under the handle's key, or none when its device is
    // no longer listed.  The caller has the handle pinned.
    std::optional<FT_DEVICE_INFO> get_device_info_by_handle(const dev_handle& handle);

    // From the first client on, the device list is kept by libusb's hotplug
    // events instead of by rescans.  Returns a client id (> 0), or 0 when
    // libusb offers no hotplug events.
    int register_hotplug_client(hotplug_client fn);
    void deregister_hotplug_client(int id);

    session_lib& usb() { return usb_access; }

  private:
    // device_events, from the tracker's worker.
    void device_arrived(device_lib& device, uint64_t key) override;
    void device_left(uint64_t key) override;

    void scan_locked() REQUIRES(mutex);
    std::unique_ptr<dev_handle> open_device(uint64_t key, device_record& record) REQUIRES(mutex);
    void examine_device(device_lib& device, uint64_t key) REQUIRES(mutex);
    uint32_t get_device_type(device_lib& device);
    void add_d3er_device(uint64_t key, device_lib& device, uint32_t type) REQUIRES(mutex);
    void remove_d3er_device(uint64_t key) REQUIRES(mutex);
    void tell_clients(bool arrived, const FT_DEVICE_INFO& info) REQUIRES(mutex);
    device_record* record_of(const dev_handle& handle) REQUIRES(mutex);

    session_lib usb_access;       // first built, last destroyed
    fifolynx::sync::mutex mutex;  // the session lock
    // none before the first scan
    std::optional<std::set<uint64_t>> known_keys GUARDED_BY(mutex);
    std::map<uint64_t, device_record> devices GUARDED_BY(mutex);  // ascending key order
    // The owners of the open handles, in order of opening; the same set as
    // the published handles of the live-handle registry (both change under
    // the session lock), which is where calls look a handle up.
    std::vector<std::unique_ptr<dev_handle>> opened GUARDED_BY(mutex);
    std::map<int, hotplug_client> clients GUARDED_BY(mutex);
    int next_client GUARDED_BY(mutex) = 1;
    // Last member: destroyed first, after the destructor closed the handles,
    // and without the session lock (its worker may be waiting for it).  Its
    // worker tells this session until then.
    hotplug tracker;
};

}  // namespace vezari3do
