// The rig against the real libusb: a small usb_function behind an emulated
// node, driven through libusb's own synchronous and asynchronous calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"

extern char** environ;

namespace fifolynx::emu {
namespace {

using namespace std::chrono_literals;

// Checks emulated USB devices as libusb sees them: listing, control, bulk and interrupt requests,
// cancels, memory limits, and unplugs that race with other work. A testbed holds the devices and
// passes their requests to echo_function, a model that answers at once, parks the request or
// blocks until the test lets it go. Tests drive one end through libusb and the other through the
// model or the testbed, and compare both with the traffic log. A device plugged after libusb_init
// shows up with a delay, so tests that need one look for it in a loop.
constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x0001;

// Bulk OUT on 0x02 is kept; bulk IN on 0x82 answers with what was kept, or
// stays parked until the test completes it; interrupt IN on 0x81 is parked.
class echo_function final : public usb_function {
  public:
    std::vector<uint8_t> device_descriptor() const override {
        device_descriptor_fields f;
        f.vendor_id = kVendor;
        f.product_id = kProduct;
        f.bcd_device = 0x0105;
        return device_descriptor_bytes(f);
    }
    std::vector<uint8_t> config_descriptor() const override {
        interface_fields itf;
        // Attributes 0x02 mean bulk and 0x03 interrupt. The order counts: the location test
        // expects three endpoints with 0x81 at index 2.
        itf.endpoints = {{0x02, 0x02, 1024, 0, true, 0}, {0x82, 0x02, 1024, 0, true, 0}, {0x81, 0x03, 16, 9, true, 0}};
        config_fields c;
        c.interfaces = {itf};
        return config_descriptor_bytes(c);
    }
    // Any index other than 1 and 2 has no string; the descriptor test uses index 3 to provoke a
    // stall.
    std::optional<std::string> string_descriptor(uint8_t index) const override {
        if (index == 1) return "Lynx Labs";
        if (index == 2) return "Echo";
        return std::nullopt;
    }
    // Vendor requests are matched first by their exact type and number. Then come the standard
    // ones, whose type bits (mask 0x60) are zero. What matches nothing is stalled, and the control
    // test uses that with request 0x7f.
    control_result control(const setup_packet& s, std::span<uint8_t> data) override {
        if (s.request_type == 0xc0 && s.request == 0x01) {  // short answer
            const std::string hello = "hello";
            // Never writes more than the host has room for: 64 bytes of room give 5, and 3 would
            // give "hel".
            const size_t n = std::min(hello.size(), data.size());
            std::copy_n(hello.begin(), n, data.begin());
            return {usb_status::ok, n};
        }
        if (s.request_type == 0x40 && s.request == 0x02) {
            std::lock_guard lock(mu_);
            // Replaces the earlier payload, so a request without a data stage leaves this empty.
            last_control_out_.assign(data.begin(), data.end());
            return {usb_status::ok, data.size()};
        }
        if (s.request_type == 0xc0 && s.request == 0x03) {  // held until release_gate()
            std::unique_lock lock(mu_);
            gate_entered_ = true;
            gate_cv_.notify_all();
            // The wait gives up mu_ while it sleeps, so release_gate() can take the lock. The
            // thread that called control() stays blocked here.
            gate_cv_.wait(lock, [&] { return gate_open_; });
            return {usb_status::ok, 0};
        }
        // Index 0x99 plays an endpoint that cannot be cleared. This test has to come before the
        // next line, which accepts every other standard OUT request.
        if ((s.request_type & 0x60) == 0 && s.request == 0x01 && s.index == 0x99) return {usb_status::stall, 0};
        if ((s.request_type & 0x60) == 0 && !(s.request_type & 0x80)) return {usb_status::ok, 0};
        return {usb_status::stall, 0};
    }
    // OUT data is appended to kept_ and completed at once. An IN on 0x82 takes what it has room
    // for from the front: with 10 bytes kept, a read of 4 leaves 6. All other IN requests go to
    // parked_ and wait for take_parked(); data that arrives later does not complete a read already
    // parked.
    void submit(std::shared_ptr<transfer_request> r) override {
        std::unique_lock lock(mu_);
        if (!r->is_in()) {
            kept_.insert(kept_.end(), r->data().begin(), r->data().end());
            // complete() leads out of the model, so mu_ is given up first; a call back into the
            // model from there would otherwise block on it.
            lock.unlock();
            r->complete(usb_status::ok, r->data().size());
            return;
        }
        if (r->endpoint() == 0x82 && !kept_.empty()) {
            const size_t n = std::min(kept_.size(), r->data().size());
            std::copy_n(kept_.begin(), n, r->data().begin());
            kept_.erase(kept_.begin(), kept_.begin() + static_cast<long>(n));
            lock.unlock();
            r->complete(usb_status::ok, n);
            return;
        }
        parked_.push_back(std::move(r));
        parked_cv_.notify_all();
    }
    // Counts the claims that get as far as the model and accepts each one with 0. The busy test
    // reads the count to see that a refused claim never came here.
    int claim_interface(int) override { return claims_++, 0; }

    // The oldest parked request, waiting up to 5 s for one.
    std::shared_ptr<transfer_request> take_parked() {
        std::unique_lock lock(mu_);
        if (!parked_cv_.wait_for(lock, 5s, [&] { return !parked_.empty(); })) return nullptr;
        // The queue drops the request, but the returned pointer keeps it alive, so a test can
        // still look at it or complete it after the host has cancelled it.
        auto r = parked_.front();
        parked_.pop_front();
        return r;
    }
    std::vector<uint8_t> last_control_out() {
        std::lock_guard lock(mu_);
        return last_control_out_;
    }
    // The held request keeps the testbed's worker busy: nothing else is
    // answered, and no new connection is accepted, until release_gate().
    bool wait_gate_entered() {
        std::unique_lock lock(mu_);
        return gate_cv_.wait_for(lock, 5s, [&] { return gate_entered_; });
    }
    void release_gate() {
        std::lock_guard lock(mu_);
        // Nothing closes the gate again, so it works once per model: later requests of this kind
        // pass straight through.
        gate_open_ = true;
        gate_cv_.notify_all();
    }

    std::atomic<int> claims_{0};

  private:
    std::mutex mu_;
    std::condition_variable parked_cv_;
    std::vector<uint8_t> kept_;                             // guarded by mu_
    std::deque<std::shared_ptr<transfer_request>> parked_;  // guarded by mu_
    std::vector<uint8_t> last_control_out_;                 // guarded by mu_
    std::condition_variable gate_cv_;
    bool gate_entered_ = false;  // guarded by mu_
    bool gate_open_ = false;     // guarded by mu_
};

struct context_deleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
struct handle_deleter {
    void operator()(libusb_device_handle* h) const { libusb_close(h); }
};
using context_ptr = std::unique_ptr<libusb_context, context_deleter>;
using handle_ptr = std::unique_ptr<libusb_device_handle, handle_deleter>;

// Each test starts with one device at the default place, which is bus 1, address 2. It is plugged
// before libusb_init, so the first listing already has it and open_claimed() needs no retry.
class rig : public ::testing::Test {
  protected:
    void SetUp() override {
        fn_ = std::make_shared<echo_function>();
        id_ = bed_.plug(fn_, {});
        libusb_context* c = nullptr;
        ASSERT_EQ(libusb_init(&c), 0);
        ctx_.reset(c);
    }

