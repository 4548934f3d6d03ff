// Shared helpers of the revision-A FT600/FT601 and FT603 handler tests: one
// emulated-device testbed per test program, a plugged model per test, opened
// through the real FT_* functions over the real libusb.
#pragma once

#include "d3er_api.h"
#include "dev_handle.hpp"
#include "ft600a_handle.hpp"

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reva_rig {

using namespace std::chrono_literals;
namespace emu = fifolynx::emu;

// The testbed lives for the whole program; it must exist before the device
// library's session scans the bus for the first time.
class environment : public ::testing::Environment {
public:
    void SetUp() override { bed = std::make_unique<emu::testbed>(); }
    void TearDown() override { bed.reset(); }
    static emu::testbed& get() { return *bed; }

private:
    static inline std::unique_ptr<emu::testbed> bed;
};

inline const auto* registered_environment = ::testing::AddGlobalTestEnvironment(new environment);

// A fresh location per plug, so a test never sees a device of an earlier one.
inline emu::device_location next_location()
{
    static std::atomic<unsigned> counter{0};
    const unsigned n = ++counter;
    emu::device_location loc;
    loc.bus = 3;
    loc.port_path = {static_cast<uint8_t>(1 + n % 7)};
    loc.address = static_cast<uint8_t>(10 + n % 100);
    return loc;
}

// Captures the library's log lines while the object lives.  The file stays
// readable while the library writes to it; FT_SetDebug closes it when the
// next stream replaces it.
class log_capture {
public:
    explicit log_capture(uint32_t level = 3) : file(std::tmpfile()) { FT_SetDebug(file, level); }
    ~log_capture() { FT_SetDebug(nullptr, 0); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text() const
    {
        std::fflush(file);
        std::string out;
        const long end = std::ftell(file);
        std::rewind(file);
        out.resize(end > 0 ? static_cast<size_t>(end) : 0);
        if (!out.empty() && std::fread(out.data(), 1, out.size(), file) != out.size())
            out.clear();
        std::fseek(file, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
    size_t count(const std::string& line) const
    {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + line.size()))
            ++n;
        return n;
    }

private:
    FILE* file;
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::vector<FT_DEVICE_INFO> listed_devices()
{
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK)
        return {};
    std::vector<FT_DEVICE_INFO> list(count + 1);
    uint32_t got = 0;
    FT_GetDeviceInfoList(list.data(), &got);
    list.resize(std::min(got, count));
    return list;
}

// The listed record at loc_id (libusb learns of a plug through its hotplug
// monitor, which takes a moment).
inline bool wait_listed(uint32_t loc_id, FT_DEVICE_INFO* out = nullptr)
{
    return eventually([&] {
        for (const auto& info : listed_devices()) {
            if (info.loc_id == loc_id) {
                if (out)
                    *out = info;
                return true;
            }
        }
        return false;
    });
}

// One plugged model; unplugged when the object goes.
template <typename Model>
struct plugged {
    std::shared_ptr<Model> model;
    int id = -1;
    uint32_t loc_id = 0;
    bool unplugged = false;

    explicit plugged(std::shared_ptr<Model> m, std::shared_ptr<emu::usb_function> front = nullptr)
        : model(std::move(m))
    {
        id = environment::get().plug(front ? front : model, next_location());
        loc_id = environment::get().loc_id(id);
        EXPECT_TRUE(wait_listed(loc_id)) << "device never listed";
    }
    ~plugged()
    {
        if (!unplugged)
            environment::get().unplug(id);
    }
    plugged(const plugged&) = delete;
    plugged& operator=(const plugged&) = delete;

    void unplug()
    {
        environment::get().unplug(id);
        unplugged = true;
    }
    FT_STATUS open(FT_HANDLE* handle) const
    {
        return FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc_id)), FT_OPEN_BY_LOCATION, handle);
    }
    std::vector<emu::traffic_entry> traffic() const { return environment::get().traffic(id); }
    void clear_traffic() const { environment::get().clear_traffic(id); }
    size_t in_flight(uint8_t ep) const { return environment::get().in_flight(id, ep); }
};

inline vezari3do::dev_handle& device_of(FT_HANDLE handle)
{
    return *static_cast<vezari3do::dev_handle*>(handle);
}

