// The pieces the device library's test programs share: the library's log
// lines, waits for the bus to settle, the session's device list, small USB
// functions for the rig (a descriptor-only device and a wrapper that records
// releases) and access to the handle behind an FT_HANDLE.  Programs whose
// tests share one testbed include shared_testbed.hpp; the others make their
// own testbeds.
#pragma once

#include "d3er_api.h"
#include "dev_handle.hpp"
#include "ft600_handle.hpp"

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"
#include "testing/deadlines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rig_common {

using namespace std::chrono_literals;
namespace emu = fifolynx::emu;

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Captures what the library logs at `level` while the object lives, or
// until finish().  FT_SetDebug closes the captured stream when the next one
// is set (which flushes it); a duplicate of its descriptor keeps the file
// readable after that.
class log_capture {
  public:
    explicit log_capture(uint32_t level = 3) : stream(std::tmpfile()), fd(stream ? dup(fileno(stream)) : -1) {
        FT_SetDebug(stream, level);
    }
    ~log_capture() {
        finish();
        if (fd >= 0) close(fd);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // What was written so far; the capture goes on.
    std::string text() {
        if (!stream) return captured;
        std::fflush(stream);
        return contents(fd);
    }
    // Stops the capture (the library logs nowhere after it) and returns all
    // that was written.
    std::string finish() {
        if (stream) {
            FT_SetDebug(nullptr, 0);
            stream = nullptr;
            captured = contents(fd);
        }
        return captured;
    }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }
    size_t count(const std::string& line) { return count_of(text(), line); }

    static std::string contents(int fd) {
        std::string all;
        char chunk[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd, chunk, sizeof chunk, at)) > 0; at += n)
            all.append(chunk, static_cast<size_t>(n));
        return all;
    }

  private:
    FILE* stream;
    int fd;
    std::string captured;
};

// ---------------------------------------------------------------- deadlines
// (testing/deadlines.hpp: wait_until, bounded, bounded_join, the limits, and
// the deadline of each test case and of the program's end)

using fifolynx::test_deadlines::bounded;
using fifolynx::test_deadlines::bounded_join;
using fifolynx::test_deadlines::case_limit;
using fifolynx::test_deadlines::exit_limit;
using fifolynx::test_deadlines::wait_limit;
using fifolynx::test_deadlines::wait_until;

