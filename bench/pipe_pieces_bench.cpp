// Piece size of large pipe transfers, measured on an emulated FT601.
//
// FT_WritePipe and FT_ReadPipe of 8 MiB (a size that still fits the kernel's
// default usbfs limit as one URB) with the library's bulk pieces set to
// 64 KiB ... 4 MiB, against the same transfer as one URB.  Each benchmark
// reports `vs_one_urb`: the one-URB baseline's time divided by its own (1.0
// is as fast as one URB; lower is slower).  The baselines run first in the
// same process, so the ratios come from one run.  The rig turns every ioctl
// into a round trip to its handler thread, so only the ratios mean anything.
//
// Runs under the umockdev preload: umockdev-wrapper fifolynx_pipe_bench.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_chip.hpp"
#include "d3er_api.h"
#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"
#include "pipe.hpp"

namespace {

namespace emu = fifolynx::emu;

constexpr uint32_t transfer_size = 8u << 20;

// Set up once in main, owner thread only (benchmarks run on the main thread).
struct rig {
    std::unique_ptr<emu::testbed> bed;
    std::shared_ptr<emu::ft60x_model> model;
    int id = -1;
    uint32_t location = 0;
    FT_HANDLE handle = nullptr;
};
rig the_rig;

// Seconds per transfer of the one-URB baselines, by direction (0 write, 1 read).
std::map<int, double> baseline;

void run(benchmark::State& state, bool read) {
    const auto piece = static_cast<uint32_t>(state.range(0));
    const bool one_urb = piece >= transfer_size;
    vezari3do::set_bulk_piece_size(piece);
    std::vector<uint8_t> buffer(transfer_size, 0x5A);
    double seconds = 0;
    int64_t transfers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        the_rig.bed->clear_traffic(the_rig.id);  // the rig keeps every payload otherwise
        if (read) the_rig.model->inject(0, buffer, false);
        state.ResumeTiming();
        uint32_t moved = 0;
        const auto start = std::chrono::steady_clock::now();
        const FT_STATUS status = read ? FT_ReadPipe(the_rig.handle, 0x82, buffer.data(), transfer_size, &moved, 60000)
                                      : FT_WritePipe(the_rig.handle, 0x02, buffer.data(), transfer_size, &moved, 60000);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++transfers;
        if (status != FT_OK || moved != transfer_size) {
            const std::string why =
                "transfer failed: status " + std::to_string(status) + ", " + std::to_string(moved) + " bytes";
            state.SkipWithError(why.c_str());
            break;
        }
    }
    vezari3do::set_bulk_piece_size(vezari3do::DEFAULT_BULK_PIECE_SIZE);
    if (transfers == 0) return;
    const double per_transfer = seconds / static_cast<double>(transfers);
    if (one_urb) baseline[read] = per_transfer;
    if (baseline.count(read)) state.counters["vs_one_urb"] = baseline[read] / per_transfer;
    state.SetBytesProcessed(transfers * transfer_size);
}

void BM_WritePipe(benchmark::State& state) { run(state, false); }
void BM_ReadPipe(benchmark::State& state) { run(state, true); }

// The one-URB case (piece = the whole transfer) first, then the pieces.
void piece_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(transfer_size);
    for (int64_t size : {64 << 10, 256 << 10, 1 << 20, 2 << 20, 4 << 20}) b->Arg(size);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WritePipe)->Apply(piece_sizes);
BENCHMARK(BM_ReadPipe)->Apply(piece_sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    the_rig.bed = std::make_unique<emu::testbed>();
    const fifolynx::bench::bench_chip chip = fifolynx::bench::plug_bench_chip(*the_rig.bed);
    the_rig.model = chip.model;
    the_rig.id = chip.id;
    the_rig.location = chip.location;
    int ret = 1;
    for (int tries = 0; tries < 500 && !the_rig.handle; ++tries) {
        uint32_t count = 0;
        FT_CreateDeviceInfoList(&count);
        void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(the_rig.location));
        if (FT_Create(arg, FT_OPEN_BY_LOCATION, &the_rig.handle) != FT_OK) {
            the_rig.handle = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not listed yet
        }
    }
    if (the_rig.handle) {
        benchmark::RunSpecifiedBenchmarks();
        FT_Close(the_rig.handle);
        ret = 0;
    }
    benchmark::Shutdown();
    the_rig.bed.reset();
    return ret;
}
