// Enumeration, the device list, open and close of the driver-access layer.
#include "layer.hpp"
#include "standin_driver.hpp"
#include "test_waits.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

namespace {

// FT_Create takes its argument as a void pointer whatever the mode, so a string has to lose its
// const.
void* text(const char* s) { return const_cast<char*>(s); }
// Index and location modes carry a number in the pointer itself; nothing is stored at that
// address.
void* value(uintptr_t v) { return reinterpret_cast<void*>(v); }

class layer_test : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has left the test body early, so a handle leaked on that path is
    // reported as well.
    void TearDown() override {
        for (int i = 0; i < count; ++i) EXPECT_EQ(drv.open_files(i), held_at_end[i]) << "device " << i;
    }
    // Tests use the returned number as an index into held_at_end, which relies on the driver
    // numbering devices from 0 in the order they are added. The array has room for 16.
    int add(device_config c) {
        held_at_end[count] = 0;
        ++count;
        return drv.add(std::move(c));
    }
    // Number of the single stand-in device that a handle has open.
    int opened_device() {
        // Stays -1 when nothing is open and turns to -2 at the second open device, so neither case
        // can be mistaken for a device number. Files a test has declared in held_at_end are
        // subtracted first.
        int found = -1;
        for (int i = 0; i < count; ++i)
            if (drv.open_files(i) - held_at_end[i] == 1) found = found == -1 ? i : -2;
        return found;
    }
    // The first call builds the list and gives its length, and the second copies it.
    // FT_GetDeviceInfoList is told no capacity, so the vector must already have n entries. EXPECT
    // is used because ASSERT needs a function returning void.
    std::vector<FT_DEVICE_INFO> list() {
        uint32_t n = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        std::vector<FT_DEVICE_INFO> entries(n);
        uint32_t again = 0;
        EXPECT_EQ(FT_GetDeviceInfoList(entries.data(), &again), FT_OK);
        EXPECT_EQ(again, n);
        return entries;
    }

    standin_driver drv;
    int count = 0;
    // Open files expected per device when the test ends. A test that keeps a handle open raises
    // its entry and lowers it again after the close.
    int held_at_end[16] = {};
};

}  // namespace

// First in this program: the layer's locks are created once, whatever number
// of threads make their first call together.
TEST(layer_init, concurrent_first_calls_create_the_locks_once) {
    standin_driver drv;
    drv.add(make_device(0));
    // The count belongs to the process, so once another test has called the layer there is no
    // first call left to race for.
    if (layer_init_count() != 0) GTEST_SKIP() << "the layer was set up by an earlier test in this process";
    // Manual reset and initially unsignalled: one SetEvent lets all eight threads go together,
    // where an auto-reset event would wake just one.
    unique_handle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            WaitForSingleObject(go.get(), INFINITE);
            uint32_t n = 0;
            FT_HANDLE h = nullptr;
            // Odd threads list the one device, even ones ask for an index that is not there.
            FT_STATUS s = (t % 2) ? FT_CreateDeviceInfoList(&n) : FT_Create(value(5), FT_OPEN_BY_INDEX, &h);
            // Odd threads must succeed and count one device; even ones must get
            // FT_DEVICE_NOT_FOUND, since index 5 does not exist.
            if (s != (t % 2 ? FT_OK : FT_DEVICE_NOT_FOUND) || (t % 2 && n != 1)) ++failures;
        });
    }
    SetEvent(go.get());
    // The threads use locals of this test by reference, so they have to end before failures is
    // read and the locals go away.
    for (auto& t : threads) bounded_join(t, "a thread of the test (threads)");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(layer_init_count(), 1);
}

struct error_case {
    DWORD error;
    FT_STATUS status;
};
class map_last_error_table : public ::testing::TestWithParam<error_case> {};
TEST_P(map_last_error_table, maps_the_windows_error) {
    // The last error is kept per thread and is easily overwritten, so it is set directly before
    // the mapping reads it.
    SetLastError(GetParam().error);
    EXPECT_EQ(map_last_error(), GetParam().status);
}
// Each row is a Windows error and the status expected for it. Several errors may share one: 55 and
// 1167 both give 30, and 2, 5, 31 and 122 all give 32.
INSTANTIATE_TEST_SUITE_P(all, map_last_error_table,
                         ::testing::Values(error_case{0, 0}, error_case{6, 1}, error_case{8, 5}, error_case{38, 26},
                                           error_case{55, 30}, error_case{1167, 30}, error_case{87, 6},
                                           error_case{121, 19}, error_case{170, 27}, error_case{259, 18},
                                           error_case{995, 20}, error_case{996, 25}, error_case{997, 24},
                                           error_case{1200, 2}, error_case{1450, 28}, error_case{2, 32},
                                           error_case{5, 32}, error_case{31, 32}, error_case{122, 32}));

