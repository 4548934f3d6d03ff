// The bridge's nine entry points over the driver-access layer, called the way
// the JVM calls them, with the stand-in driver under the layer.
#include "bridge_internal.hpp"
#include "jni_standin.hpp"
#include "layer.hpp"
#include "standin_driver.hpp"
#include "test_waits.hpp"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

extern "C" {
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getDLLVersion(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_getAvailableDevicesNum(JNIEnv*, jobject);
JNIEXPORT jlongArray JNICALL Java_FTDIcom_Fifolynx_getAvailableDevices(JNIEnv*, jobject);
JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_openPort(JNIEnv*, jobject, jlong);
JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_closePort(JNIEnv*, jobject, jlong);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_getPID(JNIEnv*, jobject, jlong);
JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_write(JNIEnv*, jobject, jlong, jbyteArray);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_read(JNIEnv*, jobject, jlong, jbyteArray, jint);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_available(JNIEnv*, jobject, jlong);
}

namespace {

class bridge_test : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            device_config c = make_device(i);
            c.pid = static_cast<uint16_t>(0x6010 + i);
            if (i == 2) c.held_elsewhere = true;
            drv.add(c);
        }
        drain_ring();
    }
    void TearDown() override {
        if (handle > 0)
            bounded("closePort (the filler stopped and joined, the device closed)",
                    [&] { Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle); });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(drv.open_files(i), 0);
    }
    JNIEnv* env() { return jni.env(); }
    std::vector<jlong> locations() {
        jlongArray a = Java_FTDIcom_Fifolynx_getAvailableDevices(env(), nullptr);
        return a ? jni.longs(a) : std::vector<jlong>{};
    }
    jlong open(int device) {
        handle = Java_FTDIcom_Fifolynx_openPort(env(), nullptr, locations().at(static_cast<size_t>(device)));
        return handle;
    }
    std::vector<jbyte> read_all() {
        std::vector<jbyte> out;
        jbyteArray buffer = jni.new_byte_array(std::vector<jbyte>(65536));
        for (;;) {
            const jint n = Java_FTDIcom_Fifolynx_read(env(), nullptr, handle, buffer, 65536);
            if (n <= 0) return out;
            out.insert(out.end(), jni.bytes(buffer).begin(), jni.bytes(buffer).begin() + n);
        }
    }
    void drain_ring() { read_all(); }
    // Announces `data` on pipe 0x82 of device `dev` and waits until the ring holds it.
    void announce(int dev, const std::vector<uint8_t>& data) {
        const jint before = Java_FTDIcom_Fifolynx_available(env(), nullptr, handle);
        drv.push_in(dev, 0x82, data);
        const auto n = static_cast<uint16_t>(data.size());
        drv.notify(dev, {0x82, 0x00, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
        ASSERT_TRUE(drv.wait_for([&] {
            return Java_FTDIcom_Fifolynx_available(env(), nullptr, handle) == before + static_cast<jint>(data.size());
        }));
    }

    // Reads until `total` bytes came or `ms` passed (a generous bound, for
    // the filler that refills the ring as room is made).
    std::vector<uint8_t> drain(size_t total, ULONGLONG ms = 20000) {
        std::vector<uint8_t> out;
        jbyteArray buffer = jni.new_byte_array(std::vector<jbyte>(65536));
        const ULONGLONG deadline = GetTickCount64() + ms;
        while (out.size() < total && GetTickCount64() < deadline) {
            const jint n = Java_FTDIcom_Fifolynx_read(env(), nullptr, handle, buffer, 65536);
            if (n <= 0) {
                Sleep(1);
                continue;
            }
            out.insert(out.end(), jni.bytes(buffer).begin(), jni.bytes(buffer).begin() + n);
        }
        return out;
    }
    jint available() { return Java_FTDIcom_Fifolynx_available(env(), nullptr, handle); }

    standin_driver drv;
    jni_standin jni;
    jlong handle = 0;
};

// Threads of this process right now.
int thread_count() {
    unique_handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snap) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL more = Thread32First(snap.get(), &entry); more; more = Thread32Next(snap.get(), &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    return n;
}

// Bytes with no period that divides the ring's size, so that a byte stored
// at the wrong place or twice shows.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

std::array<uint8_t, 4> data_message(uint8_t pipe, uint16_t n) {
    return {pipe, 0x00, static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
}

constexpr jint ring_capacity = 65535;

TEST_F(bridge_test, version_is_the_layers_fixed_value) {
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getDLLVersion(env(), nullptr), 0x01030010);
}

TEST_F(bridge_test, lists_devices_by_the_drivers_locations) {
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getAvailableDevicesNum(env(), nullptr), 3);
    EXPECT_EQ(locations(), (std::vector<jlong>{0x20100, 0x20101, 0}));
    jni.fail_new_arrays = true;
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getAvailableDevices(env(), nullptr), nullptr);
    EXPECT_TRUE(jni.exception_pending());
}