    // The device at bus/address, or null; the list reference is dropped.
    libusb_device* find(uint8_t bus, uint8_t address) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_.get(), &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
                found = libusb_ref_device(list[i]);
        }
        // Freeing the list drops its references, so a match must have taken its own before this
        // line.
        libusb_free_device_list(list, 1);
        if (found) {
            held_.emplace_back(found);
            libusb_unref_device(found);  // still referenced by the context while attached
        }
        // The pointer holds only while the device stays attached. A caller that uses it across an
        // unplug takes a reference first, as the race test does.
        return found;
    }

    // Opens by vendor and product and gets the first match, and every echo_function carries the
    // same ids, so tests call it while theirs is the only device. On failure the result is null,
    // which callers assert against.
    handle_ptr open_claimed() {
        libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx_.get(), kVendor, kProduct);
        EXPECT_NE(h, nullptr);
        if (h) {
            // With automatic detach libusb goes DISCONNECT_CLAIM -> GETDRIVER
            // -> CLAIMINTERFACE; the second handle of the busy test claims plainly.
            EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
            EXPECT_EQ(libusb_set_auto_detach_kernel_driver(h, 1), 0);
            EXPECT_EQ(libusb_claim_interface(h, 0), 0);
        }
        return handle_ptr(h);
    }

    testbed bed_;
    std::shared_ptr<echo_function> fn_;
    int id_ = -1;
    std::vector<libusb_device*> held_;
    // Declared last and so destroyed first: libusb shuts down while the testbed still exists to
    // answer it.
    context_ptr ctx_;
};

// loc is what gets plugged; ports and speed are what libusb has to report for it. The speed in loc
// is in Mbit/s, so 480 there goes with LIBUSB_SPEED_HIGH.
struct location_case {
    device_location loc;
    std::vector<uint8_t> ports;
    int speed;
};

class rig_location : public ::testing::TestWithParam<location_case> {};

TEST_P(rig_location, enumerates_with_bus_port_path_address_speed_and_descriptors) {
    const auto& p = GetParam();
    testbed bed;
    bed.plug(std::make_shared<echo_function>(), p.loc);
    libusb_context* c = nullptr;
    ASSERT_EQ(libusb_init(&c), 0);
    context_ptr ctx(c);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx.get(), &list);
    libusb_device* dev = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        // Borrowed from the list without a reference of its own, so the list may be freed only
        // after the last use of dev.
        if (d.idVendor == kVendor) dev = list[i];
    }
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(libusb_get_bus_number(dev), p.loc.bus);
    EXPECT_EQ(libusb_get_device_address(dev), p.loc.address);
    EXPECT_EQ(libusb_get_device_speed(dev), p.speed);
    // USB allows at most 7 levels of ports, so 8 entries hold any path.
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(dev, ports, sizeof ports);
    ASSERT_GT(depth, 0);
    EXPECT_EQ(std::vector<uint8_t>(ports, ports + depth), p.ports);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.idProduct, kProduct);
    EXPECT_EQ(d.bcdDevice, 0x0105);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    ASSERT_EQ(cfg->interface[0].altsetting[0].bNumEndpoints, 3);
    EXPECT_EQ(cfg->interface[0].altsetting[0].endpoint[2].bEndpointAddress, 0x81);
    EXPECT_EQ(cfg->interface[0].altsetting[0].endpoint[2].bmAttributes, 0x03);
    libusb_free_config_descriptor(cfg);
    libusb_free_device_list(list, 1);
    // The location packs the bus above the address: bus 3, address 7 gives 3 << 8 | 7 = 0x0307.
    // The first device of a new testbed has id 0.
    EXPECT_EQ(bed.loc_id(0), static_cast<uint32_t>(p.loc.bus) << 8 | p.loc.address);
}

// The paths are one to three ports deep, so they cover a device on the root hub and devices behind
// one and two hubs, each case at another speed.
INSTANTIATE_TEST_SUITE_P(locations, rig_location,
                         ::testing::Values(location_case{{1, {1}, 2, 5000}, {1}, LIBUSB_SPEED_SUPER},
                                           location_case{{3, {2, 4}, 7, 480}, {2, 4}, LIBUSB_SPEED_HIGH},
                                           location_case{{2, {1, 3, 2}, 9, 12}, {1, 3, 2}, LIBUSB_SPEED_FULL},
                                           location_case{{4, {5}, 2, 10000}, {5}, LIBUSB_SPEED_SUPER_PLUS}));

TEST(rig_libusb_init, an_empty_testbed_is_no_failure_but_no_free_file_descriptor_is) {
    testbed bed;
    libusb_context* c = nullptr;
    ASSERT_EQ(libusb_init(&c), 0);
    context_ptr ctx(c);
    libusb_device** list = nullptr;
    // No devices is a valid answer: the count is 0, not an error code, and the list still has to
    // be freed.
    EXPECT_EQ(libusb_get_device_list(ctx.get(), &list), 0);
    libusb_free_device_list(list, 1);

    // The testbed's worker must be serving before its descriptors run out:
    // one open and close of a device makes sure of that.
    bed.plug(std::make_shared<echo_function>(), {});
    libusb_device_handle* h = nullptr;
    for (int i = 0; i < 200 && !h; ++i) {
        h = libusb_open_device_with_vid_pid(ctx.get(), kVendor, kProduct);
        if (!h) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(h, nullptr);
    libusb_close(h);
    libusb_context* second = nullptr;
    int r = 0;
    {
        // Holds for this block only. The descriptors must be back before the checks below, as the
        // last libusb_init needs some to succeed.
        descriptor_exhaustion no_fds;
        r = libusb_init(&second);
    }
    EXPECT_EQ(r, LIBUSB_ERROR_OTHER);
    // A context exists only if the init succeeded against expectation; it is closed so that second
    // can be used again.
    if (r == 0) libusb_exit(second);
    ASSERT_EQ(libusb_init(&second), 0);
    libusb_exit(second);
}

// A device that was opened goes with its testbed, model and all.
TEST(rig_teardown, an_opened_device_and_its_model_go_with_the_testbed) {
    std::weak_ptr<echo_function> model;
    {
        testbed bed;
        auto fn = std::make_shared<echo_function>();
        // A weak pointer watches the model without keeping it alive. As fn is moved into plug(),
        // the test holds no strong reference that could hide a leak.
        model = fn;
        bed.plug(std::move(fn), {});
        libusb_context* c = nullptr;
        ASSERT_EQ(libusb_init(&c), 0);
        context_ptr ctx(c);
        libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx.get(), kVendor, kProduct);
        ASSERT_NE(h, nullptr);
        // Declared after the context and the testbed, so at the closing brace the handle closes
        // first, then libusb exits, then the testbed goes.
        handle_ptr handle(h);
        unsigned char buf[8];
        // One full exchange makes sure that the testbed has really served this device; a device
        // never used would test less of the teardown.
        EXPECT_EQ(libusb_control_transfer(handle.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), 5);
    }
    EXPECT_TRUE(model.expired());
}

