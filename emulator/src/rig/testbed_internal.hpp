// Internal to the rig: the pieces of the testbed that its source files share.
// testbed.cpp is the public facade; urb_store.cpp keeps the URBs of each open
// file, ioctl_handler.cpp answers the usbdevfs ioctls, doorbell.cpp makes the
// node poll the way usbfs does, sysfs_records.cpp writes the device and hub
// records.
//
// Each plugged device gets its own UMockdevIoctlBase.  Its handle-ioctl
// signal runs on the testbed's worker thread and turns usbdevfs requests
// into calls on the device's usb_function.  Bulk and interrupt URBs stay
// pending until the model completes them (from any thread); finished URBs
// wait per open file until libusb reaps them.
//
// libusb learns of a finished URB the way usbfs tells it: the node's fd
// polls writable (POLLOUT).  The ioctls go over umockdev's socket, but the
// fd libusb polls is the node file itself, and a plain file always polls
// ready, which would leave libusb's event handling spinning on
// REAPURBNDELAY.  So the node is a FIFO that the rig also holds open (the
// "doorbell"): kept full while nothing can be reaped (not writable) and
// drained as soon as something can (writable), from whichever thread
// finished the URB.
#pragma once

#include "fifolynx/emu/testbed.hpp"

#include <linux/usbdevice_fs.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fifolynx::emu {

