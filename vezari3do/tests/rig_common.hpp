// The pieces every device-handler test program shares: one emulated-device
// testbed per program, a plugged model per test, the handle a test opened
// through the real FT_* functions over the real libusb, the library's log
// lines and the session's device list.
#pragma once

#include "d3er_api.h"
#include "dev_handle.hpp"

#include "fifolynx/emu/testbed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rig_common {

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

// Polls `done` until it holds or `limit` has passed.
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

// The record listed at loc_id now; an empty record when there is none.
inline FT_DEVICE_INFO listed_record(uint32_t loc_id)
{
    for (const auto& info : listed_devices())
        if (info.loc_id == loc_id)
            return info;
    return FT_DEVICE_INFO{};
}

// One plugged model (or a usb_function in front of it); unplugged when the
// object goes.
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
    FT_STATUS open(FT_HANDLE* handle) const
    {
        return FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc_id)), FT_OPEN_BY_LOCATION, handle);
    }
    std::vector<emu::traffic_entry> traffic() const { return environment::get().traffic(id); }
    void clear_traffic() const { environment::get().clear_traffic(id); }
    size_t in_flight(uint8_t ep) const { return environment::get().in_flight(id, ep); }
    size_t max_in_flight(uint8_t ep) const { return environment::get().max_in_flight(id, ep); }
    bool wait_in_flight(uint8_t ep, size_t n, std::chrono::milliseconds timeout = 5s) const
    {
        return environment::get().wait_in_flight(id, ep, n, timeout);
    }
};

// The handle a test opened; closed at the end unless the test closed it.
// Listed after `plugged` among the bases of a device, so that the handle is
// closed before the model is unplugged.
struct open_handle {
    FT_HANDLE handle = nullptr;

    open_handle() = default;
    ~open_handle()
    {
        if (handle)
            FT_Close(handle);
    }
    open_handle(const open_handle&) = delete;
    open_handle& operator=(const open_handle&) = delete;

    FT_STATUS close()
    {
        const FT_STATUS status = FT_Close(handle);
        handle = nullptr;
        return status;
    }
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

}  // namespace rig_common
