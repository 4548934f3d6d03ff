// The natives of the Java device API (io.github.fifolynx.Native) over the
// driver-access layer, called the way the JVM calls them, with the stand-in
// driver under the layer: the list, opening, blocking transfers with their
// time-outs, a stream's transfers in flight, close and unplug during a wait,
// and bad input.
#include "jni_standin.hpp"
#include "layer.hpp"
#include "standin_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace fifolynx::win;
using namespace fifolynx::win::test;

extern "C" {
JNIEXPORT jobjectArray JNICALL Java_io_github_fifolynx_Native_list(JNIEnv*, jclass, jintArray);
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_open(JNIEnv*, jclass, jint, jlong, jstring);
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_close(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_vidPid(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_newRecords(JNIEnv*, jclass, jlong, jint);
JNIEXPORT void JNICALL Java_io_github_fifolynx_Native_releaseRecords(JNIEnv*, jclass, jlong);
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_submit(JNIEnv*, jclass, jlong, jint, jint, jobject, jint, jint,
                                                             jboolean);
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_await(JNIEnv*, jclass, jlong, jint, jint);
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_cancel(JNIEnv*, jclass, jlong, jint);
JNIEXPORT jlong JNICALL Java_io_github_fifolynx_Native_transfer(JNIEnv*, jclass, jlong, jint, jobject, jbyteArray, jint,
                                                                jint, jint, jboolean);
JNIEXPORT jint JNICALL Java_io_github_fifolynx_Native_watchStart(JNIEnv*, jclass);
}

namespace {

FT_STATUS status_of(jlong packed) { return static_cast<FT_STATUS>(static_cast<uint64_t>(packed) >> 32); }
uint32_t count_of(jlong packed) { return static_cast<uint32_t>(packed); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
    return v;
}

class java_api_test : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            device_config c = make_device(i);
            c.held_elsewhere = i == 2;
            drv.add(c);
        }
    }
    void TearDown() override {
        if (handle > 0) Java_io_github_fifolynx_Native_close(env(), nullptr, handle);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(drv.open_files(i), 0) << "device " << i << " left open";
    }
    JNIEnv* env() { return jni.env(); }
    jlong location(int device) { return static_cast<jlong>(make_device(device).location.value()); }
    jlong open(int device) {
        handle = Java_io_github_fifolynx_Native_open(env(), nullptr, 4, location(device), nullptr);
        return handle;
    }
    jlong transfer(jint pipe, jobject direct, jint length, jint timeout_ms, bool write) {
        return Java_io_github_fifolynx_Native_transfer(env(), nullptr, handle, pipe, direct, nullptr, 0, length,
                                                       timeout_ms, write ? JNI_TRUE : JNI_FALSE);
    }

    standin_driver drv;
    jni_standin jni;
    jlong handle = 0;
};

TEST_F(java_api_test, the_list_names_each_device_with_its_ids_serial_number_and_description) {
    jintArray status = jni.new_int_array(1);
    jobjectArray list = Java_io_github_fifolynx_Native_list(env(), nullptr, status);
    ASSERT_NE(list, nullptr);
    std::vector<jobject>& infos = jni.elements(list);
    ASSERT_EQ(infos.size(), 3u);
    // Another process holds the third: listed as such, without its identity.
    const jni_standin::made& held = jni.object(infos[2]);
    ASSERT_EQ(held.numbers.size(), 5u);
    EXPECT_EQ(held.numbers[4], 1) << "held elsewhere";
    for (size_t i = 0; i < 2; ++i) {
        const jni_standin::made& info = jni.object(infos[i]);
        EXPECT_EQ(info.cls, "io/github/fifolynx/DeviceInfo");
        ASSERT_EQ(info.numbers.size(), 5u);  // location, type, id, flags, held elsewhere
        EXPECT_EQ(info.numbers[4], 0) << "device " << i << " held elsewhere";
        EXPECT_EQ(info.numbers[0], location(static_cast<int>(i)));
        EXPECT_EQ(info.numbers[2], 0x0403601F);
        ASSERT_EQ(info.objects.size(), 2u);
        EXPECT_EQ(jni.text(info.objects[0]), make_device(static_cast<int>(i)).serial);
        EXPECT_EQ(jni.text(info.objects[1]), make_device(static_cast<int>(i)).description);
    }
    // No hotplug events from the driver: Java rescans instead.
    EXPECT_EQ(Java_io_github_fifolynx_Native_watchStart(env(), nullptr), 0);
}

TEST_F(java_api_test, opening_by_location_or_serial_number_and_twice) {
    ASSERT_GT(open(1), 0);
    jlong vid_pid = Java_io_github_fifolynx_Native_vidPid(env(), nullptr, handle);
    EXPECT_EQ(status_of(vid_pid), FT_OK);
    EXPECT_EQ(count_of(vid_pid), 0x0403601Fu);
    EXPECT_LT(Java_io_github_fifolynx_Native_open(env(), nullptr, 4, location(1), nullptr), 0) << "opened twice";
    jlong by_serial = Java_io_github_fifolynx_Native_open(env(), nullptr, 1, 0, jni.new_string(make_device(0).serial));
    ASSERT_GT(by_serial, 0);
    EXPECT_EQ(Java_io_github_fifolynx_Native_close(env(), nullptr, by_serial), FT_OK);
    EXPECT_EQ(Java_io_github_fifolynx_Native_open(env(), nullptr, 4, 0x7777, nullptr), -jlong{FT_DEVICE_NOT_FOUND});
}