TEST_F(rig, string_descriptors_and_an_unreadable_one) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    unsigned char text[64] = {};
    ASSERT_EQ(libusb_get_string_descriptor_ascii(h.get(), 1, text, sizeof text), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 9), "Lynx Labs");
    // The model has no string 3, and the host sees the missing string as a stall.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h.get(), 3, text, sizeof text), LIBUSB_ERROR_PIPE);
    // GET_DESCRIPTOR(device) on the wire is answered from the model too.
    unsigned char raw[18] = {};
    ASSERT_EQ(libusb_get_descriptor(h.get(), LIBUSB_DT_DEVICE, 0, raw, sizeof raw), 18);
    // The vendor id sits in bytes 8 and 9, low byte first: 0x09 and 0x12 give 0x1209.
    EXPECT_EQ(raw[8] | raw[9] << 8, kVendor);
}

TEST_F(rig, control_in_short_answer_out_payload_and_stall) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    unsigned char buf[64] = {};
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    unsigned char out[3] = {7, 8, 9};
    EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x02, 0x1234, 0x0001, out, sizeof out, 1000), 3);
    EXPECT_EQ(fn_->last_control_out(), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xc0, 0x7f, 0, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(h.get(), 0x40, 0x02, 0, 0, nullptr, 0, 1000), 0);  // no data stage
    EXPECT_TRUE(fn_->last_control_out().empty());

    // The rig recorded the vendor requests with their setup packets.
    std::vector<traffic_entry> vendor;
    for (auto& e : bed_.traffic(id_))
        if ((e.setup.request_type & 0x60) == 0x40) vendor.push_back(e);
    ASSERT_EQ(vendor.size(), 4u);
    EXPECT_EQ(vendor[1].setup.value, 0x1234);
    EXPECT_EQ(vendor[1].data, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(vendor[0].data, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(vendor[2].status, usb_status::stall);
    // Control requests carry their times too, one after the other.
    for (size_t i = 0; i < vendor.size(); ++i) {
        EXPECT_NE(vendor[i].submitted_at, std::chrono::steady_clock::time_point{}) << i;
        EXPECT_LE(vendor[i].submitted_at, vendor[i].completed_at) << i;
        if (i > 0) {
            EXPECT_LE(vendor[i - 1].completed_at, vendor[i].submitted_at) << i;
        }
    }
}

TEST_F(rig, clear_halt_and_set_interface_reach_the_model_as_standard_requests) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    // Forgets what the open and claim may have logged, so that the three calls below are the whole
    // log.
    bed_.clear_traffic(id_);
    EXPECT_EQ(libusb_clear_halt(h.get(), 0x82), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(h.get(), 0, 0), 0);
    // A stall of this request comes back as OTHER, unlike a stalled control transfer, which gives
    // PIPE.
    EXPECT_EQ(libusb_clear_halt(h.get(), 0x99), LIBUSB_ERROR_OTHER);  // the model stalls this one
    auto t = bed_.traffic(id_);
    ASSERT_EQ(t.size(), 3u);
    // Type 0x02 is a standard request to an endpoint and request 0x01 is CLEAR_FEATURE, with the
    // endpoint in index. Request 0x0b below is SET_INTERFACE.
    EXPECT_EQ(t[0].setup.request_type, 0x02);
    EXPECT_EQ(t[0].setup.request, 0x01);
    EXPECT_EQ(t[0].setup.index, 0x82);
    EXPECT_EQ(t[1].setup.request, 0x0b);
    EXPECT_EQ(t[2].status, usb_status::stall);
    for (const auto& e : t) EXPECT_LE(e.submitted_at, e.completed_at);
    EXPECT_NE(t[0].submitted_at, std::chrono::steady_clock::time_point{});
}

TEST_F(rig, bulk_out_then_in_and_a_parked_in_completed_from_another_thread) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    // 70000 is more than 16 bits hold, so a length cut short on the way would show up as 70000 -
    // 65536 = 4464.
    std::vector<uint8_t> payload(70000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x02, payload.data(), static_cast<int>(payload.size()), &done, 1000), 0);
    EXPECT_EQ(done, 70000);
    std::vector<uint8_t> back(payload.size());
    // Takes everything the model kept. Only because kept_ is empty afterwards does the next read
    // park.
    ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x82, back.data(), static_cast<int>(back.size()), &done, 1000), 0);
    EXPECT_EQ(done, 70000);
    EXPECT_EQ(back, payload);

    // Nothing kept: the IN URB stays parked until another thread answers it.
    std::thread answer([&] {
        ASSERT_TRUE(bed_.wait_in_flight(id_, 0x82, 1));
        auto r = fn_->take_parked();
        ASSERT_TRUE(r);
        r->data()[0] = 0xab;
        r->data()[1] = 0xcd;
        // The two bytes have to be in the buffer before this call, since it hands the request back
        // to the host.
        r->complete(usb_status::ok, 2);
    });
    unsigned char buf[512] = {};
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x82, buf, sizeof buf, &done, 5000), 0);
    answer.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(buf[1], 0xcd);

    auto t = bed_.traffic(id_);
    ASSERT_GE(t.size(), 3u);
    // The last three entries are the large write, the read back and the parked read. Counting from
    // the end skips whatever was logged before them.
    EXPECT_EQ(t[t.size() - 3].type, traffic_entry::kind::bulk);
    EXPECT_EQ(t[t.size() - 3].endpoint, 0x02);
    EXPECT_EQ(t[t.size() - 3].data, payload);
    EXPECT_EQ(t.back().data, (std::vector<uint8_t>{0xab, 0xcd}));
    EXPECT_EQ(bed_.max_in_flight(id_, 0x82), 1u);
    EXPECT_EQ(bed_.in_flight(id_, 0x82), 0u);
}

// The traffic log keeps to its limits: past the entry limit the oldest
// entries go; past the payload budget the oldest large payloads go while
// their entries keep their lengths, and small payloads stay.
TEST_F(rig, the_traffic_log_keeps_to_its_entry_limit_and_payload_budget) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    bed_.clear_traffic(id_);
    // At most 8 entries and 3000 payload bytes, set after the clear and before the first write so
    // that both limits apply to all 20 writes.
    bed_.set_traffic_limits(8, 3000);
    int done = 0;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> large(1000, static_cast<uint8_t>(i));
        ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x02, large.data(), 1000, &done, 1000), 0);
        std::vector<uint8_t> small(8, static_cast<uint8_t>(0x80 + i));
        ASSERT_EQ(libusb_bulk_transfer(h.get(), 0x02, small.data(), 8, &done, 1000), 0);
    }
    const auto t = bed_.traffic(id_);
    ASSERT_EQ(t.size(), 8u);  // the last 4 large and 4 small writes
    // Three large and four small payloads stay, 3032 bytes together, yet the total must not pass
    // 3000: the small ones cannot be part of this count.
    EXPECT_LE(bed_.traffic_payload_bytes(id_), 3000u);
    for (size_t k = 0; k < t.size(); ++k) {
        // The last 8 of 20 writes remain, two per round, so entry k comes from round 6 + k / 2: k
        // = 0 and 1 are the large and small write of round 6, k = 7 is the small one of round 9.
        const int i = 6 + static_cast<int>(k / 2);
        const bool large = k % 2 == 0;
        EXPECT_EQ(t[k].length, large ? 1000u : 8u) << k;
        if (!large) {
            EXPECT_EQ(t[k].data, std::vector<uint8_t>(8, static_cast<uint8_t>(0x80 + i))) << k;
        } else if (i >= 7) {  // the newest three large payloads fit the budget
            EXPECT_EQ(t[k].data, std::vector<uint8_t>(1000, static_cast<uint8_t>(i))) << k;
        } else {
            EXPECT_TRUE(t[k].data.empty()) << k;
            EXPECT_TRUE(t[k].payload_dropped) << k;
        }
    }
}