TEST_F(layer_test, no_device_gives_an_empty_list_and_no_open) {
    uint32_t n = 99;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    FT_DEVICE_INFO entry{};
    // A marker value: with an empty list, the entry passed in must come back unwritten.
    entry.flags = 0xAA;
    n = 99;
    EXPECT_EQ(FT_GetDeviceInfoList(&entry, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(entry.flags, 0xAAu);
    // Starts out non-null so that the null seen afterwards proves that a failed FT_Create clears
    // the handle.
    FT_HANDLE h = value(1);
    EXPECT_EQ(FT_Create(text("FT1000"), 1, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(FT_Create(text("Desc"), 2, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Create(value(0x20100), 4, &h), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Create(value(0), 16, &h), FT_DEVICE_NOT_FOUND);
}

// Lists four devices in different states in one pass: free, open in this process, held elsewhere,
// and one whose location query fails. The entries are expected in the order the devices were
// added.
TEST_F(layer_test, list_opens_free_devices_and_reports_held_ones) {
    device_config free_dev = make_device(0);
    free_dev.vid = 0x1234;
    free_dev.pid = 0xABCD;
    free_dev.identity = 0;  // FT600
    const int d_free = add(free_dev);
    device_config mine = make_device(1);
    mine.bcd_usb = 0x0210;
    const int d_mine = add(mine);
    device_config other = make_device(2);
    other.held_elsewhere = true;
    const int d_other = add(other);
    device_config slow = make_device(3);
    slow.bcd_usb = 0x0200;
    slow.location.reset();  // REQ_LIST_LOCATION fails
    const int d_slow = add(slow);

    FT_HANDLE held = nullptr;
    ASSERT_EQ(FT_Create(value(1), FT_OPEN_BY_INDEX, &held), FT_OK);
    // The handle stays open across the listing; with this set, TearDown also agrees if an ASSERT
    // ends the test before the close.
    held_at_end[d_mine] = 1;
    held_at_end[d_other] = 0;

    const auto entries = list();
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(entries[0].flags, FT_FLAGS_SUPERSPEED);
    EXPECT_EQ(entries[0].type, 600u);
    // Vendor id in the upper 16 bits and product id in the lower: 0x1234 and 0xABCD make
    // 0x1234ABCD.
    EXPECT_EQ(entries[0].id, 0x1234ABCDu);
    EXPECT_EQ(entries[0].loc_id, *free_dev.location);
    EXPECT_STREQ(entries[0].serial_number, "FT1000");
    EXPECT_STREQ(entries[0].description, "Lynx SuperSpeed-FIFO Bridge");
    EXPECT_EQ(entries[0].handle, nullptr);
    // One open and one close: the listing opened the free device for its details and did not keep
    // it.
    EXPECT_EQ(drv.opens(d_free), 1);
    EXPECT_EQ(drv.closes(d_free), 1);

    EXPECT_EQ(entries[1].flags, FT_FLAGS_HISPEED);
    EXPECT_EQ(entries[1].type, 601u);
    EXPECT_EQ(entries[1].loc_id, *mine.location);
    EXPECT_STREQ(entries[1].serial_number, "FT1001");
    // A device this process already has open is listed with full details and its existing handle,
    // without a second open.
    EXPECT_EQ(entries[1].handle, held);
    EXPECT_EQ(drv.opens(d_mine), 1);  // kept its one open
    EXPECT_EQ(drv.closes(d_mine), 0);

    // A device held elsewhere cannot be asked for anything, so its entry carries the opened flag,
    // type 3 and otherwise empty fields.
    EXPECT_EQ(entries[2].flags, FT_FLAGS_OPENED);
    EXPECT_EQ(entries[2].type, 3u);
    EXPECT_EQ(entries[2].id, 0u);
    EXPECT_EQ(entries[2].loc_id, 0u);
    EXPECT_EQ(entries[2].serial_number[0], 0);
    EXPECT_EQ(entries[2].handle, nullptr);

    // USB version 0x0200 sets no speed flag, while 0x0210 above gives FT_FLAGS_HISPEED. The failed
    // location query leaves 0 and does not drop the entry.
    EXPECT_EQ(entries[3].flags, 0u);
    EXPECT_EQ(entries[3].loc_id, 0u);
    EXPECT_EQ(drv.open_files(d_slow), 0);

    uint16_t vid = 0, pid = 0;
    // The handle must still work after the listing has passed over its device.
    EXPECT_EQ(FT_GetVIDPID(held, &vid, &pid), FT_OK);
    EXPECT_EQ(close_bounded(held), FT_OK);
    held_at_end[d_mine] = 0;
}

TEST_F(layer_test, list_copy_with_capacity_copies_at_most_that_many) {
    for (int i = 0; i < 3; ++i) add(make_device(i));
    uint32_t n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 3u);
    FT_DEVICE_INFO entries[3];
    // The fill pattern shows whether an entry was written: with capacity 2 the third must still
    // read 0xEEEEEEEE.
    std::memset(entries, 0xEE, sizeof entries);
    uint32_t listed = 0;
    EXPECT_EQ(FT_GetDeviceInfoListEx(entries, 2, &listed), FT_OK);
    // The reported number is the length of the list, not the number of entries copied.
    EXPECT_EQ(listed, 3u);
    EXPECT_STREQ(entries[1].serial_number, "FT1001");
    EXPECT_EQ(entries[2].flags, 0xEEEEEEEEu);
    // A null buffer is accepted with capacity 0, which makes the call a plain query of the length.
    EXPECT_EQ(FT_GetDeviceInfoListEx(nullptr, 0, &listed), FT_OK);
    EXPECT_EQ(listed, 3u);
}

TEST_F(layer_test, null_locations_are_refused) {
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    FT_DEVICE_INFO entry;
    EXPECT_EQ(FT_GetDeviceInfoList(&entry, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetLibraryVersion(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, nullptr), FT_INVALID_ARGS);
    // With both pointers null the missing handle location decides the status; the missing serial
    // number is reported only once there is somewhere to put the handle.
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_ARGS);
    FT_HANDLE h;
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_INVALID_PARAMETER);
}

// The two failing results differ: INVALID_HANDLE_VALUE gives FT_OTHER_ERROR, null gives
// FT_DEVICE_NOT_FOUND. The count is expected to go from 7 to 0 in the first case.
TEST_F(layer_test, device_set_failures) {
    add(make_device(0));
    uint32_t n = 7;
    drv.set_get_class_devs_result(INVALID_HANDLE_VALUE);
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OTHER_ERROR);
    EXPECT_EQ(n, 0u);
    drv.set_get_class_devs_result(nullptr);
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_DEVICE_NOT_FOUND);
    FT_HANDLE h;
    EXPECT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_DEVICE_NOT_FOUND);
    drv.set_get_class_devs_result(std::nullopt);
}

