// A long run through the emulator: hundreds of MiB written to a looping FT601
// and read back through the device library.  Neither the rig's traffic log
// nor the model's record of OUT bytes keeps every byte moved, so the
// emulator's memory stays within a bound instead of growing with the run.
#include "handler_rig.hpp"

#include <cstdio>
#include <fstream>
#include <string>

using namespace handler_rig;

namespace {

constexpr size_t MiB = size_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The process's resident set (VmRSS), in bytes; 0 when unreadable.
size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long kib = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kib) == 1) return size_t{kib} * 1024;
    }
    return 0;
}

TEST(long_run, emulator_memory_stays_bounded_over_hundreds_of_MiB) {
    emu::ft60x_options options;
    options.loopback = true;
    options.auto_notify = false;  // read back directly, no notifications
    opened dev(options);
    constexpr uint32_t block = 8 * MiB;
    constexpr int rounds = 48;  // 384 MiB each way
    std::vector<uint8_t> out = pattern(block);
    std::vector<uint8_t> in(block);
    size_t warm = 0;
    for (int round = 0; round < rounds; ++round) {
        out[0] = static_cast<uint8_t>(round);
        out[block - 1] = static_cast<uint8_t>(~round);
        uint32_t moved = 0;
        ASSERT_EQ(FT_WritePipe(dev.handle, 0x02, out.data(), block, &moved, 0), FT_OK) << "round " << round;
        ASSERT_EQ(moved, block);
        ASSERT_EQ(FT_ReadPipe(dev.handle, 0x82, in.data(), block, &moved, 0), FT_OK) << "round " << round;
        ASSERT_EQ(moved, block);
        ASSERT_TRUE(in == out) << "round " << round;
        // By then the log's payload budget is full and every buffer of the
        // path has been allocated once.
        if (round == 3) warm = resident_bytes();
    }
    const size_t end = resident_bytes();
    std::printf("resident: %zu MiB after 32 MiB each way, %zu MiB after %zu MiB each way\n", warm / MiB, end / MiB,
                size_t{rounds} * block / MiB);

    // The rig's own accounting: within its bounds.
    EXPECT_LE(environment::get().traffic_payload_bytes(dev.id), emu::testbed::default_traffic_payload_bytes);
    const auto traffic = dev.traffic();
    EXPECT_LE(traffic.size(), emu::testbed::default_traffic_entries);
    // Sizes stay for every entry, payloads only for the most recent ones.
    size_t logged = 0;
    for (const auto& t : on_endpoint(traffic, 0x02)) logged += t.length;
    EXPECT_EQ(logged, size_t{rounds} * block);
    const auto record = dev.model->out_bytes(0);
    EXPECT_LE(record.size(), emu::emulated_device::out_record_limit + emu::emulated_device::out_record_limit / 4);
    ASSERT_GE(record.size(), size_t{block});
    EXPECT_TRUE(std::equal(out.begin(), out.end(), record.end() - block)) << "the record keeps the latest bytes";

    // The process: the run moved 352 MiB each way after the warm-up; what
    // keeps every byte would grow by about three times that.  Sanitizers
    // keep freed memory (quarantine, shadow) and are left out.
    if (!sanitized) {
        ASSERT_GT(warm, 0u) << "VmRSS unreadable";
        EXPECT_LT(end, warm + 160 * MiB) << "grew from " << warm / MiB << " MiB to " << end / MiB << " MiB";
    }
}

}  // namespace
