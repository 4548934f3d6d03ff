// An auto-reset event (revision A's GPIO status event).
#pragma once

#include "sync.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

namespace vezari3do {

// Auto-reset event.
class event_handle {
  public:
    void set();
    // Clears the flag; when it was not set, waits once for set().
    void wait();
    // The same with a deadline; true unless the deadline passed.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_ms(uint32_t ms) { return wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)); }

  private:
    mutex lock;
    std::condition_variable cond;
    std::atomic<bool> flag{false};  // atomic; written under lock
};

}  // namespace vezari3do
