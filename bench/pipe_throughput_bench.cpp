// Throughput of the device library's transfers against raw libusb doing the
// same work on the same emulated FT601, as ratios measured round by round in
// one run.  Each benchmark runs its rounds interleaved (library first in even
// rounds, raw libusb first in odd ones, the device opened afresh for each
// side) and reports the ratio raw time / library time of every round as
// `ratio_median`, `ratio_min` and `ratio_max` (1.0: as fast as raw libusb;
// higher is faster).  The raw side has an event thread of its own, as the
// library has, and does what the library does on the wire: a start-session
// command with the full length before each transfer's data.
//
//   BM_Large_{Read,Write}/bytes        FT_ReadPipe / FT_WritePipe of 16 and
//       40 MiB against raw libusb keeping the same pieces in flight;
//   BM_Pieces_{Read,Write}/piece/budget  40 MiB with other piece sizes and
//       pipe budgets, against raw libusb with 4 x 2 MiB in flight (how the
//       library's defaults were chosen);
//   BM_Async_{Read,Write}/bytes/depth  FT_ReadPipeAsync / FT_WritePipeAsync
//       with `depth` records in flight against raw libusb asynchronous
//       transfers at the same depth (resubmitted from their completions);
//   BM_AsyncVsSync_Read/bytes/depth    the same asynchronous reads against
//       synchronous FT_ReadPipe calls of the same size (ratio: sync time /
//       async time);
//   BM_Small_{Read,Write}/bytes        FT_ReadPipe / FT_WritePipe of 4 KiB
//       against raw synchronous libusb (libusb_bulk_transfer) with an event
//       thread running;
//   BM_Portable_{Large,Small}_{Read,Write}/bytes  with --library=SO and
//       --portable=SO: the same FT_ReadPipe / FT_WritePipe calls through the
//       portable libfifolynx.so the jar ships against this build's
//       libfifolynx.so, both loaded with dlopen (ratio: this build's time /
//       the portable one's; its libc++ is linked in statically).
//
// The rig turns every ioctl into a round trip to its handler thread, so only
// the ratios mean anything.  --rounds=N sets the rounds (default 9); the
// smoke test runs one short round of each.
//
// Runs under the umockdev preload: umockdev-wrapper fifolynx_throughput_bench.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_chip.hpp"
#include "d3er_api.h"
#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"
#include "pipe.hpp"
#include "protocol.hpp"
#include "raw_device.hpp"

namespace {

namespace emu = fifolynx::emu;
using clock_type = std::chrono::steady_clock;

constexpr uint32_t KiB = 1u << 10;
constexpr uint32_t MiB = 1u << 20;

// Set up once in main, owner thread only (benchmarks run on the main thread).
struct rig {
    std::unique_ptr<emu::testbed> bed;
    std::shared_ptr<emu::ft60x_model> model;
    int id = -1;
    uint32_t location = 0;
    int rounds = 9;
    bool smoke = false;
};
rig the_rig;

// A libfifolynx.so loaded on its own (RTLD_LOCAL: its FT_* functions call
// each other, not those of the program or of another copy).
struct shared_library {
    std::string path;
    void* handle = nullptr;
    decltype(&FT_CreateDeviceInfoList) create_list = nullptr;
    decltype(&FT_Create) create = nullptr;
    decltype(&FT_Close) close = nullptr;
    decltype(&FT_ReadPipe) read = nullptr;
    decltype(&FT_WritePipe) write = nullptr;

    explicit shared_library(std::string file) : path(std::move(file)) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error("dlopen " + path + ": " + dlerror());
        bind(create_list, "FT_CreateDeviceInfoList");
        bind(create, "FT_Create");
        bind(close, "FT_Close");
        bind(read, "FT_ReadPipe");
        bind(write, "FT_WritePipe");
    }
    shared_library(const shared_library&) = delete;
    shared_library& operator=(const shared_library&) = delete;
    // Not closed: the library stays loaded until the process ends (-z nodelete).

