// The FT_* functions' own rules: argument checks and their statuses and log
// lines, the library version, the transfer configuration and its defaults,
// the log level and stream, and the pipe functions on handles that are not
// open.  One FT601 is on the bus so that the by-text and by-location checks
// run against a real list.
#include "api_state.hpp"
#include "d3er_api.h"
#include "logging.hpp"
#include "session.hpp"
#include "status.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Owns the emulated bus that the tests in this file share. The suites derived from this class
// inherit the same static rig, so whichever suite runs first builds it and later ones find it
// ready.
class api : public ::testing::Test {
  protected:
    // GoogleTest calls this once for each suite whose fixture derives from api, not once for the
    // program, which is why the early return is needed: a second testbed would replace the bus
    // under devices the session already knows.
    static void SetUpTestSuite() {
        if (rig) return;  // one bus for every suite of this program
        rig = std::make_unique<emu::testbed>();
        // The location number puts the bus above the low byte and the address in it, so bus 1 with
        // address 5 is listed as 0x0105. The location tests below depend on these two values.
        emu::device_location where;
        where.bus = 1;
        where.port_path = {1};
        where.address = 5;
        rig->plug(std::make_shared<emu::ft60x_model>(), where);
        // The tests count on exactly one listed device, so the set-up does not finish until the
        // listing shows it.
        ASSERT_TRUE(eventually([] { return is_listed(0x0105); }));
    }
    // The session outlives the suite (it is torn down at exit), and so must
    // the devices it knows: the rig stays until then.
    static inline std::unique_ptr<emu::testbed> rig;
};

TEST_F(api, library_version_is_computed_from_libusb) {
    uint32_t version = 0;
    ASSERT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    const libusb_version* v = libusb_get_version();
    // Major takes the top byte, minor the next one and micro the low 16 bits. Version 1.0.26 gives
    // 0x01000000 | 0 | 0x1A, which is 0x0100001A.
    EXPECT_EQ(version, uint32_t(v->major) << 24 | uint32_t(v->minor) << 16 | v->micro);
    // Checks one known version against a literal, independently of the shifts above. Under another
    // libusb version only the computed comparison applies.
    if (v->major == 1 && v->minor == 0 && v->micro == 26) {
        EXPECT_EQ(version, 0x0100001Au);
    }
}

