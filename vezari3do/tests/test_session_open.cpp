// Opening and closing through the session: the open modes, the record's
// opened state, second opens, closes of handles that are gone, and the
// live-handle rules that keep transfers and FT_Close apart.
#include "d3er_api.h"
#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Opens one emulated chip over and over through FT_Create and uses its handle from the test
// thread, from racing threads and from notification callbacks while FT_Close runs. The testbed and
// its two devices are shared, so a test closes what it opened: a handle left open would make the
// next open of the target fail. Handles are kept and used after their close on purpose. From then
// on FT_Close answers FT_DEVICE_NOT_FOUND, and the pipe, id and callback calls answer
// FT_INVALID_HANDLE. The constant below is bus 1 and address 7, the target's place.
constexpr uint32_t TARGET_LOC = 0x0107;

class open_close : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // open_modes inherits this setup and runs it again; the shared testbed and target must
        // survive that.
        if (rig) return;
        rig = std::make_unique<emu::testbed>();
        // A neighbour listed before the target, so index 1 is the target.
        emu::ft60x_options first;
        first.serial = "NEIGHBOUR";
        rig->plug(std::make_shared<emu::ft60x_model>(first), {1, {1}, 4, 5000});
        emu::ft60x_options o;
        o.serial = "OPEN-ME-1";
        o.description = "Open Bridge";
        o.vid = 0x1234;
        o.pid = 0xABCD;
        target = std::make_shared<emu::ft60x_model>(o);
        target_id = rig->plug(target, {1, {2}, 7, 5000});
        ASSERT_EQ(rig->loc_id(target_id), TARGET_LOC);
        ASSERT_TRUE(eventually([] { return listed_devices().size() == 2; }));
    }

    // Asks for a fresh list and returns a copy, so a record taken before a close stays as it was;
    // nullopt when nothing is listed at loc.
    static std::optional<FT_DEVICE_INFO> record_at(uint32_t loc) {
        for (const FT_DEVICE_INFO& info : listed_devices())
            if (info.loc_id == loc) return info;
        return std::nullopt;
    }

    // Reports a failed open but can't end the test, as gtest's ASSERT macros need a void function;
    // callers check the handle for null themselves.
    static FT_HANDLE open_target() {
        FT_HANDLE handle = nullptr;
        EXPECT_EQ(FT_Create(reinterpret_cast<void*>(uintptr_t{TARGET_LOC}), FT_OPEN_BY_LOCATION, &handle), FT_OK);
        return handle;
    }

    static inline std::unique_ptr<emu::testbed> rig;  // lives until exit, after the session
    static inline std::shared_ptr<emu::ft60x_model> target;
    static inline int target_id = -1;
};

struct mode_case {
    const char* name;
    uint32_t mode;
    const char* text;  // null: the value below
    uintptr_t value;
};

class open_modes : public open_close, public ::testing::WithParamInterface<mode_case> {};

TEST_P(open_modes, open_the_chosen_device_and_mark_its_record) {
    const mode_case& c = GetParam();
    void* arg = c.text ? const_cast<char*>(c.text) : reinterpret_cast<void*>(c.value);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Create(arg, c.mode, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);

    std::optional<FT_DEVICE_INFO> opened = record_at(TARGET_LOC);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->flags, uint32_t(FT_FLAGS_SUPERSPEED | FT_FLAGS_OPENED));
    EXPECT_EQ(opened->handle, handle);
    uint16_t vid = 0;
    uint16_t pid = 0;
    EXPECT_EQ(FT_GetVIDPID(handle, &vid, &pid), FT_OK);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0xABCD);

    EXPECT_EQ(close_bounded(handle), FT_OK);
    std::optional<FT_DEVICE_INFO> closed = record_at(TARGET_LOC);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->flags, uint32_t(FT_FLAGS_SUPERSPEED));
    EXPECT_EQ(closed->handle, nullptr);
}

