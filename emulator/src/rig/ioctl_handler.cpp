// The usbdevfs ioctls of a node, answered on the testbed's worker thread.
#include "testbed_internal.hpp"

#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

namespace fifolynx::emu::rig {

// Answers the usbdevfs ioctls of an emulated node by turning them into calls on the device model
// fn_. The dispatcher first does its housekeeping under mu_, then deals with an unplugged device,
// then picks a handler. Bulk and interrupt URBs are recorded as pending before the model gets
// them, and the client collects them from its finished queue by reaping; control URBs run to their
// end within the submit ioctl. mu_ guards the claims, the client queues and the log entries, and
// is released before each call made here into fn_. Failures are reported as -1 with a positive
// errno.
gboolean emulated_node::handle(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Being a destructor, this runs on every way out, after the chosen handler has returned. A
    // handler must therefore have let go of mu_ by then.
    struct watch_after {
        emulated_node& node;
        ~watch_after() {
            std::lock_guard lock(node.mu_);
            node.watch_locked();
        }
    } watch{*this};
    {
        // The block ends the lock before the handlers below, which take mu_ themselves.
        std::lock_guard lock(mu_);
        sweep_locked(client);
        client_locked(client);
    }
    if (gone_) {
        // URBs that finished (or were failed by the disconnect) can still be reaped.
        if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) return reap(client, arg);
        // Goes through its own handler, not the plain ENODEV below, so that the attempt still
        // appears in the traffic log.
        if (request == USBDEVFS_SUBMITURB) return refuse_submit(client, arg);
        return done(client, -1, ENODEV);
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr));
            if (!d) return done(client, -1, EFAULT);
            // Scatter-gather, as xHCI hosts report it: libusb sends every
            // bulk transfer as one URB instead of 16 KiB pieces.
            const uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_ZERO_PACKET |
                                  USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            return done(client, 0, 0);
        }
        case USBDEVFS_CLAIMINTERFACE:
            return claim(client, arg);
        case USBDEVFS_RELEASEINTERFACE:
            return release(client, arg);
        // No kernel driver is ever bound: libusb falls back from
        // DISCONNECT_CLAIM to GETDRIVER/DISCONNECT and then claims.
        case USBDEVFS_DISCONNECT_CLAIM:
            return done(client, -1, ENOTTY);
        // As the kernel: an interface that an open file has claimed is bound
        // to the driver "usbfs"; otherwise no driver is bound.
        case USBDEVFS_GETDRIVER: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr));
            if (!d) return done(client, -1, EFAULT);
            usbdevfs_getdriver query{};
            // The caller's struct carries the interface number in and the driver name out, so it
            // is read first and written back whole.
            std::memcpy(&query, d->data, sizeof query);
            if (!interface_claimed(query.interface)) return done(client, -1, ENODATA);
            std::snprintf(query.driver, sizeof query.driver, "usbfs");
            std::memcpy(d->data, &query, sizeof query);
            return done(client, 0, 0);
        }
        case USBDEVFS_IOCTL:
        case USBDEVFS_DISCONNECT:
        case USBDEVFS_CONNECT:
            return done(client, -1, ENODATA);
        // The kernel turns these into standard requests to the device.
        case USBDEVFS_SETINTERFACE: {
            ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_setinterface), nullptr));
            if (!d) return done(client, -1, EFAULT);
            usbdevfs_setinterface si{};
            std::memcpy(&si, d->data, sizeof si);
            // A SET_INTERFACE request addressed to the interface: the alternate setting travels in
            // the value and the interface number in the index. Interface 1 with setting 0 becomes
            // value 0, index 1.
            return standard_request(
                client, {0x01, 0x0b, static_cast<uint16_t>(si.altsetting), static_cast<uint16_t>(si.interface), 0});
        }
        // Both ioctls pass a single unsigned, so they share the decoding: a configuration number
        // for one, an endpoint address for the other. The address keeps its direction bit, so 0x82
        // goes out as index 0x82.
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
        // Reported as done without telling the model.
        case USBDEVFS_RESETEP:
            return done(client, 0, 0);
        case USBDEVFS_RESET: {
            // The model returns 0 or a positive errno, which is passed on unchanged.
            const int r = fn_->reset();
            return r ? done(client, -1, r) : done(client, 0, 0);
        }
        case USBDEVFS_SUBMITURB:
            return submit(client, arg);
        case USBDEVFS_DISCARDURB:
            return discard(client, arg);
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            return reap(client, arg);
        default:
            return done(client, -1, ENOTTY);
    }
}