TEST_F(rig, event_handling_sleeps_while_nothing_can_be_reaped) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    // An open node with nothing finished does not poll ready, so libusb
    // waits for its time-out instead of spinning on REAPURBNDELAY.
    const auto start = std::chrono::steady_clock::now();
    timeval tv{0, 200000};
    ASSERT_EQ(libusb_handle_events_timeout(ctx_.get(), &tv), 0);
    // Asks for 150 ms out of 200, which leaves slack for timer rounding. A node that polled ready
    // would bring the call back far sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST_F(rig, interrupt_urb_cancelled_by_the_host) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    unsigned char buf[16];
    std::atomic<int> completed{0};
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(
        t, h.get(), 0x81, buf, sizeof buf,
        [](libusb_transfer* x) { static_cast<std::atomic<int>*>(x->user_data)->store(1); }, &completed, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // The model has to hold the request before the cancel, or the test would not show how a parked
    // request learns of it.
    ASSERT_TRUE(bed_.wait_in_flight(id_, 0x81, 1));
    auto parked = fn_->take_parked();
    ASSERT_TRUE(parked);
    EXPECT_TRUE(parked->is_interrupt());
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    int flag = 0;
    // The cancel only asks for the end; the callback with the final status comes out of event
    // handling, so the loop runs until it has been called.
    while (!completed) {
        timeval tv{1, 0};
        libusb_handle_events_timeout_completed(ctx_.get(), &tv, &flag);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_TRUE(parked->discarded());
    parked->complete(usb_status::ok, 4);  // too late: ignored
    auto traffic = bed_.traffic(id_);
    ASSERT_FALSE(traffic.empty());
    EXPECT_EQ(traffic.back().type, traffic_entry::kind::interrupt);
    // The entry still says discarded, although the model called complete() with 4 bytes after the
    // cancel.
    EXPECT_TRUE(traffic.back().discarded);
    EXPECT_EQ(bed_.in_flight(id_, 0x81), 0u);
    libusb_free_transfer(t);
}

TEST_F(rig, partial_progress_counts_on_time_out) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    std::thread model([&] {
        ASSERT_TRUE(bed_.wait_in_flight(id_, 0x82, 1));
        auto r = fn_->take_parked();
        ASSERT_TRUE(r);
        for (int i = 0; i < 3; ++i) r->data()[static_cast<size_t>(i)] = static_cast<uint8_t>(0x10 + i);
        // Records three bytes without ending the request, which stays in flight until the host's
        // 200 ms are over and libusb cancels it.
        r->set_partial(3);
    });
    unsigned char buf[64] = {};
    int done = -1;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x82, buf, sizeof buf, &done, 200), LIBUSB_ERROR_TIMEOUT);
    model.join();
    // A time-out still reports what had arrived, here 3 of 64 bytes. The last of them is 0x10 + 2
    // = 0x12.
    EXPECT_EQ(done, 3);
    EXPECT_EQ(buf[2], 0x12);
    EXPECT_TRUE(bed_.traffic(id_).back().discarded);
}

TEST_F(rig, a_claimed_interface_is_busy_for_a_second_handle_until_the_first_closes) {
    auto first = open_claimed();
    ASSERT_TRUE(first);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx_.get(), kVendor, kProduct);
    ASSERT_NE(h, nullptr);
    handle_ptr second(h);
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), LIBUSB_ERROR_BUSY);
    // Closing the handle gives up its claim without an explicit release, so the same call on the
    // second handle now succeeds.
    first.reset();
    EXPECT_EQ(libusb_claim_interface(second.get(), 0), 0);
    // One claim comes from open_claimed() and one from after the close. The busy one was turned
    // down before it reached the model.
    EXPECT_EQ(fn_->claims_.load(), 2);
}

TEST_F(rig, open_refused_keeps_the_device_listed) {
    const int refused = bed_.plug(std::make_shared<echo_function>(), {1, {2}, 5, 5000}, {.open_refused = true});
    libusb_device* dev = nullptr;
    for (int i = 0; i < 100 && !dev; ++i) {
        dev = find(1, 5);
        if (!dev) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(dev, nullptr);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_IO);
    EXPECT_NE(find(1, 5), nullptr);
    // The node's name pads both numbers to three digits: bus 1, address 5 gives 001/005.
    EXPECT_EQ(bed_.devnode(refused), "/dev/bus/usb/001/005");
}

// A plug that fails once its handler is attached (something stands where
// its socket or its node goes) leaves nothing behind: neither the device
// nor its model is kept, and a plug at the same node works.
TEST_F(rig, a_plug_that_fails_leaves_its_node_free_for_the_next) {
    // umockdev puts its mocked tree under this directory, so the obstacles are made there and not
    // in the real /dev.
    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    struct obstacle_case {
        const char* in_the_way;  // under the testbed's root
        uint8_t address;
    };
    for (const obstacle_case& c : {obstacle_case{"/ioctl/dev/bus/usb/001/009", 9},  // the socket's place
                                   obstacle_case{"/dev/bus/usb/001/010", 10}}) {    // the node's place
        SCOPED_TRACE(c.in_the_way);
        const device_location place{1, {4}, c.address, 5000};
        const std::string obstacle = std::string(root) + c.in_the_way;
        // A directory in the way keeps a socket or a node from being made at that path. The call
        // returns true only if it created something, which proves that the place was free before.
        ASSERT_TRUE(std::filesystem::create_directories(obstacle));
        auto failing = std::make_shared<echo_function>();
        std::weak_ptr<echo_function> failed = failing;
        // The model is moved into plug(), so after the throw only the testbed could still hold it;
        // the expired pointer below shows that it does not.
        EXPECT_THROW(bed_.plug(std::move(failing), place), std::runtime_error);
        EXPECT_TRUE(failed.expired());
        EXPECT_EQ(bed_.plugged(), std::vector<int>{id_});
        std::filesystem::remove(obstacle);

        const int id = bed_.plug(std::make_shared<echo_function>(), place);
        EXPECT_EQ(bed_.plugged(), (std::vector<int>{id_, id}));
        libusb_device* dev = nullptr;
        for (int i = 0; i < 200 && !dev; ++i) {
            dev = find(1, c.address);
            if (!dev) std::this_thread::sleep_for(10ms);
        }
        ASSERT_NE(dev, nullptr);
        libusb_device_handle* raw = nullptr;
        ASSERT_EQ(libusb_open(dev, &raw), 0);
        handle_ptr h(raw);
        unsigned char buf[8];
        EXPECT_EQ(libusb_control_transfer(h.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), 5);
        // Closes the handle before the unplug, so the next round starts without one to a device
        // that is gone.
        h.reset();
        bed_.unplug(id);
    }
}

