// Benchmarks on an emulated FT601, side by side in one run:
//   - FT_WritePipe against the same session command + bulk OUT transfer issued
//     with raw libusb (the device library's own overhead per write);
//   - the bridge's `write` (through a real JVM's JNIEnv) against FT_WritePipe
//     (the cost of crossing from a Java array);
//   - the bridge's `read` of n bytes into a small and into a large Java array,
//     and for reference the same read done with Get/ReleaseByteArrayElements,
//     whose cost grows with the array's length;
//   - receive throughput of a burst through the notification callback, the
//     bridge's filler and its ring, with a chip that announces only new data
//     and with one that also re-announces what a read left behind (first
//     argument 0 / 1), each with a chip that ends a read at once with what it
//     holds and with one that ends it only with a short packet (second
//     argument 0 / 1), as a ratio ("of_ceiling") to the design ceiling of
//     65535 bytes per 100 ms that the library's pause after each
//     notification sets.
// The rig turns every ioctl into a round trip to its handler thread, so only
// ratios between paths measured in the same run mean anything.
//
// Runs under the umockdev preload: umockdev-wrapper fifolynx_bench.
#include <benchmark/benchmark.h>
#include <jni.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge_internal.hpp"
#include "d3er_api.h"
#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"
#include "raw_device.hpp"

extern "C" {
JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_write(JNIEnv*, jobject, jlong, jbyteArray);
JNIEXPORT jint JNICALL Java_FTDIcom_Fifolynx_read(JNIEnv*, jobject, jlong, jbyteArray, jint);
JNIEXPORT jlong JNICALL Java_FTDIcom_Fifolynx_openPort(JNIEnv*, jobject, jlong);
JNIEXPORT void JNICALL Java_FTDIcom_Fifolynx_closePort(JNIEnv*, jobject, jlong);
}

namespace {

namespace emu = fifolynx::emu;

// Set up once in main, owner thread only (benchmarks run on the main thread).
struct rig {
    std::unique_ptr<emu::testbed> bed;
    std::shared_ptr<emu::ft60x_model> chip;
    int device = -1;
    uint32_t location = 0;
    JavaVM* jvm = nullptr;
    JNIEnv* env = nullptr;
};
rig the_rig;

// An FT_Create'd device for the duration of one benchmark run.
class ft_device {
  public:
    ft_device() {
        uint32_t count = 0;
        FT_CreateDeviceInfoList(&count);
        void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(the_rig.location));
        if (FT_Create(arg, FT_OPEN_BY_LOCATION, &handle_) != FT_OK) throw std::runtime_error("FT_Create failed");
    }
    ~ft_device() { FT_Close(handle_); }
    ft_device(const ft_device&) = delete;
    ft_device& operator=(const ft_device&) = delete;
    FT_HANDLE get() const { return handle_; }

  private:
    FT_HANDLE handle_ = nullptr;
};

// The 20-byte session command the device library sends before a write of
// `size` bytes, as the chip received it.
std::vector<uint8_t> captured_session_command(uint32_t size) {
    std::vector<uint8_t> data(size, 0x5A);
    the_rig.bed->clear_traffic(the_rig.device);
    {
        ft_device dev;
        uint32_t done = 0;
        FT_WritePipe(dev.get(), 0x02, data.data(), size, &done, 0);
    }
    std::vector<uint8_t> command;
    for (const auto& t : the_rig.bed->traffic(the_rig.device)) {
        if (t.type == emu::traffic_entry::kind::bulk && t.endpoint == 0x01 && t.data.size() == 20) command = t.data;
    }
    the_rig.bed->clear_traffic(the_rig.device);
    if (command.empty()) throw std::runtime_error("no session command seen");
    return command;
}

using raw_device_base = fifolynx::bench::raw_device;

// The device with plain libusb, its two interfaces claimed.
struct raw_device : raw_device_base {
    raw_device() : raw_device_base(the_rig.location, events::none) {}
};

void finish(benchmark::State& state, int64_t bytes_per_iteration) {
    state.SetBytesProcessed(state.iterations() * bytes_per_iteration);
    the_rig.bed->clear_traffic(the_rig.device);
}

