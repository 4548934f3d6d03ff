// One testbed for the whole program, which its tests plug models into, and
// the handles they open on them.  Including this header registers the
// testbed with GoogleTest; programs that make testbeds of their own (the
// session tests) include rig_common.hpp only.
#pragma once

#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace rig_common {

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
inline emu::device_location next_location() {
    static std::atomic<unsigned> counter{0};
    const unsigned n = ++counter;
    emu::device_location loc;
    loc.bus = 3;
    loc.port_path = {static_cast<uint8_t>(1 + n % 7)};
    loc.address = static_cast<uint8_t>(10 + n % 100);
    return loc;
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
        : model(std::move(m)) {
        id = environment::get().plug(front ? front : model, next_location());
        loc_id = environment::get().loc_id(id);
        EXPECT_TRUE(wait_listed(loc_id)) << "device never listed";
    }
    ~plugged() {
        if (id >= 0 && !unplugged) environment::get().unplug(id);
    }
    plugged(const plugged&) = delete;
    plugged& operator=(const plugged&) = delete;

    void unplug() {
        environment::get().unplug(id);
        unplugged = true;
    }
    FT_STATUS open(FT_HANDLE* handle) const {
        return FT_Create(reinterpret_cast<void*>(static_cast<uintptr_t>(loc_id)), FT_OPEN_BY_LOCATION, handle);
    }
    std::vector<emu::traffic_entry> traffic() const { return environment::get().traffic(id); }
    void clear_traffic() const { environment::get().clear_traffic(id); }
    size_t in_flight(uint8_t ep) const { return environment::get().in_flight(id, ep); }
    size_t max_in_flight(uint8_t ep) const { return environment::get().max_in_flight(id, ep); }
    bool wait_in_flight(uint8_t ep, size_t n, std::chrono::milliseconds timeout = 5s) const {
        return environment::get().wait_in_flight(id, ep, n, timeout);
    }
};

// The handle a test opened; closed at the end unless the test closed it.
// Listed after `plugged` among the bases of a device, so that the handle is
// closed before the model is unplugged.
struct open_handle {
    FT_HANDLE handle = nullptr;

    open_handle() = default;
    ~open_handle() {
        if (handle) close_bounded(handle);
    }
    open_handle(const open_handle&) = delete;
    open_handle& operator=(const open_handle&) = delete;

    FT_STATUS close() {
        const FT_STATUS status = close_bounded(handle);
        handle = nullptr;
        return status;
    }
};

}  // namespace rig_common
