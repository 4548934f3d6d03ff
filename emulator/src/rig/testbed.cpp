// The umockdev testbed and the usbdevfs ioctl handler of every emulated node.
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
#include "fifolynx/emu/testbed.hpp"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fifolynx::emu {

class emulated_node;

namespace {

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

int urb_status_of(usb_status s) {
    switch (s) {
        case usb_status::ok: return 0;
        case usb_status::stall: return -EPIPE;
        case usb_status::error: return -EPROTO;
        case usb_status::overflow: return -EOVERFLOW;
        case usb_status::no_device: return -ENODEV;
    }
    return -EPROTO;
}

usbdevfs_urb* urb_of(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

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

    bool charge(uint64_t bytes) {
        const uint64_t lim = limit.load();
        const uint64_t before = used.fetch_add(bytes);
        if (lim != 0 && before + bytes > lim) {
            used.fetch_sub(bytes);
            return false;
        }
        return true;
    }
    void release(uint64_t bytes) { used.fetch_sub(bytes); }
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

std::string three_digits(unsigned v) {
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
    void copy_in(size_t actual);  // IN bytes [0, actual) into delivered_
    void finish(int urb_status, size_t actual, bool cancelled);
    void write_back();            // worker thread: outcome into the URB for REAPURB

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

}  // namespace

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
    std::shared_ptr<usbfs_budget> budget_;  // set at plug, immutable after
    std::atomic<bool> removed_{false};    // sysfs entry gone (set by unplug)
    gobject_ptr<UMockdevIoctlBase> handler_;  // owner (testbed caller) only
    std::string handler_key_;             // set at plug: the name the handler is attached under

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // signalled when in-flight counts change
    std::map<UMockdevIoctlClient*, client_state> clients_;  // guarded by mu_
    std::map<unsigned, UMockdevIoctlClient*> claims_;       // guarded by mu_
    std::vector<std::shared_ptr<traffic_entry>> traffic_;   // guarded by mu_
    std::map<uint8_t, size_t> in_flight_;                   // guarded by mu_
    std::map<uint8_t, size_t> max_in_flight_;               // guarded by mu_
    int doorbell_fd_ = -1;        // set at plug, then used under mu_; closed by the destructor
    bool doorbell_ready_ = true;  // guarded by mu_: the FIFO is empty (node polls writable)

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
    gboolean finish_claim(UMockdevIoctlClient* client, unsigned number);
    void sweep_locked(UMockdevIoctlClient* current);

private:
    client_state& client_locked(UMockdevIoctlClient* client);
    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean submit_control(UMockdevIoctlClient* client, ioctl_data_ptr urb, ioctl_data_ptr buffer);
    gboolean discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean standard_request(UMockdevIoctlClient* client, const setup_packet& setup);
    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    gboolean release(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    control_result standard_descriptor(const setup_packet& setup, std::span<uint8_t> data) const;
};

namespace {

gboolean done(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

}  // namespace

void urb_request::copy_in(size_t actual) {
    if (!is_in()) return;
    actual = std::min(actual, bytes.size());
    delivered_.assign(bytes.begin(), bytes.begin() + static_cast<long>(actual));
}

void urb_request::write_back() {
    auto* u = urb_of(urb_.get());
    u->status = urb_status_;
    u->actual_length = static_cast<int>(actual_);
    if (is_in() && buffer_ && !delivered_.empty()) {
        std::memcpy(buffer_->data, delivered_.data(),
                    std::min({actual_, delivered_.size(), static_cast<size_t>(buffer_->data_len)}));
    }
}

void urb_request::finish(int urb_status, size_t actual, bool cancelled) {
    auto dev = dev_.lock();
    finished_ = true;
    if (cancelled) cancelled_ = true;
    urb_status_ = urb_status;
    actual_ = std::min(actual, bytes.size());
    if (is_in()) {
        actual_ = std::min(actual_, delivered_.size());
        entry_->data = delivered_;
        entry_->data.resize(actual_);
    }
    entry_->completed = true;
    entry_->completed_at = std::chrono::steady_clock::now();
    if (!dev) return;
    if (charged_ != 0) {
        dev->budget_->release(charged_);
        charged_ = 0;
    }
    dev->count_done_locked(endpoint());
    auto c = dev->clients_.find(client_);
    if (c == dev->clients_.end()) return;
    auto& pending = c->second.pending;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->get() == this) {
            c->second.finished.push_back({ioctl_data_ptr(umockdev_ioctl_data_ref(urb_.get())), *it});
            pending.erase(it);
            break;
        }
    }
    dev->ring_locked();
}

bool urb_request::set_partial(size_t actual) {
    auto dev = dev_.lock();
    if (!dev) return false;
    std::lock_guard lock(dev->mu_);
    if (finished_) return false;
    actual = std::min(actual, bytes.size());
    copy_in(actual);
    partial_ = actual;
    return true;
}

void urb_request::complete(usb_status status, size_t actual) {
    auto dev = dev_.lock();
    if (!dev) return;
    std::lock_guard lock(dev->mu_);
    if (finished_) return;
    actual = std::min(actual, bytes.size());
    copy_in(actual);
    entry_->status = status;
    finish(urb_status_of(status), actual, false);
}

client_state& emulated_node::client_locked(UMockdevIoctlClient* client) {
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        client_state st;
        st.ref.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
        it = clients_.emplace(client, std::move(st)).first;
    }
    return it->second;
}