  private:
    template <typename F>
    void bind(F& f, const char* name) {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f) throw std::runtime_error(path + " has no " + name);
    }
};
// With --library and --portable (main), owner thread only.
std::unique_ptr<shared_library> system_library;
std::unique_ptr<shared_library> portable_library;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// ------------------------------------------------------------ the two sides

// The device through the library, for one side of one round.
class lib_device {
  public:
    lib_device() {
        void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(the_rig.location));
        for (int tries = 0; tries < 500; ++tries) {
            uint32_t count = 0;
            FT_CreateDeviceInfoList(&count);
            if (FT_Create(arg, FT_OPEN_BY_LOCATION, &handle_) == FT_OK) return;
            handle_ = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("FT_Create failed");
    }
    ~lib_device() { FT_Close(handle_); }
    lib_device(const lib_device&) = delete;
    lib_device& operator=(const lib_device&) = delete;
    FT_HANDLE get() const { return handle_; }

  private:
    FT_HANDLE handle_ = nullptr;
};

using raw_device_base = fifolynx::bench::raw_device;

// The device with plain libusb and an event thread of its own, as the
// library has.
struct raw_device : raw_device_base {
    raw_device() : raw_device_base(the_rig.location, events::own_thread) {}
};

// Raw libusb asynchronous transfers on one endpoint: `count` transfers of
// `size` bytes each (each one pieces of at most `piece` bytes), `depth`
// pieces in flight; each transfer's start-session command is sent first
// (synchronously when `sync_command`, else asynchronously with the data
// submitted from its completion), and every resubmission is made from a
// completion on the event thread.  The caller waits once for all of it.
class raw_stream {
  public:
    raw_stream(libusb_device_handle* handle, uint8_t ep, uint8_t* buffer, uint32_t size, uint32_t count, uint32_t piece,
               unsigned depth, bool sync_command)
        : handle_(handle),
          ep_(ep),
          buffer_(buffer),
          size_(size),
          count_(count),
          piece_(piece),
          depth_(depth),
          sync_command_(sync_command) {}

    bool run() {
        std::unique_lock guard(lock_);
        if (sync_command_) {
            // One transfer: its command, then its pieces, `depth` in flight.
            auto frame = vezari3do::protocol::make_session_command(vezari3do::protocol::session_command::start_session,
                                                                   ep_, size_);
            int done = 0;
            guard.unlock();
            if (libusb_bulk_transfer(handle_, 0x01, frame.data(), int(frame.size()), &done, 1000) != 0) return false;
            guard.lock();
            for (unsigned i = 0; i < depth_ && next_offset_ < size_; ++i) submit_piece_locked();
        } else {
            for (unsigned i = 0; i < depth_ && started_ < count_; ++i) start_transfer_locked();
        }
        while (in_flight_ > 0 || (!failed_ && (sync_command_ ? next_offset_ < size_ : finished_ < count_)))
            cond_.wait(guard);
        return !failed_;
    }

  private:
    struct slot {
        raw_stream* owner;
        uint32_t transfer;  // index of the transfer (async mode)
        vezari3do::protocol::session_frame frame;
    };

    static void LIBUSB_CALL on_command(libusb_transfer* t) {
        auto* s = static_cast<slot*>(t->user_data);
        raw_stream& self = *s->owner;
        std::lock_guard guard(self.lock_);
        --self.in_flight_;
        if (t->status != LIBUSB_TRANSFER_COMPLETED) {
            self.fail_locked();
        } else {
            // The data of this transfer, one piece (async transfers fit one).
            libusb_fill_bulk_transfer(t, self.handle_, self.ep_, self.buffer_ + size_t{s->transfer % 8} * self.size_,
                                      int(self.size_), &raw_stream::on_data, s, 0);
            if (libusb_submit_transfer(t) == 0) {
                ++self.in_flight_;
                return;
            }
            self.fail_locked();
        }
        libusb_free_transfer(t);
        delete s;
    }

