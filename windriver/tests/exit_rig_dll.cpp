// A test build of fifolynx.dll: the bridge, the layer and the DLL's entry
// point, with the stand-in driver as the layer's port and a few exports
// through which exit_tests stages a device.  The stand-in is created on
// first use and never destroyed: it must outlive every thread of the layer,
// up to the end of the process.
#include "standin_driver.hpp"

#include <cstdint>
#include <vector>

using fifolynx::win::test::make_device;
using fifolynx::win::test::standin_driver;

namespace {

standin_driver& rig() {
    static standin_driver* const driver = [] {
        auto* d = new standin_driver;  // installs itself as the port
        d->add(make_device(0));
        return d;
    }();
    return *driver;
}

}  // namespace

extern "C" {

// The location id of the one device.
__declspec(dllexport) uint32_t exit_rig_location() {
    rig();
    return *make_device(0).location;
}

// `bytes` bytes for pipe 0x82, announced in messages of at most 65535.
__declspec(dllexport) void exit_rig_push(uint32_t bytes) {
    for (uint32_t at = 0; at < bytes;) {
        const uint32_t n = bytes - at < 65535 ? bytes - at : 65535;
        rig().push_in(0, 0x82, std::vector<uint8_t>(n, static_cast<uint8_t>(at)));
        rig().notify(0, {0x82, 0x00, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
        at += n;
    }
}

// A message that announces `bytes` bytes the device does not send.
__declspec(dllexport) void exit_rig_announce(uint16_t bytes) {
    rig().notify(0, {0x82, 0x00, static_cast<uint8_t>(bytes & 0xFF), static_cast<uint8_t>(bytes >> 8)});
}

// Reads the device holds pending (waiting for data).
__declspec(dllexport) int exit_rig_pending_reads() { return rig().pending_reads(0); }

}  // extern "C"