// umockdev does not report closed files, so a closed client's claims and
// URBs are dropped the next time anyone talks to the device.
void emulated_node::sweep_locked(UMockdevIoctlClient* current) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->first == current || umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        for (auto c = claims_.begin(); c != claims_.end();) {
            if (c->second == it->first) c = claims_.erase(c);
            else ++c;
        }
        auto pending = std::move(it->second.pending);
        for (auto& r : pending) {
            r->entry_->discarded = true;
            r->finish(-ENOENT, r->partial_, true);
        }
        it = clients_.erase(it);
    }
    ring_locked();
}

gboolean emulated_node::handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    {
        std::lock_guard lock(mu_);
        sweep_locked(client);
        client_locked(client);
    }
    if (gone_) {
        // URBs that finished (or were failed by the disconnect) can still be reaped.
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return reap(client, arg);
        return done(client, -1, ENODEV);
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr));
            if (!d) return done(client, -1, EFAULT);
            // Scatter-gather, as xHCI hosts report it: libusb sends every
            // bulk transfer as one URB instead of 16 KiB pieces.
            const uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_ZERO_PACKET |
                                  USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            return done(client, 0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE: return claim(client, arg);
        case USBDEVFS_RELEASEINTERFACE: return release(client, arg);
        // No kernel driver is ever bound: libusb falls back from
        // DISCONNECT_CLAIM to GETDRIVER/DISCONNECT and then claims.
        case USBDEVFS_DISCONNECT_CLAIM: return done(client, -1, ENOTTY);
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
        case USBDEVFS_DISCONNECT:
        case USBDEVFS_CONNECT: return done(client, -1, ENODATA);
        // The kernel turns these into standard requests to the device.
        case USBDEVFS_SETINTERFACE: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr));
            if (!d) return done(client, -1, EFAULT);
            usbdevfs_setinterface si{};
            std::memcpy(&si, d->data, sizeof si);
            return standard_request(client, {0x01, 0x0b, static_cast<uint16_t>(si.altsetting),
                                             static_cast<uint16_t>(si.interface), 0});
        }
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr));
            if (!d) return done(client, -1, EFAULT);
            unsigned v = 0;
            std::memcpy(&v, d->data, sizeof v);
            if (request == USBDEVFS_SETCONFIGURATION)
                return standard_request(client, {0x00, 0x09, static_cast<uint16_t>(v), 0, 0});
            // CLEAR_FEATURE(ENDPOINT_HALT)
            return standard_request(client, {0x02, 0x01, 0, static_cast<uint16_t>(v & 0xff), 0});
        }
        case USBDEVFS_RESETEP: return done(client, 0, 0);
        case USBDEVFS_RESET: {
            const int r = fn_->reset();
            return r ? done(client, -1, r) : done(client, 0, 0);
        }
        case USBDEVFS_SUBMITURB: return submit(client, arg);
        case USBDEVFS_DISCARDURB: return discard(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: return reap(client, arg);
        default: return done(client, -1, ENOTTY);
    }
}

namespace {

// A claim against an interface held by another open file.  umockdev notices
// a closed file only when its worker reads the end of the stream, which may
// come after the next client's request; so the claim is answered later, once
// the holder is seen gone, or with EBUSY after a short grace time.
struct claim_retry {
    std::shared_ptr<emulated_node> dev;
    gobject_ptr<UMockdevIoctlClient> client;
    unsigned number = 0;
    int tries_left = 25;  // 2 ms apart
};

}  // namespace

