// Opening and closing FT600/FT601 devices: handler choice, chip set-up with
// its messages and failures, channel layouts, flush at open, register access.
#include "handler_rig.hpp"

#include "dev_handle.hpp"
#include "ft600a_handle.hpp"
#include "pipe.hpp"

#include <algorithm>
#include <functional>

using namespace handler_rig;

namespace {

// Opens emulated FT600/FT601 devices with chosen chip options or injected faults and checks what
// the open did from the model's records: register reads and writes, session commands, claimed
// interfaces and log text. Options shape the model before it is plugged in, while faults and
// register values are set on the plugged model, in both cases before the open under test. Transfer
// settings are likewise stored ahead of the open that uses them. Later tests cover register access
// in chunks, closing, and the notification request that an open leaves in flight.
std::vector<uint8_t> flushed_endpoints(const emu::ft60x_model& model) {
    std::vector<uint8_t> out;
    for (const auto& c : model.session_commands())
        if (c.code == static_cast<uint8_t>(emu::session_code::flush)) out.push_back(c.endpoint);
    return out;
}

// Matches the start address of a read, so a longer read that merely covers the address from below
// does not count.
bool register_read_at(const emu::ft60x_model& model, uint32_t address) {
    const auto reads = model.register_reads();
    return std::any_of(reads.begin(), reads.end(), [&](const auto& r) { return r.first == address; });
}

// ------------------------------------------------------------ handler choice by revision

struct revision_case {
    uint32_t revision;
    bool revision_a;    // ft600a_handle instead of ft600_handle
    bool com_con_step;  // USB_COM_CON read (and written, bit 21 being clear)
    bool pause_pipes;   // pause_on_short_packet_pipe instead of plain pipes
};

class revision_choice : public ::testing::TestWithParam<revision_case> {};

TEST_P(revision_choice, picks_handler_and_set_up_steps) {
    const revision_case c = GetParam();
    emu::ft60x_options options;
    options.revision = c.revision;
    plugged dev(options);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    // A revision A device passes both casts, because an ft600a_handle is also an ft600_handle;
    // this first check is the one that tells the two apart.
    EXPECT_EQ(dynamic_cast<vezari3do::ft600a_handle*>(&device_of(handle)) != nullptr, c.revision_a);
    EXPECT_NE(dynamic_cast<vezari3do::ft600_handle*>(&device_of(handle)), nullptr);
    EXPECT_EQ(register_read_at(*dev.model, 0x18000), c.com_con_step);
    const auto writes = dev.model->register_writes();
    if (c.com_con_step) {
        // Exactly one write is expected because the model's register starts with bit 21 clear;
        // 0x200000 is that bit (1 << 21).
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].address, 0x18000u);
        EXPECT_EQ(dev.model->read_register(0x18000) & 0x200000u, 0x200000u);
    } else {
        EXPECT_TRUE(writes.empty());
    }
    vezari3do::pipe* in = device_of(handle).get_in_pipe(0);
    vezari3do::pipe* out = device_of(handle).get_out_pipe(0);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dynamic_cast<vezari3do::pause_on_short_packet_pipe*>(in) != nullptr, c.pause_pipes);
    EXPECT_EQ(dynamic_cast<vezari3do::pause_on_short_packet_pipe*>(out) != nullptr, c.pause_pipes);
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

// The revisions sit on both sides of each change: 0x105/0x106 for the handler, 0x106/0x107 and
// 0x109/0x10A for the USB_COM_CON step, 0x10F/0x110 for the pipe type. Moving one of these limits
// in the library makes a neighbouring row fail.
INSTANTIATE_TEST_SUITE_P(
    revisions, revision_choice,
    ::testing::Values(revision_case{0x100, true, false, true}, revision_case{0x105, true, false, true},
                      revision_case{0x106, false, false, true}, revision_case{0x107, false, true, true},
                      revision_case{0x109, false, true, true}, revision_case{0x10A, false, false, true},
                      revision_case{0x10F, false, false, true}, revision_case{0x110, false, false, false}));

