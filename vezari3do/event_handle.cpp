/*
 * Keeps one flag under a lock, so several set() calls before a wait release just one waiter.
 */
#include "event_handle.hpp"

namespace vezari3do {

void event_handle::set() {
    {
        lock_guard guard(lock);
        flag.store(true);
    }
    cond.notify_all();
}

void event_handle::wait() {
    unique_lock guard(lock);
    guard.wait(cond, [this] { return flag.load(); });
    flag.store(false);
}

bool event_handle::wait_until(std::chrono::steady_clock::time_point deadline) {
    unique_lock guard(lock);
    const bool was_set = guard.wait_until(cond, deadline, [this] { return flag.load(); });
    // After a timeout this changes nothing: the flag was just found clear under the lock.
    flag.store(false);
    return was_set;
}

}  // namespace vezari3do