// In IndexWithOtherBits the argument 1 matches no location, since the two devices sit at 0x0104
// and 0x0107, so the open succeeds only if the index bit takes precedence.
INSTANTIATE_TEST_SUITE_P(modes, open_modes,
                         ::testing::Values(mode_case{"Index", FT_OPEN_BY_INDEX, nullptr, 1},
                                           mode_case{"IndexWithOtherBits", FT_OPEN_BY_INDEX | FT_OPEN_BY_LOCATION,
                                                     nullptr, 1},
                                           mode_case{"Serial", FT_OPEN_BY_SERIAL_NUMBER, "OPEN-ME-1", 0},
                                           mode_case{"Description", FT_OPEN_BY_DESCRIPTION, "Open Bridge", 0},
                                           mode_case{"Location", FT_OPEN_BY_LOCATION, nullptr, TARGET_LOC}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(open_close, open_is_logged_with_the_row_and_the_refined_type) {
    log_capture log(3);
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(close_bounded(handle), FT_OK);
    handle = open_target();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(close_bounded(handle), FT_OK);
    std::string text = log.finish();
    // Listed as 600 until the first open read the chip's identity.
    EXPECT_EQ(count_of(text, "Try to open device FT_DEVICE_600 0x1234ABCD Open Bridge\r\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "Try to open device FT_DEVICE_601 0x1234ABCD Open Bridge\r\n"), 1u) << text;
    EXPECT_LT(text.find("FT_DEVICE_600"), text.find("FT_DEVICE_601"));
}

TEST_F(open_close, second_open_fails_and_leaves_the_first_working) {
    FT_HANDLE first = open_target();
    ASSERT_NE(first, nullptr);
    FT_HANDLE second = &second;
    {
        log_capture log(1);
        EXPECT_EQ(FT_Create(reinterpret_cast<void*>(uintptr_t{TARGET_LOC}), FT_OPEN_BY_LOCATION, &second),
                  FT_DEVICE_NOT_OPENED);
        EXPECT_NE(log.finish().find("FT_Create failed to open device\r\n"), std::string::npos);
    }
    EXPECT_EQ(second, nullptr);
    std::optional<FT_DEVICE_INFO> record = record_at(TARGET_LOC);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->handle, first);

    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t written = 0;
    EXPECT_EQ(FT_WritePipe(first, 0x02, data, sizeof data, &written, 0), FT_OK);
    EXPECT_EQ(written, sizeof data);
    EXPECT_EQ(close_bounded(first), FT_OK);
}

TEST_F(open_close, closed_handle_is_gone_for_every_call) {
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(close_bounded(handle), FT_OK);

    log_capture log(1);
    EXPECT_EQ(close_bounded(handle), FT_DEVICE_NOT_FOUND);
    uint8_t buffer[16];
    uint32_t count = 0;
    uint16_t vid = 0;
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, buffer, sizeof buffer, &count, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, buffer, sizeof buffer, &count, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_GetVIDPID(handle, &vid, &vid), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetNotificationCallback(handle, nullptr, nullptr), FT_INVALID_HANDLE);
    FT_ClearNotificationCallback(handle);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "Cannot find handle %p in opened devices\r\nFailed to close due to invalid device handle\r\n",
                  handle);
    EXPECT_EQ(log.finish(), expected);
}

TEST_F(open_close, pipe_calls_check_the_channel_and_their_outputs) {
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    uint8_t buffer[4] = {};
    uint32_t count = 0;
    EXPECT_EQ(FT_WritePipe(handle, 0x06, buffer, sizeof buffer, &count, 0), FT_INVALID_PARAMETER);  // no channel 4
    EXPECT_EQ(FT_ReadPipe(handle, 0x86, buffer, sizeof buffer, &count, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, buffer, sizeof buffer, nullptr, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, nullptr, 4, &count, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetNotificationCallback(handle, nullptr, nullptr), FT_OK);
    EXPECT_EQ(close_bounded(handle), FT_OK);
}

// The close cancels a read that waits for bytes; the handle goes only after
// that read has let go of it (a use after free would show under ASan).
TEST_F(open_close, close_cancels_the_transfer_in_flight_and_waits_for_it) {
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    uint8_t buffer[64] = {};
    uint32_t count = 99;
    auto reader =
        std::async(std::launch::async, [&] { return FT_ReadPipe(handle, 0x82, buffer, sizeof buffer, &count, 10000); });
    ASSERT_TRUE(rig->wait_in_flight(target_id, 0x82, 1));

    EXPECT_EQ(close_bounded(handle), FT_OK);
    EXPECT_EQ(reader.get(), FT_OPERATION_ABORTED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, buffer, sizeof buffer, &count, 0), FT_INVALID_HANDLE);
}

TEST_F(open_close, transfers_racing_a_close_end_as_invalid_handles) {
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> after_close{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            uint8_t data[32] = {};
            uint32_t written = 0;
            while (!stop.load()) {
                FT_STATUS status = FT_WritePipe(handle, 0x02, data, sizeof data, &written, 1000);
                // A write in flight when the close comes is cancelled by it.
                if (status == FT_INVALID_HANDLE) {
                    ++after_close;
                } else if (status != FT_OPERATION_ABORTED) {
                    EXPECT_EQ(status, FT_OK);
                }
            }
        });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(close_bounded(handle), FT_OK);
    EXPECT_TRUE(eventually([&] { return after_close.load() >= 4; }));
    stop.store(true);
    for (auto& w : writers) bounded_join(w, "a writer (FT_WritePipe after the close)");
}