namespace {

// A claim against an interface held by another open file.  umockdev notices
// a closed file only when its worker reads the end of the stream, which may
// come after the next client's request; so the claim is answered later, once
// the holder is seen gone, or with EBUSY after a short grace time.
struct claim_retry {
    // Keeps the node alive while the timer is pending, even if its other owners drop it.
    std::shared_ptr<emulated_node> dev;
    gobject_ptr<UMockdevIoctlClient> client;
    unsigned number = 0;
    // The count falls once per failed try, so the 25th failure answers EBUSY, about 50 ms after
    // the first attempt.
    int tries_left = 25;  // 2 ms apart
};

}  // namespace

// Answers at once when the interface can be taken. Otherwise it returns TRUE with the ioctl still
// open, and the timer callback must later answer it exactly once: on unplug, on success or when
// the tries run out.
gboolean emulated_node::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr d(umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr));
    if (!d) return done(client, -1, EFAULT);
    unsigned number = 0;
    std::memcpy(&number, d->data, sizeof number);
    switch (try_claim(client, number)) {
        case claim_outcome::taken:
            return finish_claim(client, number);
        case claim_outcome::busy:
            break;
    }
    auto retry = std::make_unique<claim_retry>();
    retry->dev = shared_from_this();
    // The extra reference keeps the client object valid after this call returns; the retry record
    // takes it over.
    retry->client.reset(static_cast<UMockdevIoctlClient*>(g_object_ref(client)));
    retry->number = number;
    GSource* source = g_timeout_source_new(2);
    g_source_set_callback(
        source,
        +[](gpointer p) -> gboolean {
            auto* r = static_cast<claim_retry*>(p);
            // The device may be unplugged between two tries, and waiting on would then be
            // pointless.
            if (r->dev->gone_) {
                done(r->client.get(), -1, ENODEV);
                return G_SOURCE_REMOVE;
            }
            {
                // Locked only for the sweep, because try_claim takes mu_ itself.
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
    // Attached to the calling thread's own context, so the retries run in the loop that serves
    // this thread.
    g_source_attach(source, g_main_context_get_thread_default());
    // The context now holds its own reference. Once the callback returns G_SOURCE_REMOVE the
    // source is destroyed, and its destroy function deletes the retry record.
    g_source_unref(source);
    return TRUE;
}

// An entry whose holder has disconnected does not count, since such an entry can still be in the
// map.
bool emulated_node::interface_claimed(unsigned number) {
    std::lock_guard lock(mu_);
    auto it = claims_.find(number);
    return it != claims_.end() && umockdev_ioctl_client_get_connected(it->second);
}

// Tests and takes the claim under one lock, so two clients cannot both win. The present holder may
// claim again, and a disconnected holder is simply replaced.
emulated_node::claim_outcome emulated_node::try_claim(UMockdevIoctlClient* client, unsigned number) {
    std::lock_guard lock(mu_);
    auto it = claims_.find(number);
    if (it != claims_.end() && it->second != client && umockdev_ioctl_client_get_connected(it->second))
        return claim_outcome::busy;
    // Recorded before the model has been asked; finish_claim takes the entry out again if the
    // model refuses.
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

// Only the client that holds the claim can give it up; anyone else, or a number nobody claimed,
// gets EINVAL and the model hears nothing.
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

gboolean emulated_node::refuse_submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr urb(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb) return done(client, -1, EFAULT);
    std::lock_guard lock(mu_);
    // The data buffer is not resolved, so the log entry for a refused URB has no payload.
    log_refused_locked(*urb_of(urb.get()));
    return done(client, -1, ENODEV);
}

// The entry is complete from the start, with equal submit and completion times. Control URBs are
// logged on endpoint 0 whatever the URB says, and a type that is neither control nor interrupt is
// logged as bulk.
void emulated_node::log_refused_locked(const usbdevfs_urb& u) {
    auto entry = std::make_shared<traffic_entry>();
    entry->type = u.type == USBDEVFS_URB_TYPE_CONTROL     ? traffic_entry::kind::control
                  : u.type == USBDEVFS_URB_TYPE_INTERRUPT ? traffic_entry::kind::interrupt
                                                          : traffic_entry::kind::bulk;
    entry->endpoint = u.type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u.endpoint;
    entry->status = usb_status::no_device;
    entry->refused = true;
    entry->completed = true;
    entry->submitted_at = entry->completed_at = std::chrono::steady_clock::now();
    log_locked(entry);
}

// Success here only means that the URB was accepted; how the transfer itself ended is learned when
// it is reaped.
gboolean emulated_node::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr urb(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
    if (!urb) return done(client, -1, EFAULT);
    auto* u = urb_of(urb.get());
    // Must come before the casts below, where a negative length would turn into a huge unsigned
    // one.
    if (u->buffer_length < 0) return done(client, -1, EINVAL);
    ioctl_data_ptr buffer;
    if (u->buffer_length > 0) {
        // Follows the buffer pointer inside the client's URB. A URB of length 0 skips this and
        // leaves buffer null, so later code must test the length before using it.
        buffer.reset(umockdev_ioctl_data_resolve(urb.get(), offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(u->buffer_length), nullptr));
        if (!buffer) return done(client, -1, EFAULT);
    }
    if (u->type == USBDEVFS_URB_TYPE_CONTROL) return submit_control(client, std::move(urb), std::move(buffer));
    // Isochronous URBs end here with EINVAL.
    if (u->type != USBDEVFS_URB_TYPE_BULK && u->type != USBDEVFS_URB_TYPE_INTERRUPT) return done(client, -1, EINVAL);

    const uint8_t ep = u->endpoint;
    const bool interrupt = u->type == USBDEVFS_URB_TYPE_INTERRUPT;
    const auto len = static_cast<size_t>(u->buffer_length);
    std::vector<uint8_t> bytes(len);
    // Bit 0x80 of the endpoint marks IN. Only OUT has data to fetch from the client; for IN the
    // vector stays zero-filled room of the requested length.
    if (!(ep & 0x80) && len > 0) std::memcpy(bytes.data(), buffer->data, len);

    auto entry = std::make_shared<traffic_entry>();
    entry->type = interrupt ? traffic_entry::kind::interrupt : traffic_entry::kind::bulk;
    entry->endpoint = ep;
    if (!(ep & 0x80)) {
        // Copied now because bytes is moved into the request below. An IN entry has no data yet.
        entry->data = bytes;
        entry->length = len;
    }

    // Moving urb hands over ownership but leaves the data where it is, so u stays usable below as
    // long as request lives.
    auto request = std::make_shared<urb_request>(weak_from_this(), client, std::move(urb), std::move(buffer), ep,
                                                 interrupt, std::move(bytes), entry);
    {
        std::lock_guard lock(mu_);
        // Checked here, where the URB is recorded: an unplug that came after
        // the check in handle() has failed every URB recorded before it and
        // would never reach this one; the model would hold it for ever.
        if (gone_) {
            log_refused_locked(*u);
            return done(client, -1, ENODEV);
        }
        const uint64_t cost = len + usbfs_budget::urb_overhead;
        // Charged before anything is recorded, so a refusal with ENOMEM leaves nothing to undo.
        // The amount is kept in the request because the length alone does not include the
        // overhead.
        if (!budget_->charge(cost)) return done(client, -1, ENOMEM);
        request->charged_ = cost;
        entry->submitted_at = std::chrono::steady_clock::now();
        // Has to happen before the model is called, since a request may complete at once and
        // finish() erases it from this list.
        client_locked(client).pending.push_back(request);
        log_locked(entry);
        count_submit_locked(ep);
    }
    // May complete at once; no rig lock is held here.  A disconnect in
    // between has already finished the request: the model sees it discarded.
    fn_->submit(request);
    return done(client, 0, 0);
}

// Answers GET_DESCRIPTOR for device, configuration and string descriptors from what the model
// supplies; other descriptor types go to the model's own control handler.
control_result emulated_node::standard_descriptor(const setup_packet& setup, std::span<uint8_t> data) const {
    std::vector<uint8_t> d;
    // The value holds the type in its high byte and the index in its low byte: 0x0302 asks for
    // string 2.
    const uint8_t type = setup.value >> 8;
    const uint8_t index = setup.value & 0xff;
    switch (type) {
        case 0x01:
            d = fn_->device_descriptor();
            break;
        case 0x02:
            d = fn_->config_descriptor();
            break;
        case 0x03: {
            // String index 0 is not text but the list of languages; a string the model lacks is
            // answered with a stall.
            if (index == 0) {
                d = language_table_bytes();
            } else {
                auto text = fn_->string_descriptor(index);
                if (!text) return {usb_status::stall, 0};
                d = string_descriptor_bytes(*text);
            }
            break;
        }
        default:
            return fn_->control(setup, data);
    }
    // A shorter request gets just the beginning: with 9 bytes of room, a 32-byte configuration
    // descriptor yields its first 9.
    const size_t n = std::min(d.size(), data.size());
    std::copy_n(d.begin(), n, data.begin());
    return {usb_status::ok, n};
}

gboolean emulated_node::submit_control(UMockdevIoctlClient* client, ioctl_data_ptr urb, ioctl_data_ptr buffer) {
    auto* u = urb_of(urb.get());
    // The buffer starts with the 8-byte setup packet and the data stage follows it, so anything
    // shorter cannot be decoded.
    if (!buffer || buffer->data_len < 8) return done(client, -1, EINVAL);
    const uint8_t* raw = buffer->data;
    setup_packet setup;
    setup.request_type = raw[0];
    setup.request = raw[1];
    // Setup fields are little-endian: bytes 0x02, 0x03 give 0x0302.
    setup.value = static_cast<uint16_t>(raw[2] | raw[3] << 8);
    setup.index = static_cast<uint16_t>(raw[4] | raw[5] << 8);
    setup.length = static_cast<uint16_t>(raw[6] | raw[7] << 8);
    const bool in = setup.request_type & 0x80;
    // The data stage is bounded by both lengths: a setup length of 64 in a 40-byte buffer leaves
    // room for 32 bytes.
    const size_t room = std::min<size_t>(setup.length, static_cast<size_t>(buffer->data_len - 8));
    std::vector<uint8_t> data(room);
    if (!in && room > 0) std::memcpy(data.data(), raw + 8, room);

    auto entry = std::make_shared<traffic_entry>();
    entry->type = traffic_entry::kind::control;
    entry->setup = setup;
    if (!in) {
        entry->data = data;
        entry->length = data.size();
    }
    const uint64_t cost = static_cast<uint64_t>(buffer->data_len) + usbfs_budget::urb_overhead;
    {
        std::lock_guard lock(mu_);
        // Checked again under the lock, because an unplug can come after the check in handle().
        if (gone_) return done(client, -1, ENODEV);
        if (!budget_->charge(cost)) return done(client, -1, ENOMEM);
        entry->submitted_at = std::chrono::steady_clock::now();
        log_locked(entry);
        count_submit_locked(0);
    }
    // Bits 0x60 hold the request type, where 0 means standard, so a vendor request with the same
    // number still reaches the model.
    const bool standard_get_descriptor = in && (setup.request_type & 0x60) == 0 && setup.request == 0x06;
    control_result r = standard_get_descriptor ? standard_descriptor(setup, data) : fn_->control(setup, data);
    // Guards the copy below: a model that reports more bytes than there was room for must not
    // cause a read or write past the end.
    r.actual = std::min(r.actual, room);
    if (in && r.actual > 0) std::memcpy(buffer->data + 8, data.data(), r.actual);
    // Status and length are written through u before urb moves into the finished queue, where
    // another owner may reap it.
    u->status = urb_status_of(r.status);
    u->actual_length = static_cast<int>(r.actual);
    {
        std::lock_guard lock(mu_);
        entry->status = r.status;
        if (in) {
            entry->length = r.actual;
            keep_payload_locked(*entry, {data.begin(), data.begin() + static_cast<long>(r.actual)});
        }
        entry->completed = true;
        entry->completed_at = std::chrono::steady_clock::now();
        // The null request tells reap that there is nothing left to write back, since the data was
        // copied above. The doorbell is rung after the push so that it sees the new entry.
        client_locked(client).finished.push_back({std::move(urb), nullptr});
        budget_->release(cost);
        count_done_locked(0);
        ring_locked();
    }
    return done(client, 0, 0);
}

// For ioctls that carry no URB: the model's answer becomes the result of the ioctl itself, with
// nothing to reap and no charge to the budget. The request is still logged, before and after the
// model runs.
gboolean emulated_node::standard_request(UMockdevIoctlClient* client, const setup_packet& setup) {
    auto entry = std::make_shared<traffic_entry>();
    entry->type = traffic_entry::kind::control;
    entry->setup = setup;
    {
        std::lock_guard lock(mu_);
        entry->submitted_at = std::chrono::steady_clock::now();
        log_locked(entry);
    }
    const control_result r = fn_->control(setup, {});
    {
        std::lock_guard lock(mu_);
        entry->status = r.status;
        entry->completed = true;
        entry->completed_at = std::chrono::steady_clock::now();
    }
    switch (r.status) {
        case usb_status::ok:
            return done(client, 0, 0);
        case usb_status::stall:
            return done(client, -1, EPIPE);
        case usb_status::no_device:
            return done(client, -1, ENODEV);
        default:
            return done(client, -1, EPROTO);
    }
}

gboolean emulated_node::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // The argument is the client's own address of the URB, which is what the pending requests are
    // compared by.
    const auto addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
    std::lock_guard lock(mu_);
    // Only the caller's list is searched, so one client cannot cancel the URB of another.
    auto& pending = client_locked(client).pending;
    for (auto& r : pending) {
        if (r->urb_->client_addr != addr) continue;
        // The copy keeps the request alive during finish(), as r refers to the erased element; for
        // the same reason the loop is left straight afterwards.
        auto request = r;  // finish() erases it from the list
        request->entry_->discarded = true;
        request->finish(-ENOENT, request->partial_, true);
        return done(client, 0, 0);
    }
    // Also the answer for a URB that has already finished, since it is no longer pending.
    return done(client, -1, EINVAL);
}

gboolean emulated_node::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    ioctl_data_ptr urb;
    {
        std::lock_guard lock(mu_);
        auto& q = client_locked(client).finished;
        if (!q.empty()) {
            urb = std::move(q.front().urb);
            // Bulk and interrupt results are written back only now, when the client collects them;
            // control URBs have no request here.
            if (q.front().request) q.front().request->write_back();
            q.pop_front();
        }
        // Taking the last finished URB may leave nothing to reap, and the doorbell must then go
        // quiet.
        ring_locked();
    }
    // Even USBDEVFS_REAPURB does not wait here but gets EAGAIN. After an unplug the finished URBs
    // are handed out first, and ENODEV comes only once the queue is empty.
    if (!urb) return gone_ ? done(client, -1, ENODEV) : done(client, -1, EAGAIN);
    ioctl_data_ptr slot(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
    if (!slot) return done(client, -1, EFAULT);
    // The client gets back the address of its own URB, by which it recognises the transfer.
    umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.get());
    return done(client, 0, 0);
}

}  // namespace fifolynx::emu::rig
