// Runs as the command of fifolynx-emulate (see emulator/CMakeLists.txt):
// the devices live in the parent process, this one sees them through the
// real libusb and steers them through the control socket.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Tests the control socket from the outside: a text command goes out on a Unix socket, one reply
// line comes back, and libusb then has to show the effect. Each test opens its own connection and
// its own libusb context, but both act on the same devices in the parent process, so each unplugs
// what it plugged and the device with id 0 stays. After a plug, count() waits until libusb has
// seen the new device; only then is the list searched by bus and address.
class control {
  public:
    control() {
        const char* path = std::getenv("FIFOLYNX_EMU_CONTROL");
        if (!path) return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // One byte less than the field is copied, so the last zero of the cleared address always
        // ends the path.
        std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~control() {
        if (fd_ >= 0) ::close(fd_);
    }
    // False if the variable is unset or the connect failed. ask() does not look at this itself, so
    // a test asserts it first.
    bool connected() const { return fd_ >= 0; }

    // Sends one command and blocks until its reply line is complete, which keeps commands and
    // replies paired. The newline is not part of the result; if the peer closes early, the text
    // read so far is returned.
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
        std::string reply;
        // Reading single bytes takes nothing beyond the newline, so no left-over input has to be
        // kept for the next call.
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') reply.push_back(c);
        return reply;
    }

  private:
    int fd_ = -1;
};

// Owns the libusb context of one test. A failed init leaves ctx null, which the tests assert
// against before they go on.
struct context {
    context() { libusb_init(&ctx); }
    ~context() {
        if (ctx) libusb_exit(ctx);
    }
    // Number of devices with this vendor/product, waiting up to 2 s for want.
    int count(uint16_t vid, uint16_t pid, int want) {
        int n = 0;
        // 200 tries, 10 ms apart, make up the 2 s. Each try takes a fresh list, and on a miss the
        // last number seen is returned, so a failed check shows it.
        for (int tries = 0; tries < 200; ++tries) {
            libusb_device** list = nullptr;
            const ssize_t total = libusb_get_device_list(ctx, &list);
            n = 0;
            for (ssize_t i = 0; i < total; ++i) {
                libusb_device_descriptor d{};
                libusb_get_device_descriptor(list[i], &d);
                if (d.idVendor == vid && d.idProduct == pid) ++n;
            }
            libusb_free_device_list(list, 1);
            if (n == want) break;
            std::this_thread::sleep_for(10ms);
        }
        return n;
    }
    libusb_context* ctx = nullptr;
};

