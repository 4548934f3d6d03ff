// When libusb cannot be initialised the session still comes up: it lists
// nothing, opens nothing, and its teardown leaves libusb alone.  libusb_init
// is made to fail by a descriptor limit of 0 (it cannot create its event
// descriptors or its hotplug monitor socket).
#include "d3er_api.h"
#include "session.hpp"
#include "test_session_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

using namespace core_test;
namespace emu = fifolynx::emu;

// Runs fn while no new file descriptor can be created.
template <class F>
void without_descriptors(F fn) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    fn();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

class no_libusb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig = std::make_unique<emu::testbed>();
        rig->plug(std::make_shared<emu::ft60x_model>(), {1, {1}, 3, 5000});
    }
    static inline std::unique_ptr<emu::testbed> rig;  // lives until exit, after the session
};

TEST_F(no_libusb, session_is_empty_but_working) {
    log_capture log(3);
    uint32_t count = 99;
    FT_STATUS status = 99;
    without_descriptors([&] { status = FT_CreateDeviceInfoList(&count); });
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.text(), "Failed to init libusb\r\n");
    ASSERT_NE(vezari3do::get_session(), nullptr);
    EXPECT_FALSE(vezari3do::get_session()->usb().running());

    // With descriptors back, still nothing: the session stays without libusb.
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    FT_DEVICE_INFO list[1];
    count = 99;
    EXPECT_EQ(FT_GetDeviceInfoList(list, &count), FT_OK);
    EXPECT_EQ(count, 0u);
    FT_HANDLE handle = &handle;
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FT_Create(reinterpret_cast<void*>(uintptr_t{0x0103}), FT_OPEN_BY_LOCATION, &handle),
              FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Close(&handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(no_libusb, teardown_without_a_context_only_says_goodbye) {
    log_capture log(3);
    std::unique_ptr<vezari3do::session> own;
    without_descriptors([&] { own = std::make_unique<vezari3do::session>(); });
    EXPECT_EQ(own->get_device_count(), 0u);
    own.reset();
    EXPECT_EQ(log.text(), "Failed to init libusb\r\nSession Deinit\r\n");
}

}  // namespace