gboolean emulated_node::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr));
    if (!d) return done(client, -1, EFAULT);
    unsigned number = 0;
    std::memcpy(&number, d->data, sizeof number);
    switch (try_claim(client, number)) {
        case claim_outcome::taken: return finish_claim(client, number);
        case claim_outcome::busy: break;
    }
    auto retry = std::make_unique<claim_retry>();
    retry->dev = shared_from_this();
    retry->client.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    retry->number = number;
    GSource* source = g_timeout_source_new(2);
    g_source_set_callback(
        source,
        +[](gpointer p) -> gboolean {
            auto* r = static_cast<claim_retry*>(p);
            if (r->dev->gone_) {
                done(r->client.get(), -1, ENODEV);
                return G_SOURCE_REMOVE;
            }
            {
                std::lock_guard lock(r->dev->mu_);
                r->dev->sweep_locked(r->client.get());
            }
            if (r->dev->try_claim(r->client.get(), r->number) == claim_outcome::taken) {
                r->dev->finish_claim(r->client.get(), r->number);
                return G_SOURCE_REMOVE;
            }
            if (--r->tries_left > 0) return G_SOURCE_CONTINUE;
            done(r->client.get(), -1, EBUSY);
            return G_SOURCE_REMOVE;
        },
        retry.release(), +[](gpointer p) { delete static_cast<claim_retry*>(p); });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
    return TRUE;
}

emulated_node::claim_outcome emulated_node::try_claim(UMockdevIoctlClient* client, unsigned number) {
    std::lock_guard lock(mu_);
    auto it = claims_.find(number);
    if (it != claims_.end() && it->second != client && umockdev_ioctl_client_get_connected(it->second))
        return claim_outcome::busy;
    claims_[number] = client;
    return claim_outcome::taken;
}

gboolean emulated_node::finish_claim(UMockdevIoctlClient* client, unsigned number) {
    const int r = fn_->claim_interface(static_cast<int>(number));
    if (r != 0) {
        std::lock_guard lock(mu_);
        claims_.erase(number);
        return done(client, -1, r);
    }
    return done(client, 0, 0);
}

gboolean emulated_node::release(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr));
    if (!d) return done(client, -1, EFAULT);
    unsigned number = 0;
    std::memcpy(&number, d->data, sizeof number);
    {
        std::lock_guard lock(mu_);
        auto it = claims_.find(number);
        if (it == claims_.end() || it->second != client) return done(client, -1, EINVAL);
        claims_.erase(it);
    }
    fn_->release_interface(static_cast<int>(number));
    return done(client, 0, 0);
}

gboolean emulated_node::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr urb(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb) return done(client, -1, EFAULT);
    auto* u = urb_of(urb.get());
    if (u->buffer_length < 0) return done(client, -1, EINVAL);
    ioctl_data_ptr buffer;
    if (u->buffer_length > 0) {
        buffer.reset(umockdev_ioctl_data_resolve(urb.get(), offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(u->buffer_length), nullptr));
        if (!buffer) return done(client, -1, EFAULT);
    }
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) return submit_control(client, std::move(urb), std::move(buffer));
    if (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_INTERRUPT)
        return done(client, -1, EINVAL);

    const uint8_t ep = u->endpoint;
    const bool interrupt = u->type == USBDEVFS_URB_TYPE_INTERRUPT;
    const auto len = static_cast<size_t>(u->buffer_length);
    std::vector<uint8_t> bytes(len);
    if (!(ep & 0x80) && len > 0) std::memcpy(bytes.data(), buffer->data, len);

    auto entry = std::make_shared<traffic_entry>();
    entry->type = interrupt ? traffic_entry::kind::interrupt : traffic_entry::kind::bulk;
    entry->endpoint = ep;
    if (!(ep & 0x80)) entry->data = bytes;

    auto request = std::make_shared<urb_request>(weak_from_this(), client, std::move(urb), std::move(buffer), ep,
                                                 interrupt, std::move(bytes), entry);
    {
        std::lock_guard lock(mu_);
        // Checked here, where the URB is recorded: an unplug that came after
        // the check in handle() has failed every URB recorded before it and
        // would never reach this one; the model would hold it for ever.
        if (gone_) return done(client, -1, ENODEV);
        const uint64_t cost = len + usbfs_budget::urb_overhead;
        if (!budget_->charge(cost)) return done(client, -1, ENOMEM);
        request->charged_ = cost;
        entry->submitted_at = std::chrono::steady_clock::now();
        client_locked(client).pending.push_back(request);
        traffic_.push_back(entry);
        count_submit_locked(ep);
    }
    // May complete at once; no rig lock is held here.  A disconnect in
    // between has already finished the request: the model sees it discarded.
    fn_->submit(request);
    return done(client, 0, 0);
}

