// The bridge's nine entry points over the driver-access layer, called the way
// the JVM calls them, with the stand-in driver under the layer.
#include "bridge_internal.hpp"
#include "jni_standin.hpp"
#include "layer.hpp"
#include "standin_driver.hpp"

#include <gtest/gtest.h>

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
        if (handle > 0) Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle);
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

    standin_driver drv;
    jni_standin jni;
    jlong handle = 0;
};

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
    Java_FTDIcom_Fifolynx_closePort(env(), nullptr, h);
    handle = 0;
    EXPECT_EQ(drv.open_files(1), 0);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_getPID(env(), nullptr, h), 0);
}

TEST_F(bridge_test, open_failures_return_the_negated_status) {
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x20199), -2);
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x100020100LL), -2);  // not a 32-bit location
    drv.config(0).optional_features = 0;
    EXPECT_EQ(Java_FTDIcom_Fifolynx_openPort(env(), nullptr, 0x20100), -32);
    EXPECT_EQ(drv.open_files(0), 1);  // the device stays open, as the bridge leaves it
    const std::vector<FT_DEVICE_INFO> listed = [] {
        uint32_t n = 0;
        FT_CreateDeviceInfoList(&n);
        std::vector<FT_DEVICE_INFO> e(n);
        FT_GetDeviceInfoList(e.data(), &n);
        return e;
    }();
    ASSERT_NE(listed[0].handle, nullptr);
    handle = reinterpret_cast<jlong>(listed[0].handle);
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

TEST_F(bridge_test, notification_across_the_rings_end_reads_twice) {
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
    EXPECT_EQ(drv.requests(0, driver_requests.read_pipe) - reads_before, 2);
    EXPECT_EQ(ring.write_index(), 200);
    const std::vector<jbyte> got = read_all();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), data);
}

TEST_F(bridge_test, close_stops_notifications) {
    ASSERT_GT(open(0), 0);
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_waits(0) == 1; }));
    Java_FTDIcom_Fifolynx_closePort(env(), nullptr, handle);
    handle = 0;
    EXPECT_EQ(drv.pending_waits(0), 0);
    EXPECT_EQ(drv.open_files(0), 0);
}

}  // namespace
