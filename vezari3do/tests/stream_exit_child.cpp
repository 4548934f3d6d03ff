// The process that test_stream_teardown runs as a child: opens the emulated
// FT601 at LOCATION, turns streaming on for pipes 0x02 and 0x83, starts two
// threads that keep switching pipes 0x82 and 0x03 on and off and a thread
// that moves data through the chip's loopback, says "ready" on stdout once
// all three have got going, and then calls exit(0) with the device open and
// those threads still inside their calls.  The session's teardown at exit
// must stop every pipe that still streams.
//
//   stream_exit_child LOCATION
#include "d3er_api.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "stream_exit_child: %s\n", why.c_str());
    std::exit(9);
}

std::atomic<unsigned> switches{0};
std::atomic<unsigned> rounds{0};

void keep_switching(FT_HANDLE device, uint8_t pipe_id) {
    for (;;) {
        if (FT_SetStreamPipe(device, 0, 0, pipe_id, 8192) == FT_OK &&
            FT_ClearStreamPipe(device, 0, 0, pipe_id) == FT_OK)
            switches.fetch_add(1);
    }
}

void keep_moving(FT_HANDLE device) {
    std::vector<uint8_t> block(4096, 0x5A);
    std::vector<uint8_t> got(block.size());
    for (;;) {
        uint32_t moved = 0;
        if (FT_WritePipe(device, 0x02, block.data(), 4096, &moved, 1000) == FT_OK &&
            FT_ReadPipe(device, 0x82, got.data(), 4096, &moved, 1000) == FT_OK)
            rounds.fetch_add(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: stream_exit_child LOCATION");
    const auto location = static_cast<uintptr_t>(std::strtoul(argv[1], nullptr, 0));
    FT_HANDLE device = nullptr;
    const FT_STATUS opened = FT_Create(reinterpret_cast<void*>(location), FT_OPEN_BY_LOCATION, &device);
    if (opened != FT_OK) fail("FT_Create gave " + std::to_string(opened));
    if (FT_SetStreamPipe(device, 0, 0, 0x02, 4096) != FT_OK || FT_SetStreamPipe(device, 0, 0, 0x83, 4096) != FT_OK)
        fail("streaming was refused");
    // Never joined: they are still running when exit() tears the session down.
    std::thread(keep_switching, device, 0x82).detach();
    std::thread(keep_switching, device, 0x03).detach();
    std::thread(keep_moving, device).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (switches.load() < 6 || rounds.load() < 3) {
        if (std::chrono::steady_clock::now() > deadline) fail("the threads did not get going within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::exit(0);
}
