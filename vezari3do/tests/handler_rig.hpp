// Shared helpers of the device-handle, pipe and notification tests: one
// emulated-device testbed per test program, a plugged FT60x model per test,
// opened through the real FT_* functions over the real libusb.
#pragma once

#include "d3er_api.h"

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace handler_rig {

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
    static uint8_t counter = 0;
    ++counter;
    emu::device_location loc;
    loc.bus = 2;
    loc.port_path = {static_cast<uint8_t>(1 + counter % 7)};
    loc.address = static_cast<uint8_t>(10 + counter);
    return loc;
}

// Captures the library's log lines for the lifetime of the object.
class log_capture {
public:
    explicit log_capture(uint32_t level = 3) : file(std::tmpfile()) { FT_SetDebug(file, level); }
    ~log_capture() { FT_SetDebug(nullptr, 0); }  // closes the file
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::string text() const
    {
        std::fflush(file);
        std::string out;
        const long end = std::ftell(file);
        std::rewind(file);
        out.resize(static_cast<size_t>(end));
        if (end > 0 && std::fread(out.data(), 1, out.size(), file) != out.size())
            out.clear();
        std::fseek(file, 0, SEEK_END);
        return out;
    }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

private:
    FILE* file;
};

// Waits until the session lists a device at loc_id (libusb learns of a plug
// through its hotplug monitor, which takes a moment).
inline bool wait_listed(uint32_t loc_id, bool listed = true)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t count = 0;
        if (FT_CreateDeviceInfoList(&count) == FT_OK) {
            std::vector<FT_DEVICE_INFO> list(count + 1);
            uint32_t got = 0;
            FT_GetDeviceInfoList(list.data(), &got);
            bool found = false;
            for (uint32_t i = 0; i < got && i < count; ++i)
                found = found || list[i].loc_id == loc_id;
            if (found == listed)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

inline FT_DEVICE_INFO listed_record(uint32_t loc_id)
{
    uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);
    std::vector<FT_DEVICE_INFO> list(count + 1);
    FT_GetDeviceInfoList(list.data(), &count);
    for (uint32_t i = 0; i < count; ++i)
        if (list[i].loc_id == loc_id)
            return list[i];
    return FT_DEVICE_INFO{};
}

// One plugged chip model; unplugged when the object goes.
struct plugged {
    std::shared_ptr<emu::ft60x_model> model;
    int id = -1;
    uint32_t loc_id = 0;

    // `wrap` may put a test device in front of the model.
    using wrapper = std::function<std::shared_ptr<emu::usb_function>(std::shared_ptr<emu::ft60x_model>)>;

    explicit plugged(emu::ft60x_options options = {}, const wrapper& wrap = nullptr)
        : model(std::make_shared<emu::ft60x_model>(std::move(options)))
    {
        id = environment::get().plug(wrap ? wrap(model) : model, next_location());
        loc_id = environment::get().loc_id(id);
        EXPECT_TRUE(wait_listed(loc_id)) << "device never listed";
    }
    ~plugged()
    {
        if (id >= 0 && !unplugged)
            environment::get().unplug(id);
    }
    plugged(const plugged&) = delete;
    plugged& operator=(const plugged&) = delete;

    void unplug()
    {
        environment::get().unplug(id);
        unplugged = true;
    }
    std::vector<emu::traffic_entry> traffic() const { return environment::get().traffic(id); }
    void clear_traffic() { environment::get().clear_traffic(id); }
    size_t max_in_flight(uint8_t ep) const { return environment::get().max_in_flight(id, ep); }
    bool wait_in_flight(uint8_t ep, size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        return environment::get().wait_in_flight(id, ep, n, timeout);
    }

    FT_STATUS open(FT_HANDLE* handle) const
    {
        return FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc_id)), FT_OPEN_BY_LOCATION, handle);
    }

    bool unplugged = false;
};

// A plugged model opened through FT_Create; closed (if still open) and
// unplugged at the end.
struct opened : plugged {
    FT_HANDLE handle = nullptr;

    explicit opened(emu::ft60x_options options = {}, const wrapper& wrap = nullptr)
        : plugged(std::move(options), wrap)
    {
        EXPECT_EQ(open(&handle), FT_OK);
        EXPECT_NE(handle, nullptr);
    }
    ~opened()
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
};

// Bulk transfers the host sent on endpoint, in submit order.
inline std::vector<emu::traffic_entry> on_endpoint(const std::vector<emu::traffic_entry>& traffic, uint8_t ep)
{
    std::vector<emu::traffic_entry> out;
    for (const auto& t : traffic)
        if (t.type != emu::traffic_entry::kind::control && t.endpoint == ep)
            out.push_back(t);
    return out;
}

inline emu::session_command as_command(const emu::traffic_entry& t)
{
    return emu::parse_session_command(t.data);
}

}  // namespace handler_rig