// A session or its libusb access ends within this: its threads are woken
// at once, and the event thread's idle round (10 s) is never waited out.
inline constexpr std::chrono::milliseconds session_end_limit{3'000};

// Ends what `owned` holds (a session, a libusb access) under the watchdog.
template <class T>
void end_bounded(std::unique_ptr<T>& owned, const std::string& what) {
    bounded(
        "the end of " + what, [&] { owned.reset(); }, session_end_limit);
}

// FT_Close under the watchdog: it cancels the handle's transfers and waits
// for their completions, for pinned calls to let go, and never for a
// transfer's time-out.
inline FT_STATUS close_bounded(FT_HANDLE handle) {
    return bounded("FT_Close (its transfers cancelled and their completions run)", [&] { return FT_Close(handle); });
}

// FT_GetOverlappedResult with its wait, under the watchdog.
inline FT_STATUS overlapped_result_bounded(FT_HANDLE handle, FT_OVERLAPPED* overlapped, uint32_t* moved,
                                           const std::string& what = "the overlapped transfer's end") {
    return bounded("FT_GetOverlappedResult waiting for " + what,
                   [&] { return FT_GetOverlappedResult(handle, overlapped, moved, 1); });
}

// libusb learns of plugs and unplugs through its own event monitor, so a
// rescan right after a plug may not see the device yet: poll until `done`
// holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Rescans and returns the listed records.
inline std::vector<FT_DEVICE_INFO> listed_devices() {
    uint32_t count = 0;
    if (FT_CreateDeviceInfoList(&count) != FT_OK) return {};
    std::vector<FT_DEVICE_INFO> list(count + 8);
    uint32_t filled = 0;
    if (FT_GetDeviceInfoListEx(list.data(), static_cast<uint32_t>(list.size()), &filled) != FT_OK) return {};
    list.resize(std::min<size_t>(filled, list.size()));
    return list;
}

// The record listed at loc_id after a rescan, if there is one.
inline std::optional<FT_DEVICE_INFO> find_listed(uint32_t loc_id) {
    for (const FT_DEVICE_INFO& info : listed_devices())
        if (info.loc_id == loc_id) return info;
    return std::nullopt;
}

inline bool is_listed(uint32_t loc_id) { return find_listed(loc_id).has_value(); }

// The record listed at loc_id now; an empty record when there is none.
inline FT_DEVICE_INFO listed_record(uint32_t loc_id) { return find_listed(loc_id).value_or(FT_DEVICE_INFO{}); }

// Waits until a record is listed at loc_id (see eventually) and gives it.
inline bool wait_listed(uint32_t loc_id, FT_DEVICE_INFO* out = nullptr) {
    return eventually([&] {
        const auto info = find_listed(loc_id);
        if (info && out) *out = *info;
        return info.has_value();
    });
}

// A device that only has descriptors and strings: every control request
// other than the rig's GET_DESCRIPTOR answers is taken (OUT) or answered
// with `reply_length` zero bytes (IN); bulk and interrupt requests complete
// at once with nothing.
class descriptor_device : public fifolynx::emu::usb_function {
  public:
    descriptor_device(fifolynx::emu::device_descriptor_fields device, fifolynx::emu::config_fields config,
                      std::map<uint8_t, std::string> strings = {})
        : device_(std::move(device)), config_(std::move(config)), strings_(std::move(strings)) {}

    std::vector<uint8_t> device_descriptor() const override { return fifolynx::emu::device_descriptor_bytes(device_); }
    // bNumInterfaces counts interfaces, not alternate settings.
    std::vector<uint8_t> config_descriptor() const override {
        std::vector<uint8_t> bytes = fifolynx::emu::config_descriptor_bytes(config_);
        std::set<uint8_t> numbers;
        for (const auto& itf : config_.interfaces) numbers.insert(itf.number);
        bytes[4] = static_cast<uint8_t>(numbers.size());
        return bytes;
    }
    std::optional<std::string> string_descriptor(uint8_t index) const override {
        auto it = strings_.find(index);
        if (it == strings_.end()) return std::nullopt;
        return it->second;
    }
    fifolynx::emu::control_result control(const fifolynx::emu::setup_packet& setup, std::span<uint8_t> data) override {
        if (setup.request_type & 0x80) {
            size_t n = std::min<size_t>(reply_length, data.size());
            std::fill_n(data.begin(), n, 0);
            return {fifolynx::emu::usb_status::ok, n};
        }
        return {fifolynx::emu::usb_status::ok, data.size()};
    }
    void submit(std::shared_ptr<fifolynx::emu::transfer_request> request) override {
        request->complete(fifolynx::emu::usb_status::ok, 0);
    }
    int claim_interface(int number) override {
        std::lock_guard<std::mutex> guard(lock);
        claims.push_back(number);
        return 0;
    }
    void release_interface(int number) override {
        std::lock_guard<std::mutex> guard(lock);
        releases.push_back(number);
    }

    std::vector<int> claimed() const {
        std::lock_guard<std::mutex> guard(lock);
        return claims;
    }
    std::vector<int> released() const {
        std::lock_guard<std::mutex> guard(lock);
        return releases;
    }

    size_t reply_length = 64;  // set before the device is used

  private:
    fifolynx::emu::device_descriptor_fields device_;
    fifolynx::emu::config_fields config_;
    std::map<uint8_t, std::string> strings_;
    mutable std::mutex lock;
    std::vector<int> claims;    // guarded by lock
    std::vector<int> releases;  // guarded by lock
};

// Descriptor layouts of the chip families as the checks expect them.
inline fifolynx::emu::device_descriptor_fields ft60x_device_fields() {
    fifolynx::emu::device_descriptor_fields d;
    d.device_class = 0xEF;
    d.device_subclass = 0x02;
    d.device_protocol = 0x01;
    d.vendor_id = 0x0403;
    d.product_id = 0x601F;
    d.bcd_device = 0x0000;
    return d;
}

inline fifolynx::emu::config_fields ft60x_config_fields() {
    fifolynx::emu::config_fields c;
    fifolynx::emu::interface_fields session;
    session.number = 0;
    session.endpoints = {{0x01, 0x02}, {0x81, 0x03, 16, 9}};
    fifolynx::emu::interface_fields fifo;
    fifo.number = 1;
    for (uint8_t i = 0; i < 4; ++i) {
        fifo.endpoints.push_back({static_cast<uint8_t>(0x02 + i), 0x02});
        fifo.endpoints.push_back({static_cast<uint8_t>(0x82 + i), 0x02});
    }
    c.interfaces = {session, fifo};
    return c;
}

inline fifolynx::emu::device_descriptor_fields ft603_device_fields() {
    fifolynx::emu::device_descriptor_fields d;
    d.vendor_id = 0x0403;
    d.product_id = 0x6030;
    d.bcd_device = 0x0001;
    return d;
}

inline fifolynx::emu::config_fields ft603_config_fields(unsigned interfaces = 5) {
    fifolynx::emu::config_fields c;
    for (unsigned i = 0; i < interfaces; ++i) {
        fifolynx::emu::interface_fields f;
        f.number = static_cast<uint8_t>(i);
        f.interface_subclass = 0x06;
        f.interface_protocol = 2;
        uint8_t channel = i == 0 ? 5 : static_cast<uint8_t>(i);
        f.endpoints = {{static_cast<uint8_t>(0x80 + channel), 0x02}, {channel, 0x02}};
        c.interfaces.push_back(f);
    }
    return c;
}

// A usb_function in front of another that passes everything on: test
// devices derive from it and change only what they are about.
class forwarding_function : public emu::usb_function {
  public:
    explicit forwarding_function(std::shared_ptr<emu::usb_function> inner) : inner(std::move(inner)) {}

    std::vector<uint8_t> device_descriptor() const override { return inner->device_descriptor(); }
    std::vector<uint8_t> config_descriptor() const override { return inner->config_descriptor(); }
    std::optional<std::string> string_descriptor(uint8_t index) const override {
        return inner->string_descriptor(index);
    }
    emu::control_result control(const emu::setup_packet& setup, std::span<uint8_t> data) override {
        return inner->control(setup, data);
    }
    void submit(std::shared_ptr<emu::transfer_request> request) override { inner->submit(std::move(request)); }
    int claim_interface(int number) override { return inner->claim_interface(number); }
    void release_interface(int number) override { inner->release_interface(number); }
    int reset() override { return inner->reset(); }

  protected:
    const std::shared_ptr<emu::usb_function> inner;
};

// Forwards everything to a model and records the interface releases, with
// the device's tag, into a log shared by several devices.
class release_recorder : public forwarding_function {
  public:
    using journal = std::vector<std::pair<int, int>>;  // (tag, interface)

    release_recorder(std::shared_ptr<fifolynx::emu::usb_function> inner, int tag, std::shared_ptr<journal> log,
                     std::shared_ptr<std::mutex> log_lock)
        : forwarding_function(std::move(inner)), tag(tag), log(std::move(log)), log_lock(std::move(log_lock)) {}

    void release_interface(int number) override {
        {
            std::lock_guard<std::mutex> guard(*log_lock);
            log->emplace_back(tag, number);
        }
        forwarding_function::release_interface(number);
    }

  private:
    int tag;
    std::shared_ptr<journal> log;  // guarded by *log_lock
    std::shared_ptr<std::mutex> log_lock;
};

inline vezari3do::dev_handle& device_of(FT_HANDLE handle) { return *static_cast<vezari3do::dev_handle*>(handle); }

// Bulk and interrupt transfers the host submitted on ep, in submit order.
inline std::vector<emu::traffic_entry> on_endpoint(const std::vector<emu::traffic_entry>& traffic, uint8_t ep) {
    std::vector<emu::traffic_entry> out;
    for (const auto& t : traffic)
        if (t.type != emu::traffic_entry::kind::control && t.endpoint == ep) out.push_back(t);
    return out;
}

// Notification threads are detached, so one started just before FT_Close may
// call its callback after the test that registered it has ended, and its
// context pointer may by then name the next test's object in the same stack
// slot.  A test object therefore registers itself here and passes its token
// as the callback context: a token is never reused, a late call with a
// retired token finds nothing, and retiring waits for calls inside.
class callback_contexts {
  public:
    static void* enter(void* object) {
        std::lock_guard<std::mutex> guard(state().lock);
        const uintptr_t token = ++state().last;
        state().live[token] = {object, 0};
        return reinterpret_cast<void*>(token);
    }
    // After this returns, no call runs for the token and none will start.
    static void leave(void* token) {
        std::unique_lock<std::mutex> guard(state().lock);
        const auto at = state().live.find(reinterpret_cast<uintptr_t>(token));
        if (at == state().live.end()) return;
        bounded("the callbacks running for a retired context to return",
                [&] { state().changed.wait(guard, [&] { return at->second.inside == 0; }); });
        state().live.erase(at);
    }
    // Runs call(object) if the token is live; false for a retired token.
    template <class Object, class Call>
    static bool with(void* token, Call&& call) {
        Object* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(state().lock);
            const auto at = state().live.find(reinterpret_cast<uintptr_t>(token));
            if (at == state().live.end()) return false;
            ++at->second.inside;
            object = static_cast<Object*>(at->second.object);
        }
        call(*object);
        std::lock_guard<std::mutex> guard(state().lock);
        --state().live[reinterpret_cast<uintptr_t>(token)].inside;
        state().changed.notify_all();
        return true;
    }

  private:
    struct entry {
        void* object;
        int inside;  // calls running for the token
    };
    struct shared {
        std::mutex lock;
        std::condition_variable changed;
        uintptr_t last = 0;               // guarded by lock
        std::map<uintptr_t, entry> live;  // guarded by lock
    };
    static shared& state() {
        static shared instance;
        return instance;
    }
};

