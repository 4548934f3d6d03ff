// The chip-family checks decide from descriptors alone; each case plugs one
// emulated device with a descriptor variant and runs both checks on what the
// real libusb parsed.
#include "ft600_handle.hpp"
#include "ft603_handle.hpp"
#include "library.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>

namespace {

using namespace rig_common;
using fifolynx::emu::config_fields;
using fifolynx::emu::device_descriptor_fields;

// Runs a table of descriptor variants through the is_geniune_device checks of ft600_handle and
// ft603_handle. Each row's edit changes a fresh copy of a base layout, the result becomes a
// descriptor_device on the emulated rig, and the test looks it up in the libusb device list by
// address before asking both checks. The rig, the libusb session and the address counter are
// static and shared by all cases, so a case takes a new address and unplugs its device at the end.
// The rig is created before the session and destroyed after it.
struct check_case {
    const char* name;
    std::function<void(device_descriptor_fields&, config_fields&)> edit;
    bool ft603_layout;  // start from the FT603 layout instead of the FT600/FT601 one
    bool accepted_as_ft600;
    bool accepted_as_ft603;
};

// The test calls edit unconditionally and an empty std::function would throw, so rows that keep
// the base layout need a real function.
void no_edit(device_descriptor_fields&, config_fields&) {}

// Neighbouring rows mark where a verdict flips: an FT603 layout cut to two interfaces still passes
// but one interface fails, and protocol 3 passes where 4 fails. No row expects both checks to
// accept.
const check_case check_cases[] = {
    {"Ft60xLayout", no_edit, false, true, false},
    {"Ft60xBcdDevice1", [](auto& d, auto&) { d.bcd_device = 0x0001; }, false, false, false},
    {"Ft60xClassZero", [](auto& d, auto&) { d.device_class = 0; }, false, false, false},
    {"Ft60xProtocol2", [](auto& d, auto&) { d.device_protocol = 2; }, false, false, false},
    {"Ft60xThreeInterfaces",
     [](auto&, auto& c) {
         // Renumbering the copy to 2 makes it a third interface; with its old number it would be a
         // second entry for interface 1.
         auto extra = c.interfaces[1];
         extra.number = 2;
         c.interfaces.push_back(extra);
     },
     false, false, false},
    {"Ft60xSessionInterfaceClass", [](auto&, auto& c) { c.interfaces[0].interface_subclass = 0; }, false, false, false},
    {"Ft60xSessionThreeEndpoints",
     [](auto&, auto& c) {
         c.interfaces[0].endpoints.push_back({0x02, 0x02});
     },
     false, false, false},
    {"Ft60xSessionBulkNotification", [](auto&, auto& c) { c.interfaces[0].endpoints[1].attributes = 0x02; }, false,
     false, false},
    {"Ft60xSessionWrongAddress", [](auto&, auto& c) { c.interfaces[0].endpoints[0].address = 0x02; }, false, false,
     false},
    {"Ft60xFifoEndpoint6", [](auto&, auto& c) { c.interfaces[1].endpoints[7].address = 0x86; }, false, false, false},
    {"Ft60xFifoInterruptEndpoint", [](auto&, auto& c) { c.interfaces[1].endpoints[0].attributes = 0x03; }, false, false,
     false},
    {"Ft60xFifoOneChannel", [](auto&, auto& c) { c.interfaces[1].endpoints.resize(2); }, false, true, false},
    {"Ft60xFifoNoEndpoints", [](auto&, auto& c) { c.interfaces[1].endpoints.clear(); }, false, true, false},
    {"Ft60xSecondAltSetting",
     [](auto&, auto& c) {
         // Keeps the interface number and changes only the alternate setting, so the interface
         // count stays at two while interface 1 gains a second setting.
         auto alt = c.interfaces[1];
         alt.alternate = 1;
         c.interfaces.push_back(alt);
     },
     false, false, false},
    {"Ft603Layout", no_edit, true, false, true},
    {"Ft603TwoInterfaces", [](auto&, auto& c) { c.interfaces.resize(2); }, true, false, true},
    {"Ft603OneInterface", [](auto&, auto& c) { c.interfaces.resize(1); }, true, false, false},
    {"Ft603Protocol3", [](auto&, auto& c) { c.interfaces[2].interface_protocol = 3; }, true, false, true},
    {"Ft603Protocol4", [](auto&, auto& c) { c.interfaces[2].interface_protocol = 4; }, true, false, false},
    {"Ft603Subclass5", [](auto&, auto& c) { c.interfaces[1].interface_subclass = 5; }, true, false, false},
    {"Ft603ThreeEndpoints",
     [](auto&, auto& c) {
         // Two interfaces are enough for a match, as Ft603TwoInterfaces shows, yet a wrong
         // endpoint count on a later one still has to be rejected.
         c.interfaces[3].endpoints.push_back({0x07, 0x02});
     },
     true, false, false},
    {"Ft603BcdDevice0", [](auto& d, auto&) { d.bcd_device = 0; }, true, false, false},
    {"Ft603ClassEF", [](auto& d, auto&) { d.device_class = 0xEF; }, true, false, false},
    {"Ft603SecondAltSetting",
     [](auto&, auto& c) {
         auto alt = c.interfaces[1];
         alt.alternate = 1;
         // Inserted directly behind the original so both settings of interface 1 stay together,
         // ahead of the higher-numbered interfaces.
         c.interfaces.insert(c.interfaces.begin() + 2, alt);
     },
     true, false, false},
};

class genuine_check : public ::testing::TestWithParam<check_case> {
  protected:
    static void SetUpTestSuite() {
        rig = std::make_unique<fifolynx::emu::testbed>();
        usb = std::make_unique<vezari3do::session_lib>();
    }
    static void TearDownTestSuite() {
        rig_common::end_bounded(usb, "the suite's libusb access");
        rig.reset();
    }
    static inline std::unique_ptr<fifolynx::emu::testbed> rig;
    static inline std::unique_ptr<vezari3do::session_lib> usb;
    // Counts up across the cases and is never reset, so a lookup by address can't match the device
    // of an earlier case. The first case gets address 2 on port 1.
    static inline uint8_t next_address = 2;
};

TEST_P(genuine_check, decides_from_descriptors) {
    const check_case& c = GetParam();
    device_descriptor_fields device = c.ft603_layout ? ft603_device_fields() : ft60x_device_fields();
    config_fields config = c.ft603_layout ? ft603_config_fields() : ft60x_config_fields();
    c.edit(device, config);

    fifolynx::emu::device_location where;
    where.address = next_address++;
    where.port_path = {static_cast<uint8_t>(where.address - 1)};
    int id = rig->plug(std::make_shared<descriptor_device>(device, config), where);

    // Empty means libusb has not listed the device yet, which must stay distinct from a check that
    // answered false.
    std::optional<bool> as_ft600;
    std::optional<bool> as_ft603;
    ASSERT_TRUE(eventually([&] {
        usb->get_device_list([&](libusb_device* raw) {
            // The checks run inside the walk, while the device list still holds its reference on
            // raw.
            vezari3do::device_lib view(raw);
            // Returning true moves on to the next device, false ends the walk.
            if (view.get_device_address() != where.address) return true;
            as_ft600 = vezari3do::ft600_handle::is_geniune_device(view);
            as_ft603 = vezari3do::ft603_handle::is_geniune_device(view);
            return false;
        });
        // Both verdicts are set in the same visit, so testing one covers the other.
        return as_ft600.has_value();
    }));
    EXPECT_EQ(*as_ft600, c.accepted_as_ft600);
    EXPECT_EQ(*as_ft603, c.accepted_as_ft603);
    rig->unplug(id);
}

INSTANTIATE_TEST_SUITE_P(layouts, genuine_check, ::testing::ValuesIn(check_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
