// A second process for the rig's tests, started under the same testbed (it
// inherits the preload and UMOCKDEV_DIR): opens the echo device (1209:0001),
// claims interface 0, submits COUNT bulk IN transfers on 0x82 that the
// device keeps parked, writes "submitted" on stdout and waits to be killed.
// Exit codes: 2 bad arguments, 3 no libusb, 4 no device, 5 no claim, 6 a
// submission failed.
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const int count = argc == 2 ? std::atoi(argv[1]) : 0;
    if (count < 1 || count > 64) return 2;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 3;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    if (!h) return 4;
    if (libusb_claim_interface(h, 0) != 0) return 5;
    std::vector<std::vector<unsigned char>> buffers(static_cast<size_t>(count), std::vector<unsigned char>(64));
    for (auto& b : buffers) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        libusb_fill_bulk_transfer(
            t, h, 0x82, b.data(), static_cast<int>(b.size()), [](libusb_transfer*) {}, nullptr, 0);
        if (libusb_submit_transfer(t) != 0) return 6;
    }
    std::puts("submitted");
    std::fflush(stdout);
    for (;;) pause();
}