control_result emulated_node::standard_descriptor(const setup_packet& setup, std::span<uint8_t> data) const {
    std::vector<uint8_t> d;
    const uint8_t type = setup.value >> 8;
    const uint8_t index = setup.value & 0xff;
    switch (type) {
        case 0x01: d = fn_->device_descriptor(); break;
        case 0x02: d = fn_->config_descriptor(); break;
        case 0x03: {
            if (index == 0) {
                d = language_table_bytes();
            } else {
                auto text = fn_->string_descriptor(index);
                if (!text) return {usb_status::stall, 0};
                d = string_descriptor_bytes(*text);
            }
            break;
        }
        default: return fn_->control(setup, data);
    }
    const size_t n = std::min(d.size(), data.size());
    std::copy_n(d.begin(), n, data.begin());
    return {usb_status::ok, n};
}

gboolean emulated_node::submit_control(UMockdevIoctlClient* client, ioctl_data_ptr urb, ioctl_data_ptr buffer) {
    auto* u = urb_of(urb.get());
    if (!buffer || buffer->data_len < 8) return done(client, -1, EINVAL);
    const uint8_t* raw = buffer->data;
    setup_packet setup;
    setup.request_type = raw[0];
    setup.request = raw[1];
    setup.value = static_cast<uint16_t>(raw[2] | raw[3] << 8);
    setup.index = static_cast<uint16_t>(raw[4] | raw[5] << 8);
    setup.length = static_cast<uint16_t>(raw[6] | raw[7] << 8);
    const bool in = setup.request_type & 0x80;
    const size_t room = std::min<size_t>(setup.length, static_cast<size_t>(buffer->data_len - 8));
    std::vector<uint8_t> data(room);
    if (!in && room > 0) std::memcpy(data.data(), raw + 8, room);

    auto entry = std::make_shared<traffic_entry>();
    entry->type = traffic_entry::kind::control;
    entry->setup = setup;
    if (!in) entry->data = data;
    const uint64_t cost = static_cast<uint64_t>(buffer->data_len) + usbfs_budget::urb_overhead;
    {
        std::lock_guard lock(mu_);
        if (gone_) return done(client, -1, ENODEV);
        if (!budget_->charge(cost)) return done(client, -1, ENOMEM);
        traffic_.push_back(entry);
        count_submit_locked(0);
    }
    const bool standard_get_descriptor = in && (setup.request_type & 0x60) == 0 && setup.request == 0x06;
    control_result r = standard_get_descriptor ? standard_descriptor(setup, data) : fn_->control(setup, data);
    r.actual = std::min(r.actual, room);
    if (in && r.actual > 0) std::memcpy(buffer->data + 8, data.data(), r.actual);
    u->status = urb_status_of(r.status);
    u->actual_length = static_cast<int>(r.actual);
    {
        std::lock_guard lock(mu_);
        entry->status = r.status;
        if (in) entry->data.assign(data.begin(), data.begin() + static_cast<long>(r.actual));
        entry->completed = true;
        client_locked(client).finished.push_back({std::move(urb), nullptr});
        budget_->release(cost);
        count_done_locked(0);
        ring_locked();
    }
    return done(client, 0, 0);
}

gboolean emulated_node::standard_request(UMockdevIoctlClient* client, const setup_packet& setup) {
    auto entry = std::make_shared<traffic_entry>();
    entry->type = traffic_entry::kind::control;
    entry->setup = setup;
    {
        std::lock_guard lock(mu_);
        traffic_.push_back(entry);
    }
    const control_result r = fn_->control(setup, {});
    {
        std::lock_guard lock(mu_);
        entry->status = r.status;
        entry->completed = true;
    }
    switch (r.status) {
        case usb_status::ok: return done(client, 0, 0);
        case usb_status::stall: return done(client, -1, EPIPE);
        case usb_status::no_device: return done(client, -1, ENODEV);
        default: return done(client, -1, EPROTO);
    }
}

gboolean emulated_node::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
    std::lock_guard lock(mu_);
    auto& pending = client_locked(client).pending;
    for (auto& r : pending) {
        if (r->urb_->client_addr != addr) continue;
        auto request = r;  // finish() erases it from the list
        request->entry_->discarded = true;
        request->finish(-ENOENT, request->partial_, true);
        return done(client, 0, 0);
    }
    return done(client, -1, EINVAL);
}

gboolean emulated_node::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr urb;
    {
        std::lock_guard lock(mu_);
        auto& q = client_locked(client).finished;
        if (!q.empty()) {
            urb = std::move(q.front().urb);
            if (q.front().request) q.front().request->write_back();
            q.pop_front();
        }
        ring_locked();
    }
    if (!urb) return gone_ ? done(client, -1, ENODEV) : done(client, -1, EAGAIN);
    ioctl_data_ptr slot(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
    if (!slot) return done(client, -1, EFAULT);
    umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.get());
    return done(client, 0, 0);
}

