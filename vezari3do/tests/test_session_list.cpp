// The session's device list: which devices are listed, how their records are
// filled, the list order, and how rescans follow plugs and unplugs.
#include "d3er_api.h"
#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Plugs emulated devices into one testbed that lives as long as the program and compares the
// records the library reports with the location, speed and strings the devices were given. The
// list follows the bus with a delay, so a test plugs, polls with eventually until the list shows
// the change, and then checks the records. Exact counts hold because TearDown unplugs what is in
// ids and waits for it to leave the list. A location id here is the bus number times 256 plus the
// address.
class device_list : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // speed_flags inherits this setup and runs it again as a suite of its own; without the
        // check it would replace the testbed under the running session.
        if (rig) return;
        rig = std::make_unique<emu::testbed>();
        // libusb needs a device node directory when the session starts.
        emu::device_location hub_at{7, {1}, 2, 5000};
        rig->plug(std::make_shared<emu::hub_model>(), hub_at);
    }

    // For devices that stay plugged until the test ends. One that the test unplugs itself goes
    // through rig->plug, or TearDown would unplug its id a second time.
    int plug(std::shared_ptr<emu::usb_function> fn, emu::device_location where, emu::plug_options opts = {}) {
        int id = rig->plug(std::move(fn), where, opts);
        ids.push_back(id);
        return id;
    }

    static std::shared_ptr<emu::ft60x_model> chip(std::string serial = "FT601S0001", bool ft601 = true) {
        emu::ft60x_options o;
        o.serial = std::move(serial);
        o.ft601 = ft601;
        return std::make_shared<emu::ft60x_model>(o);
    }

    // Unplugs what the test plugged and waits until the list no longer has it.
    void TearDown() override {
        for (int id : ids) {
            // Read before the unplug, because the wait below needs the location of a device that
            // is gone by then.
            uint32_t loc = rig->loc_id(id);
            rig->unplug(id);
            EXPECT_TRUE(eventually([&] { return !is_listed(loc); }));
        }
    }

    static inline std::unique_ptr<emu::testbed> rig;  // lives until exit, after the session
    std::vector<int> ids;
};

TEST_F(device_list, records_in_ascending_key_order) {
    // Keys order by bus, then port path, then address; location ids would
    // order these three differently.
    plug(chip("SER-B"), {2, {1}, 3, 5000});
    plug(chip("SER-A", false), {1, {3}, 9, 5000});
    plug(chip("SER-C"), {1, {1}, 20, 5000});
    ASSERT_TRUE(eventually([] { return listed_devices().size() == 3; }));

    std::vector<FT_DEVICE_INFO> list = listed_devices();
    ASSERT_EQ(list.size(), 3u);
    // Bus 1 address 20 gives 0x0114 and precedes 0x0109, since port 1 sorts before port 3 and the
    // address counts only when bus and ports are equal.
    const uint32_t locations[] = {0x0114, 0x0109, 0x0203};
    const char* serials[] = {"SER-C", "SER-A", "SER-B"};
    const uint32_t ids_expected[] = {0x0403601F, 0x0403601E, 0x0403601F};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].loc_id, locations[i]);
        EXPECT_STREQ(list[i].serial_number, serials[i]);
        EXPECT_STREQ(list[i].description, "Lynx SuperSpeed-FIFO Bridge");
        EXPECT_EQ(list[i].type, uint32_t(FT_DEVICE_600));  // the first row accepts FT600 and FT601 alike
        EXPECT_EQ(list[i].id, ids_expected[i]);
        EXPECT_EQ(list[i].flags, uint32_t(FT_FLAGS_SUPERSPEED));
        EXPECT_EQ(list[i].handle, nullptr);
    }

    // Without changes on the bus every call gives the same records in the same order.
    for (int round = 0; round < 3; ++round) {
        std::vector<FT_DEVICE_INFO> again = listed_devices();
        ASSERT_EQ(again.size(), list.size());
        // Compares whole records, including the bytes behind the string terminators and any
        // padding, so leftover memory in a record would show here.
        EXPECT_EQ(std::memcmp(again.data(), list.data(), sizeof(FT_DEVICE_INFO) * list.size()), 0);
    }
}

struct speed_case {
    const char* name;
    unsigned mbps;
    uint32_t flags;
};

class speed_flags : public device_list, public ::testing::WithParamInterface<speed_case> {};

TEST_P(speed_flags, follow_the_link_speed) {
    int id = plug(chip(), {3, {2}, 4, GetParam().mbps});
    uint32_t loc = rig->loc_id(id);
    ASSERT_TRUE(eventually([&] { return is_listed(loc); }));
    for (const FT_DEVICE_INFO& info : listed_devices()) {
        if (info.loc_id == loc) {
            EXPECT_EQ(info.flags, GetParam().flags);
        }
    }
}

