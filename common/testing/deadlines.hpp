// Deadlines for the waits of the test programs (GoogleTest), on Linux and
// under Wine alike.  Including this header gives every test case of the
// program its deadline, and the program's end after its last case.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace fifolynx::test_deadlines {

// Every wait of a test has a deadline of its own, far longer than the rig
// takes on a loaded machine and far shorter than ctest's limit (300 s), so
// that a fault which makes something never happen fails the test with a
// message that names what was awaited, instead of a hang until ctest kills
// the program:
// - wait_until(what, condition): polls a condition; at its deadline the
//   test fails ("waited 20000 ms for <what>") and the call returns false.
// - bounded(what, call): runs a blocking call (a join, FT_Close, a session's
//   end, a wait on the library) under the watchdog.  A thread stuck in a
//   blocking call cannot be taken back, so at the deadline the program
//   prints "<test>: waited 20000 ms for <what>" and ends at once (exit code
//   1): the cases after it would only hang on what it left behind.
// - each test case as a whole has case_limit, and the program's end after
//   its last case (the device library's session teardown at exit, the
//   Windows layer's threads) has exit_limit: the same watchdog ends the
//   program with such a message.

inline constexpr std::chrono::milliseconds wait_limit{20'000};   // one condition, one blocking call
inline constexpr std::chrono::milliseconds case_limit{120'000};  // one test case, all its waits
// From the last case to the end of the program: what is still open closes
// and the library's threads stop, each woken at once (the device library's
// event thread idles in rounds of 10 s), and no transfer's time-out is
// waited out.
inline constexpr std::chrono::milliseconds exit_limit{5'000};

// Ends the program when an armed deadline passes.  Its state is never
// destroyed and its thread never joined, so it keeps watching while the
// program's static objects go at exit.
class watchdog {
  public:
    // Until disarm(token): `limit` from now the program prints
    // "<test>: waited <limit> ms for <what>" and ends with exit code 1.
    static uint64_t arm(std::chrono::milliseconds limit, std::string what) {
        std::string test;
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
            test = std::string(info->test_suite_name()) + "." + info->name();
        state& s = get();
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.started) {
            std::thread(watch).detach();
            s.started = true;
        }
        const uint64_t token = ++s.last;
        s.armed[token] = {
            std::chrono::steady_clock::now() + limit, limit,
            (test.empty() ? "" : test + ": ") + "waited " + std::to_string(limit.count()) + " ms for " + what};
        s.changed.notify_all();
        return token;
    }
    static void disarm(uint64_t token) {
        state& s = get();
        std::lock_guard<std::mutex> guard(s.lock);
        s.armed.erase(token);
    }

  private:
    struct deadline {
        std::chrono::steady_clock::time_point at;
        std::chrono::milliseconds limit;
        std::string message;
    };
    struct state {
        std::mutex lock;
        std::condition_variable changed;
        bool started = false;                // guarded by lock
        uint64_t last = 0;                   // guarded by lock
        std::map<uint64_t, deadline> armed;  // guarded by lock
    };
    static state& get() {
        static state* instance = new state;  // never destroyed: see the class comment
        return *instance;
    }
    static void watch() {
        state& s = get();
        std::unique_lock<std::mutex> guard(s.lock);
        for (;;) {
            const auto first = std::min_element(s.armed.begin(), s.armed.end(),
                                                [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
            if (first == s.armed.end()) {
                s.changed.wait(guard);
                continue;
            }
            // A copy: the deadline may be disarmed (erased) during the wait.
            const auto at = first->second.at;
            if (std::chrono::steady_clock::now() < at) {
                s.changed.wait_until(guard, at);
                continue;
            }
            const std::string line = "FAILED " + first->second.message + "; ending the program\n";
            std::fflush(stdout);
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            // No destructor, no exit handler: they could wait on what is stuck.
            std::_Exit(1);
        }
    }
};

// Polls `condition` until it holds; at `limit` the test fails with "waited
// <limit> ms for <what>" and the result is false.
inline bool wait_until(const std::string& what, const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs a blocking call under the watchdog (see above) and gives its result.
template <class Call>
decltype(auto) bounded(const std::string& what, Call&& call, std::chrono::milliseconds limit = wait_limit) {
    struct armed {
        uint64_t token;
        ~armed() { watchdog::disarm(token); }
    } guard{watchdog::arm(limit, what)};
    return std::forward<Call>(call)();
}

// Joins a thread under the watchdog.
inline void bounded_join(std::thread& thread, const std::string& what, std::chrono::milliseconds limit = wait_limit) {
    if (thread.joinable())
        bounded(
            what, [&] { thread.join(); }, limit);
}

// Gives every test case its case_limit, and the program's end its
// exit_limit.  The exit deadline is armed after the last case and disarmed
// by a handler that std::exit runs after the static objects made during the
// tests (the device library's session) have gone: it is registered before
// them.
class deadline_listener : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo& info) override {
        current = watchdog::arm(case_limit, std::string("the end of the test case ") + info.test_suite_name() + "." +
                                                info.name() + " (a wait without its own deadline?)");
    }
    void OnTestEnd(const ::testing::TestInfo&) override { watchdog::disarm(current); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        exit_token().store(
            watchdog::arm(exit_limit, "the program's end after its last test (what the libraries tear down at exit)"));
    }
    static std::atomic<uint64_t>& exit_token() {
        static std::atomic<uint64_t> token{0};
        return token;
    }

  private:
    uint64_t current = 0;
};

inline const bool deadlines_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new deadline_listener);
    std::atexit(+[] {
        if (const uint64_t token = deadline_listener::exit_token().load()) watchdog::disarm(token);
    });
    return true;
}();

}  // namespace fifolynx::test_deadlines
