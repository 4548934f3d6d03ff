// When libusb cannot be initialised the session still comes up: it lists
// nothing, opens nothing, and its teardown leaves libusb alone.  libusb_init
// is made to fail by a descriptor limit that leaves too few descriptors
// for its event descriptors and its hotplug monitor socket.
#include "api_state.hpp"
#include "d3er_api.h"
#include "session.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Runs fn with only two file descriptors left to create.  libusb_init needs
// four (hotplug monitor socket and its event, the context's event and
// timer), so it fails; the sanitizers' own two-descriptor probes still work.
template <class F>
void with_two_spare_descriptors(F fn) {
    std::vector<int> fillers;
    int first = dup(0);
    ASSERT_GE(first, 0);
    fillers.push_back(first);
    while (fillers.back() < first + 16) {  // dup gives the lowest free number: holes fill first
        int fd = dup(0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(fillers.back() + 1);
    for (int spare = 0; spare < 2; ++spare) {
        close(fillers.back());
        fillers.pop_back();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    fn();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers) close(fd);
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
    with_two_spare_descriptors([&] { status = FT_CreateDeviceInfoList(&count); });
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.finish(), "Failed to init libusb\r\n");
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
    EXPECT_EQ(FT_Create(reinterpret_cast<void*>(uintptr_t{0x0103}), FT_OPEN_BY_LOCATION, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(close_bounded(&handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(no_libusb, teardown_without_a_context_only_says_goodbye) {
    log_capture log(3);
    std::unique_ptr<vezari3do::session> own;
    with_two_spare_descriptors([&] { own = std::make_unique<vezari3do::session>(); });
    EXPECT_EQ(own->get_device_count(), 0u);
    rig_common::end_bounded(own, "a session without libusb");
    EXPECT_EQ(log.finish(), "Failed to init libusb\r\nSession Deinit\r\n");
}

}  // namespace
