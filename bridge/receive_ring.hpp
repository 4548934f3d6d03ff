// The process-wide receive ring between the bridge's filler and Java.
//
// 65536 bytes with two 16-bit indices that count modulo 65536; equal indices
// mean empty, so at most 65535 bytes are ever unread.
//
// Threads:
//   producer  the bridge's filler thread (one per connected device, never two
//             at once).  Only fill() stores bytes and advances the write
//             index.  fill_lock_ serialises producers all the same, so the
//             ring stays safe for any number of them; with the bridge's single
//             filler it is never contended.
//   consumer  one Java reader thread.  Only drain() advances the read index.
//   anyone    unread() and room() may be called from any thread.
//
// The write index is published (release) only after the bytes it covers are
// stored, and the read index only after the bytes it frees were copied out
// (sequentially consistent, for the hand-over with a producer that waits for
// room: see room_for_waiter); each side loads the other's index with acquire.
// Unread bytes are never overwritten: a producer takes at most the free room,
// and what does not fit stays in the device until the consumer has made room.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace fifolynx::bridge {

class receive_ring {
  public:
    static constexpr uint32_t size = 65536;
    static constexpr uint32_t max_unread = size - 1;

    receive_ring() = default;
    receive_ring(const receive_ring&) = delete;
    receive_ring& operator=(const receive_ring&) = delete;

    // Number of unread bytes, 0 to 65535.
    uint32_t unread() const noexcept {
        const uint16_t w = write_.load(std::memory_order_acquire);
        const uint16_t r = read_.load(std::memory_order_acquire);
        return static_cast<uint16_t>(w - r);
    }

    // Free room, 0 to 65535: what a producer may store now.  It only grows
    // until the producer stores again.
    uint32_t room() const noexcept { return max_unread - unread(); }

    // Producer: takes up to `announced` bytes through `reader`, in one read.
    // `reader(uint8_t* dst, uint32_t len)` returns the number of bytes it
    // stored at dst (at most len; larger answers are clamped).  The bytes go
    // straight into the ring when they fit before its end; a fill that would
    // cross the end reads into the producer's staging area and copies the
    // bytes to the two parts (up to the end, then from index 0), so every
    // fill is one read of the whole length, never into unread bytes.  A short
    // read advances the write index by what arrived.  Returns the number of
    // bytes stored.
    template <class Reader>
    uint32_t fill(uint32_t announced, Reader&& reader) {
        std::lock_guard<std::mutex> lock(fill_lock_);
        const uint16_t w = write_.load(std::memory_order_relaxed);  // only producers store it, under fill_lock_
        const uint16_t r = read_.load(std::memory_order_acquire);
        const uint32_t room = max_unread - static_cast<uint16_t>(w - r);
        const uint32_t wanted = std::min(announced, room);
        if (wanted == 0) return 0;
        const uint32_t first = std::min(wanted, size - w);
        uint32_t got = 0;
        if (first == wanted) {
            got = std::min<uint32_t>(reader(bytes_ + w, wanted), wanted);
        } else {
            got = std::min<uint32_t>(reader(staging_, wanted), wanted);
            const uint32_t head = std::min(got, first);
            std::memcpy(bytes_ + w, staging_, head);
            std::memcpy(bytes_, staging_ + head, got - head);
        }
        write_.store(static_cast<uint16_t>(w + got), std::memory_order_release);
        return got;
    }

    // For a producer that is about to wait for room: it first announces that
    // it waits (a sequentially consistent store of its own flag), then looks
    // at the room with this.  drain() stores the read index sequentially
    // consistent and the consumer then looks at the flag (sequentially
    // consistent too), so either the consumer sees the flag and wakes the
    // producer, or the producer sees the room: no wake-up is lost.
    uint32_t room_for_waiter() const noexcept {
        const uint16_t w = write_.load(std::memory_order_acquire);
        const uint16_t r = read_.load(std::memory_order_seq_cst);
        return max_unread - static_cast<uint16_t>(w - r);
    }

    // Consumer: hands up to `max` unread bytes to `sink(const uint8_t* src,
    // uint32_t len, uint32_t offset)` in order, once or, across the ring's end,
    // twice (offset = position in the caller's destination).  `sink` returns
    // false when it could not take the bytes; then nothing is consumed and
    // drain returns -1.  Otherwise the read index advances by the count, which
    // is returned.
    template <class Sink>
    int32_t drain(uint32_t max, Sink&& sink) {
        const uint16_t r = read_.load(std::memory_order_relaxed);  // only the consumer stores it
        const uint16_t w = write_.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(max, static_cast<uint16_t>(w - r));
        if (n == 0) return 0;
        const uint32_t first = std::min(n, size - r);
        if (!sink(static_cast<const uint8_t*>(bytes_ + r), first, uint32_t{0})) return -1;
        if (n > first && !sink(static_cast<const uint8_t*>(bytes_), n - first, first)) return -1;
        read_.store(static_cast<uint16_t>(r + n), std::memory_order_seq_cst);  // see room_for_waiter
        return static_cast<int32_t>(n);
    }

    // Raw indices, for tests and diagnostics.
    uint16_t write_index() const noexcept { return write_.load(std::memory_order_acquire); }
    uint16_t read_index() const noexcept { return read_.load(std::memory_order_acquire); }

  private:
    std::mutex fill_lock_;            // serialises producers
    std::atomic<uint16_t> write_{0};  // atomic; stored by the producer holding fill_lock_
    std::atomic<uint16_t> read_{0};   // atomic; stored by the consumer only
    uint8_t bytes_[size] = {};        // [read, write) owned by the consumer, the rest by the producer
    uint8_t staging_[size] = {};      // the producer's, under fill_lock_: a fill that crosses the end
};

}  // namespace fifolynx::bridge