// Bulk and interrupt transfers the host submitted on ep, in submit order.
inline std::vector<emu::traffic_entry> on_endpoint(const std::vector<emu::traffic_entry>& traffic, uint8_t ep)
{
    std::vector<emu::traffic_entry> out;
    for (const auto& t : traffic)
        if (t.type != emu::traffic_entry::kind::control && t.endpoint == ep)
            out.push_back(t);
    return out;
}

// Session commands on 0x01 with one code, as (endpoint) in order.
inline std::vector<uint8_t> command_endpoints(const emu::ft60x_model& model, emu::session_code code)
{
    std::vector<uint8_t> out;
    for (const auto& c : model.session_commands())
        if (c.code == static_cast<uint8_t>(code))
            out.push_back(c.endpoint);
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

    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info)
    {
        auto* self = static_cast<callback_log*>(context);
        const auto* n = static_cast<const FT_NOTIFICATION_INFO*>(info);
        // Everything under the lock, the wake-up included: once the
        // destructor holds the lock, no callback is inside any more.
        std::lock_guard<std::mutex> guard(self->lock);
        self->entries.push_back({n->data_length, n->ep_addr, static_cast<int>(type)});
        if (self->on_call)
            self->on_call(*n);
        self->changed.notify_all();
    }

    callback_log() = default;
    // Notification threads are detached: the owner closes the handle first
    // (no new thread starts after that), waits a moment for threads already
    // started to come in, and then destroys the log.
    ~callback_log() { std::lock_guard<std::mutex> guard(lock); }
    callback_log(const callback_log&) = delete;
    callback_log& operator=(const callback_log&) = delete;

    std::vector<entry> seen() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return entries;
    }
    size_t size() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return entries.size();
    }
    bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) const
    {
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
class control_hook : public emu::usb_function {
public:
    using hook = std::function<void(const emu::setup_packet&)>;
    control_hook(std::shared_ptr<emu::usb_function> inner, hook on_control)
        : inner_(std::move(inner)), on_control_(std::move(on_control))
    {
    }
    std::vector<uint8_t> device_descriptor() const override { return inner_->device_descriptor(); }
    std::vector<uint8_t> config_descriptor() const override { return inner_->config_descriptor(); }
    std::optional<std::string> string_descriptor(uint8_t index) const override
    {
        return inner_->string_descriptor(index);
    }
    emu::control_result control(const emu::setup_packet& setup, std::span<uint8_t> data) override
    {
        emu::control_result r = inner_->control(setup, data);
        on_control_(setup);
        return r;
    }
    void submit(std::shared_ptr<emu::transfer_request> request) override { inner_->submit(std::move(request)); }
    int claim_interface(int number) override { return inner_->claim_interface(number); }
    void release_interface(int number) override { inner_->release_interface(number); }
    int reset() override { return inner_->reset(); }

private:
    std::shared_ptr<emu::usb_function> inner_;
    hook on_control_;  // immutable
};

}  // namespace reva_rig

// ---------------------------------------------------------------- revision-A chips

namespace reva_rig {

inline emu::ft60x_options reva_options(uint32_t revision = 0x105)
{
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
struct reva_device : plugged<emu::ft60x_model> {
    FT_HANDLE handle = nullptr;
    FT_STATUS open_status = FT_OTHER_ERROR;
    std::chrono::steady_clock::duration open_time{};

    explicit reva_device(emu::ft60x_options options = reva_options(), const front_factory& front = nullptr)
        : reva_device(std::make_shared<emu::ft60x_model>(options), std::make_shared<std::atomic<int>>(-1), front)
    {
    }
    ~reva_device()
    {
        if (handle)
            FT_Close(handle);
    }
    FT_STATUS close()
    {
        const FT_STATUS status = FT_Close(handle);
        handle = nullptr;
        return status;
    }
    vezari3do::ft600a_handle& reva() const { return dynamic_cast<vezari3do::ft600a_handle&>(device_of(handle)); }

private:
    reva_device(std::shared_ptr<emu::ft60x_model> m, std::shared_ptr<std::atomic<int>> plugged_id,
                const front_factory& front)
        : plugged(m, front ? front(m, plugged_id) : nullptr)
    {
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
inline taker probe(const reva_device& dev, const callback_log& log)
{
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
inline void make_oldest(const reva_device& dev, const callback_log& log, taker wanted)
{
    for (int i = 0; i < 2; ++i)
        if (probe(dev, log) != wanted)
            return;
    ADD_FAILURE() << "the same request took two probes in a row";
}

}  // namespace reva_rig