TEST_F(bridge_test, open_by_listed_location_opens_that_device) {
    const jlong h = open(1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(drv.open_files(1), 1);
    EXPECT_EQ(drv.open_files(0), 0);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getPID(env(), nullptr, h), 0x6011);
    EXPECT_TRUE(drv.wait_for([&] { return drv.pending_waits(1) == 1; }));  // the reader waits for notifications
    bounded("closePort (the filler stopped and joined, the device closed)",
            [&] { Java_FTDIcom_Fifolynx_closePort(env(), nullptr, h); });
    handle = 0;
    EXPECT_EQ(drv.open_files(1), 0);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getPID(env(), nullptr, h), 0);
}

TEST_F(bridge_test, open_failures_return_the_negated_status) {
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x20199), -2);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x100020100LL), -2);  // not a 32-bit location
}

// The device opens but its callback cannot be registered (notifications are
// off in its configuration): Java gets no handle, so the bridge closes the
// device and stops the filler it started, and the same location opens and
// streams again once the device allows notifications.
TEST_F(bridge_test, a_failed_registration_closes_the_device) {
    drv.config(0).optional_features = 0;
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x20100), -32);
    EXPECT_EQ(drv.open_files(0), 0) << "the failed open left the device open";
    const std::vector<FT_DEVICE_INFO> listed = [] {
        uint32_t n = 0;
        FT_CreateDeviceInfoList(&n);
        std::vector<FT_DEVICE_INFO> e(n);
        FT_GetDeviceInfoList(e.data(), &n);
        return e;
    }();
    ASSERT_FALSE(listed.empty());
    if (listed[0].handle != nullptr) {
        handle = reinterpret_cast<jlong>(listed[0].handle);  // closed by TearDown
        FAIL() << "the device is still listed as open";
    }

    drv.config(0).optional_features = 0x3C;
    ASSERT_EQ(locations().at(0), 0x20100);
    ASSERT_GT(open(0), 0) << "the location did not open again";
    const std::vector<uint8_t> data = pattern(3000, 11);
    announce(0, data);
    EXPECT_EQ(drain(data.size()), data);
}

TEST_F(bridge_test, write_sends_the_array_to_pipe_2) {
    ASSERT_GT(open(0), 0);
    std::vector<jbyte> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<jbyte>(i * 3);
    Java_FTDIcom_Fifolynx_write(env(), nullptr, handle, jni.new_byte_array(data));
    const std::vector<uint8_t> sent = drv.written(0, 0x02);
    EXPECT_EQ(std::vector<jbyte>(sent.begin(), sent.end()), data);
}