TEST_F(open_close, transfer_settings_apply_to_the_next_open_only) {
    FT_TRANSFER_CONF conf{};
    conf.wStructSize = sizeof conf;
    conf.pipe_conf[1].pipe_not_used = 1;  // no OUT pipe on channel 0
    ASSERT_EQ(FT_SetTransferParams(&conf, 0), FT_OK);
    uint8_t data[4] = {};
    uint32_t written = 0;

    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, data, sizeof data, &written, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(close_bounded(handle), FT_OK);

    handle = open_target();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_WritePipe(handle, 0x02, data, sizeof data, &written, 0), FT_OK);
    EXPECT_EQ(close_bounded(handle), FT_OK);
}

// The per-handle calls pin the handle as the transfers do: while another
// thread closes it they find it open (with its ids) or closed, never half
// gone (a use after free would show under ASan), and once FT_Close has
// returned every one of them finds it closed.
TEST_F(open_close, per_handle_calls_racing_a_close_find_it_open_or_closed) {
    FT_HANDLE handle = open_target();
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> closed{false};
    std::atomic<int> rounds{0};
    std::atomic<int> wrong{0};
    auto caller = [&] {
        for (;;) {
            const bool after_close = closed.load();
            uint16_t vid = 0;
            uint16_t pid = 0;
            const FT_STATUS ids = FT_GetVIDPID(handle, &vid, &pid);
            const FT_STATUS callback = FT_SetNotificationCallback(handle, nullptr, nullptr);
            FT_ClearNotificationCallback(handle);
            ++rounds;
            if (after_close) {
                if (ids != FT_INVALID_HANDLE || callback != FT_INVALID_HANDLE) ++wrong;
                return;
            }
            const bool ids_ok = ids == FT_INVALID_HANDLE || (ids == FT_OK && vid == 0x1234 && pid == 0xABCD);
            if (!ids_ok || (callback != FT_OK && callback != FT_INVALID_HANDLE)) ++wrong;
        }
    };
    std::thread first(caller);
    std::thread second(caller);
    EXPECT_TRUE(eventually([&] { return rounds.load() >= 20; }));
    EXPECT_EQ(close_bounded(handle), FT_OK);
    closed.store(true);
    bounded_join(first, "the first caller (calls on a closed handle)");
    bounded_join(second, "the second caller (calls on a closed handle)");
    EXPECT_EQ(wrong.load(), 0);
}

// A notification thread that reads after its handle was closed, as the
// bridge's callback may, gets an invalid handle instead of freed memory.
struct late_reader {
    FT_HANDLE handle = nullptr;
    std::atomic<bool> closed{false};
    std::promise<FT_STATUS> status;
    std::atomic<bool> fired{false};
};