// A location in a reply has the bus in the high byte and the address in the low one: bus 2,
// address 5 is 0x0205. The second device is expected to get id 1, so no other test may have
// plugged one in before.
TEST(rig_tool, control_socket_plugs_unplugs_and_reports_traffic) {
    control ctl;
    ASSERT_TRUE(ctl.connected()) << "run me under fifolynx-emulate";
    context usb;
    ASSERT_NE(usb.ctx, nullptr);

    // The command line gave one FT601 (id 0) at the default place.
    EXPECT_EQ(ctl.ask("devices"), "ok 0:0x0102:ft601");
    EXPECT_EQ(usb.count(0x0403, 0x601f, 1), 1);

    // A second one, plugged while we run, shows up through the add event.
    EXPECT_EQ(ctl.ask("plug ft601,bus=2,addr=5,port=3.1,speed=high,serial=XY"), "ok 1 0x0205");
    EXPECT_EQ(usb.count(0x0403, 0x601f, 2), 2);
    libusb_device_handle* h = nullptr;
    libusb_device** list = nullptr;
    const ssize_t total = libusb_get_device_list(usb.ctx, &list);
    for (ssize_t i = 0; i < total; ++i) {
        if (libusb_get_bus_number(list[i]) == 2 && libusb_get_device_address(list[i]) == 5) {
            EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
            // The open handle holds its own reference to the device, which therefore outlives the
            // list freed below.
            ASSERT_EQ(libusb_open(list[i], &h), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(h, nullptr);
    unsigned char serial[32] = {};
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &d), 0);
    // The result counts the characters without the terminator, so XY gives 2.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, serial, sizeof serial), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial)), "XY");

    // Bytes written on an OUT endpoint come back as hex.
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    unsigned char out[4] = {0xde, 0xad, 0xbe, 0xef};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, out, sizeof out, &done, 1000), 0);
    EXPECT_EQ(ctl.ask("traffic 1 0x02"), "ok deadbeef");
    EXPECT_EQ(ctl.ask("clear 1"), "ok");
    // The endpoint may be written as 2 or as 0x02. After the clear the log is empty, and just the
    // prefix with its blank comes back.
    EXPECT_EQ(ctl.ask("traffic 1 2"), "ok ");

    // Unplugged: requests fail and the device leaves the list.
    EXPECT_EQ(ctl.ask("unplug 1"), "ok");
    unsigned char buf[4];
    // The handle is still open, so this error comes from the missing device and not from a closed
    // handle.
    EXPECT_EQ(libusb_control_transfer(h, 0xc0, 0xf1, 0, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    EXPECT_EQ(usb.count(0x0403, 0x601f, 1), 1);
    EXPECT_EQ(ctl.ask("devices"), "ok 0:0x0102:ft601");

    // Mistakes get an error line and leave the connection usable.
    EXPECT_EQ(ctl.ask("unplug 9").rfind("err ", 0), 0u);
    // rfind() from position 0 can match only at the very start, so these lines check the prefix
    // and leave the wording free.
    EXPECT_EQ(ctl.ask("plug toaster").rfind("err ", 0), 0u);
    EXPECT_EQ(ctl.ask("inject 0 0 abc").rfind("err ", 0), 0u);
    EXPECT_EQ(ctl.ask("bogus").rfind("err ", 0), 0u);
    EXPECT_EQ(ctl.ask("devices"), "ok 0:0x0102:ft601");
}

// The fault commands: a one-shot stall on an OUT endpoint, and a parked
// interrupt request made to fail (no loopback: nothing is announced on 0x81).
TEST(rig_tool, control_socket_injects_faults) {
    control ctl;
    ASSERT_TRUE(ctl.connected()) << "run me under fifolynx-emulate";
    context usb;
    ASSERT_NE(usb.ctx, nullptr);
    const std::string plugged = ctl.ask("plug ft601,bus=3,addr=4,loopback=0");
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    // The id is cut from the reply instead of being assumed: in "ok 2 0x0304" the next blank after
    // position 3 is at 4, so one character, "2", is taken.
    const std::string id = plugged.substr(3, plugged.find(' ', 3) - 3);
    ASSERT_EQ(usb.count(0x0403, 0x601f, 2), 2);
    libusb_device_handle* h = nullptr;
    libusb_device** list = nullptr;
    const ssize_t total = libusb_get_device_list(usb.ctx, &list);
    for (ssize_t i = 0; i < total; ++i) {
        if (libusb_get_bus_number(list[i]) == 3 && libusb_get_device_address(list[i]) == 4) {
            ASSERT_EQ(libusb_open(list[i], &h), 0);
        }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);

    unsigned char out[4] = {1, 2, 3, 4};
    int done = 0;
    EXPECT_EQ(ctl.ask("stall " + id + " 0x02"), "ok");
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, out, sizeof out, &done, 1000), LIBUSB_ERROR_PIPE);
    // Clears the halt on the host's side as a driver would after a stall; the same write then
    // passes without another command on the socket.
    EXPECT_EQ(libusb_clear_halt(h, 0x02), 0);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, out, sizeof out, &done, 1000), 0);
    EXPECT_EQ(done, 4);

    // No interrupt request has been submitted yet, so there is nothing to fail. A bad status word
    // and an OUT endpoint each get a message of their own.
    EXPECT_EQ(ctl.ask("fail " + id + " 0x81 error"), "err nothing parked on 0x81");
    EXPECT_EQ(ctl.ask("fail " + id + " 0x81 bogus").rfind("err bad status", 0), 0u);
    EXPECT_EQ(ctl.ask("fail " + id + " 0x02 stall"), "err not an IN endpoint: 0x02");
    unsigned char note[16];
    libusb_transfer* t = libusb_alloc_transfer(0);
    // No libusb transfer status is -1, so this value means that the callback has not run.
    int status = -1;
    libusb_fill_interrupt_transfer(
        t, h, 0x81, note, sizeof note,
        [](libusb_transfer* done_transfer) { *static_cast<int*>(done_transfer->user_data) = done_transfer->status; },
        &status, 0);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    // Parked once the submit reached the model.
    std::string reply;
    // A submit can return before the model holds the request, so the command is repeated until it
    // finds one: at most 500 tries 10 ms apart, about 5 s.
    for (int tries = 0; tries < 500 && reply != "ok"; ++tries) {
        reply = ctl.ask("fail " + id + " 0x81 error");
        if (reply != "ok") std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(reply, "ok");
    timeval tv{0, 100000};
    // The callback runs inside this call on this thread, so status needs no lock. 50 rounds of up
    // to 100 ms bound the wait to about 5 s.
    for (int tries = 0; tries < 50 && status == -1; ++tries) libusb_handle_events_timeout(usb.ctx, &tv);
    EXPECT_EQ(status, LIBUSB_TRANSFER_ERROR);
    libusb_free_transfer(t);
    libusb_close(h);
    EXPECT_EQ(ctl.ask("unplug " + id), "ok");
}

}  // namespace
