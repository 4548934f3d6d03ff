// The testbed's public face: plugging and unplugging emulated devices, and
// what the tests ask of them (traffic, URBs in flight, usbfs memory).
#include "testbed_internal.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace fifolynx::emu {

using rig::apply_node_access;
using rig::gfree;
using rig::record;
using rig::sysname_of;
using rig::syspath_of;
using rig::three_digits;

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
    // The closure that holds the node goes with its connection, whoever
    // still holds the handler (umockdev may keep it a little past the
    // testbed), so the node and its model go with the testbed.
    for (auto& d : devices) {
        if (d->handler_ && d->answering_ != 0) g_signal_handler_disconnect(d->handler_.get(), d->answering_);
        d->answering_ = 0;
        d->handler_.reset();
    }
    impl_->tb_.reset();
    // The worker is gone: drop the open files, whose umockdev clients hold
    // the handler.
    for (auto& d : devices) {
        std::lock_guard lock(d->mu_);
        d->claims_.clear();
        d->clients_.clear();
    }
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
    dev->limits_ = impl_->limits_;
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
    // The key never repeats, not even after a plug that failed.
    dev->handler_key_ = dev->devnode_ + ".plug" + std::to_string(impl_->next_handler_++);
    dev->handler_.reset(umockdev_ioctl_base_new());
    auto* keep = new std::shared_ptr<emulated_node>(dev);
    dev->answering_ = g_signal_connect_data(
        dev->handler_.get(), "handle-ioctl",
        G_CALLBACK(+[](UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) -> gboolean {
            return (*static_cast<std::shared_ptr<emulated_node>*>(user))->handle(client);
        }),
        keep, +[](gpointer user, GClosure*) { delete static_cast<std::shared_ptr<emulated_node>*>(user); },
        GConnectFlags{});
    const auto node = impl_->root_ + dev->devnode_;
    bool attached = false;
    bool made_dir = false;
    try {
        GError* error = nullptr;
        if (!opts.open_refused) {
            if (!umockdev_testbed_attach_ioctl(impl_->tb_.get(), dev->handler_key_.c_str(), dev->handler_.get(),
                                               &error)) {
                std::string msg = error ? error->message : "unknown error";
                g_clear_error(&error);
                throw std::runtime_error("umockdev: cannot attach " + dev->devnode_ + ": " + msg);
            }
            attached = true;
            // umockdev binds the socket at attach; it reports a failed bind
            // only as a warning, which the rename then reveals.
            const auto sockets = impl_->root_ + "/ioctl";
            if (::rename((sockets + dev->handler_key_).c_str(), (sockets + dev->devnode_).c_str()) != 0)
                throw std::runtime_error("umockdev: no ioctl socket for " + dev->devnode_ + ": " +
                                         std::strerror(errno));
        }
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(node).parent_path(), ec);
        if (opts.open_refused) {
            // A directory in place of the node: open() fails with EISDIR, which
            // libusb reports as an I/O error while the device stays listed.
            made_dir = ::mkdir(node.c_str(), 0755) == 0;
        } else {
            dev->open_doorbell(node);
            apply_node_access(impl_->root_, node, access, impl_->open_to_all_);
        }
        impl_->add_record(record(path, loc.bus, loc.address, loc.speed_mbps, descriptors, false), dev->syspath_);
    } catch (...) {
        // Nothing is listed yet, so no client knows of this node: the
        // handler goes, and the closure that holds the node with it (umockdev
        // may keep its reference to the handler a little past the detach).
        if (attached) umockdev_testbed_detach_ioctl(impl_->tb_.get(), dev->handler_key_.c_str(), nullptr);
        g_signal_handler_disconnect(dev->handler_.get(), dev->answering_);
        dev->answering_ = 0;
        dev->handler_.reset();
        if (made_dir) ::rmdir(node.c_str());
        if (dev->doorbell_fd_ >= 0) ::unlink(node.c_str());
        throw;
    }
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
    uevents_.send(root_, dev.syspath_, "remove");
    umockdev_testbed_remove_device(tb_.get(), dev.syspath_.c_str());
    // The handler stays attached and its socket stays where it is, until a
    // plug at the same node moves its own socket there or the testbed goes:
    // umockdev's detach closes the listening socket, which resets a client
    // that has connected but is not accepted yet (an open racing this
    // unplug), and a client that found the socket path would then fail to
    // connect; the preload kills the process either way.  Left listening,
    // the handler answers such a late open with ENODEV.
    if (dev.opts_.open_refused)
        ::rmdir((root_ + dev.devnode_).c_str());
    else
        ::unlink((root_ + dev.devnode_).c_str());
    dev.removed_ = true;
}

void testbed::set_uevent_patience(std::chrono::milliseconds patience) { impl_->uevents_.patience_.store(patience); }

void testbed::vanish(int id) { impl_->get(id)->disconnect(); }

void testbed::set_usbfs_memory_limit(size_t bytes) { impl_->budget_->limit.store(bytes); }
size_t testbed::usbfs_memory_limit() const { return static_cast<size_t>(impl_->budget_->limit.load()); }
size_t testbed::usbfs_memory_in_use() const { return static_cast<size_t>(impl_->budget_->used.load()); }
size_t testbed::usbfs_refusals() const { return static_cast<size_t>(impl_->budget_->refused.load()); }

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
    dev->clear_traffic_locked();
}

void testbed::set_traffic_limits(size_t entries, size_t payload_bytes) {
    impl_->limits_->entries.store(entries);
    impl_->limits_->payload_bytes.store(payload_bytes);
}

size_t testbed::traffic_payload_bytes(int id) const {
    auto dev = impl_->get(id);
    std::lock_guard lock(dev->mu_);
    return dev->traffic_payload_;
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
