// Destroying a session: the goodbye line first, then every handle still open
// is closed in the order it was opened, and the USB access goes last.  The
// session is built directly here, so its end can be watched.
#include "api_state.hpp"
#include "d3er_api.h"
#include "logging.hpp"
#include "session.hpp"
#include "rig_common.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace rig_common;
namespace emu = fifolynx::emu;

// Forwards to a chip and logs each interface release through the library's
// own log, so that releases and the session's messages share one timeline.
class logged_chip : public release_recorder {
  public:
    logged_chip(int tag, std::shared_ptr<journal> log, std::shared_ptr<std::mutex> lock)
        : release_recorder(std::make_shared<emu::ft60x_model>(), tag, std::move(log), std::move(lock)), tag(tag) {}
    void release_interface(int number) override {
        vezari3do::logging(FT_LOG_LEVEL_INFO, "released %d/%d\r\n", tag, number);
        release_recorder::release_interface(number);
    }

  private:
    int tag;
};

TEST(session_teardown, closes_open_handles_in_opening_order_before_the_usb_access) {
    auto journal = std::make_shared<release_recorder::journal>();
    auto journal_lock = std::make_shared<std::mutex>();
    emu::testbed rig;
    // Tag 1 is listed first (lower key), tag 2 second.
    rig.plug(std::make_shared<logged_chip>(1, journal, journal_lock), {1, {1}, 3, 5000});
    rig.plug(std::make_shared<logged_chip>(2, journal, journal_lock), {1, {2}, 4, 5000});

    log_capture log(3);
    auto own = std::make_unique<vezari3do::session>();
    ASSERT_TRUE(eventually([&] {
        own->update_d3er_dev_lists();
        return own->get_device_count() == 2;
    }));
    {
        vezari3do::session::guard held(*own);
        for (size_t index : {size_t{1}, size_t{0}}) {  // the second listed device is opened first
            std::unique_ptr<vezari3do::dev_handle> handle = own->open_device_by_index(held, index);
            ASSERT_TRUE(handle);
            ASSERT_TRUE(handle->create(vezari3do::get_xfr_confs()->data()));
            own->add_opened_handle(held, std::move(handle));
        }
    }
    std::string before = log.text();
    end_bounded(own, "the session");
    std::string text = log.finish().substr(before.size());

    EXPECT_EQ(text,
              "Session Deinit\r\n"
              "released 2/0\r\nreleased 2/1\r\n"
              "released 1/0\r\nreleased 1/1\r\n"
              "stop event thread\r\nreset device list\r\n");
}

TEST(session_hotplug, a_client_gets_arrivals_and_departures_from_events) {
    emu::testbed rig;
    rig.plug(std::make_shared<emu::hub_model>(), {2, {1}, 2, 5000});  // a bus for libusb to find
    auto own = std::make_unique<vezari3do::session>();
    ASSERT_EQ(own->get_device_count(), 0u);

    std::mutex lock;
    std::vector<std::pair<bool, uint32_t>> told;  // guarded by lock
    int client = own->register_hotplug_client([&](bool arrived, const FT_DEVICE_INFO& info) {
        std::lock_guard<std::mutex> guard(lock);
        told.emplace_back(arrived, info.loc_id);
    });
    ASSERT_GT(client, 0);
    auto told_count = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return told.size();
    };

    int id = rig.plug(std::make_shared<emu::ft60x_model>(), {1, {4}, 6, 5000});
    // Listed by the event alone: with a client the rescan does nothing.
    ASSERT_TRUE(eventually([&] { return told_count() == 1; }));
    EXPECT_EQ(own->get_device_count(), 1u);
    rig.unplug(id);
    ASSERT_TRUE(eventually([&] { return told_count() == 2; }));
    EXPECT_EQ(own->get_device_count(), 0u);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(told[0], std::make_pair(true, 0x0106u));
        EXPECT_EQ(told[1], std::make_pair(false, 0x0106u));
    }

    // Without clients the session scans again.
    own->deregister_hotplug_client(client);
    id = rig.plug(std::make_shared<emu::ft60x_model>(), {1, {4}, 7, 5000});
    EXPECT_TRUE(eventually([&] {
        own->update_d3er_dev_lists();
        return own->get_device_count() == 1;
    }));
    EXPECT_EQ(told_count(), 2u);
    end_bounded(own, "the session");
}

TEST(session_hotplug, no_client_is_told_after_the_session_is_gone) {
    emu::testbed rig;
    rig.plug(std::make_shared<emu::hub_model>(), {2, {1}, 2, 5000});
    auto own = std::make_unique<vezari3do::session>();
    std::atomic<int> told{0};
    ASSERT_GT(own->register_hotplug_client([&](bool, const FT_DEVICE_INFO&) { told.fetch_add(1); }), 0);

    // Devices come and go while the session is torn down.
    std::atomic<bool> done{false};
    std::atomic<int> plugs{0};
    std::thread churn([&] {
        for (uint8_t address = 10; !done.load(); address = static_cast<uint8_t>(address == 60 ? 10 : address + 1)) {
            rig.unplug(rig.plug(std::make_shared<emu::ft60x_model>(), {1, {4}, address, 5000}));
            plugs.fetch_add(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return told.load() >= 2; }));
    end_bounded(own, "the session");
    const int at_end = told.load();
    // The churn goes on for a while after the end: none of it reaches the client.
    const int plugs_at_end = plugs.load();
    const bool churned = eventually([&] { return plugs.load() >= plugs_at_end + 3; });
    done.store(true);
    bounded_join(churn, "the plugging thread");
    EXPECT_TRUE(churned);
    EXPECT_EQ(told.load(), at_end);
}

// An idle session ends at once: its event thread, waiting in a round of its
// own (10 s) with nothing to handle, is woken by the end, not waited out.
TEST(session_teardown, an_idle_session_ends_without_waiting_out_the_event_threads_round) {
    emu::testbed rig;
    rig.plug(std::make_shared<emu::hub_model>(), {2, {1}, 2, 5000});
    auto own = std::make_unique<vezari3do::session>();
    ASSERT_TRUE(own->usb().running());
    // One pass ends and the next round begins: from here the thread waits,
    // and nothing but the end wakes it.
    bounded("one pass of the event thread", [&] { own->usb().wait_event_pass(); });
    end_bounded(own, "an idle session");
}

TEST(session_teardown, set_differences_is_one_merge_of_two_sorted_sets) {
    std::vector<uint64_t> arrivals;
    std::vector<uint64_t> departures;
    vezari3do::set_differences({1, 3, 5, 9, UINT64_MAX}, {2, 3, 9, 10, 0x8000000000000000u}, arrivals, departures);
    EXPECT_EQ(arrivals, (std::vector<uint64_t>{2, 10, 0x8000000000000000u}));
    EXPECT_EQ(departures, (std::vector<uint64_t>{1, 5, UINT64_MAX}));
}

}  // namespace