TEST_F(rig, a_vanished_device_fails_every_request_but_stays_listed) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    // Unlike unplug(), this makes requests fail without taking the device off the list, so both
    // find() and plugged() still have it at the end.
    bed_.vanish(id_);
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_NO_DEVICE);
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, buf, sizeof buf, &done, 1000), LIBUSB_ERROR_NO_DEVICE);
    h.reset();
    EXPECT_NE(find(1, 2), nullptr);
    EXPECT_EQ(bed_.plugged(), std::vector<int>{id_});
}

TEST_F(rig, unplugging_a_hub_takes_the_devices_behind_it) {
    // The hub is just another echo_function at port 3. The device below counts as behind it
    // because its path, 3 then 1, begins with the hub's own.
    const int hub = bed_.plug(std::make_shared<echo_function>(), {1, {3}, 20, 5000});
    bed_.plug(std::make_shared<echo_function>(), {1, {3, 1}, 21, 5000});
    libusb_device* dev = nullptr;
    for (int i = 0; i < 200 && !dev; ++i) {
        dev = find(1, 21);
        if (!dev) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(dev, nullptr);
    uint8_t ports[8];
    ASSERT_EQ(libusb_get_port_numbers(dev, ports, sizeof ports), 2);
    EXPECT_EQ(ports[0], 3);
    EXPECT_EQ(ports[1], 1);

    bed_.unplug(hub);
    EXPECT_EQ(bed_.plugged(), std::vector<int>{id_});
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = find(1, 21) == nullptr && find(1, 20) == nullptr;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    // The place behind the hub can be used again (a plain hub record stands in).
    EXPECT_NO_THROW(bed_.plug(std::make_shared<echo_function>(), {1, {3, 1}, 21, 5000}));
}

TEST_F(rig, unplug_fails_pending_and_later_requests_and_a_replug_works_again) {
    auto h = open_claimed();
    ASSERT_TRUE(h);
    unsigned char buf[64];
    std::atomic<int> completed{0};
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h.get(), 0x82, buf, sizeof buf,
        [](libusb_transfer* x) { static_cast<std::atomic<int>*>(x->user_data)->store(1); }, &completed, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(bed_.wait_in_flight(id_, 0x82, 1));
    // Keeps the request alive past the unplug, so that the test can ask it afterwards whether it
    // was discarded.
    auto parked = fn_->take_parked();

    bed_.unplug(id_);
    int flag = 0;
    // The transfer has no time-out and nobody completes it, so only the unplug can end this loop.
    while (!completed) {
        timeval tv{1, 0};
        libusb_handle_events_timeout_completed(ctx_.get(), &tv, &flag);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_TRUE(parked->discarded());
    libusb_free_transfer(t);
    EXPECT_EQ(libusb_control_transfer(h.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_NO_DEVICE);
    h.reset();

    // The replug uses the same bus and address, so the old entry has to be gone first; otherwise a
    // later lookup could find that one.
    bool left = false;
    for (int i = 0; i < 200 && !left; ++i) {
        left = find(1, 2) == nullptr;
        if (!left) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(left);

    auto fresh = std::make_shared<echo_function>();
    const int again = bed_.plug(fresh, {});
    // An id is not used twice, while the system path follows from the place alone and comes out
    // the same.
    EXPECT_NE(again, id_);
    EXPECT_EQ(bed_.syspath(again), bed_.syspath(id_));
    libusb_device_handle* h2 = nullptr;
    for (int i = 0; i < 200 && !h2; ++i) {
        h2 = libusb_open_device_with_vid_pid(ctx_.get(), kVendor, kProduct);
        if (!h2) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(h2, nullptr);
    handle_ptr second(h2);
    EXPECT_EQ(libusb_control_transfer(second.get(), 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), 5);
}

// True while thread tid of this process sits in recvfrom(): the preload sends
// an ioctl over the node's socket and waits there for the answer.
bool waits_for_an_answer(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    // The file starts with the number of the system call the thread is blocked in. For a running
    // thread it holds a word instead, so the read fails and the result is false, as it is when the
    // file cannot be opened.
    long number = -1;
    return in >> number && number == SYS_recvfrom;
}

// libusb opens a node whose device is unplugged, and plugged again at the
// same place, before the rig has accepted the open's connection (its worker
// is busy meanwhile).  The late open must get its answer from the device it
// opened, the unplugged one: ENODEV, never a dropped connection (the preload
// aborts the process on that).  The new device answers a new open.
TEST_F(rig, an_open_that_races_an_unplug_and_replug_is_answered_by_the_unplugged_device) {
    const device_location place{1, {2}, 3, 5000};
    const int racing = bed_.plug(std::make_shared<echo_function>(), place);
    libusb_device* dev = nullptr;
    for (int i = 0; i < 200 && !dev; ++i) {
        dev = find(1, 3);
        if (!dev) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(dev, nullptr);
    // The context drops its reference once it notices the unplug, while the opener thread may
    // still use dev. This one keeps it valid until both threads are joined.
    libusb_ref_device(dev);

    libusb_device_handle* raw = nullptr;
    ASSERT_EQ(libusb_open(find(1, 2), &raw), 0);
    handle_ptr busy(raw);
    // With a time-out of 0 the request waits without limit, so this thread stays in it until
    // release_gate().
    std::thread holder([&] { libusb_control_transfer(busy.get(), 0xc0, 0x03, 0, 0, nullptr, 0, 0); });
    ASSERT_TRUE(fn_->wait_gate_entered());

    std::atomic<pid_t> opener_tid{0};
    // libusb results are zero or negative, so 1 here means that the call was never made.
    int open_result = 1;
    int request_result = 1;
    std::thread opener([&] {
        opener_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        libusb_device_handle* h = nullptr;
        open_result = libusb_open(dev, &h);
        if (open_result != 0) return;
        unsigned char buf[8];
        request_result = libusb_control_transfer(h, 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000);
        libusb_close(h);
    });
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        // The id is 0 until the opener has stored it, and 0 names no thread to look up. Once it is
        // known, the loop waits for the open to block on its answer.
        waiting = opener_tid != 0 && waits_for_an_answer(opener_tid);
        if (!waiting) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(waiting) << "the open did not reach its first ioctl";

    bed_.unplug(racing);
    auto fresh = std::make_shared<echo_function>();
    const int replugged = bed_.plug(fresh, place);
    // Opened only after the unplug and the replug: the waiting connection is then accepted when
    // the new device already has the old one's place, which is the case under test.
    fn_->release_gate();
    holder.join();
    opener.join();
    libusb_unref_device(dev);

    // The open itself may succeed (libusb carries on without capabilities),
    // but nothing reaches a device through it.
    if (open_result == 0)
        EXPECT_EQ(request_result, LIBUSB_ERROR_NO_DEVICE);
    else
        EXPECT_EQ(open_result, LIBUSB_ERROR_NO_DEVICE);
    // Whatever the late open did, the new device must have logged nothing of it.
    EXPECT_TRUE(bed_.traffic(replugged).empty());

    libusb_device* again = nullptr;
    libusb_device_handle* h = nullptr;
    for (int i = 0; i < 200 && !h; ++i) {
        again = find(1, 3);
        // The lookup may still find the unplugged device, whose open fails. The handle is then set
        // back to null and the next try takes a fresh list.
        if (again && libusb_open(again, &h) != 0) h = nullptr;
        if (!h) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(h, nullptr);
    handle_ptr fresh_handle(h);
    unsigned char buf[8];
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0x01, 0, 0, buf, sizeof buf, 1000), 5);
}

// ------------------------------------------------------------ usbfs memory limit

struct limit_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and has
    // to be unique in the suite.
    const char* name;
    size_t limit;  // set on the testbed; default_usbfs_memory_limit as the kernel's
    int length;    // one bulk OUT URB
    int expected;  // libusb result
};

// Adds the parameter to the rig fixture, so each case gets a new testbed and starts from the
// default limit.
class rig_usbfs_limit : public rig, public ::testing::WithParamInterface<limit_case> {};

TEST_P(rig_usbfs_limit, a_urb_that_does_not_fit_fails_at_submission_with_no_mem) {
    const limit_case& c = GetParam();
    EXPECT_EQ(bed_.usbfs_memory_limit(), testbed::default_usbfs_memory_limit);  // on by default
    bed_.set_usbfs_memory_limit(c.limit);
    auto h = open_claimed();
    ASSERT_TRUE(h);
    std::vector<unsigned char> data(static_cast<size_t>(c.length), 0x33);
    int moved = 0;
    const size_t refusals = bed_.usbfs_refusals();
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, data.data(), c.length, &moved, 5000), c.expected);
    EXPECT_EQ(moved, c.expected == 0 ? c.length : 0);
    EXPECT_EQ(bed_.usbfs_memory_in_use(), 0u);
    EXPECT_EQ(bed_.usbfs_refusals(), refusals + (c.expected == 0 ? 0 : 1));
}

// The same 16 MiB fail under the default limit and pass with the limit at 0, which shows that the
// limit, and not the size as such, is what refuses them.
INSTANTIATE_TEST_SUITE_P(
    sizes, rig_usbfs_limit,
    ::testing::Values(limit_case{"kernel_default_12_MiB_fits", testbed::default_usbfs_memory_limit, 12 << 20, 0},
                      limit_case{"kernel_default_16_MiB_does_not", testbed::default_usbfs_memory_limit, 16 << 20,
                                 LIBUSB_ERROR_NO_MEM},
                      limit_case{"switched_off_16_MiB_fits", 0, 16 << 20, 0},
                      limit_case{"one_MiB_limit", 1 << 20, 2 << 20, LIBUSB_ERROR_NO_MEM}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit covers every URB in flight, not each one alone.
TEST_F(rig, usbfs_memory_is_charged_while_a_urb_is_in_flight) {
    // 16 MiB have room for either URB but not for both, as 10 + 8 make 18 MiB.
    bed_.set_usbfs_memory_limit(16 << 20);
    auto h = open_claimed();
    ASSERT_TRUE(h);
    std::vector<unsigned char> in(10 << 20), out(8 << 20, 1);
    std::atomic<int> completed{0};
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(
        t, h.get(), 0x82, in.data(), static_cast<int>(in.size()),
        [](libusb_transfer* x) { static_cast<std::atomic<int>*>(x->user_data)->store(1); }, &completed, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_TRUE(bed_.wait_in_flight(id_, 0x82, 1));
    // At least the size of the buffer, as more than the plain data may be charged for a URB.
    EXPECT_GE(bed_.usbfs_memory_in_use(), in.size());
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, out.data(), static_cast<int>(out.size()), &moved, 5000),
              LIBUSB_ERROR_NO_MEM);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    int flag = 0;
    while (!completed) {
        timeval tv{1, 0};
        libusb_handle_events_timeout_completed(ctx_.get(), &tv, &flag);
    }
    libusb_free_transfer(t);
    // The same write that was refused now fits, because the cancelled read has given back its 10
    // MiB.
    EXPECT_EQ(libusb_bulk_transfer(h.get(), 0x02, out.data(), static_cast<int>(out.size()), &moved, 5000), 0);
}

// ------------------------------------------------------------ unplug racing submissions

// A thread keeps submitting while the device goes.  Every URB either fails
// at submission or completes (NO_DEVICE at the latest): none is left with a
// model that was never told, which would hang the close below.
TEST_F(rig, unplug_racing_submissions_strands_no_urb) {
    // Each round plugs a device of its own, so the one from the fixture is removed first.
    bed_.unplug(id_);
    for (int round = 0; round < 100; ++round) {
        auto fn = std::make_shared<echo_function>();
        device_location loc;
        // The addresses run from 10 to 109, below USB's limit of 127, and none is used twice. So
        // find() cannot return a device left over from an earlier round.
        loc.address = static_cast<uint8_t>(10 + round);
        const int id = bed_.plug(fn, loc);
        libusb_device* dev = nullptr;
        for (int i = 0; i < 500 && !dev; ++i) {
            dev = find(1, loc.address);
            if (!dev) std::this_thread::sleep_for(2ms);
        }
        ASSERT_NE(dev, nullptr) << "round " << round;
        libusb_device_handle* raw = nullptr;
        ASSERT_EQ(libusb_open(dev, &raw), 0);
        handle_ptr h(raw);
        ASSERT_EQ(libusb_claim_interface(h.get(), 0), 0);

        // One URB with its buffer and its flag. libusb keeps pointers to the buffer and to the
        // slot, so each slot has its own allocation and stays put when the vector grows.
        struct slot {
            unsigned char buf[64];
            std::atomic<bool> done{false};
            libusb_transfer* transfer = nullptr;
        };
        std::vector<std::unique_ptr<slot>> slots;
        // Submits until the unplug refuses a URB.
        std::thread submitter([&] {
            for (;;) {
                auto s = std::make_unique<slot>();
                s->transfer = libusb_alloc_transfer(0);
                libusb_fill_bulk_transfer(
                    s->transfer, h.get(), 0x82, s->buf, sizeof s->buf,
                    [](libusb_transfer* x) { static_cast<slot*>(x->user_data)->done.store(true); }, s.get(), 0);
                // A refused transfer gets no callback. It is freed here and its slot is not
                // stored, or all_done() would wait for a flag that nobody sets.
                if (libusb_submit_transfer(s->transfer) != 0) {
                    libusb_free_transfer(s->transfer);
                    break;  // the device is gone
                }
                slots.push_back(std::move(s));
                if (slots.size() > 64) std::this_thread::yield();
            }
        });
        // The delay goes from 0 to 1800 microseconds in steps of 200 and starts over every ten
        // rounds (round 13 waits 600), so the unplug meets the submitter at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
        bed_.unplug(id);
        // slots has no lock, so this thread may look at it only once the submitter has ended.
        submitter.join();
        // Hang guard only: every URB completes once events are handled.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        auto all_done = [&] {
            return std::all_of(slots.begin(), slots.end(), [](const auto& s) { return s->done.load(); });
        };
        while (!all_done() && std::chrono::steady_clock::now() < deadline) {
            timeval tv{0, 100000};
            libusb_handle_events_timeout(ctx_.get(), &tv);
        }
        ASSERT_TRUE(all_done()) << "a URB was stranded in round " << round;
        for (auto& s : slots) {
            // No data was ever written to this model, so it parks each read, and the unplug is the
            // only thing that can end one.
            EXPECT_EQ(s->transfer->status, LIBUSB_TRANSFER_NO_DEVICE);
            libusb_free_transfer(s->transfer);
        }
        h.reset();  // libusb_close: would wait for a stranded URB
    }
}

// ------------------------------------------------------------ cancels and a dead process, as usbfs has them

// Waits (up to 5 s) until `done` holds, with the libusb events handled.
bool handle_events_until(libusb_context* ctx, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        timeval tv{0, 50000};
        libusb_handle_events_timeout(ctx, &tv);
    }
    return true;
}

// Stands in front of a model.  The completion of the first request on
// `gated_ep` is held until the host has discarded that request (a cancel or
// an unplug), as when the host's cancel reaches the URB just after the chip
// moved its bytes and before its completion.  An OUT request reaches the
// model on a thread of its own, so that the held completion does not hold
// the rig's worker, which has to answer the cancel.
class gated_function final : public usb_function {
  public:
    gated_function(std::shared_ptr<usb_function> inner, uint8_t gated_ep)
        : inner_(std::move(inner)), gated_ep_(gated_ep) {}
    ~gated_function() override { join(); }

    std::vector<uint8_t> device_descriptor() const override { return inner_->device_descriptor(); }
    std::vector<uint8_t> config_descriptor() const override { return inner_->config_descriptor(); }
    std::optional<std::string> string_descriptor(uint8_t index) const override {
        return inner_->string_descriptor(index);
    }
    control_result control(const setup_packet& s, std::span<uint8_t> data) override { return inner_->control(s, data); }
    int claim_interface(int number) override { return inner_->claim_interface(number); }
    void release_interface(int number) override { inner_->release_interface(number); }
    int reset() override { return inner_->reset(); }

    void submit(std::shared_ptr<transfer_request> r) override {
        if (r->endpoint() != gated_ep_ || gated_.exchange(true)) {
            inner_->submit(std::move(r));
            return;
        }
        auto held = std::make_shared<held_request>(std::move(r), *this);
        if (held->is_in()) {
            inner_->submit(std::move(held));  // completed later, from the thread that feeds the model
            return;
        }
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, held] { inner_->submit(held); });
    }

    // The model completed the gated request, and the completion waits.
    bool wait_held() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 5s, [&] { return held_; });
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

  private:
    class held_request final : public transfer_request {
      public:
        held_request(std::shared_ptr<transfer_request> inner, gated_function& gate)
            : transfer_request(inner->endpoint(), inner->is_interrupt(), inner->data()),
              inner_(std::move(inner)),
              gate_(gate) {}
        bool set_partial(size_t actual) override { return inner_->set_partial(actual); }
        bool discarded() const override { return inner_->discarded(); }
        void complete(usb_status status, size_t actual) override {
            {
                std::lock_guard lock(gate_.mu_);
                gate_.held_ = true;
                gate_.cv_.notify_all();
            }
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!inner_->discarded() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            inner_->complete(status, actual);
        }

      private:
        const std::shared_ptr<transfer_request> inner_;
        gated_function& gate_;
    };

    const std::shared_ptr<usb_function> inner_;
    const uint8_t gated_ep_;
    std::atomic<bool> gated_{false};
    std::mutex mu_;
    std::condition_variable cv_;        // notified under mu_
    bool held_ = false;                 // guarded by mu_
    std::vector<std::thread> threads_;  // guarded by mu_
};