void emulated_node::disconnect() {
    gone_ = true;
    std::lock_guard lock(mu_);
    for (auto& [c, st] : clients_) {
        auto pending = st.pending;  // finish() edits the list
        for (auto& r : pending) {
            r->entry_->status = usb_status::no_device;
            r->finish(-ENODEV, r->partial_, true);
        }
    }
    ring_locked();
}

void emulated_node::open_doorbell(const std::string& node) {
    if (::mkfifo(node.c_str(), 0666) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + node + ": " + std::strerror(errno));
    doorbell_fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (doorbell_fd_ < 0) throw std::runtime_error("cannot open " + node + ": " + std::strerror(errno));
    // One page is the smallest pipe; any byte in it makes it full.
    ::fcntl(doorbell_fd_, F_SETPIPE_SZ, 4096);
    std::lock_guard lock(mu_);
    ring_locked();
}

void emulated_node::ring_locked() {
    if (doorbell_fd_ < 0) return;
    // After a disconnect too: the failed URBs are reaped, then the node goes
    // quiet (a real node reports POLLERR, which a FIFO cannot; libusb needs
    // nothing more, every later request fails at once).
    bool ready = false;
    for (auto& [c, st] : clients_) ready = ready || !st.finished.empty();
    if (ready == doorbell_ready_) return;
    char buf[4096];
    if (ready) {
        while (::read(doorbell_fd_, buf, sizeof buf) > 0) {
        }
    } else {
        std::memset(buf, 0, sizeof buf);
        while (::write(doorbell_fd_, buf, sizeof buf) > 0) {
        }
    }
    doorbell_ready_ = ready;
}

// ---------------------------------------------------------------------------

class testbed::impl {
public:
    gobject_ptr<UMockdevTestbed> tb_;  // calls into it guarded by tb_mu_
    std::mutex tb_mu_;                 // serializes plug and unplug; taken before mu_
    bool open_to_all_ = false;         // guarded by tb_mu_; see apply_node_access
    std::string root_;                 // immutable

    mutable std::mutex mu_;
    std::vector<std::shared_ptr<emulated_node>> devices_;  // guarded by mu_; index is the id
    std::set<std::string> hubs_;                          // guarded by mu_: sysnames of hub records
    std::map<unsigned, uint8_t> next_hub_address_;        // guarded by mu_: per bus, counting down
    const std::shared_ptr<usbfs_budget> budget_ = std::make_shared<usbfs_budget>();  // atomics inside

    std::shared_ptr<emulated_node> get(int id) const {
        std::lock_guard lock(mu_);
        if (id < 0 || static_cast<size_t>(id) >= devices_.size()) throw std::out_of_range("no such device id");
        return devices_[static_cast<size_t>(id)];
    }

    void add_record(const std::string& record, const std::string& syspath) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(tb_.get(), record.c_str(), &error)) {
            std::string msg = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot add " + syspath + ": " + msg);
        }
        // Outside the preload (fifolynx-emulate) umockdev sends no add event itself.
        if (!umockdev_in_mock_environment()) umockdev_testbed_uevent(tb_.get(), syspath.c_str(), "add");
    }

    void ensure_hubs_locked(const device_location& loc);
    // tb_mu_ held.
    void unplug_serialized(emulated_node& dev);
};