TEST(usb_com_con, bit_21_already_set_is_read_but_not_written) {
    emu::ft60x_options options;
    options.revision = 0x108;
    plugged dev(options);
    // Sets the register inside the model before the open. This does not count as a register write
    // by the library, which is why the list can be expected empty below.
    dev.model->write_register(0x18000, 0x00200010);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    EXPECT_TRUE(register_read_at(*dev.model, 0x18000));
    EXPECT_TRUE(dev.model->register_writes().empty());
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

TEST(usb_com_con, write_keeps_the_other_bits) {
    emu::ft60x_options options;
    options.revision = 0x107;
    plugged dev(options);
    // Bit 21 is set in 0x12345678, so masking it out stores 0x12145678. The open must put the bit
    // back and write 0x12345678, sent low byte first as 78 56 34 12; the other bits must come
    // through unchanged.
    dev.model->write_register(0x18000, 0x12345678 & ~0x200000u);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    const auto writes = dev.model->register_writes();
    ASSERT_EQ(writes.size(), 1u);
    const std::vector<uint8_t> expected = {0x78, 0x56, 0x34 | 0x20, 0x12};
    EXPECT_EQ(writes[0].bytes, expected);
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

// ------------------------------------------------------------ set-up failures

struct failure_case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // Applied before the model exists; null keeps the default options.
    std::function<void(emu::ft60x_options&)> options;
    // Applied to the plugged model just before the open; null means that the options alone cause
    // the failure.
    std::function<void(emu::ft60x_model&)> fault;
    FT_STATUS status;
    std::vector<std::string> messages;  // in this order
};

class setup_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(setup_failure, fails_cleanly_with_its_message) {
    const failure_case& c = GetParam();
    emu::ft60x_options options;
    if (c.options) c.options(options);
    plugged dev(options);
    if (c.fault) c.fault(*dev.model);
    log_capture log;
    // Starts as a non-null value, so the null expected below proves that the failed open wrote the
    // handle.
    FT_HANDLE handle = reinterpret_cast<FT_HANDLE>(1);
    EXPECT_EQ(dev.open(&handle), c.status);
    EXPECT_EQ(handle, nullptr);
    const std::string text = log.text();
    // Each search starts behind the previous match, which is what enforces the order. When a
    // message is missing the position stays put, so the remaining ones are still looked for.
    size_t at = 0;
    for (const auto& message : c.messages) {
        const size_t found = text.find(message, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << message << "\nlog:\n" << text;
        if (found != std::string::npos) at = found + message.size();
    }
    // Whatever the set-up did is undone: interfaces released, device not open.
    EXPECT_TRUE(dev.model->claimed_interfaces().empty());
    EXPECT_EQ(listed_record(dev.loc_id).flags & FT_FLAGS_OPENED, 0u);
    // Endpoint 0x81 carries the notification request; none may outlive a failed open.
    EXPECT_EQ(environment::get().in_flight(dev.id, 0x81), 0u);
}

// The two com_con rows choose revision 0x108 because the open touches USB_COM_CON from 0x107 to
// 0x109; at other revisions in the table above, the step is skipped and a register fault would not
// give these messages. Rows with several messages also pin their order, from the failing step up
// to the closing FT_Create line.
const failure_case failure_cases[] = {
    {"revision_unreadable",
     nullptr,
     [](emu::ft60x_model& m) { m.set_revision_fault(emu::reply_fault::stall); },
     FT_DEVICE_NOT_FOUND,
     {"Failed to get chip revision\r\n", "FT_Create failed to find device\r\n"}},
    {"revision_short",
     nullptr,
     [](emu::ft60x_model& m) { m.set_revision_fault(emu::reply_fault::short_reply); },
     FT_DEVICE_NOT_FOUND,
     {"Failed to get chip revision\r\n"}},
    {"com_con_unreadable",
     [](emu::ft60x_options& o) { o.revision = 0x108; },
     [](emu::ft60x_model& m) { m.set_register_read_fails(true); },
     FT_DEVICE_NOT_OPENED,
     {"Failed to read USB_COM_CON register\r\n", "FT_Create failed to open device\r\n"}},
    {"com_con_unwritable",
     [](emu::ft60x_options& o) { o.revision = 0x108; },
     [](emu::ft60x_model& m) { m.set_register_write_fails(true); },
     FT_DEVICE_NOT_OPENED,
     {"Failed to write USB_COM_CON register\r\n"}},
    {"session_interface_refused",
     nullptr,
     [](emu::ft60x_model& m) { m.refuse_claim(0); },
     FT_DEVICE_NOT_OPENED,
     {"Failed to claim interface 0", "Failed to claim FT600 session interface\r\n"}},
    {"fifo_interface_refused",
     nullptr,
     [](emu::ft60x_model& m) { m.refuse_claim(1); },
     FT_DEVICE_NOT_OPENED,
     {"Failed to claim interface 1", "Failed to claim FT600 fifo interface\r\n"}},
    {"config_stalls",
     nullptr,
     [](emu::ft60x_model& m) { m.set_config_fault(emu::reply_fault::stall); },
     FT_DEVICE_NOT_OPENED,
     {"Ctrl transfer req_type:C0 req:CF value:0001", "Failed to get FT600 chip configuration!\r\n"}},
    {"config_short",
     nullptr,
     [](emu::ft60x_model& m) { m.set_config_fault(emu::reply_fault::short_reply); },
     FT_DEVICE_NOT_OPENED,
     {"Failed to get FT600 chip configuration!\r\n"}},
    {"mode_245_four_channels",
     [](emu::ft60x_options& o) {
         // Mode 0 works with single-channel configurations (2 and 4 open in the layout table
         // below), so four channels are refused.
         o.fifo_mode = 0;
         o.channel_config = 0;
     },
     nullptr,
     FT_DEVICE_NOT_OPENED,
     {"Wrong FT600 chip configuration!\r\n"}},
    {"mode_245_two_channels",
     [](emu::ft60x_options& o) {
         o.fifo_mode = 0;
         o.channel_config = 1;
     },
     nullptr,
     FT_DEVICE_NOT_OPENED,
     {"Wrong FT600 chip configuration!\r\n"}},
    {"mode_245_config_5",
     [](emu::ft60x_options& o) {
         // Configuration 5 is invalid in every mode tried here, but mode 0 reports it as a wrong
         // chip configuration: the check of the mode comes before that of the channel layout.
         o.fifo_mode = 0;
         o.channel_config = 5;
     },
     nullptr,
     FT_DEVICE_NOT_OPENED,
     {"Wrong FT600 chip configuration!\r\n"}},
    {"mode_600_config_5",
     [](emu::ft60x_options& o) { o.channel_config = 5; },
     nullptr,
     FT_DEVICE_NOT_OPENED,
     {"Wrong FT600 channel configuration!\r\n"}},
    {"mode_unknown_config_5",
     [](emu::ft60x_options& o) {
         // An unknown mode is not refused as such. It gets past the mode check and fails on the
         // channel configuration, with the same message as mode 600.
         o.fifo_mode = 7;
         o.channel_config = 5;
     },
     nullptr,
     FT_DEVICE_NOT_OPENED,
     {"Wrong FT600 channel configuration!\r\n"}},
    {"flush_fails",
     nullptr,
     [](emu::ft60x_model& m) { m.set_session_commands_fail(true); },
     FT_DEVICE_NOT_OPENED,
     {"libusb_bulk_transfer error:", "Failed to flush FT600 EPC buffer\r\n", "Failed to setup EP82\r\n",
      "FT_Create failed to open device\r\n"}},
};

INSTANTIATE_TEST_SUITE_P(cases, setup_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ channel layouts

struct layout_case {
    uint8_t fifo_mode;
    uint8_t channel_config;
    std::vector<uint8_t> out_pipes;
    std::vector<uint8_t> in_pipes;  // also the flush order
};

class channel_layout : public ::testing::TestWithParam<layout_case> {};

TEST_P(channel_layout, builds_the_pipes_of_the_configuration) {
    const layout_case c = GetParam();
    emu::ft60x_options options;
    options.fifo_mode = c.fifo_mode;
    options.channel_config = c.channel_config;
    opened dev(options);
    ASSERT_NE(dev.handle, nullptr);
    // Compares the whole list, so a missing, repeated or reordered flush fails, and so does one
    // sent for a layout without IN pipes.
    EXPECT_EQ(flushed_endpoints(*dev.model), c.in_pipes);

    for (uint8_t ep = 0x02; ep <= 0x05; ++ep) {
        const bool present = std::count(c.out_pipes.begin(), c.out_pipes.end(), ep) != 0;
        uint32_t moved = 7;
        // A zero-length write with no buffer moves no data, yet still tells a pipe that exists
        // (FT_OK) from one that does not.
        EXPECT_EQ(FT_WritePipe(dev.handle, ep, nullptr, 0, &moved, 0), present ? FT_OK : FT_INVALID_PARAMETER)
            << "OUT 0x" << std::hex << int(ep);
    }
    for (uint8_t ep = 0x82; ep <= 0x85; ++ep) {
        const bool present = std::count(c.in_pipes.begin(), c.in_pipes.end(), ep) != 0;
        uint8_t byte = 0;
        uint32_t moved = 0;
        // Nothing was injected, so a read on an existing pipe cannot deliver data; 30 ms keeps
        // that wait short. Only FT_INVALID_PARAMETER matters here, as it marks an absent pipe.
        const FT_STATUS status = FT_ReadPipe(dev.handle, ep, &byte, 1, &moved, 30);
        if (present)
            EXPECT_NE(status, FT_INVALID_PARAMETER) << "IN 0x" << std::hex << int(ep);
        else
            EXPECT_EQ(status, FT_INVALID_PARAMETER) << "IN 0x" << std::hex << int(ep);
    }
}

INSTANTIATE_TEST_SUITE_P(configs, channel_layout,
                         ::testing::Values(layout_case{1, 0, {0x02, 0x03, 0x04, 0x05}, {0x82, 0x83, 0x84, 0x85}},
                                           layout_case{1, 1, {0x02, 0x03}, {0x82, 0x83}},
                                           layout_case{1, 2, {0x02}, {0x82}}, layout_case{1, 3, {0x02}, {}},
                                           layout_case{1, 4, {}, {0x82}}, layout_case{0, 2, {0x02}, {0x82}},
                                           layout_case{0, 4, {}, {0x82}}));

TEST(flush_at_open, no_epc_flush_keeps_the_chip_buffer) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    // Has to be stored before the device is opened, because the flush is part of the open.
    conf.no_epc_flush = 1;
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    emu::ft60x_options options;
    options.channel_config = 1;
    opened dev(options);
    // Channel 0 keeps its data, channel 1 (default record) is flushed.
    EXPECT_EQ(flushed_endpoints(*dev.model), std::vector<uint8_t>{0x83});
    // Skipping the flush must not skip the pipe: it is still built and usable.
    EXPECT_NE(device_of(dev.handle).get_in_pipe(0), nullptr);
}

TEST(flush_at_open, pipe_not_used_is_absent_and_not_flushed) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    // Index 0 is the IN pipe and index 1 the OUT pipe. Hence 0x82 is refused below while 0x02
    // still accepts a write.
    conf.pipe_conf[0].pipe_not_used = 1;
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    emu::ft60x_options options;
    options.channel_config = 2;
    opened dev(options);
    // Configuration 2 has one IN pipe and would normally flush 0x82, so an empty list shows that
    // the unused pipe was left out.
    EXPECT_TRUE(flushed_endpoints(*dev.model).empty());
    uint8_t byte = 0;
    uint32_t moved = 0;
    EXPECT_EQ(FT_ReadPipe(dev.handle, 0x82, &byte, 1, &moved, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_WritePipe(dev.handle, 0x02, &byte, 0, &moved, 0), FT_OK);
}

TEST(flush_at_open, settings_apply_to_the_next_open_only) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    conf.stop_reading_on_urb_underrun = 1;
    conf.pipe_conf[1].non_thread_safe_transfer = 1;
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    {
        // The inner scope ends this device's lifetime before the second open, which must find the
        // defaults again because the first open used up the stored settings.
        opened dev;
        EXPECT_TRUE(device_of(dev.handle).should_stop_reading_on_urb_underrun(0));
        EXPECT_FALSE(device_of(dev.handle).get_out_pipe(0)->thread_safe_transfer());
        EXPECT_TRUE(device_of(dev.handle).get_in_pipe(0)->thread_safe_transfer());
    }
    opened again;
    EXPECT_FALSE(device_of(again.handle).should_stop_reading_on_urb_underrun(0));
    EXPECT_TRUE(device_of(again.handle).get_out_pipe(0)->thread_safe_transfer());
}

// ------------------------------------------------------------ messages of a good open

struct features_case {
    uint16_t features;
    bool underrun_warning;
    bool notification_warning;
};

class optional_features : public ::testing::TestWithParam<features_case> {};

TEST_P(optional_features, warn_but_open) {
    const features_case c = GetParam();
    emu::ft60x_options options;
    options.optional_features = c.features;
    plugged dev(options);
    log_capture log;
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    EXPECT_EQ(log.contains("Please turn off disable cancel session during FIFO underrun.\r\n"), c.underrun_warning);
    EXPECT_EQ(log.contains("Please enable disable notification on all channels.\r\n"), c.notification_warning);
    char line[64];
    // %X prints neither padding nor prefix: 0x003E appears as "3E" and 0 as "0".
    std::snprintf(line, sizeof line, "Optional features:%X\r\n", c.features);
    EXPECT_TRUE(log.contains(line));
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

// The rows show that the underrun warning appears when bit 1 (0x0002) is clear, and that bit 2
// alone (0x0004) is enough for the notification warning. 0x0004 therefore gives both, and 0x0002
// gives neither.
INSTANTIATE_TEST_SUITE_P(features, optional_features,
                         ::testing::Values(features_case{0x0002, false, false}, features_case{0x0000, true, false},
                                           features_case{0x003E, false, true}, features_case{0x0004, true, true}));

TEST(open_messages, progress_lines_in_order) {
    emu::ft60x_options options;
    options.revision = 0x112;
    options.channel_config = 1;
    plugged dev(options);
    log_capture log;
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    const std::string text = log.text();
    // Searched for as one piece, so these three lines must follow each other with no other message
    // between them.
    const std::string expected = "firmware_version=0x112\nFIFO_MODE_600\nchannel_count=2\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // A missing features line fails here too, since find() then returns npos, the largest possible
    // value.
    EXPECT_LT(text.find("Optional features:3E\r\n"), text.find(expected));
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

// ------------------------------------------------------------ chip type refinement

struct type_case {
    bool ft601;  // identity register bit 25
    bool register_unreadable;
    uint16_t pid;
    uint32_t type;
};

class device_type : public ::testing::TestWithParam<type_case> {};

TEST_P(device_type, identity_register_first_product_id_as_fallback) {
    const type_case c = GetParam();
    emu::ft60x_options options;
    options.ft601 = c.ft601;
    options.pid = c.pid;
    plugged dev(options);
    // An unreadable identity register is not fatal: the open must still succeed, and the type then
    // comes from the product id.
    if (c.register_unreadable) dev.model->set_register_read_fails(true);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(dev.open(&handle), FT_OK);
    EXPECT_EQ(listed_record(dev.loc_id).type, c.type);
    EXPECT_EQ(rig_common::close_bounded(handle), FT_OK);
}

// The first two rows set the register against the product id to show which one wins. The fourth
// has an FT601 register that cannot be read, so id 0x601E makes it a 600.
INSTANTIATE_TEST_SUITE_P(types, device_type,
                         ::testing::Values(type_case{true, false, 0x601E, 601},  // register wins over the id
                                           type_case{false, false, 0x601F, 600}, type_case{true, true, 0x601F, 601},
                                           type_case{true, true, 0x601E, 600},
                                           type_case{true, true, 0x1234, 600}));  // unchanged: as listed

// ------------------------------------------------------------ register access and close

TEST(memory_access, moves_512_byte_chunks) {
    opened dev;
    std::vector<uint8_t> data(1000, 0xA5);
    auto& device = device_of(dev.handle);
    ASSERT_TRUE(device.memory_access(true, 0x20000, data.data(), 1000));
    const auto writes = dev.model->register_writes();
    // 1000 bytes split into 512 and 488, the second chunk starting at 0x20000 + 0x200 = 0x20200.
    // The count covers all writes since the device was plugged in, so it also depends on the open
    // writing no register at the default revision.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].address, 0x20000u);
    EXPECT_EQ(writes[0].bytes.size(), 512u);
    EXPECT_EQ(writes[1].address, 0x20200u);
    EXPECT_EQ(writes[1].bytes.size(), 488u);

    // Reads done by the open are already in the list, so the checks below count from here.
    const auto reads_before = dev.model->register_reads().size();
    std::vector<uint8_t> back(1000);
    // The first chunk runs from 0x2FF00 to 0x300FF and is not split at 0x30000; the next address,
    // 0x30100, must carry into the upper 16 bits.
    ASSERT_TRUE(device.memory_access(false, 0x2FF00, back.data(), 1000));  // crosses a 64 KiB boundary
    const auto reads = dev.model->register_reads();
    ASSERT_EQ(reads.size(), reads_before + 2);
    EXPECT_EQ(reads[reads_before], (std::pair<uint32_t, uint16_t>{0x2FF00, 512}));
    EXPECT_EQ(reads[reads_before + 1], (std::pair<uint32_t, uint16_t>{0x30100, 488}));

    // A length of zero succeeds without a request, and the null buffer is accepted.
    EXPECT_TRUE(device.memory_access(false, 0x20000, nullptr, 0));
    EXPECT_EQ(dev.model->register_reads().size(), reads_before + 2);
}

TEST(close, sends_nothing_and_releases_both_interfaces) {
    opened dev;
    EXPECT_EQ(dev.model->claimed_interfaces(), (std::set<int>{0, 1}));
    // The open has already sent flush commands, so both logs are emptied here; otherwise the
    // checks after the close would find them.
    dev.model->clear_session_commands();
    dev.clear_traffic();
    ASSERT_EQ(dev.close(), FT_OK);
    EXPECT_TRUE(dev.model->session_commands().empty());
    EXPECT_TRUE(on_endpoint(dev.traffic(), 0x01).empty());
    EXPECT_TRUE(dev.model->claimed_interfaces().empty());
    EXPECT_EQ(environment::get().in_flight(dev.id, 0x81), 0u);
    // The device can be opened again at once.
    FT_HANDLE again = nullptr;
    ASSERT_EQ(dev.open(&again), FT_OK);
    EXPECT_EQ(rig_common::close_bounded(again), FT_OK);
}

TEST(open, arms_one_notification_request) {
    opened dev;
    // The request may take a moment to show up, so wait for it first; the exact count afterwards
    // rules out a second one.
    EXPECT_TRUE(dev.wait_in_flight(0x81, 1));
    EXPECT_EQ(environment::get().in_flight(dev.id, 0x81), 1u);
}

}  // namespace