TEST_F(api, null_output_locations_are_refused) {
    FT_DEVICE_INFO one[1];
    uint16_t id = 0;
    // The address of this local stands in for a handle that the library never gave out.
    int not_open = 0;
    EXPECT_EQ(FT_GetLibraryVersion(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoList(nullptr, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoListEx(nullptr, 4, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfoListEx(one, 1, nullptr), FT_OK);  // the count location may be null
    // A missing place for the new handle is reported as FT_INVALID_HANDLE, unlike the other
    // missing outputs here, which give FT_INVALID_PARAMETER.
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_INDEX, nullptr), FT_INVALID_HANDLE);
    // Both the handle and one output are bad in this call and the next. FT_INVALID_PARAMETER shows
    // that the outputs are checked before the handle is looked up; only with both outputs present
    // does the handle decide the result.
    EXPECT_EQ(FT_GetVIDPID(&not_open, nullptr, &id), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetVIDPID(&not_open, &id, nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetVIDPID(&not_open, &id, &id), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetNotificationCallback(&not_open, nullptr, nullptr), FT_INVALID_HANDLE);
    // No result is examined here: the call only has to return when given an unknown handle.
    FT_ClearNotificationCallback(&not_open);
}

TEST_F(api, info_list_copies_no_more_than_its_capacity) {
    FT_DEVICE_INFO list[3];
    // A fill pattern makes any write to the list visible. Filling whole records with memset also
    // gives the padding bytes known values, so the memcmp checks below are exact.
    std::memset(list, 0xA5, sizeof list);
    uint32_t count = 0;
    // Capacity 0 must still report how many devices are listed, so a caller can ask for the count
    // first and size its array from it.
    ASSERT_EQ(FT_GetDeviceInfoListEx(list, 0, &count), FT_OK);
    EXPECT_EQ(count, 1u);  // the listed count, though nothing was copied
    FT_DEVICE_INFO untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    EXPECT_EQ(std::memcmp(&list[0], &untouched, sizeof untouched), 0);

    ASSERT_EQ(FT_GetDeviceInfoList(list, &count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(list[0].loc_id, 0x0105u);
    // One device is listed, so only the first record may change; the second must still hold the
    // fill pattern.
    EXPECT_EQ(std::memcmp(&list[1], &untouched, sizeof untouched), 0);
}

// One FT_Create call that must fail, with the status and the exact log text expected at level 1.
// An empty log means that the refusal is silent.
struct create_case {
    const char* name;
    uint32_t mode;
    std::string text;  // used when by_text
    bool by_text;
    uintptr_t value;  // index or location otherwise
    FT_STATUS status;
    std::string log;
};

// Must stay above create_cases: within one source file, objects with dynamic initialization are
// built in order of definition, and the table copies this string. At 33 characters it is refused
// for both serial numbers and descriptions.
const std::string text33(33, 'S');

// Some rows combine mode bits to show which one decides. Serial number wins over description, and
// index wins over both location and serial number. The index and location row passes 0x0105, which
// is the listed location, so FT_DEVICE_NOT_FOUND proves that it was read as an index. With one
// device listed, index 1 is already one past the end.
const create_case create_cases[] = {
    {"ModeZero", 0, "", false, 0, FT_INVALID_PARAMETER, ""},
    {"ModeEight", 8, "", false, 0, FT_INVALID_PARAMETER, ""},
    {"EmptySerial", FT_OPEN_BY_SERIAL_NUMBER, "", true, 0, FT_INVALID_PARAMETER, "String too long:\r\n"},
    {"LongSerial", FT_OPEN_BY_SERIAL_NUMBER, text33, true, 0, FT_INVALID_PARAMETER,
     "String too long:" + text33 + "\r\n"},
    {"LongDescription", FT_OPEN_BY_DESCRIPTION, text33, true, 0, FT_INVALID_PARAMETER,
     "String too long:" + text33 + "\r\n"},
    {"UnknownSerial", FT_OPEN_BY_SERIAL_NUMBER, "NO-SUCH-SERIAL", true, 0, FT_DEVICE_NOT_FOUND,
     "FT_Create failed to find device\r\n"},
    {"SerialModeWinsOverDescription", FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION, "Lynx SuperSpeed-FIFO Bridge",
     true, 0, FT_DEVICE_NOT_FOUND, "FT_Create failed to find device\r\n"},
    {"UnknownDescription", FT_OPEN_BY_DESCRIPTION, "Lynx SuperSpeed-FIFO", true, 0, FT_DEVICE_NOT_FOUND,
     "FT_Create failed to find device\r\n"},
    {"IndexEqualToCount", FT_OPEN_BY_INDEX, "", false, 1, FT_DEVICE_NOT_FOUND, "FT_Create failed to find device\r\n"},
    {"IndexModeWinsOverLocation", FT_OPEN_BY_INDEX | FT_OPEN_BY_LOCATION, "", false, 0x0105, FT_DEVICE_NOT_FOUND,
     "FT_Create failed to find device\r\n"},
    {"IndexWithSerialBit", FT_OPEN_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER, "", false, 7, FT_DEVICE_NOT_FOUND,
     "FT_Create failed to find device\r\n"},
    {"UnlistedLocation", FT_OPEN_BY_LOCATION, "", false, 0x0106, FT_DEVICE_NOT_FOUND,
     "FT_Create failed to find device\r\n"},
};

class create_arguments : public api, public ::testing::WithParamInterface<create_case> {};

// Runs a row of create_cases through FT_Create and checks three things: the status, the handle
// left behind and the text logged.
TEST_P(create_arguments, status_and_message) {
    const create_case& c = GetParam();
    // The handle starts out non-null, so finding it null afterwards proves that FT_Create cleared
    // it on failure rather than leaving it alone.
    int marker = 0;
    FT_HANDLE handle = &marker;
    // FT_Create takes one untyped argument whose meaning depends on the mode: a pointer to text,
    // or an index or location carried in the pointer value itself.
    void* arg = c.by_text ? const_cast<char*>(c.text.c_str()) : reinterpret_cast<void*>(c.value);
    log_capture log(1);
    EXPECT_EQ(FT_Create(arg, c.mode, &handle), c.status);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(log.finish(), c.log);
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(cases, create_arguments, ::testing::ValuesIn(create_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Null text gives the same status and message as an empty serial number does in the table: nothing
// follows the colon.
TEST_F(api, create_with_null_text_is_refused_as_too_short) {
    FT_HANDLE handle = nullptr;
    log_capture log(1);
    EXPECT_EQ(FT_Create(nullptr, FT_OPEN_BY_DESCRIPTION, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(log.finish(), "String too long:\r\n");
}

TEST_F(api, close_of_a_handle_not_held) {
    int never_opened = 0;
    log_capture log(1);
    EXPECT_EQ(close_bounded(&never_opened), FT_DEVICE_NOT_FOUND);
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "Cannot find handle %p in opened devices\r\nFailed to close due to invalid device handle\r\n",
                  static_cast<void*>(&never_opened));
    EXPECT_EQ(log.finish(), expected);
}

using pipe_fn = FT_STATUS (*)(FT_HANDLE, uint8_t, uint8_t*, uint32_t, uint32_t*, FT_PIPE_ARG6);

// Runs the same checks on the read and the write function, which share one signature and so fit
// one function pointer type.
class pipe_on_handle_not_open : public api, public ::testing::WithParamInterface<pipe_fn> {};

TEST_P(pipe_on_handle_not_open, is_an_invalid_handle) {
    // Never dereferenced: the handle is looked up among the live ones first.
    alignas(64) uint8_t not_a_handle[256];
    // Non-zero garbage: a pointer read out of this block would be all ones rather than a harmless
    // null.
    std::memset(not_a_handle, 0xFF, sizeof not_a_handle);
    uint8_t buffer[16];
    // A marker value, so that a refused call that still stored a count, even a count of 0, would
    // be noticed.
    uint32_t transferred = 77;
    // Endpoint 0x02 is an OUT address and 0x82 an IN address, so each function is also given one
    // of the wrong direction. The answer is still FT_INVALID_HANDLE, which means the handle is
    // judged before the endpoint.
    EXPECT_EQ(GetParam()(nullptr, 0x02, buffer, sizeof buffer, &transferred, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(GetParam()(not_a_handle, 0x02, buffer, sizeof buffer, &transferred, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(GetParam()(not_a_handle, 0x82, buffer, sizeof buffer, &transferred, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(transferred, 77u);
}

// The names come from the position in the list, so the order of the two functions and the names in
// the lambda must be kept in step.
INSTANTIATE_TEST_SUITE_P(read_and_write, pipe_on_handle_not_open, ::testing::Values(&FT_ReadPipe, &FT_WritePipe),
                         [](const auto& info) { return info.index == 0 ? "Read" : "Write"; });

// ------------------------------------------------------ transfer configuration

FT_TRANSFER_CONF conf_of_size(uint16_t size) {
    // A record that is zero apart from its size. The library accepts 56, so a test passes another
    // size to have the record refused.
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = size;
    return conf;
}

struct params_case {
    const char* name;
    // When set, a null pointer is passed and the size in the row goes unused.
    bool null_record;
    uint16_t size;
    uint32_t channel;
    FT_STATUS status;
    std::string log;
};

// Channels 0 to 4 are accepted. A bad size, a bad channel and a null record share one message, so
// channel 5 logs that 56 is not correct although 56 is also the expected size. A null record is
// reported as size 0.
const params_case params_cases[] = {
    {"Channel0", false, 56, 0, FT_OK, ""},
    {"Channel3", false, 56, 3, FT_OK, ""},
    {"Channel4IsChannel0", false, 56, 4, FT_OK, ""},
    {"Size40", false, 40, 0, FT_INVALID_PARAMETER, "wStructSize:40 is not correct, expected:56\r\n"},
    {"Channel5", false, 56, 5, FT_INVALID_PARAMETER, "wStructSize:56 is not correct, expected:56\r\n"},
    {"NullRecord", true, 0, 0, FT_INVALID_PARAMETER, "wStructSize:0 is not correct, expected:56\r\n"},
};

// An accepted FT_SetTransferParams call stays pending in library-wide state until get_xfr_confs
// takes it. Without the take in TearDown, the next open in this program would start with a
// left-over configuration.
class transfer_params : public api, public ::testing::WithParamInterface<params_case> {
  protected:
    void TearDown() override { vezari3do::get_xfr_confs(); }  // nothing pending for the next case
};

TEST_P(transfer_params, status_and_message) {
    const params_case& c = GetParam();
    FT_TRANSFER_CONF conf = conf_of_size(c.size);
    log_capture log(1);
    EXPECT_EQ(FT_SetTransferParams(c.null_record ? nullptr : &conf, c.channel), c.status);
    EXPECT_EQ(log.finish(), c.log);
}

INSTANTIATE_TEST_SUITE_P(cases, transfer_params, ::testing::ValuesIn(params_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets two records, takes them once, then takes again to see that nothing of them is left.
TEST_F(api, transfer_params_apply_to_the_next_take_only) {
    FT_TRANSFER_CONF conf = conf_of_size(56);
    conf.pipe_conf[1].pipe_not_used = 1;
    conf.pipe_conf[0].urb_count = 5;
    conf.no_epc_flush = 1;
    ASSERT_EQ(FT_SetTransferParams(&conf, 4), FT_OK);  // channel 4 lands in record 0
    // Changing the same local after the first call checks that the library keeps its own copy:
    // record 0 must still show 5 below, while record 2 shows 6.
    conf.pipe_conf[0].urb_count = 6;
    ASSERT_EQ(FT_SetTransferParams(&conf, 2), FT_OK);

    // This take returns the pending records with defaults filled in and clears them.
    auto first = vezari3do::get_xfr_confs();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0].pipe_conf[1].pipe_not_used, 1u);
    EXPECT_EQ((*first)[0].pipe_conf[0].urb_count, 5);
    EXPECT_EQ((*first)[0].no_epc_flush, 1u);
    EXPECT_EQ((*first)[2].pipe_conf[0].urb_count, 6);
    EXPECT_EQ((*first)[1].wStructSize, 0);  // untouched records stay zero apart from the defaults
    // A urb_count of 0 means unset, so the default of 8 is filled in even in a record that was
    // never passed to FT_SetTransferParams.
    EXPECT_EQ((*first)[1].pipe_conf[0].urb_count, 8);

    auto second = vezari3do::get_xfr_confs();
    ASSERT_TRUE(second);
    // With nothing pending the records come back with the full size of 56, whereas the untouched
    // record 1 of the first take kept size 0.
    EXPECT_EQ((*second)[0].wStructSize, 56);
    EXPECT_EQ((*second)[0].pipe_conf[1].pipe_not_used, 0u);
    EXPECT_EQ((*second)[0].no_epc_flush, 0u);
    EXPECT_EQ((*second)[0].pipe_conf[0].urb_count, 8);
    EXPECT_EQ((*second)[2].pipe_conf[0].urb_count, 8);
}

// One pipe record before and after the defaults, together with the kernel release text they are
// chosen for. The release may be null.
struct defaults_case {
    const char* name;
    FT_PIPE_TRANSFER_CONF given;
    const char* release;
    FT_PIPE_TRANSFER_CONF expected;
};

// The rows pin down the limits. A URB count or buffer count of 0 or 1 is replaced by 8 or 256, a
// buffer size below 512 by 32768, and a streaming size of 0 by 0x40000000; 2, 2, 512 and 7 stay.
// For 2.6, 3.2 and 3.3 the buffer size is then capped at 16384, so 65536 becomes 16384 but 4096
// stays. Release 3.4 has no cap, nor does a release without a readable major and minor number.
const defaults_case defaults_cases[] = {
    {"AllZero", {0, 0, 0, 0, 0, 0, 0}, "6.1.0-13-amd64", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"OnesTakeDefaults", {0, 0, 1, 0, 1, 0, 0}, "6.1.0", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"SetValuesStay", {1, 1, 2, 0, 2, 512, 7}, "6.1.0", {1, 1, 2, 0, 2, 512, 7}},
    {"SmallBufferTakesDefault", {0, 0, 0, 0, 0, 511, 0}, "6.1.0", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"Kernel32Caps", {0, 0, 0, 0, 0, 0, 0}, "3.2.0-4-amd64", {0, 0, 8, 0, 256, 16384, 0x40000000}},
    {"Kernel33Caps", {0, 0, 0, 0, 0, 65536, 0}, "3.3", {0, 0, 8, 0, 256, 16384, 0x40000000}},
    {"Kernel2Caps", {0, 0, 0, 0, 0, 0, 0}, "2.6.32", {0, 0, 8, 0, 256, 16384, 0x40000000}},
    {"Kernel34NoCap", {0, 0, 0, 0, 0, 0, 0}, "3.4.0", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"CapKeepsSmallerValues", {0, 0, 0, 0, 0, 16384, 0}, "3.2.0", {0, 0, 8, 0, 256, 16384, 0x40000000}},
    {"CapKeepsValuesAtOrBelow", {0, 0, 0, 0, 0, 4096, 0}, "3.2.0", {0, 0, 8, 0, 256, 4096, 0x40000000}},
    {"UnparsedReleaseNoCap", {0, 0, 0, 0, 0, 0, 0}, "linux", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"MajorOnlyNoCap", {0, 0, 0, 0, 0, 0, 0}, "2", {0, 0, 8, 0, 256, 32768, 0x40000000}},
    {"NoRelease", {0, 0, 0, 0, 0, 0, 0}, nullptr, {0, 0, 8, 0, 256, 32768, 0x40000000}},
};

// Needs no bus or session, because apply_xfr_defaults works only on the set and the release text
// it is given.
class transfer_defaults : public ::testing::TestWithParam<defaults_case> {};

TEST_P(transfer_defaults, every_pipe_record) {
    const defaults_case& c = GetParam();
    vezari3do::xfr_conf_set set{};
    // Both pipe records of each channel get the same input, so the loops below also notice a
    // record that the function skipped.
    for (FT_TRANSFER_CONF& conf : set) conf.pipe_conf[0] = conf.pipe_conf[1] = c.given;
    vezari3do::apply_xfr_defaults(set, c.release);
    for (const FT_TRANSFER_CONF& conf : set) {
        for (const FT_PIPE_TRANSFER_CONF& got : conf.pipe_conf) {
            EXPECT_EQ(got.pipe_not_used, c.expected.pipe_not_used);
            EXPECT_EQ(got.non_thread_safe_transfer, c.expected.non_thread_safe_transfer);
            EXPECT_EQ(got.urb_count, c.expected.urb_count);
            EXPECT_EQ(got.urb_buffer_count, c.expected.urb_buffer_count);
            EXPECT_EQ(got.urb_buffer_size, c.expected.urb_buffer_size);
            EXPECT_EQ(got.streaming_size, c.expected.streaming_size);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, transfer_defaults, ::testing::ValuesIn(defaults_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- logging

TEST_F(api, nothing_is_written_at_level_zero) {
    log_capture log(0);
    int not_open = 0;
    FT_HANDLE handle = nullptr;
    FT_TRANSFER_CONF bad = conf_of_size(40);
    EXPECT_EQ(close_bounded(&not_open), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Create(const_cast<char*>(text33.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Create(reinterpret_cast<void*>(99), FT_OPEN_BY_INDEX, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_SetTransferParams(&bad, 0), FT_INVALID_PARAMETER);
    vezari3do::logging(FT_LOG_LEVEL_ERROR, "error %d\r\n", 1);
    EXPECT_EQ(log.finish(), "");
}

TEST_F(api, level_decides_which_messages_are_written) {
    // Level 1 lets error messages through and drops informational ones, so the progress line must
    // be absent from the result.
    log_capture log(1);
    vezari3do::logging(FT_LOG_LEVEL_ERROR, "error %s\r\n", "one");
    vezari3do::logging(FT_LOG_LEVEL_INFO, "progress %d\r\n", 3);
    // The message is written as formatted, with no line end added or converted: this one keeps its
    // bare newline.
    vezari3do::logging(FT_LOG_LEVEL_ERROR, "line end %x\n", 0xAB);
    EXPECT_EQ(log.finish(), "error one\r\nline end ab\n");
}

TEST_F(api, set_debug_returns_the_level_and_swaps_streams) {
    FILE* first = std::tmpfile();
    ASSERT_NE(first, nullptr);
    // Swapping streams closes the FILE and its descriptor, and a tmpfile is deleted once it is
    // closed. The duplicate descriptor keeps its contents readable afterwards.
    int first_fd = dup(fileno(first));
    // From here on the library owns the stream, so the test must not call fclose on it.
    EXPECT_EQ(FT_SetDebug(first, 3), 3u);
    vezari3do::logging(FT_LOG_LEVEL_INFO, "to first\r\n");
    {
        log_capture second(3);  // closes `first`, flushing it
        vezari3do::logging(FT_LOG_LEVEL_INFO, "to second\r\n");
        EXPECT_EQ(second.finish(), "to second\r\n");
    }
    EXPECT_EQ(log_capture::contents(first_fd), "to first\r\n");
    close(first_fd);
    EXPECT_EQ(FT_SetDebug(nullptr, 0), 0u);
    // Standard error is the process's: replacing it leaves it open.
    EXPECT_EQ(FT_SetDebug(stderr, 0), 0u);
    // This call swaps standard error out again; the check after it asks the system whether the
    // descriptor survived, since fcntl gives -1 for a closed one.
    EXPECT_EQ(FT_SetDebug(nullptr, 0), 0u);
    EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
}

TEST_F(api, concurrent_messages_and_stream_swaps_stay_whole) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&stop, t] {
            while (!stop.load()) vezari3do::logging(FT_LOG_LEVEL_ERROR, "writer %d line\r\n", t);
        });
    std::vector<std::string> captured;
    for (int round = 0; round < 50; ++round) {
        log_capture log(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        captured.push_back(log.finish());
    }
    stop.store(true);
    for (auto& w : writers) bounded_join(w, "a log writer thread");
    for (const std::string& text : captured) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << text;
            std::string line = text.substr(at, end - at);
            EXPECT_TRUE(line.size() == 13 && line.rfind("writer ", 0) == 0 && line.substr(8) == " line") << line;
            at = end + 2;
        }
    }
}

// ---------------------------------------------------------- status mapping

struct mapping_case {
    int result;
    FT_STATUS status;
};

class status_mapping : public ::testing::TestWithParam<mapping_case> {};

// A libusb error code (0 or negative) is what a pipe transfer ended with; a
// transfer status (positive) is how a request ended.  Each goes through the
// door's translation and then the one status table.
TEST_P(status_mapping, libusb_result_to_status) {
    const int result = GetParam().result;
    const FT_STATUS status = result > 0 ? vezari3do::request_status(vezari3do::usb_result_of_status(result))
                                        : vezari3do::transfer_status(vezari3do::usb_result_of_error(result));
    EXPECT_EQ(status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    table, status_mapping,
    ::testing::Values(
        mapping_case{0, FT_OK}, mapping_case{LIBUSB_TRANSFER_ERROR, FT_IO_ERROR},
        mapping_case{LIBUSB_TRANSFER_STALL, FT_IO_ERROR}, mapping_case{LIBUSB_TRANSFER_OVERFLOW, FT_IO_ERROR},
        mapping_case{LIBUSB_ERROR_OVERFLOW, FT_IO_ERROR}, mapping_case{LIBUSB_ERROR_PIPE, FT_IO_ERROR},
        mapping_case{LIBUSB_TRANSFER_TIMED_OUT, FT_TIMEOUT}, mapping_case{LIBUSB_ERROR_TIMEOUT, FT_TIMEOUT},
        mapping_case{LIBUSB_TRANSFER_CANCELLED, FT_OPERATION_ABORTED},
        mapping_case{LIBUSB_ERROR_IO, FT_OPERATION_ABORTED},
        mapping_case{LIBUSB_TRANSFER_NO_DEVICE, FT_DEVICE_NOT_CONNECTED},
        mapping_case{LIBUSB_ERROR_NO_DEVICE, FT_DEVICE_NOT_CONNECTED}, mapping_case{LIBUSB_ERROR_BUSY, FT_OTHER_ERROR},
        mapping_case{LIBUSB_ERROR_ACCESS, FT_OTHER_ERROR}, mapping_case{LIBUSB_ERROR_NOT_FOUND, FT_OTHER_ERROR},
        mapping_case{7, FT_OTHER_ERROR}, mapping_case{LIBUSB_ERROR_OTHER, FT_OTHER_ERROR},
        mapping_case{LIBUSB_ERROR_NO_MEM, FT_INSUFFICIENT_RESOURCES}));

// ---------------------------------------------------------- status texts

struct text_case {
    FT_STATUS status;
    const char* name;  // what the text starts with, followed by ": "
};

class status_text : public ::testing::TestWithParam<text_case> {};

TEST_P(status_text, names_the_status_and_says_what_it_means) {
    const std::string text = FT_StatusString(GetParam().status);
    const std::string name = GetParam().name;
    // Requires at least one character of explanation after the name, colon and space. For FT_OK
    // the prefix is 7 characters, so the text must have 8 or more.
    ASSERT_GT(text.size(), name.size() + 2) << text;
    EXPECT_EQ(text.substr(0, name.size() + 2), name + ": ") << text;
}

INSTANTIATE_TEST_SUITE_P(
    table, status_text,
    ::testing::Values(
        text_case{FT_OK, "FT_OK"}, text_case{FT_INVALID_HANDLE, "FT_INVALID_HANDLE"},
        text_case{FT_DEVICE_NOT_FOUND, "FT_DEVICE_NOT_FOUND"}, text_case{FT_DEVICE_NOT_OPENED, "FT_DEVICE_NOT_OPENED"},
        text_case{FT_IO_ERROR, "FT_IO_ERROR"}, text_case{FT_INSUFFICIENT_RESOURCES, "FT_INSUFFICIENT_RESOURCES"},
        text_case{FT_INVALID_PARAMETER, "FT_INVALID_PARAMETER"}, text_case{FT_INVALID_ARGS, "FT_INVALID_ARGS"},
        text_case{FT_NOT_SUPPORTED, "FT_NOT_SUPPORTED"}, text_case{FT_NO_MORE_ITEMS, "FT_NO_MORE_ITEMS"},
        text_case{FT_TIMEOUT, "FT_TIMEOUT"}, text_case{FT_OPERATION_ABORTED, "FT_OPERATION_ABORTED"},
        text_case{FT_RESERVED_PIPE, "FT_RESERVED_PIPE"}, text_case{FT_IO_PENDING, "FT_IO_PENDING"},
        text_case{FT_IO_INCOMPLETE, "FT_IO_INCOMPLETE"}, text_case{FT_HANDLE_EOF, "FT_HANDLE_EOF"},
        text_case{FT_BUSY, "FT_BUSY"}, text_case{FT_NO_SYSTEM_RESOURCES, "FT_NO_SYSTEM_RESOURCES"},
        text_case{FT_DEVICE_NOT_CONNECTED, "FT_DEVICE_NOT_CONNECTED"}, text_case{FT_OTHER_ERROR, "FT_OTHER_ERROR"}));

// Numbers that name no status still give a printable text rather than null, without the usual name
// and colon in front.
TEST(status_text_other, values_that_are_no_status_get_one_text) {
    for (FT_STATUS value : {FT_STATUS{7}, FT_STATUS{22}, FT_STATUS{31}, FT_STATUS{33}, FT_STATUS{0xFFFFFFFF}})
        EXPECT_STREQ(FT_StatusString(value), "unknown status") << value;
}

// Every transfer status: its status code, the name the interrupt requests
// log for it (none: the request ends silently), the libusb error code the
// pipes' log lines show for it, and the same status for a pipe transfer that
// ends so whichever road it takes (a piece's completion, or the error code).
struct transfer_status_case {
    int transfer_status;
    FT_STATUS status;
    const char* failure;
    int error;
};

class transfer_status_table : public ::testing::TestWithParam<transfer_status_case> {};

TEST_P(transfer_status_table, one_meaning_per_status) {
    const transfer_status_case& c = GetParam();
    const vezari3do::usb_result result = vezari3do::usb_result_of_status(c.transfer_status);
    const vezari3do::result_meaning m = vezari3do::meaning_of(result);
    EXPECT_EQ(m.request, c.status);
    EXPECT_STREQ(m.failure, c.failure);
    EXPECT_EQ(vezari3do::usb_result_code(result), c.error);
    EXPECT_EQ(m.transfer, vezari3do::transfer_status(vezari3do::usb_result_of_error(c.error)));
}

// A failed and a cancelled transfer both report LIBUSB_ERROR_IO, so the error code alone cannot
// tell them apart; the status and the failure name do.
INSTANTIATE_TEST_SUITE_P(
    table, transfer_status_table,
    ::testing::Values(transfer_status_case{LIBUSB_TRANSFER_COMPLETED, FT_OK, nullptr, 0},
                      transfer_status_case{LIBUSB_TRANSFER_ERROR, FT_IO_ERROR, "error", LIBUSB_ERROR_IO},
                      transfer_status_case{LIBUSB_TRANSFER_TIMED_OUT, FT_TIMEOUT, "timed out", LIBUSB_ERROR_TIMEOUT},
                      transfer_status_case{LIBUSB_TRANSFER_CANCELLED, FT_OPERATION_ABORTED, nullptr, LIBUSB_ERROR_IO},
                      transfer_status_case{LIBUSB_TRANSFER_STALL, FT_IO_ERROR, "stall", LIBUSB_ERROR_PIPE},
                      transfer_status_case{LIBUSB_TRANSFER_NO_DEVICE, FT_DEVICE_NOT_CONNECTED, nullptr,
                                           LIBUSB_ERROR_NO_DEVICE},
                      transfer_status_case{LIBUSB_TRANSFER_OVERFLOW, FT_IO_ERROR, "overflow", LIBUSB_ERROR_OVERFLOW},
                      transfer_status_case{7, FT_OTHER_ERROR, nullptr, LIBUSB_ERROR_OTHER}));

}  // namespace