namespace {

std::string sysname_of(uint8_t bus, const std::vector<uint8_t>& ports, size_t depth) {
    std::string s = std::to_string(bus) + "-";
    for (size_t i = 0; i < depth; ++i) {
        if (i) s += ".";
        s += std::to_string(ports[i]);
    }
    return s;
}

std::string syspath_of(uint8_t bus, const std::vector<uint8_t>& ports, size_t depth) {
    std::string p = "/devices/usb" + std::to_string(bus);
    for (size_t d = 1; d <= depth; ++d) p += "/" + sysname_of(bus, ports, d);
    return p;
}

// with_node: umockdev creates the node as a plain file (hubs); devices get
// their node from the rig.
std::string record(const std::string& path, unsigned bus, unsigned address, unsigned speed,
                   const std::vector<uint8_t>& descriptors, bool with_node) {
    const std::string b = three_digits(bus), a = three_digits(address);
    // The ids udev rules match on, as the kernel writes them (from the device descriptor).
    auto field = [&](size_t at, size_t bytes) {
        unsigned v = descriptors.size() >= 18 ? descriptors[at] | (bytes == 2 ? descriptors[at + 1] << 8 : 0) : 0;
        char s[8];
        std::snprintf(s, sizeof s, bytes == 2 ? "%04x" : "%02x", v);
        return std::string(s) + "\\n\n";
    };
    const std::string ids = "A: idVendor=" + field(8, 2) + "A: idProduct=" + field(10, 2) + "A: bcdDevice=" + field(12, 2) +
                            "A: bDeviceClass=" + field(4, 1);
    return "P: " + path + "\n" + (with_node ? "N: bus/usb/" + b + "/" + a + "\n" : std::string()) +
           "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + "E: DEVNAME=/dev/bus/usb/" + b + "/" + a +
           "\n" + "E: BUSNUM=" + b + "\nE: DEVNUM=" + a + "\n" + "A: busnum=" + std::to_string(bus) + "\\n\n" +
           "A: devnum=" + std::to_string(address) + "\\n\n" + "A: speed=" + std::to_string(speed) + "\\n\n" +
           "A: bConfigurationValue=1\\n\n" + ids + "H: descriptors=" + hex(descriptors) + "\n";
}

std::vector<uint8_t> hub_descriptors(bool root, unsigned speed) {
    device_descriptor_fields d;
    const bool super = speed >= 5000;
    d.bcd_usb = super ? 0x0300 : 0x0200;
    d.device_class = 0x09;
    d.device_protocol = super ? 3 : 1;
    d.max_packet_size0 = super ? 9 : 64;
    d.vendor_id = root ? 0x1d6b : 0x05e3;
    d.product_id = root ? (super ? 0x0003 : 0x0002) : (super ? 0x0626 : 0x0610);
    d.bcd_device = 0x0601;
    d.i_manufacturer = d.i_product = 0;
    d.i_serial_number = 0;
    config_fields c;
    c.attributes = 0xe0;
    c.max_power = 0;
    interface_fields itf;
    itf.interface_class = 0x09;
    itf.interface_subclass = 0;
    itf.interface_protocol = 0;
    endpoint_fields ep;
    ep.address = 0x81;
    ep.attributes = 0x03;
    ep.max_packet_size = 4;
    ep.interval = 12;
    ep.ss_companion = super;
    itf.endpoints.push_back(ep);
    c.interfaces.push_back(itf);
    auto bytes = device_descriptor_bytes(d);
    auto cfg = config_descriptor_bytes(c);
    bytes.insert(bytes.end(), cfg.begin(), cfg.end());
    return bytes;
}

// Mode and owner of a node as the plug asks for them.  Once any plug asks,
// the testbed is opened to every user: its directory becomes like /tmp (an
// unprivileged libusb creates its uevent socket there) and the rig's ioctl
// sockets accept everyone, so that the node's own mode is what decides
// whether an unprivileged process may open a device.
void apply_node_access(const std::string& root, const std::string& node, const node_access& access,
                       bool& open_to_all) {
    open_to_all = open_to_all || access.mode || access.uid || access.gid;
    if (!open_to_all) return;
    ::chmod(root.c_str(), 01777);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root + "/ioctl", ec), end; !ec && it != end; it.increment(ec))
        if (it->is_socket(ec)) ::chmod(it->path().c_str(), 0777);
    if (access.mode && ::chmod(node.c_str(), *access.mode) != 0)
        throw std::runtime_error("cannot set the mode of " + node + ": " + std::strerror(errno));
    if ((access.uid || access.gid) &&
        ::chown(node.c_str(), access.uid ? *access.uid : uid_t(-1), access.gid ? *access.gid : gid_t(-1)) != 0)
        throw std::runtime_error("cannot set the owner of " + node + ": " + std::strerror(errno));
}

}  // namespace

void testbed::impl::ensure_hubs_locked(const device_location& loc) {
    const std::string root = "usb" + std::to_string(loc.bus);
    if (!hubs_.count(root)) {
        const auto path = "/devices/" + root;
        add_record(record(path, loc.bus, 1, std::max(loc.speed_mbps, 480u), hub_descriptors(true, loc.speed_mbps), true),
                   "/sys" + path);
        hubs_.insert(root);
    }
    for (size_t depth = 1; depth < loc.port_path.size(); ++depth) {
        const auto name = sysname_of(loc.bus, loc.port_path, depth);
        if (hubs_.count(name)) continue;
        // A plugged device (a hub model) already sits there.
        if (std::any_of(devices_.begin(), devices_.end(),
                        [&](const auto& d) { return !d->removed_ && d->sysname_ == name; }))
            continue;
        auto& next = next_hub_address_.try_emplace(loc.bus, uint8_t{127}).first->second;
        const uint8_t address = next--;
        const auto path = syspath_of(loc.bus, loc.port_path, depth);
        add_record(record(path, loc.bus, address, std::max(loc.speed_mbps, 480u), hub_descriptors(false, loc.speed_mbps), true),
                   "/sys" + path);
        hubs_.insert(name);
    }
}

