// Opening revision-A FT600/FT601 chips (revision 0x105 and lower): the set-up
// order on the wire, the GPIO shadow, the settling pause and every failure
// of the set-up.
#include "test_reva_rig.hpp"

#include "pipe.hpp"

#include <set>
#include <sstream>

using namespace reva_rig;

namespace {

// The open as a script of what reached the chip, without descriptor reads
// and without the interrupt submissions (listed apart: their re-arming runs
// on libusb's event thread, so its place among the rest is not fixed).
struct open_script {
    std::vector<std::string> steps;
    std::vector<size_t> interrupts_before;  // for each interrupt submission: steps submitted before it
};

open_script script_of(const std::vector<emu::traffic_entry>& traffic) {
    open_script out;
    for (const auto& t : traffic) {
        std::ostringstream step;
        step << std::hex;
        if (t.type == emu::traffic_entry::kind::interrupt) {
            out.interrupts_before.push_back(out.steps.size());
            continue;
        }
        if (t.type == emu::traffic_entry::kind::control) {
            const auto& s = t.setup;
            if ((s.request_type & 0x60) == 0 && s.request == 6) continue;  // GET_DESCRIPTOR
            if (s.request_type == 0xC0 && s.request == 0xF1)
                step << "revision";
            else if (s.request_type == 0xC0 && s.request == 3)
                step << "register read " << (uint32_t(s.value) << 16 | s.index);
            else if (s.request_type == 0xC0 && s.request == 0xCF && s.value == 1)
                step << "config read";
            else if (s.request_type == 0x00 && s.request == 48)
                step << "set_sel";
            else
                step << "control " << int(s.request_type) << ' ' << int(s.request);
        } else if (t.endpoint == 0x01) {
            const auto c = emu::parse_session_command(t.data);
            step << "command " << int(c.code) << " ep " << int(c.endpoint);
        } else {
            step << "bulk " << int(t.endpoint);
        }
        out.steps.push_back(step.str());
    }
    return out;
}

TEST(reva_open, sets_up_in_order_and_arms_two_requests) {
    emu::ft60x_options options = reva_options(0x105);
    options.channel_config = 2;  // one channel, 0x02 and 0x82
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);

    const open_script script = script_of(dev.traffic());
    const std::vector<std::string> expected = {
        "revision",
        "register read 18400",  // chip identity (FT600 or FT601)
        "config read",
        "set_sel",
        "command 10 ep 0",  // GPIO read; the answer arrives on 0x81
        "config read",      // the FT600/FT601 set-up reads it again
        "command 3 ep 82",  // flush of the IN pipe
    };
    EXPECT_EQ(script.steps, expected);
    // The status request is armed before the GPIO read, the data request
    // after the second configuration read (the re-arming of the status
    // request after its answer falls anywhere after the GPIO read).
    ASSERT_EQ(script.interrupts_before.size(), 3u);
    EXPECT_EQ(script.interrupts_before[0], 4u);
    EXPECT_GE(script.interrupts_before[1], 5u);
    EXPECT_GE(script.interrupts_before[2], 6u);
    EXPECT_TRUE(dev.model->wait_parked(0x81, 2, 5s));
    EXPECT_EQ(dev.model->parked(0x81), 2u);

    // SET_SEL: U1 0xFF twice, then U2 0x7FF twice (little-endian).
    const auto sel = dev.model->set_sel_requests();
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0], (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0x07}));
    EXPECT_EQ(dev.model->gpio_reads(), 1);
    EXPECT_TRUE(dev.model->register_writes().empty());  // no USB_COM_CON step
    EXPECT_EQ(dev.model->claimed_interfaces(), (std::set<int>{0, 1}));

    // The settling pause comes on top of the set-up.
    EXPECT_GE(dev.open_time, std::chrono::milliseconds(vezari3do::ft600a_handle::SETTLE_PAUSE_MS));

    auto& reva = dev.reva();
    uint32_t version = 0;
    EXPECT_TRUE(reva.get_firmware_version(&version));
    EXPECT_EQ(version, 0x105u);
    EXPECT_TRUE(reva.has_status_request());
    // Revision-A pipes pause on short packets, like every revision up to 0x10F.
    EXPECT_NE(dynamic_cast<vezari3do::pause_on_short_packet_pipe*>(reva.get_in_pipe(0)), nullptr);
    EXPECT_NE(dynamic_cast<vezari3do::pause_on_short_packet_pipe*>(reva.get_out_pipe(0)), nullptr);
}

TEST(reva_open, handler_choice_follows_the_revision) {
    for (uint32_t revision : {0x100u, 0x105u, 0x106u}) {
        SCOPED_TRACE(revision);
        emu::ft60x_options options = reva_options(revision);
        options.channel_config = 2;
        reva_device dev(options);
        ASSERT_EQ(dev.open_status, FT_OK);
        const bool revision_a = revision <= 0x105;
        EXPECT_EQ(dynamic_cast<vezari3do::ft600a_handle*>(&device_of(dev.handle)) != nullptr, revision_a);
        EXPECT_EQ(dev.model->set_sel_requests().size(), revision_a ? 1u : 0u);
        EXPECT_EQ(dev.model->gpio_reads(), revision_a ? 1 : 0);
    }
}

// ------------------------------------------------------------ GPIO shadow

struct shadow_case {
    bool gpio0, gpio1;     // levels the chip reports
    uint32_t gpio_config;  // u32 at offset 148: bit 4 GPIO 0 direction, bit 5 GPIO 1
    vezari3do::ft600a_handle::gpio_shadow expected;
};

class reva_shadow : public ::testing::TestWithParam<shadow_case> {};