namespace rig {

class emulated_node;

struct gobject_unref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using gobject_ptr = std::unique_ptr<T, gobject_unref>;

struct ioctl_data_unref {
    void operator()(UMockdevIoctlData* d) const { umockdev_ioctl_data_unref(d); }
};
using ioctl_data_ptr = std::unique_ptr<UMockdevIoctlData, ioctl_data_unref>;

struct gfree {
    void operator()(gpointer p) const { g_free(p); }
};

inline int urb_status_of(usb_status s) {
    switch (s) {
        case usb_status::ok:
            return 0;
        case usb_status::stall:
            return -EPIPE;
        case usb_status::error:
            return -EPROTO;
        case usb_status::overflow:
            return -EOVERFLOW;
        case usb_status::no_device:
            return -ENODEV;
        case usb_status::timed_out:
            return -ETIME;
    }
    return -EPROTO;
}

inline usbdevfs_urb* urb_of(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

// The kernel's usbfs memory accounting (usbfs_memory_mb): every URB in
// flight on any node of the testbed is charged its buffer plus the kernel's
// own bookkeeping, and a submission that would exceed the limit fails with
// ENOMEM.  Shared by all nodes of one testbed.
struct usbfs_budget {
    // The kernel charges its URB and async records besides the buffer, so a
    // buffer of exactly the limit does not fit.
    static constexpr uint64_t urb_overhead = 256;
    std::atomic<uint64_t> limit{testbed::default_usbfs_memory_limit};  // 0: no limit
    std::atomic<uint64_t> used{0};
    std::atomic<uint64_t> refused{0};  // charges that did not fit

    bool charge(uint64_t bytes) {
        const uint64_t lim = limit.load();
        const uint64_t before = used.fetch_add(bytes);
        if (lim != 0 && before + bytes > lim) {
            used.fetch_sub(bytes);
            refused.fetch_add(1);
            return false;
        }
        return true;
    }
    void release(uint64_t bytes) { used.fetch_sub(bytes); }
};

// Bounds of every node's traffic log (testbed::set_traffic_limits); shared
// by all nodes of one testbed.
struct traffic_limits {
    std::atomic<size_t> entries{testbed::default_traffic_entries};
    std::atomic<size_t> payload_bytes{testbed::default_traffic_payload_bytes};
};

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

inline std::string three_digits(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", v);
    return buf;
}

// The request's own copy of the payload.  A base class so that it exists
// before transfer_request is given a view of it.
struct urb_storage {
    explicit urb_storage(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    std::vector<uint8_t> bytes;  // IN: written by the model only; OUT: read-only
};

// One bulk or interrupt URB.  The model writes into its own buffer; the
// bytes are copied out under the device lock on set_partial() and
// complete(), so a discard never races the model.  The umockdev copy of the
// URB is touched on the worker thread only (umockdev compares and syncs it
// there), when the URB is reaped.
class urb_request final : private urb_storage, public transfer_request {
  public:
    urb_request(std::weak_ptr<emulated_node> dev, UMockdevIoctlClient* client, ioctl_data_ptr urb,
                ioctl_data_ptr buffer, uint8_t endpoint, bool interrupt, std::vector<uint8_t> bytes,
                std::shared_ptr<traffic_entry> entry)
        : urb_storage(std::move(bytes)),
          transfer_request(endpoint, interrupt, std::span<uint8_t>(urb_storage::bytes)),
          dev_(std::move(dev)),
          client_(client),
          urb_(std::move(urb)),
          buffer_(std::move(buffer)),
          entry_(std::move(entry)) {}

    bool set_partial(size_t actual) override;
    void complete(usb_status status, size_t actual) override;
    bool discarded() const override { return cancelled_.load(); }

    // Everything below: guarded by the owning device's mutex.
    void copy_in(size_t actual);  // IN bytes [0, actual) into delivered_ (appends what is new)
    void finish(int urb_status, size_t actual, bool cancelled);
    void write_back();  // worker thread: outcome into the URB for REAPURB
    // The model's hand-over: unless the URB is finished or the device gone,
    // takes the IN bytes [0, actual) under the device lock and runs `then`
    // there with actual clamped to the buffer.
    template <class Then>
    bool hand_over(size_t actual, Then then);

    const std::weak_ptr<emulated_node> dev_;
    UMockdevIoctlClient* const client_;  // identity of the open file only, never dereferenced here
    ioctl_data_ptr urb_;                 // guarded by device mutex
    ioctl_data_ptr buffer_;              // guarded by device mutex (null for empty transfers)
    size_t partial_ = 0;                 // guarded by device mutex
    std::vector<uint8_t> delivered_;     // guarded by device mutex: IN bytes handed over
    int urb_status_ = 0;                 // guarded by device mutex
    size_t actual_ = 0;                  // guarded by device mutex
    bool finished_ = false;              // guarded by device mutex
    std::atomic<bool> cancelled_{false};
    std::shared_ptr<traffic_entry> entry_;  // guarded by device mutex
    uint64_t charged_ = 0;                  // guarded by device mutex: usbfs memory, released at finish
};

// One open file of the node (umockdev keeps one client per connection).
struct client_state {
    gobject_ptr<UMockdevIoctlClient> ref;             // keeps the pointer unique while tracked
    std::list<std::shared_ptr<urb_request>> pending;  // submitted, not finished
    // URBs waiting for REAPURB, in completion order; request is null for
    // control URBs, which are filled in at submit.
    struct finished_urb {
        ioctl_data_ptr urb;
        std::shared_ptr<urb_request> request;
    };
    std::deque<finished_urb> finished;
};

class emulated_node : public std::enable_shared_from_this<emulated_node> {
  public:
    emulated_node(int id, device_location loc, std::shared_ptr<usb_function> fn, plug_options opts)
        : id_(id), loc_(std::move(loc)), fn_(std::move(fn)), opts_(opts) {}

    // Immutable after plug.
    const int id_;
    const device_location loc_;
    const std::shared_ptr<usb_function> fn_;
    const plug_options opts_;
    std::string sysname_;  // "1-2.4"
    std::string syspath_;  // "/sys/devices/usb1/1-2.4"
    std::string devnode_;  // "/dev/bus/usb/001/007"

    // Unplugged or vanished: every ioctl gets ENODEV.  Set before mu_ is
    // taken to fail the pending URBs, and read under mu_ where a URB is
    // recorded, so a URB is either failed by the disconnect or refused.
    std::atomic<bool> gone_{false};
    std::shared_ptr<usbfs_budget> budget_;    // set at plug, immutable after
    std::atomic<bool> removed_{false};        // sysfs entry gone (set by unplug)
    gobject_ptr<UMockdevIoctlBase> handler_;  // owner (testbed caller) only
    std::string handler_key_;                 // set at plug: the name the handler is attached under
    gulong answering_ = 0;                    // owner only: the handler's connection to handle()

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;                    // signalled when in-flight counts change
    std::map<UMockdevIoctlClient*, client_state> clients_;  // guarded by mu_
    std::map<unsigned, UMockdevIoctlClient*> claims_;       // guarded by mu_
    std::deque<std::shared_ptr<traffic_entry>> traffic_;    // guarded by mu_
    size_t traffic_payload_ = 0;                            // guarded by mu_: payload bytes traffic_ holds
    size_t payload_front_ = 0;  // guarded by mu_: entries before it hold no budgeted payload
    // guarded by mu_: pending entries that the log let go of (popped, cleared
    // or passed by the payload budget); identity only, never dereferenced
    std::set<const traffic_entry*> passed_pending_;
    std::shared_ptr<traffic_limits> limits_;   // set at plug, immutable after (atomics inside)
    std::map<uint8_t, size_t> in_flight_;      // guarded by mu_
    std::map<uint8_t, size_t> max_in_flight_;  // guarded by mu_
    int doorbell_fd_ = -1;                     // set at plug, then used under mu_; closed by the destructor
    bool doorbell_ready_ = true;               // guarded by mu_: the FIFO is empty (node polls writable)
    bool watching_ = false;                    // guarded by mu_: the watch timer runs (watch_locked)

    ~emulated_node() {
        if (doorbell_fd_ >= 0) ::close(doorbell_fd_);
    }

    // Worker thread: one ioctl.
    gboolean handle(UMockdevIoctlClient* client);

    // Any thread: fail every pending URB with ENODEV and refuse what follows.
    void disconnect();

    // Creates the node as a FIFO and holds it open; throws on failure.
    void open_doorbell(const std::string& node);
    // Makes the node poll writable exactly when some URB can be reaped.
    void ring_locked();

    // The traffic log, within its limits.  log_locked appends an entry
    // (with its OUT payload, if any); keep_payload_locked stores the IN
    // bytes of an entry that finished, unless the log let go of it already.
    void log_locked(const std::shared_ptr<traffic_entry>& entry);
    void keep_payload_locked(traffic_entry& entry, std::vector<uint8_t> bytes);
    void trim_payloads_locked();
    void clear_traffic_locked();

    void count_submit_locked(uint8_t ep) {
        size_t n = ++in_flight_[ep];
        auto& m = max_in_flight_[ep];
        m = std::max(m, n);
        cv_.notify_all();
    }
    void count_done_locked(uint8_t ep) {
        auto& n = in_flight_[ep];
        if (n > 0) --n;
        cv_.notify_all();
    }

    enum class claim_outcome { taken, busy };
    claim_outcome try_claim(UMockdevIoctlClient* client, unsigned number);
    // Whether a connected open file holds interface `number` (GETDRIVER: "usbfs").
    bool interface_claimed(unsigned number);
    gboolean finish_claim(UMockdevIoctlClient* client, unsigned number);
    void sweep_locked(UMockdevIoctlClient* current);
    // Worker thread: keeps looking for closed files while any file holds a
    // URB or a claim (see urb_store.cpp).
    void watch_locked();
    bool holds_anything_locked() const;

  private:
    client_state& client_locked(UMockdevIoctlClient* client);
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // A submission after the device went: refused with ENODEV, and logged.
    gboolean refuse_submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void log_refused_locked(const usbdevfs_urb& urb);
    gboolean submit_control(UMockdevIoctlClient* client, ioctl_data_ptr urb, ioctl_data_ptr buffer);
    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean standard_request(UMockdevIoctlClient* client, const setup_packet& setup);
    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean release(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    control_result standard_descriptor(const setup_packet& setup, std::span<uint8_t> data) const;
};

// Completes the ioctl the worker is answering.
inline gboolean done(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

// Sysfs names and records (sysfs_records.cpp).
std::string sysname_of(uint8_t bus, const std::vector<uint8_t>& ports, size_t depth);
std::string syspath_of(uint8_t bus, const std::vector<uint8_t>& ports, size_t depth);
// with_node: umockdev creates the node as a plain file (hubs); devices get
// their node from the rig.
std::string record(const std::string& path, unsigned bus, unsigned address, unsigned speed,
                   const std::vector<uint8_t>& descriptors, bool with_node);
void apply_node_access(const std::string& root, const std::string& node, const node_access& access, bool& open_to_all);

// Sends the testbed's uevents to the listeners under its root (uevents.cpp):
// waits for room in each listener's queue, skips a listener that closed,
// and lets a listener that read nothing for the patience miss the event.
// Used under the testbed's tb_mu_.
class uevent_sender {
  public:
    void send(const std::string& root, const std::string& syspath, const std::string& action);
    std::atomic<std::chrono::milliseconds> patience_{std::chrono::milliseconds(5000)};

  private:
    unsigned long long seqnum_ = 0;  // guarded by the testbed's tb_mu_
    std::set<std::string> stalled_;  // guarded by the testbed's tb_mu_: listeners that let the patience pass
};

// While alive, umockdev's own sender finds no listener: their sockets are
// moved aside, so that a record umockdev adds (and announces itself under
// the preload) is announced only by the rig's sender.
class hidden_listeners {
  public:
    explicit hidden_listeners(const std::string& root);
    ~hidden_listeners();
    hidden_listeners(const hidden_listeners&) = delete;
    hidden_listeners& operator=(const hidden_listeners&) = delete;

  private:
    std::string aside_;
    std::vector<std::pair<std::string, std::string>> moved_;  // (home, aside)
};

}  // namespace rig

using rig::emulated_node;

class testbed::impl {
  public:
    using usbfs_budget = rig::usbfs_budget;
    template <class T>
    using gobject_ptr = rig::gobject_ptr<T>;

    gobject_ptr<UMockdevTestbed> tb_;  // calls into it guarded by tb_mu_
    std::mutex tb_mu_;                 // serializes plug and unplug; taken before mu_
    bool open_to_all_ = false;         // guarded by tb_mu_; see apply_node_access
    unsigned next_handler_ = 0;        // guarded by tb_mu_: numbers the handler keys, never repeats
    std::string root_;                 // immutable

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<emulated_node>> devices_;  // guarded by mu_; index is the id
    std::set<std::string> hubs_;                           // guarded by mu_: sysnames of hub records
    std::map<unsigned, uint8_t> next_hub_address_;         // guarded by mu_: per bus, counting down
    const std::shared_ptr<usbfs_budget> budget_ = std::make_shared<usbfs_budget>();                // atomics inside
    const std::shared_ptr<rig::traffic_limits> limits_ = std::make_shared<rig::traffic_limits>();  // atomics inside

    std::shared_ptr<emulated_node> get(int id) const {
        std::lock_guard lock(mu_);
        if (id < 0 || static_cast<size_t>(id) >= devices_.size()) throw std::out_of_range("no such device id");
        return devices_[static_cast<size_t>(id)];
    }

    // tb_mu_ held.
    void add_record(const std::string& record, const std::string& syspath) {
        GError* error = nullptr;
        bool added = false;
        {
            // Under the preload umockdev announces the record itself, with a
            // sender that aborts on a full or closing listener; the rig's own
            // sender announces it instead.
            std::optional<rig::hidden_listeners> hidden;
            if (umockdev_in_mock_environment()) hidden.emplace(root_);
            added = umockdev_testbed_add_from_string(tb_.get(), record.c_str(), &error);
        }
        if (!added) {
            std::string msg = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add " + syspath + ": " + msg);
        }
        uevents_.send(root_, syspath, "add");
    }
    rig::uevent_sender uevents_;  // used under tb_mu_

    void ensure_hubs_locked(const device_location& loc);
    // tb_mu_ held.
    void unplug_serialized(emulated_node& dev);
};

}  // namespace fifolynx::emu