testbed::testbed() : impl_(std::make_unique<impl>()) {
    impl_->tb_.reset(umockdev_testbed_new());
    if (!impl_->tb_) throw std::runtime_error("umockdev: cannot create a testbed");
    std::unique_ptr<gchar, gfree> root(umockdev_testbed_get_root_dir(impl_->tb_.get()));
    impl_->root_ = root.get();
}

testbed::~testbed() {
    std::vector<std::shared_ptr<emulated_node>> devices;
    {
        std::lock_guard lock(impl_->mu_);
        devices = impl_->devices_;
    }
    // Latest first: a device behind a hub was plugged after the hub.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) unplug((*it)->id_);
    for (auto& d : devices) d->handler_.reset();
    impl_->tb_.reset();
}

int testbed::plug(std::shared_ptr<usb_function> fn, const device_location& loc, plug_options opts) {
    return plug(std::move(fn), loc, opts, node_access{});
}

int testbed::plug(std::shared_ptr<usb_function> fn, const device_location& loc, plug_options opts,
                  const node_access& access) {
    if (!fn) throw std::invalid_argument("no usb_function");
    if (loc.port_path.empty() || loc.port_path.size() > 7) throw std::invalid_argument("bad port path");
    if (loc.address < 2 || loc.address > 127 || loc.bus == 0) throw std::invalid_argument("bad bus or address");

    std::lock_guard serial(impl_->tb_mu_);
    std::lock_guard lock(impl_->mu_);
    const int id = static_cast<int>(impl_->devices_.size());
    auto dev = std::make_shared<emulated_node>(id, loc, std::move(fn), opts);
    dev->budget_ = impl_->budget_;
    dev->sysname_ = sysname_of(loc.bus, loc.port_path, loc.port_path.size());
    const auto path = syspath_of(loc.bus, loc.port_path, loc.port_path.size());
    dev->syspath_ = "/sys" + path;
    dev->devnode_ = "/dev/bus/usb/" + three_digits(loc.bus) + "/" + three_digits(loc.address);
    for (auto& other : impl_->devices_) {
        if (other->removed_) continue;
        if (other->syspath_ == dev->syspath_ || other->devnode_ == dev->devnode_)
            throw std::invalid_argument("location in use: " + dev->sysname_ + " " + dev->devnode_);
    }
    if (impl_->hubs_.count(dev->sysname_)) throw std::invalid_argument("a hub sits at " + dev->sysname_);
    impl_->ensure_hubs_locked(loc);

    auto descriptors = dev->fn_->device_descriptor();
    auto config = dev->fn_->config_descriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());

    // Attach first, so that the node answers as soon as the add event is seen.
    // Each plug attaches its own handler under a name of its own and then
    // moves that handler's socket onto the node's socket path in one
    // rename(): a client that resolves the path finds the earlier plug's
    // socket or this one, never none, and the earlier one keeps listening
    // (see unplug_serialized).
    dev->handler_key_ = dev->devnode_ + ".plug" + std::to_string(id);
    dev->handler_.reset(umockdev_ioctl_base_new());
    auto* keep = new std::shared_ptr<emulated_node>(dev);
    g_signal_connect_data(
        dev->handler_.get(), "handle-ioctl",
        G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) -> gboolean {
            return (*static_cast<std::shared_ptr<emulated_node>*>(user))->handle(client);
        }),
        keep, +[](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<emulated_node>*>(user); },
        GConnectFlags{});
    GError* error = nullptr;
    if (!opts.open_refused) {
        if (!umockdev_testbed_attach_ioctl(impl_->tb_.get(), dev->handler_key_.c_str(), dev->handler_.get(),
                                           &error)) {
            std::string msg = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev: cannot attach " + dev->devnode_ + ": " + msg);
        }
        // umockdev binds the socket at attach; it reports a failed bind
        // only as a warning, which the rename then reveals.
        const auto sockets = impl_->root_ + "/ioctl";
        if (::rename((sockets + dev->handler_key_).c_str(), (sockets + dev->devnode_).c_str()) != 0)
            throw std::runtime_error("umockdev: no ioctl socket for " + dev->devnode_ + ": " + std::strerror(errno));
    }
    const auto node = impl_->root_ + dev->devnode_;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(node).parent_path(), ec);
    if (opts.open_refused) {
        // A directory in place of the node: open() fails with EISDIR, which
        // libusb reports as an I/O error while the device stays listed.
        ::mkdir(node.c_str(), 0755);
    } else {
        dev->open_doorbell(node);
        apply_node_access(impl_->root_, node, access, impl_->open_to_all_);
    }
    impl_->add_record(record(path, loc.bus, loc.address, loc.speed_mbps, descriptors, false), dev->syspath_);
    impl_->devices_.push_back(dev);
    return id;
}