TEST_F(java_api_test, blocking_transfers_move_a_direct_buffer_and_a_read_times_out_with_nothing) {
    ASSERT_GT(open(0), 0);
    jobject out = jni.new_direct_buffer(4096);
    jni.direct(out) = pattern(4096, 3);
    jlong w = transfer(0x02, out, 4096, 5000, true);
    EXPECT_EQ(status_of(w), FT_OK);
    EXPECT_EQ(count_of(w), 4096u);
    EXPECT_EQ(drv.written(0, 0x02), pattern(4096, 3));

    drv.push_in(0, 0x82, pattern(1000, 9));
    jobject in = jni.new_direct_buffer(1000);
    jlong r = transfer(0x82, in, 1000, 5000, false);
    EXPECT_EQ(status_of(r), FT_OK);
    EXPECT_EQ(count_of(r), 1000u);
    EXPECT_EQ(jni.direct(in), pattern(1000, 9));

    const auto start = std::chrono::steady_clock::now();
    jlong idle = transfer(0x83, in, 1000, 200, false);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status_of(idle), FT_TIMEOUT);
    EXPECT_EQ(count_of(idle), 0u);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the read did not end at its time-out";
    EXPECT_TRUE(drv.wait_for([&] { return drv.pending_reads(0) == 0; })) << "the timed-out read was left pending";
}

TEST_F(java_api_test, a_stream_keeps_reads_in_flight_and_gets_them_in_order) {
    ASSERT_GT(open(0), 0);
    jlong set = Java_io_github_fifolynx_Native_newRecords(env(), nullptr, handle, 4);
    ASSERT_GT(set, 0);
    std::vector<jobject> blocks;
    for (jint i = 0; i < 4; ++i) {
        blocks.push_back(jni.new_direct_buffer(512));
        ASSERT_EQ(Java_io_github_fifolynx_Native_submit(env(), nullptr, set, i, 0x82, blocks.back(), 0, 512, JNI_FALSE),
                  FT_IO_PENDING);
    }
    ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(0) == 4; }));
    // The oldest waits with a bound while nothing came; the stream goes on.
    EXPECT_EQ(status_of(Java_io_github_fifolynx_Native_await(env(), nullptr, set, 0, 100)), FT_TIMEOUT);
    drv.push_in(0, 0x82, pattern(4 * 512, 1));
    for (jint i = 0; i < 4; ++i) {
        jlong r = Java_io_github_fifolynx_Native_await(env(), nullptr, set, i, 5000);
        ASSERT_EQ(status_of(r), FT_OK) << "read " << i;
        ASSERT_EQ(count_of(r), 512u);
        std::vector<uint8_t> want = pattern(4 * 512, 1);
        EXPECT_TRUE(std::equal(want.begin() + i * 512, want.begin() + (i + 1) * 512, jni.direct(blocks[i]).begin()))
            << "read " << i << " out of order";
    }
    Java_io_github_fifolynx_Native_releaseRecords(env(), nullptr, set);
}

TEST_F(java_api_test, close_and_unplug_end_a_waiting_stream) {
    struct end_case {
        const char* name;
        bool unplug;
        FT_STATUS expected;
    };
    for (const end_case& c :
         {end_case{"close", false, FT_OPERATION_ABORTED}, end_case{"unplug", true, FT_DEVICE_NOT_CONNECTED}}) {
        SCOPED_TRACE(c.name);
        const int device = c.unplug ? 1 : 0;
        ASSERT_GT(open(device), 0);
        jlong set = Java_io_github_fifolynx_Native_newRecords(env(), nullptr, handle, 2);
        ASSERT_GT(set, 0);
        jobject b0 = jni.new_direct_buffer(512);
        jobject b1 = jni.new_direct_buffer(512);
        ASSERT_EQ(Java_io_github_fifolynx_Native_submit(env(), nullptr, set, 0, 0x82, b0, 0, 512, JNI_FALSE),
                  FT_IO_PENDING);
        ASSERT_EQ(Java_io_github_fifolynx_Native_submit(env(), nullptr, set, 1, 0x82, b1, 0, 512, JNI_FALSE),
                  FT_IO_PENDING);
        ASSERT_TRUE(drv.wait_for([&] { return drv.pending_reads(device) == 2; }));
        // A second JNIEnv: the waiter is another Java thread.
        auto waiting = std::async(std::launch::async, [&] {
            jni_standin own;
            return Java_io_github_fifolynx_Native_await(own.env(), nullptr, set, 0, 0x7FFFFFFF);
        });
        if (c.unplug) {
            drv.unplug(device);
        } else {
            EXPECT_EQ(Java_io_github_fifolynx_Native_close(env(), nullptr, handle), FT_OK);
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the wait did not end";
        EXPECT_EQ(status_of(waiting.get()), c.expected);
        EXPECT_EQ(status_of(Java_io_github_fifolynx_Native_await(env(), nullptr, set, 1, 5000)), c.expected);
        if (c.unplug) {
            EXPECT_EQ(Java_io_github_fifolynx_Native_close(env(), nullptr, handle), FT_OK);
        }
        handle = 0;
        Java_io_github_fifolynx_Native_releaseRecords(env(), nullptr, set);
    }
}

TEST_F(java_api_test, bad_input_is_refused_without_a_transfer) {
    ASSERT_GT(open(0), 0);
    jlong set = Java_io_github_fifolynx_Native_newRecords(env(), nullptr, handle, 1);
    ASSERT_GT(set, 0);
    jobject not_direct = jni.new_string("not a buffer");
    EXPECT_EQ(Java_io_github_fifolynx_Native_submit(env(), nullptr, set, 0, 0x82, not_direct, 0, 16, JNI_FALSE),
              FT_INVALID_ARGS);
    EXPECT_EQ(drv.pending_reads(0), 0);
    Java_io_github_fifolynx_Native_releaseRecords(env(), nullptr, set);
    EXPECT_LT(Java_io_github_fifolynx_Native_newRecords(env(), nullptr, handle, 0), 0);
}

}  // namespace
