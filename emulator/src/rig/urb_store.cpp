// The URBs of each open file: pending until the model completes them,
// then waiting for REAPURB; a closed file's URBs are dropped.
#include "testbed_internal.hpp"

#include <cstring>

namespace fifolynx::emu::rig {

void urb_request::copy_in(size_t actual) {
    if (!is_in()) return;
    actual = std::min(actual, bytes.size());
    // Bytes handed over earlier have moved already: only what is new is copied.
    if (actual <= delivered_.size()) {
        delivered_.resize(actual);
        return;
    }
    delivered_.insert(delivered_.end(), bytes.begin() + static_cast<long>(delivered_.size()),
                      bytes.begin() + static_cast<long>(actual));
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
        entry_->length = actual_;
        if (dev)
            dev->keep_payload_locked(*entry_, {delivered_.begin(), delivered_.begin() + static_cast<long>(actual_)});
    } else {
        entry_->length = actual_;  // what the device took of the payload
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

// False when the URB is already finished (discarded or completed) or its
// device is gone: the bytes did not reach the host.
template <class Then>
bool urb_request::hand_over(size_t actual, Then then) {
    auto dev = dev_.lock();
    if (!dev) return false;
    std::lock_guard lock(dev->mu_);
    if (finished_) return false;
    actual = std::min(actual, bytes.size());
    copy_in(actual);
    then(actual);
    return true;
}

bool urb_request::set_partial(size_t actual) {
    return hand_over(actual, [this](size_t n) { partial_ = n; });
}

void urb_request::complete(usb_status status, size_t actual) {
    hand_over(actual, [this, status](size_t n) {
        entry_->status = status;
        finish(urb_status_of(status), n, false);
    });
}

namespace {

// Payloads up to this size (session commands, notifications, control
// requests) stay with their entries; only larger ones count against the
// log's payload budget and are let go, oldest first.
constexpr size_t small_payload = 64;

size_t budgeted(const traffic_entry& e) { return e.data.size() > small_payload ? e.data.size() : 0; }

// An IN request still pending: its bytes are stored when it finishes.
bool awaits_payload(const traffic_entry& e) {
    if (e.completed) return false;
    return e.type == traffic_entry::kind::control ? (e.setup.request_type & 0x80) != 0 : (e.endpoint & 0x80) != 0;
}

void drop_payload(traffic_entry& e) {
    if (e.data.empty()) return;
    std::vector<uint8_t>().swap(e.data);
    e.payload_dropped = true;
}

}  // namespace

void emulated_node::log_locked(const std::shared_ptr<traffic_entry>& entry) {
    const size_t max_entries = std::max<size_t>(1, limits_->entries.load());
    while (traffic_.size() >= max_entries) {
        traffic_entry& old = *traffic_.front();
        if (payload_front_ == 0) traffic_payload_ -= budgeted(old);
        drop_payload(old);
        // Still pending: it keeps no bytes when it finishes.
        if (awaits_payload(old)) passed_pending_.insert(&old);
        traffic_.pop_front();
        if (payload_front_ > 0) --payload_front_;
    }
    traffic_payload_ += budgeted(*entry);
    traffic_.push_back(entry);
    trim_payloads_locked();
}

void emulated_node::keep_payload_locked(traffic_entry& entry, std::vector<uint8_t> bytes) {
    entry.data = std::move(bytes);
    if (passed_pending_.erase(&entry) != 0) {
        // The budget went past this entry while it was pending.
        if (budgeted(entry) != 0) drop_payload(entry);
        return;
    }
    traffic_payload_ += budgeted(entry);
    trim_payloads_locked();
}

void emulated_node::trim_payloads_locked() {
    const size_t budget = limits_->payload_bytes.load();
    while (traffic_payload_ > budget && payload_front_ < traffic_.size()) {
        traffic_entry& old = *traffic_[payload_front_++];
        traffic_payload_ -= budgeted(old);
        if (budgeted(old) != 0) drop_payload(old);
        if (awaits_payload(old)) passed_pending_.insert(&old);
    }
}

void emulated_node::clear_traffic_locked() {
    // Entries still pending are no longer the log's: they keep nothing
    // large when they finish.
    for (auto& e : traffic_) {
        if (awaits_payload(*e)) passed_pending_.insert(e.get());
    }
    traffic_.clear();
    traffic_payload_ = 0;
    payload_front_ = 0;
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

// When a file closes (the process closed it or died) the kernel drops its
// URBs and claims at once (usbdev_release), whether or not any other file
// talks to the device.  umockdev 0.17 never says so: it emits no
// client-vanished, and its client's "connected" property turns false
// without a notification, once the worker read the end of the connection.
// So while any file holds a URB or a claim, the worker looks every
// watch_interval_ms, and again at every request of any file.
constexpr guint watch_interval_ms = 5;

bool emulated_node::holds_anything_locked() const {
    if (!claims_.empty()) return true;
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return !c.second.pending.empty(); });
}

void emulated_node::watch_locked() {
    if (watching_ || !holds_anything_locked()) return;
    watching_ = true;
    GSource* timer = g_timeout_source_new(watch_interval_ms);
    g_source_set_callback(
        timer,
        +[](gpointer p) -> gboolean {
            auto node = static_cast<std::weak_ptr<emulated_node>*>(p)->lock();
            if (!node) return G_SOURCE_REMOVE;
            std::lock_guard lock(node->mu_);
            node->sweep_locked(nullptr);
            if (node->holds_anything_locked()) return G_SOURCE_CONTINUE;
            node->watching_ = false;
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<emulated_node>(weak_from_this()),
        +[](gpointer p) { delete static_cast<std::weak_ptr<emulated_node>*>(p); });
    g_source_attach(timer, g_main_context_get_thread_default());
    g_source_unref(timer);
}

void emulated_node::sweep_locked(UMockdevIoctlClient* current) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->first == current || umockdev_ioctl_client_get_connected(it->first)) {
            ++it;
            continue;
        }
        for (auto c = claims_.begin(); c != claims_.end();) {
            if (c->second == it->first)
                c = claims_.erase(c);
            else
                ++c;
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

}  // namespace fifolynx::emu::rig