TEST_P(reva_shadow, comes_from_the_status_answer_and_the_configuration) {
    const shadow_case c = GetParam();
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    options.gpio0 = c.gpio0;
    options.gpio1 = c.gpio1;
    options.gpio_config = c.gpio_config;
    reva_device dev(options);
    ASSERT_EQ(dev.open_status, FT_OK);
    const auto shadow = dev.reva().get_gpio_shadow();
    EXPECT_EQ(shadow.gpio0_level, c.expected.gpio0_level);
    EXPECT_EQ(shadow.gpio1_level, c.expected.gpio1_level);
    EXPECT_EQ(shadow.gpio0_direction, c.expected.gpio0_direction);
    EXPECT_EQ(shadow.gpio1_direction, c.expected.gpio1_direction);

    // A later read asks the chip again and combines the levels.
    dev.model->set_gpio_levels(!c.gpio0, c.gpio1);
    uint8_t level = 0xFF;
    ASSERT_TRUE(dev.reva().get_gpio_level(3, &level));
    EXPECT_EQ(level, (c.gpio1 ? 2 : 0) | (!c.gpio0 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(levels_and_directions, reva_shadow,
                         ::testing::Values(shadow_case{true, false, 0x20, {true, false, false, true}},
                                           shadow_case{false, true, 0x10, {false, true, true, false}},
                                           shadow_case{true, true, 0xFFFFFFCF, {true, true, false, false}}));

// ------------------------------------------------------------ failures of the set-up

struct failure_case {
    const char* name;
    std::function<void(emu::ft60x_model&)> arrange;
    const char* message;
    bool opens;
};

class reva_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(reva_failure, logs_and_ends_as_the_table_says) {
    const failure_case& c = GetParam();
    log_capture log(3);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options, [&](std::shared_ptr<emu::ft60x_model> model, std::shared_ptr<std::atomic<int>>) {
        c.arrange(*model);  // before the plug
        return model;
    });
    const auto& model = dev.model;
    EXPECT_EQ(dev.open_status, c.opens ? FT_OK : FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(log.count(c.message), 1u) << log.text();
    if (c.opens) return;
    EXPECT_EQ(dev.handle, nullptr);
    // Whatever the set-up armed is gone again, and so are the claims.
    EXPECT_TRUE(eventually([&] { return dev.in_flight(0x81) == 0; }));
    EXPECT_TRUE(model->claimed_interfaces().empty());
}

INSTANTIATE_TEST_SUITE_P(
    table, reva_failure,
    ::testing::Values(failure_case{"session_interface", [](emu::ft60x_model& m) { m.refuse_claim(0); },
                                   "Failed to claim FT600 session interface\r\n", false},
                      failure_case{"configuration",
                                   [](emu::ft60x_model& m) { m.set_config_fault(emu::reply_fault::stall); },
                                   "Failed to get FT600 chip configuration!\r\n", false},
                      failure_case{"short_configuration",
                                   [](emu::ft60x_model& m) { m.set_config_fault(emu::reply_fault::short_reply); },
                                   "Failed to get FT600 chip configuration!\r\n", false},
                      failure_case{"set_sel_refused", [](emu::ft60x_model& m) { m.set_set_sel_refused(true); },
                                   "Failed to update U1\r\n", true},
                      failure_case{"fifo_interface", [](emu::ft60x_model& m) { m.refuse_claim(1); },
                                   "Failed to claim FT600 fifo interface\r\n", false},
                      failure_case{"channel_configuration", [](emu::ft60x_model& m) { m.set_channel_config(5); },
                                   "Wrong FT600 channel configuration!\r\n", false},
                      failure_case{"flush_refused",
                                   // The GPIO command goes first and fails the same way.
                                   [](emu::ft60x_model& m) { m.set_session_commands_fail(true); },
                                   "Failed to flush FT600 EPC buffer\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(reva_open, refused_gpio_command_leaves_levels_zero_and_opens) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 3;  // OUT only: no flush, so session commands are not needed to open
    options.gpio0 = true;
    options.gpio1 = true;
    reva_device dev(options, [](std::shared_ptr<emu::ft60x_model> model, std::shared_ptr<std::atomic<int>>) {
        model->set_session_commands_fail(true);
        return model;
    });
    const auto& model = dev.model;
    ASSERT_EQ(dev.open_status, FT_OK);
    EXPECT_EQ(log.count("Failed to get FT600 GPIO level\r\n"), 1u);
    const auto shadow = dev.reva().get_gpio_shadow();
    EXPECT_FALSE(shadow.gpio0_level);
    EXPECT_FALSE(shadow.gpio1_level);
    EXPECT_EQ(model->gpio_reads(), 0);
}

// The status request cannot be submitted: the device goes away right after
// SET_SEL, so the interrupt submission is the first request that fails.
TEST(reva_open, status_request_not_started_fails_the_open) {
    log_capture log(1);
    emu::ft60x_options options = reva_options();
    options.channel_config = 2;
    reva_device dev(options, [](std::shared_ptr<emu::ft60x_model> model, std::shared_ptr<std::atomic<int>> id) {
        return std::make_shared<control_hook>(model, [id](const emu::setup_packet& s) {
            if (s.request_type == 0x00 && s.request == 48) environment::get().vanish(id->load());
        });
    });
    EXPECT_EQ(dev.open_status, FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(log.count("Failed to submit FT600 interrupt request\r\n"), 1u) << log.text();
    EXPECT_EQ(dev.model->gpio_reads(), 0);
    // The one submission on 0x81 never reached the chip.
    const auto status_requests = on_endpoint(dev.traffic(), 0x81);
    ASSERT_EQ(status_requests.size(), 1u);
    EXPECT_TRUE(status_requests[0].refused);
}

}  // namespace