    static void LIBUSB_CALL on_data(libusb_transfer* t) {
        auto* s = static_cast<slot*>(t->user_data);
        raw_stream& self = *s->owner;
        const libusb_transfer_status status = t->status;
        libusb_free_transfer(t);
        delete s;
        std::lock_guard guard(self.lock_);
        --self.in_flight_;
        if (status != LIBUSB_TRANSFER_COMPLETED) {
            self.fail_locked();
            return;
        }
        if (self.sync_command_) {
            if (self.next_offset_ < self.size_) self.submit_piece_locked();
        } else {
            ++self.finished_;
            if (self.started_ < self.count_) self.start_transfer_locked();
        }
        self.cond_.notify_all();
    }

    void start_transfer_locked() {
        auto* s = new slot{this, started_++, {}};
        s->frame =
            vezari3do::protocol::make_session_command(vezari3do::protocol::session_command::start_session, ep_, size_);
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle_, 0x01, s->frame.data(), int(s->frame.size()), &raw_stream::on_command, s,
                                  1000);
        if (libusb_submit_transfer(t) != 0) {
            libusb_free_transfer(t);
            delete s;
            fail_locked();
            return;
        }
        ++in_flight_;
    }

    void submit_piece_locked() {
        const uint32_t n = std::min(piece_, size_ - next_offset_);
        auto* s = new slot{this, 0, {}};
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(t, handle_, ep_, buffer_ + next_offset_, int(n), &raw_stream::on_data, s, 0);
        if (libusb_submit_transfer(t) != 0) {
            libusb_free_transfer(t);
            delete s;
            fail_locked();
            return;
        }
        next_offset_ += n;
        ++in_flight_;
    }

    void fail_locked() {
        failed_ = true;
        cond_.notify_all();
    }

    libusb_device_handle* handle_;
    uint8_t ep_;
    uint8_t* buffer_;
    uint32_t size_;
    uint32_t count_;
    uint32_t piece_;
    unsigned depth_;
    bool sync_command_;
    std::mutex lock_;
    std::condition_variable cond_;
    // guarded by lock_
    uint32_t next_offset_ = 0;
    uint32_t started_ = 0;
    uint32_t finished_ = 0;
    unsigned in_flight_ = 0;
    bool failed_ = false;
};

// ------------------------------------------------------------ rounds

// Bytes waiting on the chip for a read, outside the timed part.
void prepare(bool read, size_t bytes) {
    the_rig.bed->clear_traffic(the_rig.id);  // the rig keeps every payload otherwise
    if (read) {
        std::vector<uint8_t> data(bytes, 0x5A);
        the_rig.model->inject(0, data, false);
    }
}

// One side of a round: seconds of its timed part, or a negative value when
// it failed.
using side = std::function<double()>;

void run_rounds(benchmark::State& state, const side& library, const side& baseline) {
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int round = 0; round < the_rig.rounds; ++round) {
            double lib = 0;
            double raw = 0;
            if (round % 2 == 0) {
                lib = library();
                raw = baseline();
            } else {
                raw = baseline();
                lib = library();
            }
            if (lib <= 0 || raw <= 0) {
                state.SkipWithError("a transfer failed");
                return;
            }
            ratios.push_back(raw / lib);
        }
    }
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty()) return;
    state.counters["ratio_median"] = ratios[ratios.size() / 2];
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
    state.counters["rounds"] = double(ratios.size());
}

// FT_ReadPipe / FT_WritePipe of `size` bytes, `reps` times.
double lib_sync(bool read, uint32_t size, int reps) {
    lib_device dev;
    std::vector<uint8_t> buffer(size, 0x5A);
    double total = 0;
    for (int i = 0; i < reps; ++i) {
        prepare(read, size);
        uint32_t moved = 0;
        const auto start = clock_type::now();
        const FT_STATUS status = read ? FT_ReadPipe(dev.get(), 0x82, buffer.data(), size, &moved, 60000)
                                      : FT_WritePipe(dev.get(), 0x02, buffer.data(), size, &moved, 60000);
        total += seconds_since(start);
        if (status != FT_OK || moved != size) return -1;
    }
    return total;
}