TEST_F(layer_test, library_version_is_fixed) {
    uint32_t version = 0;
    EXPECT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    EXPECT_EQ(version, 0x01030010u);
}

// ---- choosing the device to open --------------------------------------

struct open_case {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    // A bit mask; rows with several bits set check which one takes precedence.
    uint32_t mode;
    const char* text;  // argument when not null
    uintptr_t value;   // argument otherwise
    FT_STATUS status;
    int device;  // opened device when status is 0
};

class open_modes : public layer_test, public ::testing::WithParamInterface<open_case> {
  protected:
    // The devices are chosen to be confusable: 0 and 2 share a serial number, the description of 0
    // is a prefix of that of 2, 3 is held elsewhere, and 4 has no location.
    void SetUp() override {
        device_config a = make_device(0);
        a.serial = "FT1000";
        a.product_string = "Alpha";
        device_config b = make_device(1);
        b.serial = "FT1001";
        b.product_string = "Beta";
        device_config c = make_device(2);
        c.serial = "FT1000";  // same serial number as device 0
        c.product_string = "Alpha Long";
        device_config d = make_device(3);
        d.serial = "FT1003";
        d.product_string = "Held";
        d.held_elsewhere = true;
        device_config e = make_device(4);
        e.serial = "FT1004";
        e.location.reset();
        for (auto& cfg : {a, b, c, d, e}) add(cfg);
    }
};

TEST_P(open_modes, opens_the_chosen_device) {
    const open_case& c = GetParam();
    FT_HANDLE h = value(1);
    void* arg = c.text ? text(c.text) : value(c.value);
    ASSERT_EQ(FT_Create(arg, c.mode, &h), c.status);
    // A refused mode leaves the caller's handle as it was, unlike the other failures, which set it
    // to null.
    if (c.status == FT_INVALID_PARAMETER) {
        EXPECT_EQ(h, value(1));  // refused before anything was touched
        EXPECT_EQ(drv.opens(0), 0);
        return;
    }
    if (c.status != FT_OK) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(opened_device(), -1);
        return;
    }
    EXPECT_EQ(opened_device(), c.device);
    EXPECT_EQ(close_bounded(h), FT_OK);
}

