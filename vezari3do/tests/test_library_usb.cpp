// The USB access layer against the real libusb and the rig: identity keys,
// descriptor views, claims and releases, control and bulk wrappers with their
// log lines, string readers and the device-list walk.
#include "library.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// A reference on one enumerated device, so that it outlives the list walk.
class device_ref {
  public:
    // Without an argument, or with null, the object is empty; find() returns that when the device
    // never shows up.
    explicit device_ref(libusb_device* raw = nullptr) : raw(raw ? libusb_ref_device(raw) : nullptr) {}
    ~device_ref() {
        if (raw) libusb_unref_device(raw);
    }
    // Emptying the source keeps its destructor from dropping the reference that has moved here.
    device_ref(device_ref&& other) noexcept : raw(std::exchange(other.raw, nullptr)) {}
    // Swapping hands the old reference to other, whose destructor drops it. In find() that is the
    // temporary built from raw.
    device_ref& operator=(device_ref&& other) noexcept {
        std::swap(raw, other.raw);
        return *this;
    }
    // The pointer is borrowed: it is good only as long as this object, or another reference, holds
    // the device.
    libusb_device* get() const { return raw; }

  private:
    libusb_device* raw;
};

class usb_layer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        rig = std::make_unique<emu::testbed>();
        // libusb needs a device node directory before it initialises.
        emu::device_location hub_at;
        // The tests plug their devices on buses 1 to 4, so the hub on bus 9 never shares a
        // position with them. Its id is not kept; it stays until the rig goes.
        hub_at.bus = 9;
        hub_at.port_path = {1};
        hub_at.address = 2;
        rig->plug(std::make_shared<emu::hub_model>(), hub_at);
        usb = std::make_unique<vezari3do::session_lib>();
    }
    static void TearDownTestSuite() {
        rig_common::end_bounded(usb, "the suite's libusb access");
        rig.reset();
    }

    // Plugs fn on bus 1 at a fresh address and port and waits until libusb lists it.
    device_ref plug(std::shared_ptr<emu::usb_function> fn, emu::plug_options opts = {}) {
        // The bus is left at its default, and the lookup below counts on that being bus 1. Port
        // and address are the same number, for example port 2 and address 2.
        emu::device_location where;
        where.address = next_address++;
        where.port_path = {static_cast<uint8_t>(where.address)};
        // The id is stored before the wait, so TearDown unplugs the device even if libusb never
        // lists it.
        ids.push_back(rig->plug(std::move(fn), where, opts));
        return find(1, where.address);
    }

    // Polls, because a device may appear in the list some time after it was plugged. After the
    // time limit the result is empty, so callers assert on get() before using it.
    static device_ref find(uint8_t bus, uint8_t address) {
        device_ref found;
        eventually([&] {
            usb->get_device_list([&](libusb_device* raw) {
                if (libusb_get_bus_number(raw) == bus && libusb_get_device_address(raw) == address) {
                    found = device_ref(raw);
                    return false;
                }
                return true;
            });
            return found.get() != nullptr;
        });
        return found;
    }

    // Runs after the test body has returned, when its local handles and device references are
    // already gone. The last device plugged is the first to go.
    void TearDown() override {
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) rig->unplug(*it);
    }

    static std::shared_ptr<descriptor_device> plain_device() {
        auto d = ft60x_device_fields();
        d.i_serial_number = 0;  // no serial number string
        d.i_product = 2;
        d.i_manufacturer = 1;  // listed in the descriptor, but the device stalls it
        return std::make_shared<descriptor_device>(d, ft60x_config_fields(),
                                                   std::map<uint8_t, std::string>{{2, "Plain Device"}});
    }

    static inline std::unique_ptr<emu::testbed> rig;
    static inline std::unique_ptr<vezari3do::session_lib> usb;
    // Static, so the count goes on from test to test, and also from the usb_layer suite to
    // identity_key, although each suite builds its own rig.
    static inline uint8_t next_address = 2;
    std::vector<int> ids;
};

