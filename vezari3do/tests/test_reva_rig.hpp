// Helpers of the revision-A FT600/FT601 and FT603 handler tests: the
// notification callbacks, a test device in front of a model, and a plugged
// revision-A chip opened through the real FT_* functions.
#pragma once

#include "shared_testbed.hpp"

#include "ft600a_handle.hpp"

#include "fifolynx/emu/models.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace reva_rig {

using namespace rig_common;

// Session commands on 0x01 with one code, as (endpoint) in order.
inline std::vector<uint8_t> command_endpoints(const emu::ft60x_model& model, emu::session_code code) {
    std::vector<uint8_t> out;
    for (const auto& c : model.session_commands())
        if (c.code == static_cast<uint8_t>(code)) out.push_back(c.endpoint);
    return out;
}

// Records every notification callback (any thread).
class callback_log {
  public:
    struct entry {
        uint32_t data_length;
        uint8_t ep_addr;
        int type;
    };

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
        callback_contexts::with<callback_log>(context, [&](callback_log& self) {
            const auto* n = static_cast<const FT_NOTIFICATION_INFO*>(info);
            std::lock_guard<std::mutex> guard(self.lock);
            self.entries.push_back({n->data_length, n->ep_addr, static_cast<int>(type)});
            if (self.on_call) self.on_call(*n);
            self.changed.notify_all();
        });
    }

    // The callback context to register (see callback_contexts): a thread
    // that comes in after the log is gone finds nothing.
    void* const context = callback_contexts::enter(this);

    callback_log() = default;
    ~callback_log() { callback_contexts::leave(context); }
    callback_log(const callback_log&) = delete;
    callback_log& operator=(const callback_log&) = delete;

    std::vector<entry> seen() const {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
    size_t size() const {
        std::lock_guard<std::mutex> guard(lock);
        return entries.size();
    }
    bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) const {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return entries.size() >= n; });
    }

    // Runs inside the callback, under the log's lock (set before use).
    std::function<void(const FT_NOTIFICATION_INFO&)> on_call;  // written before registration only

  private:
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<entry> entries;  // guarded by lock
};

// A usb_function in front of a model that forwards everything and lets a
// test act when a given control request arrives (on the rig's thread, no rig
// lock held).
class control_hook : public forwarding_function {
  public:
    using hook = std::function<void(const emu::setup_packet&)>;
    control_hook(std::shared_ptr<emu::usb_function> inner, hook on_control)
        : forwarding_function(std::move(inner)), on_control_(std::move(on_control)) {}
    emu::control_result control(const emu::setup_packet& setup, std::span<uint8_t> data) override {
        emu::control_result r = inner->control(setup, data);
        on_control_(setup);
        return r;
    }

  private:
    hook on_control_;  // immutable
};

}  // namespace reva_rig

// ---------------------------------------------------------------- revision-A chips

namespace reva_rig {

inline emu::ft60x_options reva_options(uint32_t revision = 0x105) {
    emu::ft60x_options o;
    o.revision = revision;
    return o;
}

// Prepares the model before the plug and gives what is plugged: the model
// itself or a usb_function in front of it; `id` receives the plugged
// device's testbed id once it is known.
using front_factory = std::function<std::shared_ptr<emu::usb_function>(std::shared_ptr<emu::ft60x_model>,
                                                                       std::shared_ptr<std::atomic<int>> id)>;

// A plugged revision-A chip opened through FT_Create (traffic cleared just
// before the open, so it shows the open alone); closed at the end.
struct reva_device : plugged<emu::ft60x_model>, open_handle {
    FT_STATUS open_status = FT_OTHER_ERROR;
    std::chrono::steady_clock::duration open_time{};

    explicit reva_device(emu::ft60x_options options = reva_options(), const front_factory& front = nullptr)
        : reva_device(std::make_shared<emu::ft60x_model>(options), std::make_shared<std::atomic<int>>(-1), front) {}
    vezari3do::ft600a_handle& reva() const { return dynamic_cast<vezari3do::ft600a_handle&>(device_of(handle)); }

  private:
    reva_device(std::shared_ptr<emu::ft60x_model> m, std::shared_ptr<std::atomic<int>> plugged_id,
                const front_factory& front)
        : plugged(m, front ? front(m, plugged_id) : nullptr) {
        plugged_id->store(id);
        clear_traffic();
        const auto start = std::chrono::steady_clock::now();
        open_status = open(&handle);
        open_time = std::chrono::steady_clock::now() - start;
    }
};

// Which request takes the next message on 0x81.  Both wait there; the chip
// serves the oldest first, and the one that took a message is re-armed
// behind the other.
enum class taker { status, data };

// Sends a status message with GPIO 0's level flipped and tells who took it:
// the status request changes the shadow, the data request calls the
// callback.  Returns once the request is armed again.
inline taker probe(const reva_device& dev, const callback_log& log) {
    EXPECT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    const auto before = dev.reva().get_gpio_shadow();
    const size_t calls = log.size();
    dev.model->send_raw_interrupt(emu::gpio_status_message(!before.gpio0_level, before.gpio1_level));
    taker who = taker::status;
    EXPECT_TRUE(eventually([&] {
        if (log.size() > calls) {
            who = taker::data;
            return true;
        }
        return dev.reva().get_gpio_shadow().gpio0_level != before.gpio0_level;
    })) << "nobody took the probe";
    EXPECT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    return who;
}

// Probes until `wanted` is the oldest request on 0x81 (needs a registered
// callback_log).
inline void make_oldest(const reva_device& dev, const callback_log& log, taker wanted) {
    for (int i = 0; i < 2; ++i)
        if (probe(dev, log) != wanted) return;
    ADD_FAILURE() << "the same request took two probes in a row";
}

}  // namespace reva_rig