// Raw: the command, then `size` bytes in pieces of `piece`, `depth` in flight.
double raw_pieces(bool read, uint32_t size, uint32_t piece, unsigned depth, int reps) {
    raw_device dev;
    std::vector<uint8_t> buffer(size, 0x5A);
    double total = 0;
    for (int i = 0; i < reps; ++i) {
        prepare(read, size);
        const auto start = clock_type::now();
        raw_stream stream(dev.get(), read ? 0x82 : 0x02, buffer.data(), size, 1, piece, depth, true);
        const bool ok = stream.run();
        total += seconds_since(start);
        if (!ok) return -1;
    }
    return total;
}

// Raw synchronous: the command and the data with libusb_bulk_transfer.
double raw_sync(bool read, uint32_t size, int reps) {
    raw_device dev;
    std::vector<uint8_t> buffer(size, 0x5A);
    const uint8_t ep = read ? 0x82 : 0x02;
    auto frame =
        vezari3do::protocol::make_session_command(vezari3do::protocol::session_command::start_session, ep, size);
    double total = 0;
    for (int i = 0; i < reps; ++i) {
        prepare(read, size);
        int done = 0;
        const auto start = clock_type::now();
        const bool ok = libusb_bulk_transfer(dev.get(), 0x01, frame.data(), int(frame.size()), &done, 1000) == 0 &&
                        libusb_bulk_transfer(dev.get(), ep, buffer.data(), int(size), &done, 60000) == 0 &&
                        done == int(size);
        total += seconds_since(start);
        if (!ok) return -1;
    }
    return total;
}

// `count` asynchronous transfers of `size` bytes with `depth` records in
// flight; each record is started again as soon as its result is fetched.
double lib_async(bool read, uint32_t size, unsigned depth, uint32_t count) {
    lib_device dev;
    std::vector<uint8_t> buffer(size_t{depth} * size, 0x5A);
    std::vector<FT_OVERLAPPED> records(depth);
    for (auto& r : records) FT_InitializeOverlapped(dev.get(), &r);
    prepare(read, size_t{count} * size);
    bool ok = true;
    const auto start = clock_type::now();
    auto begin = [&](uint32_t k) {
        uint8_t* at = buffer.data() + size_t{k % depth} * size;
        return read ? FT_ReadPipeAsync(dev.get(), 0x82, at, size, &records[k % depth])
                    : FT_WritePipeAsync(dev.get(), 0x02, at, size, &records[k % depth]);
    };
    uint32_t started = 0;
    for (; started < std::min<uint32_t>(depth, count); ++started) ok = ok && begin(started) == FT_IO_PENDING;
    for (uint32_t k = 0; k < count && ok; ++k) {
        uint32_t moved = 0;
        ok = FT_GetOverlappedResult(dev.get(), &records[k % depth], &moved, 1) == FT_OK && moved == size;
        if (ok && started < count) ok = begin(started++) == FT_IO_PENDING;
    }
    const double seconds = seconds_since(start);
    for (auto& r : records) {
        uint32_t moved = 0;
        FT_CancelOverlapped(dev.get(), &r);
        FT_GetOverlappedResult(dev.get(), &r, &moved, 1);
        FT_ReleaseOverlapped(dev.get(), &r);
    }
    return ok ? seconds : -1;
}

double raw_async(bool read, uint32_t size, unsigned depth, uint32_t count) {
    raw_device dev;
    std::vector<uint8_t> buffer(size_t{8} * size, 0x5A);
    prepare(read, size_t{count} * size);
    const auto start = clock_type::now();
    raw_stream stream(dev.get(), read ? 0x82 : 0x02, buffer.data(), size, count, size, depth, false);
    const bool ok = stream.run();
    const double seconds = seconds_since(start);
    return ok ? seconds : -1;
}