struct transfer_slot {
    std::vector<unsigned char> buf;
    std::atomic<bool> done{false};
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    explicit transfer_slot(size_t n) : buf(n) {}
    ~transfer_slot() { libusb_free_transfer(transfer); }
    void submit_bulk(libusb_device_handle* h, uint8_t ep) {
        libusb_fill_bulk_transfer(
            transfer, h, ep, buf.data(), static_cast<int>(buf.size()),
            [](libusb_transfer* x) { static_cast<transfer_slot*>(x->user_data)->done.store(true); }, this, 0);
        ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    }
    std::vector<uint8_t> received() const { return {buf.begin(), buf.begin() + transfer->actual_length}; }
};

// An FT601 model behind a gate, opened and claimed.
struct gated_chip {
    gated_chip(testbed& bed, libusb_context* ctx, ft60x_options options, uint8_t gated_ep)
        : bed_(bed),
          model(std::make_shared<ft60x_model>(options)),
          gate(std::make_shared<gated_function>(model, gated_ep)) {
        id = bed.plug(gate, {1, {4}, 9, 5000});
        libusb_device_handle* raw = nullptr;
        for (int i = 0; i < 500 && !raw; ++i) {
            raw = libusb_open_device_with_vid_pid(ctx, 0x0403, 0x601F);
            if (!raw) std::this_thread::sleep_for(10ms);
        }
        handle.reset(raw);
        EXPECT_NE(raw, nullptr) << "the chip was not listed within 5 s";
        if (raw) {
            EXPECT_EQ(libusb_claim_interface(raw, 0), 0);
            EXPECT_EQ(libusb_claim_interface(raw, 1), 0);
        }
    }
    ~gated_chip() {
        handle.reset();
        gate->join();
    }
    testbed& bed_;
    std::shared_ptr<ft60x_model> model;
    std::shared_ptr<gated_function> gate;
    int id = -1;
    handle_ptr handle;
};