// A 10000 Mbps link expects 0 and not the SuperSpeed flag: the flag stands for the 5000 Mbps link,
// not for that speed or more.
INSTANTIATE_TEST_SUITE_P(speeds, speed_flags,
                         ::testing::Values(speed_case{"High", 480, FT_FLAGS_HISPEED},
                                           speed_case{"Super", 5000, FT_FLAGS_SUPERSPEED}, speed_case{"Full", 12, 0},
                                           speed_case{"SuperPlus", 10000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The serial field holds 16 characters, so Q, R, S and T are dropped and no terminator fits. The
// description follows directly in the record, so a reader has to stop after 16 characters itself.
TEST_F(device_list, twenty_character_serial_runs_into_the_description) {
    emu::ft60x_options o;
    o.serial = "ABCDEFGHIJKLMNOPQRST";
    o.description = "Bridge X";
    int id = plug(std::make_shared<emu::ft60x_model>(o), {3, {3}, 5, 5000});
    uint32_t loc = rig->loc_id(id);
    ASSERT_TRUE(eventually([&] { return is_listed(loc); }));
    for (const FT_DEVICE_INFO& info : listed_devices()) {
        if (info.loc_id != loc) continue;
        EXPECT_EQ(std::memcmp(info.serial_number, "ABCDEFGHIJKLMNOP", 16), 0);
        EXPECT_STREQ(info.description, "Bridge X");
        EXPECT_STREQ(info.serial_number, "ABCDEFGHIJKLMNOPBridge X");  // no terminator in the field
    }
}

TEST_F(device_list, unreadable_serial_leaves_the_field_empty) {
    auto model = chip();
    // With string 3 unreadable the serial stays empty, yet the device is still listed and its
    // description still filled.
    model->set_string_unreadable(3);
    int id = plug(model, {3, {4}, 6, 5000});
    uint32_t loc = rig->loc_id(id);
    ASSERT_TRUE(eventually([&] { return is_listed(loc); }));
    for (const FT_DEVICE_INFO& info : listed_devices()) {
        if (info.loc_id != loc) continue;
        EXPECT_STREQ(info.serial_number, "");
        EXPECT_STREQ(info.description, "Lynx SuperSpeed-FIFO Bridge");
    }
}

TEST_F(device_list, only_ft60x_chips_are_listed) {
    emu::hub_options hub;
    hub.pid = 0x0002;
    plug(std::make_shared<emu::hub_model>(hub), {4, {1}, 2, 480});
    plug(std::make_shared<emu::mouse_model>(), {4, {2}, 3, 12});
    // The FT603 goes in last, so the hub and the mouse are already on the bus when it shows up and
    // the list is counted.
    int ft603 = plug(std::make_shared<emu::ft603_model>(), {4, {3}, 4, 5000});
    uint32_t loc = rig->loc_id(ft603);
    ASSERT_TRUE(eventually([&] { return is_listed(loc); }));
    std::vector<FT_DEVICE_INFO> list = listed_devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].type, uint32_t(FT_DEVICE_603));
    EXPECT_EQ(list[0].id, 0x04036030u);
    EXPECT_STREQ(list[0].serial_number, "FT603S0001");
}

TEST_F(device_list, rescans_drop_departed_devices_and_list_them_again) {
    auto model = chip("COMES-BACK");
    // Plugged past the fixture's helper because the test itself unplugs this id; the id of the
    // second plug goes into ids for TearDown.
    int id = rig->plug(model, {5, {1}, 7, 5000});
    ASSERT_TRUE(eventually([] { return is_listed(0x0507); }));

    rig->unplug(id);
    ASSERT_TRUE(eventually([] { return !is_listed(0x0507); }));

    // Plugged in again, it gets another address.
    ids.push_back(rig->plug(model, {5, {1}, 8, 5000}));
    ASSERT_TRUE(eventually([] { return is_listed(0x0508); }));
    std::vector<FT_DEVICE_INFO> list = listed_devices();
    // One record, not two: the one for 0x0507 must not linger beside 0x0508, though model and port
    // are the same.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].loc_id, 0x0508u);
    EXPECT_STREQ(list[0].serial_number, "COMES-BACK");
}

TEST_F(device_list, device_that_does_not_open_is_not_retried_while_attached) {
    log_capture log(1);
    // The option makes opening the device fail, so it is attached but gets no record.
    int id = plug(chip(), {6, {1}, 9, 5000}, emu::plug_options{true});
    const std::string failure = "Failed to open device 0403:601F, reason:LIBUSB_ERROR_IO\r\n";
    // It is examined once, when a scan first sees it ...
    ASSERT_TRUE(eventually([&] {
        listed_devices();
        return log.text().find(failure) != std::string::npos;
    }));
    // ... and later scans leave it alone.
    for (int round = 0; round < 3; ++round) EXPECT_FALSE(is_listed(rig->loc_id(id)));
    // The capture began before the plug, so a retry in any of the later scans would raise the
    // count above one.
    EXPECT_EQ(count_of(log.finish(), failure), 1u);
}

}  // namespace