void read_after_close(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE, void* info) {
    auto* reader = static_cast<late_reader*>(context);
    // A promise takes one value and a second set_value would throw, so later notifications leave
    // here.
    if (reader->fired.exchange(true)) return;
    auto* note = static_cast<FT_NOTIFICATION_INFO*>(info);
    // Copied before the wait, so nothing is read through info once the handle may be closed.
    uint8_t ep = note->ep_addr;
    uint32_t length = note->data_length;
    while (!reader->closed.load()) std::this_thread::sleep_for(1ms);
    std::vector<uint8_t> buffer(length);
    uint32_t count = 0;
    reader->status.set_value(FT_ReadPipe(reader->handle, ep, buffer.data(), length, &count, 0));
}

TEST_F(open_close, late_notification_read_finds_the_handle_closed) {
    late_reader reader;
    std::future<FT_STATUS> result = reader.status.get_future();
    reader.handle = open_target();
    ASSERT_NE(reader.handle, nullptr);
    ASSERT_EQ(FT_SetNotificationCallback(reader.handle, &read_after_close, &reader), FT_OK);
    const uint8_t bytes[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    target->inject(0, bytes, true);
    ASSERT_TRUE(eventually([&] { return reader.fired.load(); }));
    EXPECT_EQ(close_bounded(reader.handle), FT_OK);
    reader.closed.store(true);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), FT_INVALID_HANDLE);
    // The unread bytes go with the next open's flush of the IN channels.
}

TEST_F(open_close, unplugged_device_loses_its_record_and_still_closes) {
    emu::device_location where{2, {3}, 11, 5000};
    emu::ft60x_options o;
    o.serial = "GOES-AWAY";
    int id = rig->plug(std::make_shared<emu::ft60x_model>(o), where);
    ASSERT_TRUE(eventually([] { return is_listed(0x020B); }));
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Create(const_cast<char*>("GOES-AWAY"), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);

    rig->unplug(id);
    ASSERT_TRUE(eventually([] { return !is_listed(0x020B); }));
    uint8_t data[16] = {};
    uint32_t count = 0;
    uint16_t vid = 0;
    EXPECT_EQ(FT_WritePipe(handle, 0x02, data, sizeof data, &count, 500), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(FT_ReadPipe(handle, 0x82, data, sizeof data, &count, 500), FT_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(FT_GetVIDPID(handle, &vid, &vid), FT_INVALID_HANDLE);  // no longer listed
    EXPECT_EQ(close_bounded(handle), FT_OK);
}

TEST_F(open_close, info_list_fill_never_passes_its_capacity_under_rescans) {
    std::atomic<bool> stop{false};
    std::thread plugger([&] {
        emu::ft60x_options o;
        o.serial = "FLICKER";
        auto model = std::make_shared<emu::ft60x_model>(o);
        for (int round = 0; round < 20 && !stop.load(); ++round) {
            int id = rig->plug(model, {3, {1}, 12, 5000});
            uint32_t count = 0;
            FT_CreateDeviceInfoList(&count);
            std::this_thread::sleep_for(5ms);
            rig->unplug(id);
            FT_CreateDeviceInfoList(&count);
        }
    });
    for (int round = 0; round < 200; ++round) {
        uint32_t count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        // One spare record beyond the array, which must stay untouched.
        std::vector<FT_DEVICE_INFO> list(count + 1);
        std::memset(list.data(), 0x5A, sizeof(FT_DEVICE_INFO) * list.size());
        uint32_t listed = 0;
        ASSERT_EQ(FT_GetDeviceInfoListEx(list.data(), count, &listed), FT_OK);
        for (size_t b = 0; b < sizeof(FT_DEVICE_INFO); ++b)
            ASSERT_EQ(reinterpret_cast<const uint8_t*>(&list[count])[b], 0x5A);
    }
    stop.store(true);
    bounded_join(plugger, "the plugging thread");
}

}  // namespace