// Text must match whole and in case. Among combined bits, serial wins over description (3) and
// location (5), first over index (24) and location (12), and index over location (20): mode 20
// with value 2 opens device 2. A device held elsewhere gives status 3 by index but 2 by serial
// number or location, the same as one that does not exist.
INSTANTIATE_TEST_SUITE_P(
    all, open_modes,
    ::testing::Values(
        open_case{"serial_lower_index_wins", 1, "FT1000", 0, 0, 0}, open_case{"serial", 1, "FT1001", 0, 0, 1},
        open_case{"serial_prefix_no_match", 1, "FT100", 0, 2, 0},
        open_case{"serial_longer_no_match", 1, "FT10010", 0, 2, 0},
        open_case{"serial_case_sensitive", 1, "ft1001", 0, 2, 0},
        open_case{"serial_of_held_device", 1, "FT1003", 0, 2, 0}, open_case{"description", 2, "Alpha", 0, 0, 0},
        open_case{"description_long", 2, "Alpha Long", 0, 0, 2}, open_case{"description_prefix", 2, "Alph", 0, 2, 0},
        open_case{"serial_bit_before_description", 3, "FT1001", 0, 0, 1}, open_case{"first", 8, nullptr, 77, 0, 0},
        open_case{"index", 16, nullptr, 2, 0, 2}, open_case{"index_beyond_last", 16, nullptr, 5, 2, 0},
        open_case{"index_held_elsewhere", 16, nullptr, 3, 3, 0}, open_case{"first_before_index", 24, nullptr, 2, 0, 0},
        open_case{"location", 4, nullptr, 0x00020101, 0, 1},
        open_case{"location_unlisted", 4, nullptr, 0x00020199, 2, 0},
        open_case{"location_of_held_device", 4, nullptr, 0x00020103, 2, 0},
        open_case{"index_before_location", 20, nullptr, 2, 0, 2},
        open_case{"first_before_location", 12, nullptr, 0x00020101, 0, 0},
        open_case{"serial_before_location", 5, "FT1001", 0, 0, 1}, open_case{"no_mode_bit", 0, nullptr, 0, 6, 0},
        open_case{"unknown_mode_bit", 32, nullptr, 0, 6, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both devices report location 0x777, so even the location taken from the second entry opens
// device 0.
TEST_F(layer_test, location_open_picks_the_first_listed_location) {
    device_config a = make_device(0);
    a.location = 0x777;
    device_config b = make_device(1);
    b.location = 0x777;
    add(a);
    add(b);
    const auto entries = list();
    ASSERT_EQ(entries.size(), 2u);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Create(value(entries[1].loc_id), FT_OPEN_BY_LOCATION, &h), FT_OK);
    EXPECT_EQ(opened_device(), 0);
    EXPECT_EQ(close_bounded(h), FT_OK);
}

TEST_F(layer_test, open_complete_failure_leaves_no_open_device) {
    device_config c = make_device(0);
    // The file itself opens and only the step after it fails, so FT_Create has something to undo:
    // the single close below shows that it did.
    c.open_complete_error = ERROR_BUSY;
    const int d = add(c);
    FT_HANDLE h = value(1);
    EXPECT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_BUSY);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(drv.open_files(d), 0);
    EXPECT_EQ(drv.closes(d), 1);
}

TEST_F(layer_test, failed_identity_queries_do_not_fail_the_open) {
    device_config c = make_device(0);
    c.device_info_fails = true;
    c.descriptor_fails = true;
    add(c);
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    // The type is 0 here, not the 3 that chip_type expects when the descriptor alone fails.
    EXPECT_EQ(entries[0].type, 0u);
    EXPECT_EQ(entries[0].id, 0u);
    EXPECT_EQ(entries[0].flags, 0u);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_OK);
    // Start at 1 so that the zeros are seen to be written: the ids are unknown, yet the call
    // succeeds.
    uint16_t vid = 1, pid = 1;
    EXPECT_EQ(FT_GetVIDPID(h, &vid, &pid), FT_OK);
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(close_bounded(h), FT_OK);
}

TEST_F(layer_test, long_description_is_cut_to_fit) {
    device_config c = make_device(0);
    c.description = std::string(40, 'd');
    add(c);
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    // Of 40 characters 31 remain, followed by the terminator.
    EXPECT_EQ(std::string(entries[0].description), std::string(31, 'd'));
}

// ---- chip type -------------------------------------------------------

