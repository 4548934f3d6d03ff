// Listing, opening, closing, transfers and notifications from several
// threads at once; every lock is taken in the layer's order.
#include "layer.hpp"
#include "standin_driver.hpp"
#include "test_waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

namespace {

// The integer is carried in the pointer value itself: index 2 becomes a pointer whose value is 2,
// which is not an address to follow. Going through uintptr_t first gives the integer the pointer's
// width.
void* index_arg(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i)); }

// Passed to the layer as a raw context pointer, so a counter has to outlive its subscription, and
// `device` must be set before the callback is registered because the callback reads through it.
// The totals are atomic since the test thread reads them while callbacks may still run.
struct counter {
    driver_handle* device = nullptr;
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> calls{0};
    static void callback(void* context, E_FT_NOTIFICATION_CALLBACK_TYPE type, void* info) {
        auto& self = *static_cast<counter*>(context);
        if (type != E_FT_NOTIFICATION_CALLBACK_TYPE_DATA) return;
        auto* n = static_cast<FT_NOTIFICATION_INFO*>(info);
        std::vector<uint8_t> buffer(n->data_length);
        uint32_t done = 0;
        if (FT_ReadPipe(self.device, n->ep_addr, buffer.data(), n->data_length, &done, nullptr) == FT_OK)
            self.bytes += done;
        // Counts data callbacks whether or not the read succeeded; `bytes` grows only by what a
        // successful read returned.
        ++self.calls;
    }
};

TEST(lock_order, a_wrong_order_is_counted) {
    ASSERT_TRUE(init_layer());
    const int before = lock_order_violations();
    {
        // Taking the list lock while the open lock is held is the order that must be counted,
        // once. The count stays raised afterwards.
        mutex_hold open(open_lock(), lock_rank::open);
        mutex_hold list(list_lock(), lock_rank::list_or_text);
    }
    EXPECT_EQ(lock_order_violations(), before + 1);
}

TEST(stress, list_open_close_transfers_and_notifications_from_many_threads) {
    // Constructed before any FT_ call, because its constructor installs the driver port those
    // calls go through.
    standin_driver drv;
    constexpr int devices = 5;
    for (int i = 0; i < devices; ++i) drv.add(make_device(i));
    // A baseline rather than zero: the lock_order test raises the same count on purpose.
    const int violations_before = lock_order_violations();

    // Device 0 stays open with a reader for the whole run.
    FT_HANDLE streaming = nullptr;
    ASSERT_EQ(FT_Create(index_arg(0), FT_OPEN_BY_INDEX, &streaming), FT_OK);
    counter received;
    received.device = static_cast<driver_handle*>(streaming);
    ASSERT_EQ(FT_SetNotificationCallback(streaming, counter::callback, &received), FT_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Worker threads only tally unexpected statuses here and carry on; the main thread checks the
    // tally once they are joined.
    auto expect_in = [&](FT_STATUS s, std::initializer_list<FT_STATUS> allowed) {
        for (FT_STATUS a : allowed)
            if (s == a) return;
        ++bad;
    };

    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {  // listing
            while (!stop) {
                uint32_t n = 0;
                expect_in(FT_CreateDeviceInfoList(&n), {FT_OK});
                FT_DEVICE_INFO entries[devices];
                uint32_t listed = 0;
                expect_in(FT_GetDeviceInfoListEx(entries, devices, &listed), {FT_OK});
                if (listed != devices) ++bad;
                // The bound keeps the loop inside `entries` even when `listed` is wrong, which was
                // already tallied above.
                for (uint32_t i = 0; i < std::min<uint32_t>(listed, devices); ++i)
                    if (entries[i].handle) {  // a device open right now: its handle answers
                        uint16_t vid = 0, pid = 0;
                        // The owning thread may close the device between the listing and this
                        // call, so a stale handle is an accepted answer.
                        expect_in(FT_GetVIDPID(entries[i].handle, &vid, &pid), {FT_OK, FT_INVALID_HANDLE});
                    }
            }
        });
    }
    // Each thread has a device of its own, so these three never compete with each other for an
    // open.
    for (int d = 1; d <= 3; ++d) {
        threads.emplace_back([&, d] {  // open, subscribe, write, close
            counter mine;
            while (!stop) {
                FT_HANDLE h = nullptr;
                const FT_STATUS s = d == 3 ? FT_Create(const_cast<char*>("FT1003"), FT_OPEN_BY_SERIAL_NUMBER, &h)
                                           : FT_Create(index_arg(d), FT_OPEN_BY_INDEX, &h);
                // The listing threads hold free devices open for a moment.
                expect_in(s, {FT_OK, FT_DEVICE_NOT_OPENED, FT_DEVICE_NOT_FOUND});
                if (s != FT_OK) continue;
                mine.device = static_cast<driver_handle*>(h);
                expect_in(FT_SetNotificationCallback(h, counter::callback, &mine), {FT_OK});
                uint8_t data[64] = {};
                uint32_t done = 0;
                expect_in(FT_WritePipe(h, 0x02, data, sizeof data, &done, nullptr), {FT_OK});
                // The message goes out before its data, so the callback's read can start before
                // the 16 bytes (0x10) exist, and the close below can arrive while that callback is
                // still busy.
                drv.notify(d, {0x82, 0x00, 0x10, 0x00});
                drv.push_in(d, 0x82, std::vector<uint8_t>(16, 1));
                expect_in(close_bounded(h), {FT_OK});
            }
        });
    }
    threads.emplace_back([&] {  // location open of device 4
        while (!stop) {
            FT_HANDLE h = nullptr;
            const FT_STATUS s = FT_Create(index_arg(0x00020104), FT_OPEN_BY_LOCATION, &h);
            expect_in(s, {FT_OK, FT_DEVICE_NOT_FOUND});
            if (s == FT_OK) expect_in(close_bounded(h), {FT_OK});
        }
    });
    std::atomic<uint64_t> announced{0};
    threads.emplace_back([&] {  // the streaming device's traffic
        uint8_t block[256] = {};
        while (!stop) {
            drv.push_in(0, 0x82, std::vector<uint8_t>(100, 7));
            drv.notify(0, {0x82, 0x00, 100, 0});
            // Added after the notification, so `received` may briefly run ahead; the two totals
            // are comparable only once this thread has stopped.
            announced += 100;
            uint32_t done = 0;
            expect_in(FT_WritePipe(streaming, 0x02, block, sizeof block, &done, nullptr), {FT_OK});
        }
    });

    Sleep(2000);
    stop = true;
    for (auto& t : threads) bounded_join(t, "a thread of the test (threads)");
    // `announced` is final after the joins, but callbacks may still be draining messages, hence a
    // wait instead of a single comparison.
    EXPECT_TRUE(drv.wait_for([&] { return received.bytes.load() == announced.load(); }));
    // Closed before the open_files check, which would otherwise still count device 0's handle.
    EXPECT_EQ(close_bounded(streaming), FT_OK);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(received.calls.load(), 0);
    EXPECT_EQ(lock_order_violations(), violations_before);
    for (int i = 0; i < devices; ++i) EXPECT_EQ(drv.open_files(i), 0) << i;
    // Starts at 1 because the test opens device 0 just once; more than one open shows that the
    // others were really reopened.
    for (int i = 1; i < devices; ++i) EXPECT_GT(drv.opens(i), 1) << i;
    std::printf("opens %d %d %d %d, streamed %llu bytes in %d callbacks\n", drv.opens(1), drv.opens(2), drv.opens(3),
                drv.opens(4), static_cast<unsigned long long>(received.bytes.load()), received.calls.load());
}

}  // namespace
