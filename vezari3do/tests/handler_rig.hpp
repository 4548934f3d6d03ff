// Helpers of the device-handle, pipe and notification tests: a plugged FT60x
// model per test, opened through the real FT_* functions over the real libusb.
#pragma once

#include "shared_testbed.hpp"

#include "fifolynx/emu/models.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace handler_rig {

using namespace std::chrono_literals;
namespace emu = fifolynx::emu;

using rig_common::callback_contexts;
using rig_common::device_of;
using rig_common::environment;
using rig_common::eventually;
using rig_common::listed_devices;
using rig_common::listed_record;
using rig_common::log_capture;
using rig_common::on_endpoint;
using rig_common::wait_listed;

// One plugged FT60x model; unplugged when the object goes.
struct plugged : rig_common::plugged<emu::ft60x_model> {
    // `wrap` may put a test device in front of the model.
    using wrapper = std::function<std::shared_ptr<emu::usb_function>(std::shared_ptr<emu::ft60x_model>)>;

    explicit plugged(emu::ft60x_options options = {}, const wrapper& wrap = nullptr)
        : plugged(std::make_shared<emu::ft60x_model>(std::move(options)), wrap) {}

  private:
    plugged(std::shared_ptr<emu::ft60x_model> m, const wrapper& wrap)
        : rig_common::plugged<emu::ft60x_model>(m, wrap ? wrap(m) : nullptr) {}
};

// A plugged model opened through FT_Create; closed (if still open) and
// unplugged at the end.
struct opened : plugged, rig_common::open_handle {
    explicit opened(emu::ft60x_options options = {}, const plugged::wrapper& wrap = nullptr)
        : plugged(std::move(options), wrap) {
        EXPECT_EQ(open(&handle), FT_OK);
        EXPECT_NE(handle, nullptr);
    }
};

// n bytes that differ from their neighbours and from the bytes 64 KiB away,
// so that a lost, doubled or reordered packet or piece shows.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 16));
    return v;
}

inline emu::session_command as_command(const emu::traffic_entry& t) { return emu::parse_session_command(t.data); }

}  // namespace handler_rig