// Lowest byte first by shifting, whatever the host's byte order: a key of 0x020507 gives 7, 5, 2
// and five zeros.
std::vector<uint8_t> key_bytes(uint64_t key) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * i));
    return bytes;
}

struct uid_case {
    const char* name;
    uint8_t bus;
    std::vector<uint8_t> port_path;
    uint8_t address;
    std::vector<uint8_t> key;  // bytes 0..7
};

// Byte 0 is the address, then come the ports from the root down, then the bus, then zeros.
// ThreeDeep has address 9, ports 2, 4, 1 and bus 3. Seven ports fill bytes 1 to 7, so such a key
// can't tell two buses apart.
const uid_case uid_cases[] = {
    {"OnRootHub", 2, {5}, 7, {7, 5, 2, 0, 0, 0, 0, 0}},
    {"ThreeDeep", 3, {2, 4, 1}, 9, {9, 2, 4, 1, 3, 0, 0, 0}},
    {"SevenDeepHasNoBusByte", 4, {1, 2, 3, 4, 5, 6, 7}, 20, {20, 1, 2, 3, 4, 5, 6, 7}},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from usb_layer.
class identity_key : public usb_layer, public ::testing::WithParamInterface<uid_case> {};

TEST_P(identity_key, packs_address_port_path_and_bus) {
    const uid_case& c = GetParam();
    // The rig adds the hubs on the way down, so libusb can follow the parents.
    emu::device_location where{c.bus, c.port_path, c.address, 5000};
    // Plugged directly because plug() picks its own position; adding the id to ids still leaves
    // the unplugging to TearDown.
    ids.push_back(rig->plug(std::make_shared<emu::ft60x_model>(), where));
    device_ref device = find(c.bus, c.address);
    ASSERT_NE(device.get(), nullptr);

    vezari3do::device_lib view(device.get());
    EXPECT_EQ(key_bytes(view.get_uid()), c.key);
    // Sized for the deepest row, whose path has seven ports.
    uint8_t path[7] = {};
    ASSERT_EQ(view.get_topology(path), static_cast<int>(c.port_path.size()));
    EXPECT_EQ(std::vector<uint8_t>(path, path + c.port_path.size()), c.port_path);
    EXPECT_EQ(view.get_port(), c.port_path.back());
    EXPECT_EQ(view.get_bus(), c.bus);
}

INSTANTIATE_TEST_SUITE_P(positions, identity_key, ::testing::ValuesIn(uid_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(usb_layer, vid_pid_fills_only_the_locations_given) {
    device_ref device = plug(plain_device());
    ASSERT_NE(device.get(), nullptr);
    vezari3do::device_lib view(device.get());
    uint16_t vid = 0xEEEE;
    uint16_t pid = 0;
    EXPECT_TRUE(view.get_vid_pid(nullptr, &pid));
    EXPECT_EQ(pid, 0x601F);
    EXPECT_TRUE(view.get_vid_pid(&vid, nullptr));
    EXPECT_EQ(vid, 0x0403);
    EXPECT_EQ(view.get_device_descriptor(), view.get_device_descriptor());  // cached copy

    // A view without a device must report failure, false or null, instead of reaching into libusb.
    vezari3do::device_lib none(nullptr);
    EXPECT_FALSE(none.get_vid_pid(&vid, &pid));
    EXPECT_EQ(none.get_active_config_descriptor(), nullptr);
}

TEST_F(usb_layer, claims_once_and_releases_in_ascending_order) {
    auto fn = plain_device();
    device_ref device = plug(fn);
    ASSERT_NE(device.get(), nullptr);
    {
        vezari3do::handle_lib usb_handle(device.get());
        ASSERT_TRUE(usb_handle.opened());
        EXPECT_TRUE(usb_handle.claim_interface(1));
        EXPECT_TRUE(usb_handle.claim_interface(0));
        EXPECT_TRUE(usb_handle.claim_interface(1));  // already held: no second request
        // Two entries for three calls show that the repeated claim never reached the device. The
        // order is that of claiming, 1 before 0, so the ascending release further down can't be
        // mistaken for it.
        EXPECT_EQ(fn->claimed(), (std::vector<int>{1, 0}));

        vezari3do::handle_lib moved(std::move(usb_handle));
        // Reading the moved-from handle is deliberate: it has to count as closed, or its
        // destructor would release the interfaces a second time.
        EXPECT_FALSE(usb_handle.opened());
        EXPECT_EQ(moved.get_libusb_device_handle() != nullptr, true);
        {
            vezari3do::handle_lib source(std::move(moved));
            // `moved` is empty now; destroying `source` releases and closes.
        }
        EXPECT_EQ(fn->released(), (std::vector<int>{0, 1}));
    }
    // The two moved-from objects released nothing more.
    EXPECT_EQ(fn->released(), (std::vector<int>{0, 1}));
}

TEST_F(usb_layer, reset_releases_the_claimed_interfaces) {
    auto fn = plain_device();
    device_ref device = plug(fn);
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    ASSERT_TRUE(usb_handle.claim_interface(0));
    EXPECT_TRUE(usb_handle.reset_device());
    // Checked while the handle is still open, so the release must come from the reset and not from
    // the destructor.
    EXPECT_EQ(fn->released(), (std::vector<int>{0}));
    EXPECT_TRUE(usb_handle.opened());
}

TEST_F(usb_layer, second_claimer_fails_and_logs) {
    device_ref device = plug(plain_device());
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib first(device.get());
    // Opening the same device twice works; only the claim on an interface is exclusive.
    vezari3do::handle_lib second(device.get());
    ASSERT_TRUE(first.claim_interface(0));
    // Started after the first claim, so the expected text holds nothing but the second handle's
    // failure.
    log_capture log(3);
    EXPECT_FALSE(second.claim_interface(0));
    EXPECT_EQ(log.finish(), "Failed to claim interface 0, LIBUSB_ERROR_BUSY\r\n");
}

TEST_F(usb_layer, open_failure_is_logged_with_the_ids) {
    log_capture log(1);
    // This option lets libusb list the device but makes opening it fail, so the lookup below still
    // succeeds.
    device_ref device = plug(plain_device(), emu::plug_options{true});
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    EXPECT_FALSE(usb_handle.opened());
    EXPECT_EQ(usb_handle.get_device(), nullptr);
    EXPECT_EQ(log.finish(), "Failed to open device 0403:601F, reason:LIBUSB_ERROR_IO\r\n");
}

TEST_F(usb_layer, short_control_answer_is_a_failure) {
    auto fn = plain_device();
    // The device answers with 3 bytes however many are asked for, so the 8-byte read fails and the
    // 3-byte read passes. The write of 8 bytes is not affected, which leaves one log line.
    fn->reply_length = 3;
    device_ref device = plug(fn);
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    uint8_t data[8] = {};
    log_capture log(1);
    EXPECT_FALSE(usb_handle.vendor_get(0x01, 0x0002, 0x0003, data, 8));
    EXPECT_TRUE(usb_handle.vendor_get(0x01, 0x0002, 0x0003, data, 3));
    EXPECT_TRUE(usb_handle.vendor_set(0xAB, 0x1234, 0x00CD, data, 8));
    // The short count itself goes to libusb_error_name, whose text is libusb's.
    EXPECT_EQ(log.finish(), std::string("Ctrl transfer req_type:C0 req:01 value:0002 index:0003 len:8 error:") +
                                libusb_error_name(3) + "\r\n");
}

TEST_F(usb_layer, set_sel_sends_both_exit_latencies_twice) {
    device_ref device = plug(plain_device());
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    // Drops what enumeration and opening left in the log, so the loop sees only traffic from here
    // on.
    rig->clear_traffic(ids.back());
    ASSERT_TRUE(usb_handle.set_sel(0xFF, 0x7FF));
    bool seen = false;
    for (const emu::traffic_entry& t : rig->traffic(ids.back())) {
        // 48 is the standard SET_SEL request.
        if (t.type != emu::traffic_entry::kind::control || t.setup.request != 48) continue;
        seen = true;
        EXPECT_EQ(t.setup.request_type, 0x00);
        EXPECT_EQ(t.setup.value, 0);
        EXPECT_EQ(t.setup.index, 0);
        // The first latency takes one byte each time, FF FF; the second takes two bytes each time,
        // low byte first, so 0x7FF becomes FF 07 FF 07.
        EXPECT_EQ(t.data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x07, 0xFF, 0x07}));
    }
    // Without this, a request that was never sent would pass, since the checks in the loop would
    // not run.
    EXPECT_TRUE(seen);
}

TEST_F(usb_layer, failed_command_transfer_is_logged) {
    auto chip = std::make_shared<emu::ft60x_model>();
    chip->set_session_commands_fail(true);
    device_ref device = plug(chip);
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    // Endpoint 0x01 belongs to interface 0, which has to be claimed before a transfer on it.
    ASSERT_TRUE(usb_handle.claim_interface(0));
    uint8_t command[20] = {};
    log_capture log(1);
    EXPECT_FALSE(usb_handle.bulk_xfr(0x01, command, sizeof command));
    // This line ends in a bare newline, unlike the other messages checked here, which end in \r\n.
    EXPECT_EQ(log.finish(), "libusb_bulk_transfer error:LIBUSB_ERROR_PIPE\n");
}

TEST_F(usb_layer, string_readers_leave_an_empty_text_when_unreadable) {
    device_ref device = plug(plain_device());
    ASSERT_NE(device.get(), nullptr);
    vezari3do::handle_lib usb_handle(device.get());
    char text[32];

    // Filled with x so that an empty text afterwards proves the reader wrote the terminator
    // itself, even though it failed.
    std::memset(text, 'x', sizeof text);
    EXPECT_FALSE(usb_handle.get_serial_number(text, sizeof text));  // index 0
    EXPECT_STREQ(text, "");

    std::memset(text, 'x', sizeof text);
    EXPECT_FALSE(usb_handle.get_str_desc_ascii(1, text, sizeof text));  // stalls
    EXPECT_STREQ(text, "");

    EXPECT_TRUE(usb_handle.get_description(text, sizeof text));
    EXPECT_STREQ(text, "Plain Device");
}

TEST_F(usb_layer, device_walk_stops_when_asked_and_not_at_all_when_stopped) {
    device_ref device = plug(plain_device());
    ASSERT_NE(device.get(), nullptr);

    int visits = 0;
    // The hub on bus 9 is listed as well as this device, so a walk that ignored the false would
    // count more than one visit.
    usb->get_device_list([&](libusb_device*) {
        ++visits;
        return false;
    });
    EXPECT_EQ(visits, 1);

    // A session of its own, because stopping the shared one would leave the suite's other tests
    // without a device list.
    vezari3do::session_lib own;
    ASSERT_TRUE(own.running());
    rig_common::bounded(
        "the stop of a libusb access's event thread", [&] { own.stop_libusb_thread(); }, rig_common::session_end_limit);
    own.stop_libusb_thread();  // a second stop is harmless
    visits = 0;
    // The callback asks to go on each time, so a count of zero means the stopped session offered
    // no device at all.
    own.get_device_list([&](libusb_device*) {
        ++visits;
        return true;
    });
    EXPECT_EQ(visits, 0);
}

TEST_F(usb_layer, context_lifecycle_is_logged) {
    log_capture log(3);
    // The session starts and ends inside the lambda, so all three lines are written by the time
    // the capture is finished.
    rig_common::bounded(
        "the start and the end of a libusb access", [] { vezari3do::session_lib own; }, rig_common::session_end_limit);
    EXPECT_EQ(log.finish(), "Start event thread\r\nstop event thread\r\nreset device list\r\n");
}

}  // namespace