TEST_F(bridge_test, notification_fills_the_ring_and_read_copies_only_what_arrived) {
    ASSERT_GT(open(0), 0);
    std::vector<uint8_t> data(10);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    announce(0, data);
    jbyteArray buffer = jni.new_byte_array(std::vector<jbyte>(100, 0x55));
    EXPECT_EQ(Java_FTDIcom_Fifolynx_read(env(), nullptr, handle, buffer, 100), 10);
    const std::vector<jbyte>& got = jni.bytes(buffer);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 10), data);
    EXPECT_EQ(got[10], 0x55);
    EXPECT_EQ(got[99], 0x55);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_available(env(), nullptr, handle), 0);
}

TEST_F(bridge_test, notification_across_the_rings_end_is_one_read) {
    ASSERT_GT(open(0), 0);
    auto& ring = fifolynx::bridge::process_ring();
    // Bring the write index to 100 bytes before the ring's end.
    uint32_t to_go = (65536u - 100u - ring.write_index()) % 65536u;
    while (to_go > 0) {
        const uint32_t n = std::min<uint32_t>(to_go, 60000);
        announce(0, std::vector<uint8_t>(n, 0x11));
        drain_ring();
        to_go -= n;
    }
    ASSERT_EQ(ring.write_index(), 65436);
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    const int reads_before = drv.requests(0, driver_requests.read_pipe);
    announce(0, data);
    // One read of the whole block, which the ring places in its two parts.
    EXPECT_EQ(drv.requests(0, driver_requests.read_pipe) - reads_before, 1);
    EXPECT_EQ(ring.write_index(), 200);
    const std::vector<jbyte> got = read_all();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data);
}

TEST_F(bridge_test, close_stops_notifications) {
    ASSERT_GT(open(0), 0);
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_waits(0) == 1; }));
    bounded("closePort (the filler stopped and joined, the device closed)",
            [&] { Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle); });
    handle = 0;
    EXPECT_EQ(drv.pending_waits(0), 0);
    EXPECT_EQ(drv.open_files(0), 0);
}

// ---- under load: Java falls behind, a close during a burst, large blocks ----

class full_ring_test : public bridge_test, public ::testing::WithParamInterface<announces> {};

// 200 notifications announce far more than the ring holds while Java does not
// read: the ring fills, the rest stays in the device, every notification is
// taken at once by the one reader, and a drain then gets every byte in order.
TEST_P(full_ring_test, a_burst_past_the_ring_waits_in_the_device_and_drains_in_order) {
    drv.config(0).announce = GetParam();
    const int threads_before = thread_count();
    ASSERT_GT(open(0), 0);
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_waits(0) == 1; }));
    std::vector<uint8_t> sent;
    for (int i = 0; i < 200; ++i) {
        const auto n = static_cast<uint16_t>(1 + (i * 7919) % 4000);
        const std::vector<uint8_t> part = pattern(n, static_cast<uint32_t>(i));
        sent.insert(sent.end(), part.begin(), part.end());
        drv.push_in(0, 0x82, part);
        drv.notify(0, data_message(0x82, n));
    }
    ASSERT_GT(sent.size(), 4u * ring_capacity);
    // Every message was fetched and the next wait is armed: the reader is not
    // held up by the full ring; the filler waits for room.
    ASSERT_TRUE(drv.wait_for(
        [&] { return available() == ring_capacity && drv.queued_messages(0) == 0 && drv.pending_waits(0) == 1; }));
    EXPECT_LE(thread_count(), threads_before + 4);
    // One wait armed at the open and one after each message; a chip that
    // names its leftovers sent more messages than the test did.
    const int waits = drv.requests(0, driver_requests.wait_notification);
    if (GetParam() == announces::new_data)
        EXPECT_EQ(waits, 201);
    else
        EXPECT_GT(waits, 201);
    EXPECT_EQ(drv.held(0, 0x82), sent.size() - ring_capacity);  // nothing lost, nothing taken twice
    EXPECT_EQ(drv.pending_reads(0), 0);
    const std::vector<uint8_t> got = drain(sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes out of order or overwritten";
    EXPECT_EQ(drv.held(0, 0x82), 0u);
    EXPECT_EQ(available(), 0);
}

