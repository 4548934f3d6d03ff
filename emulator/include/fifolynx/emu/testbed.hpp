// The emulated-device rig: a umockdev testbed with USB devices whose device
// nodes answer the usbdevfs ioctls of the real libusb.
//
// A process that creates a testbed must run under the umockdev preload
// (umockdev-wrapper, or a parent that starts it with LD_PRELOAD and
// UMOCKDEV_DIR as fifolynx-emulate does).  Everything a device does is
// decided by its usb_function; the rig records what the host sent.
//
// Threads: the ioctl handler runs on the testbed's own worker thread, and so
// does the watch that drops a closed file's URBs and claims (a timer while
// any file holds one); models may hand bytes over (set_partial) and complete
// requests from any thread, under their own locks; every public member may
// be called from any thread.  The rig never calls into a model while holding
// a lock that a hand-over or a completion takes.
//
// Device nodes and umockdev's ioctl sockets: a client connects to a node's
// socket right after its open() and may be accepted much later (the worker
// is busy, the machine loaded); the preload aborts the client when the
// connection is reset and exits when the socket path it found is gone.  So
// the rig never detaches a handler or closes its socket while the testbed
// lives: an unplugged device keeps listening and answers late clients with
// ENODEV, and a plug at the same node binds its socket under another name
// and renames it onto the node's path in one step.  Handlers go with the
// testbed, which must outlive every process that may still use its nodes
// (fifolynx-emulate waits for its command before it tears the testbed down).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fifolynx/emu/usb_function.hpp"

namespace fifolynx::emu {

struct device_location {
    uint8_t bus = 1;
    std::vector<uint8_t> port_path = {1};  // "1-1"; {2,4} is "1-2.4"
    uint8_t address = 2;
    unsigned speed_mbps = 5000;  // 480 high, 5000 super, 12 full, 10000 super-plus
};

struct plug_options {
    bool open_refused = false;  // device present, open() fails (EISDIR -> LIBUSB_ERROR_IO)
};

// The node's permission bits and owner, as udev would have set them.  With
// any of them the testbed's directory becomes searchable by all, so that an
// unprivileged process sees the devices and meets the node's mode (as root,
// modes don't stop an open).
struct node_access {
    std::optional<unsigned> mode;  // e.g. 0600
    std::optional<unsigned> uid;
    std::optional<unsigned> gid;
};

// One request the host made, as the rig's traffic log keeps it.  The log is
// bounded (see testbed::set_traffic_limits): it keeps the most recent
// entries, and the payloads of the most recent ones; an older entry keeps
// its sizes but lets go of its bytes (payload_dropped).
struct traffic_entry {
    enum class kind { control, bulk, interrupt } type = kind::control;
    uint8_t endpoint = 0;       // 0 for control
    setup_packet setup;         // control only
    std::vector<uint8_t> data;  // OUT payload as sent, or IN bytes delivered (empty once payload_dropped)
    // Bytes moved: OUT, the payload's size, and once the URB finished what
    // the device took of it (less when it was cancelled or failed); IN, the
    // bytes delivered.
    size_t length = 0;
    bool payload_dropped = false;  // the log let go of data to stay within its bound; length still counts
    usb_status status = usb_status::ok;
    bool discarded = false;  // host cancelled it (time-out, libusb_cancel_transfer)
    bool completed = false;  // the URB finished (normally or by discard)
    // The submission was refused with ENODEV because the device was gone
    // (unplugged or vanished): usbfs never took it.  Recorded so that tests
    // can see what the host still tried after an unplug.
    bool refused = false;
    // Steady-clock times at which the rig took the URB (any kind) and at
    // which it finished (unset while pending), for ordering promises in tests.
    std::chrono::steady_clock::time_point submitted_at{};
    std::chrono::steady_clock::time_point completed_at{};
};

class testbed {
  public:
    testbed();   // needs the process to run under the umockdev preload
    ~testbed();  // unplugs everything
    testbed(const testbed&) = delete;
    testbed& operator=(const testbed&) = delete;

    // Returns the device id (0, 1, 2... in plug order).  Root hub records are
    // created as needed.  A location may be plugged again after its unplug.
    int plug(std::shared_ptr<usb_function> fn, const device_location& loc, plug_options opts = {});
    // The same, with the node's mode and owner set before the add event.
    int plug(std::shared_ptr<usb_function> fn, const device_location& loc, plug_options opts, const node_access& node);

    // usbfs memory limit, as the kernel's usbfs_memory_mb: the buffers of all
    // URBs in flight on all devices of the testbed (plus a small per-URB
    // charge, as the kernel's) may not exceed it; a URB that does not fit
    // fails at submission with ENOMEM (libusb: LIBUSB_ERROR_NO_MEM).  On by
    // default at the kernel's default of 16 MiB; 0 switches it off.
    static constexpr size_t default_usbfs_memory_limit = size_t{16} << 20;
    void set_usbfs_memory_limit(size_t bytes);
    size_t usbfs_memory_limit() const;
    size_t usbfs_memory_in_use() const;  // bytes charged now
    // Submissions refused with ENOMEM so far, on all devices of the testbed.
    size_t usbfs_refusals() const;