// Counts the device library's notification threads while alive: they are
// started through the library's replaceable starter, and each is counted
// from its start until its callback has returned.  Once no request can take
// a message any more (closed, unplugged), idle() means no callback will run
// again: a condition to wait for instead of giving late threads "a moment".
class notification_threads {
  public:
    notification_threads() { previous = vezari3do::ft600_handle::notification_thread_starter.exchange(&start); }
    ~notification_threads() { vezari3do::ft600_handle::notification_thread_starter.store(previous); }
    notification_threads(const notification_threads&) = delete;
    notification_threads& operator=(const notification_threads&) = delete;

    static bool idle() { return live().load() == 0; }
    static bool wait_idle(std::chrono::milliseconds limit = 10'000ms) { return eventually(idle, limit); }
    static int started() { return begun().load(); }  // since the program began

  private:
    static std::atomic<int>& live() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& begun() {
        static std::atomic<int> n{0};
        return n;
    }
    static void start(FT_NOTIFICATION_CALLBACK callback, void* context, FT_NOTIFICATION_INFO info) {
        ++live();
        ++begun();
        try {
            std::thread([callback, context, info] {
                vezari3do::ft600_handle::NotificationReadThread_Fun(callback, context, info);
                --live();
            }).detach();
        } catch (...) {
            --live();
            --begun();
            throw;
        }
    }

    vezari3do::ft600_handle::thread_starter previous = nullptr;
};

}  // namespace rig_common