// lib_sync through a library loaded with dlopen.
double shared_sync(const shared_library& lib, bool read, uint32_t size, int reps) {
    void* arg = reinterpret_cast<void*>(static_cast<uintptr_t>(the_rig.location));
    FT_HANDLE handle = nullptr;
    for (int tries = 0; tries < 500 && !handle; ++tries) {
        uint32_t count = 0;
        lib.create_list(&count);
        if (lib.create(arg, FT_OPEN_BY_LOCATION, &handle) != FT_OK) {
            handle = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!handle) return -1;
    std::vector<uint8_t> buffer(size, 0x5A);
    double total = 0;
    for (int i = 0; i < reps && total >= 0; ++i) {
        prepare(read, size);
        uint32_t moved = 0;
        const auto start = clock_type::now();
        const FT_STATUS status = read ? lib.read(handle, 0x82, buffer.data(), size, &moved, 60000)
                                      : lib.write(handle, 0x02, buffer.data(), size, &moved, 60000);
        total += seconds_since(start);
        if (status != FT_OK || moved != size) total = -1;
    }
    lib.close(handle);
    return total;
}

int reps_for(uint32_t size) {
    if (the_rig.smoke) return 1;
    return size >= 16 * MiB ? 3 : size >= MiB ? 8 : 200;
}

uint32_t async_count(uint32_t size) {
    if (the_rig.smoke) return 8;
    return size >= MiB ? 24 : 96;
}

// ------------------------------------------------------------ benchmarks

void large(benchmark::State& state, bool read) {
    const auto size = uint32_t(state.range(0));
    const uint32_t piece = vezari3do::bulk_piece_size();
    const unsigned depth = vezari3do::bulk_pipe_budget() / piece;
    run_rounds(
        state, [&] { return lib_sync(read, size, reps_for(size)); },
        [&] { return raw_pieces(read, size, piece, depth, reps_for(size)); });
}
void BM_Large_Read(benchmark::State& state) { large(state, true); }
void BM_Large_Write(benchmark::State& state) { large(state, false); }

void pieces(benchmark::State& state, bool read) {
    const uint32_t size = the_rig.smoke ? 4 * MiB : 40 * MiB;
    vezari3do::set_bulk_piece_size(uint32_t(state.range(0)));
    vezari3do::set_bulk_pipe_budget(uint32_t(state.range(1)));
    run_rounds(
        state, [&] { return lib_sync(read, size, 1); }, [&] { return raw_pieces(read, size, 2 * MiB, 4, 1); });
    vezari3do::set_bulk_piece_size(0);
    vezari3do::set_bulk_pipe_budget(0);
}
void BM_Pieces_Read(benchmark::State& state) { pieces(state, true); }
void BM_Pieces_Write(benchmark::State& state) { pieces(state, false); }

void async(benchmark::State& state, bool read) {
    const auto size = uint32_t(state.range(0));
    const auto depth = unsigned(state.range(1));
    run_rounds(
        state, [&] { return lib_async(read, size, depth, async_count(size)); },
        [&] { return raw_async(read, size, depth, async_count(size)); });
}
void BM_Async_Read(benchmark::State& state) { async(state, true); }
void BM_Async_Write(benchmark::State& state) { async(state, false); }

void BM_AsyncVsSync_Read(benchmark::State& state) {
    const auto size = uint32_t(state.range(0));
    const auto depth = unsigned(state.range(1));
    const uint32_t count = async_count(size);
    run_rounds(
        state, [&] { return lib_async(true, size, depth, count); }, [&] { return lib_sync(true, size, int(count)); });
}

void small(benchmark::State& state, bool read) {
    const auto size = uint32_t(state.range(0));
    run_rounds(
        state, [&] { return lib_sync(read, size, reps_for(size)); },
        [&] { return raw_sync(read, size, reps_for(size)); });
}
void BM_Small_Read(benchmark::State& state) { small(state, true); }
void BM_Small_Write(benchmark::State& state) { small(state, false); }

void portable(benchmark::State& state, bool read) {
    const auto size = uint32_t(state.range(0));
    run_rounds(
        state, [&] { return shared_sync(*portable_library, read, size, reps_for(size)); },
        [&] { return shared_sync(*system_library, read, size, reps_for(size)); });
}
void BM_Portable_Large_Read(benchmark::State& state) { portable(state, true); }
void BM_Portable_Large_Write(benchmark::State& state) { portable(state, false); }
void BM_Portable_Small_Read(benchmark::State& state) { portable(state, true); }
void BM_Portable_Small_Write(benchmark::State& state) { portable(state, false); }

void configure(benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK(BM_Large_Read)->Arg(16 * MiB)->Arg(40 * MiB)->Apply(configure);
BENCHMARK(BM_Large_Write)->Arg(16 * MiB)->Arg(40 * MiB)->Apply(configure);
void piece_grid(benchmark::internal::Benchmark* b) {
    for (auto [piece, budget] : {std::pair{2 * MiB, 8 * MiB},
                                 {2 * MiB, 4 * MiB},
                                 {1 * MiB, 8 * MiB},
                                 {1 * MiB, 4 * MiB},
                                 {512 * KiB, 4 * MiB},
                                 {256 * KiB, 2 * MiB}})
        b->Args({piece, budget});
    configure(b);
}
BENCHMARK(BM_Pieces_Read)->Apply(piece_grid);
BENCHMARK(BM_Pieces_Write)->Apply(piece_grid);
void async_grid(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{64 * KiB, 1 * MiB}, {4, 8}});
    configure(b);
}
BENCHMARK(BM_Async_Read)->Apply(async_grid);
BENCHMARK(BM_Async_Write)->Apply(async_grid);
BENCHMARK(BM_AsyncVsSync_Read)->Args({64 * KiB, 4})->Args({64 * KiB, 8})->Apply(configure);
BENCHMARK(BM_Small_Read)->Arg(4 * KiB)->Apply(configure);
BENCHMARK(BM_Small_Write)->Arg(4 * KiB)->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            the_rig.rounds = std::max(1, std::stoi(arg.substr(9)));
        } else if (arg == "--smoke") {
            the_rig.smoke = true;
            the_rig.rounds = 1;
        } else if (arg.rfind("--library=", 0) == 0) {
            system_library = std::make_unique<shared_library>(arg.substr(10));
        } else if (arg.rfind("--portable=", 0) == 0) {
            portable_library = std::make_unique<shared_library>(arg.substr(11));
        } else {
            args.push_back(argv[i]);
        }
    }
    if (system_library && portable_library) {
        benchmark::RegisterBenchmark("BM_Portable_Large_Read", BM_Portable_Large_Read)->Arg(16 * MiB)->Apply(configure);
        benchmark::RegisterBenchmark("BM_Portable_Large_Write", BM_Portable_Large_Write)
            ->Arg(16 * MiB)
            ->Apply(configure);
        benchmark::RegisterBenchmark("BM_Portable_Small_Read", BM_Portable_Small_Read)->Arg(4 * KiB)->Apply(configure);
        benchmark::RegisterBenchmark("BM_Portable_Small_Write", BM_Portable_Small_Write)
            ->Arg(4 * KiB)
            ->Apply(configure);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    the_rig.bed = std::make_unique<emu::testbed>();
    const fifolynx::bench::bench_chip chip = fifolynx::bench::plug_bench_chip(*the_rig.bed);
    the_rig.model = chip.model;
    the_rig.id = chip.id;
    the_rig.location = chip.location;
    int ret = 0;
    try {
        { lib_device first; }  // listed and openable before the first benchmark
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ret = 1;
    }
    benchmark::Shutdown();
    the_rig.bed.reset();
    return ret;
}