struct chip_case {
    const char* name;
    // Without a value the chip type has to be found from the product id.
    std::optional<uint32_t> identity;
    uint16_t pid;
    bool descriptor_fails;
    uint32_t type;
};
class chip_type : public layer_test, public ::testing::WithParamInterface<chip_case> {};
TEST_P(chip_type, comes_from_the_identity_register_then_the_product_id) {
    device_config c = make_device(0);
    c.identity = GetParam().identity;
    c.pid = GetParam().pid;
    c.descriptor_fails = GetParam().descriptor_fails;
    add(c);
    const auto entries = list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, GetParam().type);
}
// Bit 25 alone decides when the identity is there: with it set, product id 0x601E still gives 601,
// though it would give 600 by itself; with every other bit set, 0x601F gives 600. Without an
// identity the product id is used, and an unknown id or a failed descriptor gives 3.
INSTANTIATE_TEST_SUITE_P(all, chip_type,
                         ::testing::Values(chip_case{"bit25_set", 1u << 25, 0x601E, false, 601},
                                           chip_case{"bit25_clear", 0xFFFFFFFFu & ~(1u << 25), 0x601F, false, 600},
                                           chip_case{"pid_601f", std::nullopt, 0x601F, false, 601},
                                           chip_case{"pid_601e", std::nullopt, 0x601E, false, 600},
                                           chip_case{"other_pid", std::nullopt, 0x6010, false, 3},
                                           chip_case{"descriptor_fails", std::nullopt, 0x601F, true, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- handles -----------------------------------------------------------

TEST_F(layer_test, vid_and_pid_come_from_the_open) {
    device_config c = make_device(0);
    c.vid = 0x1234;
    c.pid = 0xABCD;
    const int d = add(c);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_OK);
    // Compared again below: an unchanged count means FT_GetVIDPID answered without asking the
    // device anew.
    const int before = drv.requests(d, driver_requests.device_info);
    uint16_t vid = 0, pid = 0;
    EXPECT_EQ(FT_GetVIDPID(h, &vid, &pid), FT_OK);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0xABCD);
    pid = 0;
    // Either location may be null, but not both.
    EXPECT_EQ(FT_GetVIDPID(h, nullptr, &pid), FT_OK);
    EXPECT_EQ(pid, 0xABCD);
    EXPECT_EQ(FT_GetVIDPID(h, nullptr, nullptr), FT_INVALID_ARGS);
    EXPECT_EQ(drv.requests(d, driver_requests.device_info), before);
    EXPECT_EQ(close_bounded(h), FT_OK);
    EXPECT_EQ(FT_GetVIDPID(h, &vid, &pid), FT_INVALID_HANDLE);
}

TEST_F(layer_test, close_of_an_unknown_address_touches_nothing) {
    const int d = add(make_device(0));
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_OK);
    int unrelated = 0;
    // The address is valid memory but no handle, so the layer has to look it up among its open
    // handles before using it.
    EXPECT_EQ(close_bounded(&unrelated), FT_INVALID_HANDLE);
    EXPECT_EQ(close_bounded(nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(drv.open_files(d), 1);
    uint16_t vid = 0, pid = 0;
    EXPECT_EQ(FT_GetVIDPID(h, &vid, &pid), FT_OK);
    EXPECT_EQ(close_bounded(h), FT_OK);
    // A second close finds the handle gone and must not reach the driver, whose close count stays
    // at 1.
    EXPECT_EQ(close_bounded(h), FT_INVALID_HANDLE);
    EXPECT_EQ(drv.closes(d), 1);
}

TEST_F(layer_test, device_held_by_this_process_cannot_be_opened_twice) {
    add(make_device(0));
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &h), FT_OK);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_Create(value(0), FT_OPEN_BY_INDEX, &again), FT_DEVICE_NOT_OPENED);
    // Opening by serial number also says the device is not opened, whereas open_modes expects a
    // device held elsewhere to look like an unknown serial number.
    EXPECT_EQ(FT_Create(text("FT1000"), FT_OPEN_BY_SERIAL_NUMBER, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(close_bounded(h), FT_OK);
}

TEST(status_text, the_windows_layer_names_each_status) {
    EXPECT_STREQ(FT_StatusString(FT_OK), "FT_OK: success");
    // Compares just the name and the separator, 18 characters here, leaving the wording after it
    // free to change.
    EXPECT_EQ(std::strncmp(FT_StatusString(FT_RESERVED_PIPE), "FT_RESERVED_PIPE: ", 18), 0);
    EXPECT_EQ(std::strncmp(FT_StatusString(FT_IO_PENDING), "FT_IO_PENDING: ", 15), 0);
    // A number without a name gets a fixed text, so callers can print the result without checking
    // it.
    EXPECT_STREQ(FT_StatusString(33), "unknown status");
}