void BM_Write_RawLibusb(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> command = captured_session_command(size);
    std::vector<uint8_t> data(size, 0x5A);
    raw_device dev;
    for (auto _ : state) {
        int done = 0;
        if (libusb_bulk_transfer(dev.get(), 0x01, command.data(), int(command.size()), &done, 1000) != 0 ||
            libusb_bulk_transfer(dev.get(), 0x02, data.data(), int(size), &done, 5000) != 0) {
            state.SkipWithError("raw transfer failed");
            break;
        }
    }
    finish(state, size);
}

void BM_Write_FT_WritePipe(benchmark::State& state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(size, 0x5A);
    ft_device dev;
    for (auto _ : state) {
        uint32_t done = 0;
        if (FT_WritePipe(dev.get(), 0x02, data.data(), size, &done, 0) != FT_OK || done != size) {
            state.SkipWithError("FT_WritePipe failed");
            break;
        }
    }
    finish(state, size);
}

void BM_Write_BridgeWrite(benchmark::State& state) {
    JNIEnv* env = the_rig.env;
    const auto size = static_cast<jsize>(state.range(0));
    jbyteArray array = env->NewByteArray(size);
    const jlong handle = Java_FTDIcom_Fifolynx_openPort(env, nullptr, the_rig.location);
    if (handle <= 0) {
        state.SkipWithError("openPort failed");
        return;
    }
    for (auto _ : state) Java_FTDIcom_Fifolynx_write(env, nullptr, handle, array);
    Java_FTDIcom_Fifolynx_closePort(env, nullptr, handle);
    env->DeleteLocalRef(array);
    finish(state, size);
}

// Puts n bytes into the process's ring, as a notification would.
void put_in_ring(uint32_t n) {
    fifolynx::bridge::process_ring().fill(n, [](uint8_t* dst, uint32_t len) {
        std::memset(dst, 0xA5, len);
        return len;
    });
}

// The read as first designed: the whole array's elements fetched, the bytes
// moved one by one, the elements released (copied back) with mode 0.
jint read_through_elements(JNIEnv* env, jbyteArray buffer, jint length) {
    jbyte* elements = env->GetByteArrayElements(buffer, nullptr);
    if (elements == nullptr) return -1;
    const int32_t n = fifolynx::bridge::process_ring().drain(
        static_cast<uint32_t>(length), [elements](const uint8_t* src, uint32_t len, uint32_t offset) {
            std::memcpy(elements + offset, src, len);
            return true;
        });
    env->ReleaseByteArrayElements(buffer, elements, 0);
    return n;
}

template <bool bridge_read>
void BM_Read(benchmark::State& state) {
    JNIEnv* env = the_rig.env;
    const auto n = static_cast<uint32_t>(state.range(0));
    const auto array_length = static_cast<jsize>(state.range(1));
    jbyteArray array = env->NewByteArray(array_length);
    for (auto _ : state) {
        put_in_ring(n);
        const jint got = bridge_read ? Java_FTDIcom_Fifolynx_read(env, nullptr, 0, array, static_cast<jint>(n))
                                     : read_through_elements(env, array, static_cast<jint>(n));
        if (got != static_cast<jint>(n)) {
            state.SkipWithError("short read");
            break;
        }
    }
    env->DeleteLocalRef(array);
    state.SetBytesProcessed(state.iterations() * n);
}