    // Remove uevent; from then on every ioctl on the node fails with ENODEV.
    void unplug(int id);
    // ENODEV from now on, without a remove event (device still in sysfs).
    void vanish(int id);

    // Plugs and unplugs announce themselves to every uevent listener (each
    // libusb or libudev monitor of a process under this testbed's preload)
    // the way the kernel does, in order.  A listener whose queue is full
    // holds the announcement until it has read, for at most `patience`; one
    // that read nothing for that long misses events, as a netlink reader
    // that falls behind does, until it reads again (the rig says so on
    // stderr).  A listener that closes is skipped.  5 s by default.
    void set_uevent_patience(std::chrono::milliseconds patience);

    std::vector<traffic_entry> traffic(int id) const;  // in submit order
    void clear_traffic(int id);
    // Bounds of each device's traffic log, so that a long run does not keep
    // every byte it moved: at most `entries` entries (the oldest go first)
    // and at most `payload_bytes` bytes of payloads (the oldest payloads go
    // first; their entries stay, with their lengths).  Applies from the next
    // recorded request on.
    static constexpr size_t default_traffic_entries = size_t{1} << 16;
    static constexpr size_t default_traffic_payload_bytes = size_t{32} << 20;
    void set_traffic_limits(size_t entries, size_t payload_bytes);
    // Payload bytes the traffic log of device id holds now.
    size_t traffic_payload_bytes(int id) const;
    // High-water mark / current number of URBs pending on endpoint (0 = control).
    size_t max_in_flight(int id, uint8_t endpoint) const;
    size_t in_flight(int id, uint8_t endpoint) const;
    // Waits until at least n URBs are pending on endpoint; false on time-out.
    bool wait_in_flight(int id, uint8_t endpoint, size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    std::string devnode(int id) const;  // "/dev/bus/usb/001/002"
    std::string syspath(int id) const;  // "/sys/devices/usb1/1-1"
    uint32_t loc_id(int id) const;      // bus << 8 | address
    std::shared_ptr<usb_function> function(int id) const;
    std::vector<int> plugged() const;  // ids not unplugged (vanished ones included), in order

    class impl;

  private:
    std::unique_ptr<impl> impl_;
};

// While alive, the process can open no new file descriptor (the soft
// RLIMIT_NOFILE is 0): libusb_init() then fails (LIBUSB_ERROR_OTHER) even
// though the testbed is fine.  An empty testbed does not make it fail
// (libusb assumes /dev/bus/usb when udev is in use).  Keep the window short:
// every open(), socket() and pipe() of every thread fails meanwhile, the
// rig's own worker included (glib aborts when its worker thread cannot
// start: let the testbed serve one request, e.g. a libusb_open, first).
class descriptor_exhaustion {
  public:
    descriptor_exhaustion();
    ~descriptor_exhaustion();  // restores the limit
    descriptor_exhaustion(const descriptor_exhaustion&) = delete;
    descriptor_exhaustion& operator=(const descriptor_exhaustion&) = delete;

  private:
    unsigned long long old_soft_limit_ = 0;
};

// Descriptor builders (little-endian wire format), shared with the models.
struct device_descriptor_fields {
    uint16_t bcd_usb = 0x0320;
    uint8_t device_class = 0;
    uint8_t device_subclass = 0;
    uint8_t device_protocol = 0;
    uint8_t max_packet_size0 = 9;  // exponent for USB 3 (512 bytes), bytes otherwise
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t bcd_device = 0;
    uint8_t i_manufacturer = 1;
    uint8_t i_product = 2;
    uint8_t i_serial_number = 3;
    uint8_t num_configurations = 1;
};

struct endpoint_fields {
    uint8_t address = 0x81;
    uint8_t attributes = 0x02;  // 2 bulk, 3 interrupt
    uint16_t max_packet_size = 1024;
    uint8_t interval = 0;
    bool ss_companion = true;  // append a SuperSpeed endpoint companion descriptor
    uint8_t max_burst = 0;
};

struct interface_fields {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interface_class = 0xff;
    uint8_t interface_subclass = 0xff;
    uint8_t interface_protocol = 0xff;
    uint8_t i_interface = 0;
    std::vector<endpoint_fields> endpoints;
};

struct config_fields {
    uint8_t value = 1;
    uint8_t i_configuration = 0;
    uint8_t attributes = 0x80;  // bus powered
    uint8_t max_power = 0x32;   // in the speed's units (2 mA, or 8 mA for USB 3)
    std::vector<interface_fields> interfaces;
};

std::vector<uint8_t> device_descriptor_bytes(const device_descriptor_fields& f);
// Whole configuration: config, then per interface its endpoints; wTotalLength filled in.
std::vector<uint8_t> config_descriptor_bytes(const config_fields& f);
// String descriptor for ASCII text (UTF-16LE on the wire).
std::vector<uint8_t> string_descriptor_bytes(std::string_view ascii);
// Language table (string index 0): US English.
std::vector<uint8_t> language_table_bytes();

}  // namespace fifolynx::emu