void testbed::unplug(int id) {
    auto dev = impl_->get(id);
    std::lock_guard serial(impl_->tb_mu_);
    impl_->unplug_serialized(*dev);
}

void testbed::impl::unplug_serialized(emulated_node& dev) {
    if (dev.removed_) return;
    // Everything behind a hub goes with it, deepest first.
    std::vector<std::shared_ptr<emulated_node>> below;
    {
        std::lock_guard lock(mu_);
        for (auto& d : devices_)
            if (!d->removed_ && d->syspath_.rfind(dev.syspath_ + "/", 0) == 0) below.push_back(d);
    }
    std::sort(below.begin(), below.end(),
              [](const auto& a, const auto& b) { return a->syspath_.size() > b->syspath_.size(); });
    for (auto& d : below) unplug_serialized(*d);

    dev.disconnect();
    umockdev_testbed_uevent(tb_.get(), dev.syspath_.c_str(), "remove");
    umockdev_testbed_remove_device(tb_.get(), dev.syspath_.c_str());
    // The handler stays attached and its socket stays where it is, until a
    // plug at the same node moves its own socket there or the testbed goes:
    // umockdev's detach closes the listening socket, which resets a client
    // that has connected but is not accepted yet (an open racing this
    // unplug), and a client that found the socket path would then fail to
    // connect; the preload kills the process either way.  Left listening,
    // the handler answers such a late open with ENODEV.
    if (dev.opts_.open_refused) ::rmdir((root_ + dev.devnode_).c_str());
    else ::unlink((root_ + dev.devnode_).c_str());
    dev.removed_ = true;
}

void testbed::vanish(int id) { impl_->get(id)->disconnect(); }

void testbed::set_usbfs_memory_limit(size_t bytes) { impl_->budget_->limit.store(bytes); }
size_t testbed::usbfs_memory_limit() const { return static_cast<size_t>(impl_->budget_->limit.load()); }
size_t testbed::usbfs_memory_in_use() const { return static_cast<size_t>(impl_->budget_->used.load()); }

std::vector<traffic_entry> testbed::traffic(int id) const {
    auto dev = impl_->get(id);
    std::lock_guard lock(dev->mu_);
    std::vector<traffic_entry> out;
    out.reserve(dev->traffic_.size());
    for (auto& e : dev->traffic_) out.push_back(*e);
    return out;
}

void testbed::clear_traffic(int id) {
    auto dev = impl_->get(id);
    std::lock_guard lock(dev->mu_);
    dev->traffic_.clear();
}

size_t testbed::max_in_flight(int id, uint8_t endpoint) const {
    auto dev = impl_->get(id);
    std::lock_guard lock(dev->mu_);
    auto it = dev->max_in_flight_.find(endpoint);
    return it == dev->max_in_flight_.end() ? 0 : it->second;
}

size_t testbed::in_flight(int id, uint8_t endpoint) const {
    auto dev = impl_->get(id);
    std::lock_guard lock(dev->mu_);
    auto it = dev->in_flight_.find(endpoint);
    return it == dev->in_flight_.end() ? 0 : it->second;
}

bool testbed::wait_in_flight(int id, uint8_t endpoint, size_t n, std::chrono::milliseconds timeout) const {
    auto dev = impl_->get(id);
    std::unique_lock lock(dev->mu_);
    return dev->cv_.wait_for(lock, timeout, [&] {
        auto it = dev->in_flight_.find(endpoint);
        return it != dev->in_flight_.end() && it->second >= n;
    });
}

std::string testbed::devnode(int id) const { return impl_->get(id)->devnode_; }
std::string testbed::syspath(int id) const { return impl_->get(id)->syspath_; }
uint32_t testbed::loc_id(int id) const {
    auto dev = impl_->get(id);
    return static_cast<uint32_t>(dev->loc_.bus) << 8 | dev->loc_.address;
}
std::shared_ptr<usb_function> testbed::function(int id) const { return impl_->get(id)->fn_; }

std::vector<int> testbed::plugged() const {
    std::lock_guard lock(impl_->mu_);
    std::vector<int> ids;
    for (auto& d : impl_->devices_)
        if (!d->removed_) ids.push_back(d->id_);
    return ids;
}

}  // namespace fifolynx::emu