std::vector<uint8_t> counting(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

struct in_cancel_case {
    const char* name;
    read_end ending;
    size_t room;      // each of the first two reads
    size_t injected;  // at once, while both wait
    bool cancel_second;
};

void PrintTo(const in_cancel_case& c, std::ostream* os) { *os << c.name; }

class rig_in_cancel : public rig, public ::testing::WithParamInterface<in_cancel_case> {};

// The chip moves bytes into the first two bulk reads at once; the first
// read's cancel reaches it before its completion (and, in one case, the
// second's too).  As with usbfs, the first read keeps what the chip sent it
// (its discard reports the bytes), nothing is given twice, and the stream
// reaches the reads in the order they were submitted, the later read
// included.
TEST_P(rig_in_cancel, bytes_sent_before_a_cancel_stay_the_reads_and_in_order) {
    const in_cancel_case& c = GetParam();
    ft60x_options o;
    o.auto_notify = false;
    o.read_ending = c.ending;
    gated_chip chip(bed_, ctx_.get(), o, 0x82);
    ASSERT_TRUE(chip.handle);
    transfer_slot first(c.room), second(c.room);
    first.submit_bulk(chip.handle.get(), 0x82);
    second.submit_bulk(chip.handle.get(), 0x82);
    ASSERT_TRUE(chip.model->wait_parked(0x82, 2, 5s)) << "the reads did not reach the chip";

    const auto stream = counting(c.injected, 3);
    std::thread feeder([&] { chip.model->inject(0, stream, false); });
    ASSERT_TRUE(chip.gate->wait_held()) << "the first read's completion did not come";
    EXPECT_EQ(libusb_cancel_transfer(first.transfer), 0);
    if (c.cancel_second) {
        EXPECT_EQ(libusb_cancel_transfer(second.transfer), 0);
    }
    const bool both = handle_events_until(ctx_.get(), [&] { return first.done && second.done; });
    feeder.join();
    ASSERT_TRUE(both) << "the reads did not end";
    EXPECT_EQ(first.transfer->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(static_cast<size_t>(first.transfer->actual_length), c.room);

    const auto tail = counting(100, 91);
    chip.model->inject(0, tail, false);
    std::vector<uint8_t> later(2 * c.injected);
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(chip.handle.get(), 0x82, later.data(), static_cast<int>(later.size()), &moved, 2000),
              0);
    later.resize(static_cast<size_t>(moved));

    std::vector<uint8_t> got = first.received();
    for (const auto& part : {second.received(), later}) got.insert(got.end(), part.begin(), part.end());
    std::vector<uint8_t> sent = stream;
    sent.insert(sent.end(), tail.begin(), tail.end());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the reads' bytes are not the stream, in order";
}

INSTANTIATE_TEST_SUITE_P(endings, rig_in_cancel,
                         ::testing::Values(in_cancel_case{"reads_end_at_once", read_end::at_once, 1024, 3072, false},
                                           in_cancel_case{"reads_wait_for_a_short_packet", read_end::short_packet, 4096,
                                                          6144, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class rig_out_taken : public rig, public ::testing::WithParamInterface<bool> {};

// The chip took a bulk write whole; the host's cancel, or an unplug, reaches
// the write before its completion.  As with usbfs, the write reports the
// bytes the chip took.
TEST_P(rig_out_taken, a_write_the_chip_took_reports_its_bytes_after_a_cancel_or_unplug) {
    const bool unplug = GetParam();
    gated_chip chip(bed_, ctx_.get(), {}, 0x02);
    ASSERT_TRUE(chip.handle);
    transfer_slot write(4096);
    const auto payload = counting(write.buf.size(), 17);
    std::copy(payload.begin(), payload.end(), write.buf.begin());
    write.submit_bulk(chip.handle.get(), 0x02);
    ASSERT_TRUE(chip.gate->wait_held()) << "the write's completion did not come";
    EXPECT_EQ(chip.model->out_bytes(0), payload);
    if (unplug)
        bed_.unplug(chip.id);
    else
        EXPECT_EQ(libusb_cancel_transfer(write.transfer), 0);
    ASSERT_TRUE(handle_events_until(ctx_.get(), [&] { return write.done.load(); })) << "the write did not end";
    EXPECT_EQ(write.transfer->status, unplug ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(write.transfer->actual_length, 4096);
}

INSTANTIATE_TEST_SUITE_P(ends, rig_out_taken, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "unplug" : "cancel"); });

// When a process dies, the kernel drops its file's URBs at once
// (usbdev_release): the device sees the discards, and the interface is free,
// without any other process talking to the device.
TEST_F(rig, a_dead_process_s_urbs_go_at_once_without_another_client) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char program[] = FIFOLYNX_RIG_CLIENT;
    char count[] = "2";
    char* argv[] = {program, count, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);

    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (said.find("submitted") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    auto a = fn_->take_parked();
    auto b = fn_->take_parked();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_NE(said.find("submitted"), std::string::npos)
        << "the client did not submit its reads (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bed_.in_flight(id_, 0x82), 2u);

    const auto gone = std::chrono::steady_clock::now() + 5s;
    while (!(a->discarded() && b->discarded()) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(a->discarded() && b->discarded()) << "the dead process's reads were not discarded within 5 s";
    EXPECT_EQ(bed_.in_flight(id_, 0x82), 0u);
    auto h = open_claimed();  // its claim went with it
    EXPECT_TRUE(h);
}

// ------------------------------------------------------------ uevents

// A uevent monitor as libudev opens one; under the preload it is a socket in
// the testbed's directory that the rig's plugs and unplugs are sent to.
class uevent_listener {
  public:
    uevent_listener() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = 2;
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~uevent_listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    uevent_listener(const uevent_listener&) = delete;
    uevent_listener& operator=(const uevent_listener&) = delete;

    bool bound() const { return bound_; }
    // "ACTION DEVPATH" of the next event, or "" when none comes within limit.
    std::string next(std::chrono::milliseconds limit = 5000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        char buffer[16384];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 40) return {};
        std::string action, devpath;
        for (size_t at = 40; at < static_cast<size_t>(n);) {
            const std::string entry(buffer + at);
            if (entry.rfind("ACTION=", 0) == 0) action = entry.substr(7);
            if (entry.rfind("DEVPATH=", 0) == 0) devpath = entry.substr(8);
            at += entry.size() + 1;
        }
        return action + " " + devpath;
    }

  private:
    int fd_;
    bool bound_ = false;
};

// The kernel holds a socket to a few queued messages (net.unix.max_dgram_qlen,
// 10 by default); these loops announce many times that many.
constexpr int kChurnRounds = 40;

// A listener that reads more slowly than the devices come and go holds the
// plugs back: it gets every add and every remove, in order.
TEST(rig_uevents, a_slow_listener_holds_the_churn_back_and_gets_every_event_in_order) {
    testbed bed;
    uevent_listener listener;
    ASSERT_TRUE(listener.bound());
    std::vector<std::string> expected;
    std::thread churn([&] {
        for (int round = 0; round < kChurnRounds; ++round) {
            device_location loc;
            loc.address = static_cast<uint8_t>(10 + round);
            const int id = bed.plug(std::make_shared<echo_function>(), loc);
            bed.unplug(id);
        }
    });
    std::vector<std::string> seen;
    for (std::string event; seen.size() < 2 * kChurnRounds + 1 && !(event = listener.next()).empty();) {
        seen.push_back(event);
        // A slow reader at first, so that its queue fills.
        if (seen.size() < 20) std::this_thread::sleep_for(20ms);
    }
    churn.join();
    // The root hub's record comes first, then each device's add and remove.
    ASSERT_EQ(seen.size(), 2u * kChurnRounds + 1) << "events received before a 5 s gap";
    EXPECT_EQ(seen[0], "add /devices/usb1");
    for (int round = 0; round < kChurnRounds; ++round) {
        EXPECT_EQ(seen[1 + 2 * round], "add /devices/usb1/1-1") << "round " << round;
        EXPECT_EQ(seen[2 + 2 * round], "remove /devices/usb1/1-1") << "round " << round;
    }
}

// A listener that reads nothing does not stop the rig: once the patience has
// passed it misses events, and once it reads again it gets the next ones.
TEST(rig_uevents, a_deaf_listener_misses_events_after_the_patience_and_hears_again_once_it_reads) {
    testbed bed;
    bed.set_uevent_patience(200ms);
    uevent_listener deaf;
    ASSERT_TRUE(deaf.bound());
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kChurnRounds; ++round) {
        device_location loc;
        loc.address = static_cast<uint8_t>(10 + round);
        bed.unplug(bed.plug(std::make_shared<echo_function>(), loc));
    }
    // One wait for the patience, not one per event.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    size_t queued = 0;
    while (!deaf.next(100ms).empty()) ++queued;
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, 2u * kChurnRounds + 1);
    device_location loc;
    loc.address = 99;
    const int id = bed.plug(std::make_shared<echo_function>(), loc);
    EXPECT_EQ(deaf.next(), "add /devices/usb1/1-1");
    bed.unplug(id);
    EXPECT_EQ(deaf.next(), "remove /devices/usb1/1-1");
}

}  // namespace
}  // namespace fifolynx::emu
