// The sysfs side of the testbed: device names and paths, the umockdev
// records of devices and hubs, and who may open a node.
#include "testbed_internal.hpp"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

namespace fifolynx::emu {

namespace rig {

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
    const std::string ids = "A: idVendor=" + field(8, 2) + "A: idProduct=" + field(10, 2) +
                            "A: bcdDevice=" + field(12, 2) + "A: bDeviceClass=" + field(4, 1);
    return "P: " + path + "\n" + (with_node ? "N: bus/usb/" + b + "/" + a + "\n" : std::string()) +
           "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n" + "E: DEVNAME=/dev/bus/usb/" + b + "/" + a +
           "\n" + "E: BUSNUM=" + b + "\nE: DEVNUM=" + a + "\n" + "A: busnum=" + std::to_string(bus) + "\\n\n" +
           "A: devnum=" + std::to_string(address) + "\\n\n" + "A: speed=" + std::to_string(speed) + "\\n\n" +
           "A: bConfigurationValue=1\\n\n" + ids + "H: descriptors=" + hex(descriptors) + "\n";
}

namespace {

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

}  // namespace

// Mode and owner of a node as the plug asks for them.  Once any plug asks,
// the testbed is opened to every user: its directory becomes like /tmp (an
// unprivileged libusb creates its uevent socket there) and the rig's ioctl
// sockets accept everyone, so that the node's own mode is what decides
// whether an unprivileged process may open a device.
void apply_node_access(const std::string& root, const std::string& node, const node_access& access, bool& open_to_all) {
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

}  // namespace rig

using rig::hub_descriptors;
using rig::record;
using rig::sysname_of;
using rig::syspath_of;

void testbed::impl::ensure_hubs_locked(const device_location& loc) {
    const std::string root = "usb" + std::to_string(loc.bus);
    if (!hubs_.count(root)) {
        const auto path = "/devices/" + root;
        add_record(
            record(path, loc.bus, 1, std::max(loc.speed_mbps, 480u), hub_descriptors(true, loc.speed_mbps), true),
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
        add_record(record(path, loc.bus, address, std::max(loc.speed_mbps, 480u),
                          hub_descriptors(false, loc.speed_mbps), true),
                   "/sys" + path);
        hubs_.insert(name);
    }
}

}  // namespace fifolynx::emu
