// A transfer_request the model tests hand to models directly, without the
// rig: it records how the model completed it.
#pragma once

#include "fifolynx/emu/models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fifolynx::emu::test {

// Gives model tests a request whose outcome they can inspect, plus helpers that call a function's
// control() directly and turn its descriptor bytes into a list of interfaces. A test makes a
// request with in() or out(), hands it to a model, then calls wait() before it reads status(),
// actual() or received(). One mutex guards the outcome, and the first complete() or discard() to
// take effect decides it; later calls change nothing. The buffer sits in a base class of its own,
// listed first, so that it exists before transfer_request receives a span over it.
struct request_storage {
    explicit request_storage(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    std::vector<uint8_t> bytes;
};

class fake_request final : private request_storage, public transfer_request {
  public:
    static std::shared_ptr<fake_request> in(uint8_t ep, size_t room, bool interrupt = false) {
        return std::shared_ptr<fake_request>(new fake_request(ep, interrupt, std::vector<uint8_t>(room)));
    }
    static std::shared_ptr<fake_request> out(uint8_t ep, std::vector<uint8_t> payload) {
        return std::shared_ptr<fake_request>(new fake_request(ep, false, std::move(payload)));
    }

    bool set_partial(size_t actual) override {
        std::lock_guard lock(mutex_);
        // False tells the model that the request is already over; the partial count then keeps its
        // last value.
        if (done_ || discarded_) return false;
        partial_ = actual;
        return true;
    }
    void complete(usb_status status, size_t actual) override {
        std::lock_guard lock(mutex_);
        if (done_) return;
        if (discard_on_complete_) discarded_ = true;  // the host's cancel won the race
        // A discarded request never becomes done, so status() and actual() keep their initial
        // values.
        if (discarded_) return;
        done_ = true;
        status_ = status;
        actual_ = actual;
        changed_.notify_all();
    }
    // Reads the atomic without the mutex, so a model can poll it while another thread is inside
    // complete().
    bool discarded() const override { return discarded_; }

    // The host cancels it (as libusb does on a time-out).
    void discard() {
        std::lock_guard lock(mutex_);
        if (!done_) discarded_ = true;
    }
    // The host's cancel arrives just while the model completes it.
    void discard_when_completed() { discard_on_complete_ = true; }

    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    usb_status status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    size_t actual() const {
        std::lock_guard lock(mutex_);
        return actual_;
    }
    size_t partial() const {  // the bytes handed over so far by set_partial()
        std::lock_guard lock(mutex_);
        return partial_;
    }
    std::vector<uint8_t> received() const {
        std::lock_guard lock(mutex_);
        // The copy ends with the buffer even if the model reported more: 600 reported with room
        // for 512 gives 512 bytes here, while actual() still says 600.
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(actual_, bytes.size()))};
    }
    // Only done_ ends the wait, so a discarded request runs into the time-out and gives false.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return done_; });
    }

  private:
    fake_request(uint8_t ep, bool interrupt, std::vector<uint8_t> b)
        : request_storage(std::move(b)), transfer_request(ep, interrupt, std::span<uint8_t>(bytes)) {}

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // notified under mutex_
    bool done_ = false;                        // guarded by mutex_
    usb_status status_ = usb_status::ok;       // guarded by mutex_
    size_t actual_ = 0;                        // guarded by mutex_
    size_t partial_ = 0;                       // guarded by mutex_
    std::atomic<bool> discarded_{false};
    std::atomic<bool> discard_on_complete_{false};
};

// Control transfer helpers.
struct control_answer {
    usb_status status;
    std::vector<uint8_t> bytes;
};

inline control_answer control_in(usb_function& fn, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                 uint16_t length) {
    std::vector<uint8_t> data(length);
    auto r = fn.control({type, request, value, index, length}, data);
    // Cuts the buffer to what the model reported, and never beyond length: 64 asked and 18
    // reported give 18 bytes.
    data.resize(std::min<size_t>(r.actual, length));
    return {r.status, data};
}

inline usb_status control_out(usb_function& fn, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                              std::vector<uint8_t> payload) {
    // The setup packet's length has 16 bits, so payload must stay below 65536 bytes.
    return fn.control({type, request, value, index, uint16_t(payload.size())}, payload).status;
}

inline std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> b(n);
    // 7 shares no factor with 256, so the pattern repeats only after 256 bytes and a lost or
    // shifted byte shows.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Interfaces and endpoints of a configuration descriptor.
struct parsed_interface {
    uint8_t number, alternate, cls, subclass, protocol;
    std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // (address, attributes)
};

inline std::vector<parsed_interface> parse_config(const std::vector<uint8_t>& d) {
    std::vector<parsed_interface> out;
    EXPECT_GE(d.size(), 9u);
    EXPECT_EQ(d[1], 2);
    // The total length is stored low byte first: 0x20, 0x00 means 32.
    EXPECT_EQ(size_t(d[2] | d[3] << 8), d.size());
    // Each descriptor starts with its length and type. A length below 2 ends the walk, so a zero
    // cannot loop forever.
    for (size_t at = 0; at + 2 <= d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == 4) out.push_back({d[at + 2], d[at + 3], d[at + 5], d[at + 6], d[at + 7], {}});
        // An endpoint belongs to the interface descriptor seen last; one that comes before any
        // interface is left out.
        if (d[at + 1] == 5 && !out.empty()) out.back().endpoints.emplace_back(d[at + 2], d[at + 3]);
    }
    // Each alternate setting adds its own entry to out, so this check expects one setting per
    // interface.
    EXPECT_EQ(d[4], out.size());
    return out;
}

}  // namespace fifolynx::emu::test