// A burst of `notes` full notifications (65535 bytes each) put into the chip
// at once; this thread drains the ring as Java would and checks every byte.
void BM_Receive_Burst(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? emu::announce_mode::new_data : emu::announce_mode::leftover;
    const auto ending = state.range(1) == 0 ? emu::read_end::at_once : emu::read_end::short_packet;
    constexpr uint32_t per_note = 65535;
    constexpr uint32_t notes = 8;
    constexpr double ceiling_bytes_per_s = per_note / 0.1;
    the_rig.chip->set_announce(mode);
    the_rig.chip->set_read_end(ending);
    const jlong handle = Java_FTDIcom_Fifolynx_openPort(the_rig.env, nullptr, the_rig.location);
    if (handle <= 0) {
        state.SkipWithError("openPort failed");
        return;
    }
    std::vector<uint8_t> burst(size_t{per_note} * notes);
    std::vector<uint8_t> got(burst.size());
    uint64_t round = 0;
    size_t in_reads = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>((i + round) % 251);
        ++round;
        the_rig.bed->clear_traffic(the_rig.device);
        the_rig.chip->inject(0, burst);
        size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (have < got.size() && std::chrono::steady_clock::now() < deadline) {
            const int32_t n = fifolynx::bridge::process_ring().drain(
                static_cast<uint32_t>(got.size() - have), [&](const uint8_t* src, uint32_t len, uint32_t offset) {
                    std::memcpy(got.data() + have + offset, src, len);
                    return true;
                });
            if (n > 0) {
                fifolynx::bridge::room_freed();
                have += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (got != burst) {
            state.SkipWithError("burst not received whole and in order");
            break;
        }
        state.PauseTiming();
        for (const auto& e : the_rig.bed->traffic(the_rig.device))
            if (e.type == emu::traffic_entry::kind::bulk && e.endpoint == 0x82) ++in_reads;
        state.ResumeTiming();
    }
    Java_FTDIcom_Fifolynx_closePort(the_rig.env, nullptr, handle);
    the_rig.chip->set_announce(emu::announce_mode::new_data);
    the_rig.chip->set_read_end(emu::read_end::at_once);
    state.SetBytesProcessed(state.iterations() * int64_t{per_note} * notes);
    // IN transfers the filler asked for per burst of `notes` notifications.
    state.counters["in_reads"] = benchmark::Counter(double(in_reads), benchmark::Counter::kAvgIterations);
    state.counters["of_ceiling"] = benchmark::Counter(double(per_note) * notes / ceiling_bytes_per_s,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

// Same bytes, same ring work; only the Java array's length differs.
void read_arguments(benchmark::internal::Benchmark* b) {
    for (int64_t n : {64, 4096})
        for (int64_t array_length : {4096, 4 << 20}) b->Args({n, array_length});
}

BENCHMARK(BM_Write_RawLibusb)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Write_FT_WritePipe)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Write_BridgeWrite)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read<true>)->Name("BM_Read_Bridge")->Apply(read_arguments)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Read<false>)->Name("BM_Read_ThroughElements")->Apply(read_arguments)->Unit(benchmark::kNanosecond);
// Args: announce (0 = only new data, 1 = also what a read left), read end
// (0 = at once with what the chip holds, 1 = only with a short packet).
BENCHMARK(BM_Receive_Burst)->ArgsProduct({{0, 1}, {0, 1}})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    the_rig.bed = std::make_unique<emu::testbed>();
    emu::ft60x_options options;
    options.keep_out_bytes = false;  // the model forgets what it took
    the_rig.chip = std::make_shared<emu::ft60x_model>(options);
    the_rig.device = the_rig.bed->plug(the_rig.chip, emu::device_location{});
    the_rig.location = the_rig.bed->loc_id(the_rig.device);

    JavaVMInitArgs vm_args{};
    JavaVMOption vm_options[] = {{const_cast<char*>("-Xrs"), nullptr}};  // the rig owns the signals
    vm_args.version = JNI_VERSION_10;
    vm_args.nOptions = 1;
    vm_args.options = vm_options;
    if (JNI_CreateJavaVM(&the_rig.jvm, reinterpret_cast<void**>(&the_rig.env), &vm_args) != JNI_OK) {
        std::fprintf(stderr, "cannot start the JVM\n");
        return 1;
    }

    // Wait until libusb lists the device (the add event is asynchronous).
    for (int i = 0; i < 500; ++i) {
        uint32_t count = 0;
        if (FT_CreateDeviceInfoList(&count) == FT_OK && count == 1) break;
        struct timespec ts {
            0, 10'000'000
        };
        nanosleep(&ts, nullptr);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_rig.jvm->DestroyJavaVM();
    return 0;
}