INSTANTIATE_TEST_SUITE_P(announce, full_ring_test, ::testing::Values(announces::new_data, announces::leftovers),
                         [](const auto& info) {
                             return info.param == announces::new_data ? std::string("new_data")
                                                                      : std::string("leftovers");
                         });

// closePort while notifications keep coming: with the filler waiting for
// room in a full ring, and with a read in flight for bytes that never come.
// The close returns promptly, no read or notification wait is issued after
// it, and the next open works.
TEST_F(bridge_test, close_during_a_burst_is_prompt_and_final) {
    struct close_case {
        const char* name;
        bool data_arrives;  // false: the device announces bytes it never sends
    };
    for (const close_case& c : {close_case{"full ring", true}, close_case{"read in flight", false}}) {
        SCOPED_TRACE(c.name);
        drv.reset_pipes(0);
        drain_ring();
        ASSERT_GT(open(0), 0);
        std::atomic<bool> stop{false};
        std::thread burst([&] {
            for (uint32_t i = 0; !stop.load(); ++i) {
                if (c.data_arrives) drv.push_in(0, 0x82, pattern(1000, i));
                drv.notify(0, data_message(0x82, 1000));
                Sleep(1);
            }
        });
        const bool loaded =
            drv.wait_for([&] { return c.data_arrives ? available() == ring_capacity : drv.pending_reads(0) == 1; });
        EXPECT_TRUE(loaded);
        const ULONGLONG start = GetTickCount64();
        bounded("closePort (the filler stopped and joined, the device closed)",
                [&] { Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle); });
        const ULONGLONG took = GetTickCount64() - start;
        handle = 0;
        EXPECT_LT(took, 3000u);  // about a second is promised; the close's own pause is 100 ms
        const int reads = drv.requests(0, driver_requests.read_pipe);
        const int waits = drv.requests(0, driver_requests.wait_notification);
        EXPECT_EQ(drv.pending_reads(0), 0);
        EXPECT_EQ(drv.pending_waits(0), 0);
        EXPECT_EQ(drv.open_files(0), 0);
        Sleep(50);  // the burst goes on against the closed device
        stop.store(true);
        bounded_join(burst, "the burst thread");
        EXPECT_EQ(drv.requests(0, driver_requests.read_pipe), reads);
        EXPECT_EQ(drv.requests(0, driver_requests.wait_notification), waits);

        // The next open receives again.
        drv.reset_pipes(0);
        drain_ring();
        ASSERT_GT(open(0), 0);
        const std::vector<uint8_t> data = pattern(500, 7);
        announce(0, data);
        const std::vector<jbyte> got = read_all();
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data);
        bounded("closePort (the filler stopped and joined, the device closed)",
                [&] { Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle); });
        handle = 0;
    }
}

// 16 MiB in one Java write, and 16 MiB in one pipe read through the layer.
TEST_F(bridge_test, a_16_mib_block_goes_out_and_comes_in_whole) {
    constexpr size_t block = size_t{16} << 20;
    ASSERT_GT(open(0), 0);
    const std::vector<uint8_t> out = pattern(block, 1);
    Java_FTDIcom_Fifolynx_write(env(), nullptr, handle, jni.new_byte_array(std::vector<jbyte>(out.begin(), out.end())));
    EXPECT_TRUE(drv.written(0, 0x02) == out);

    const std::vector<uint8_t> in = pattern(block, 2);
    drv.push_in(0, 0x83, in);  // not announced: the bridge's filler leaves it alone
    std::vector<uint8_t> got(block);
    uint32_t transferred = 0;
    EXPECT_EQ(FT_ReadPipe(reinterpret_cast<FT_HANDLE>(handle), 0x83, got.data(), static_cast<uint32_t>(block),
                          &transferred, nullptr),
              FT_OK);
    EXPECT_EQ(transferred, block);
    EXPECT_TRUE(got == in);
}

}  // namespace
