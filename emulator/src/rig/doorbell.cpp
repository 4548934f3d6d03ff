// The node as a FIFO that polls writable exactly when a URB can be reaped.
#include "testbed_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cstring>

namespace fifolynx::emu::rig {

void emulated_node::open_doorbell(const std::string& node) {
    if (::mkfifo(node.c_str(), 0666) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + node + ": " + std::strerror(errno));
    doorbell_fd_ = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (doorbell_fd_ < 0) throw std::runtime_error("cannot open " + node + ": " + std::strerror(errno));
    // One page is the smallest pipe; any byte in it makes it full.
    ::fcntl(doorbell_fd_, F_SETPIPE_SZ, 4096);
    std::lock_guard lock(mu_);
    ring_locked();
}

void emulated_node::ring_locked() {
    if (doorbell_fd_ < 0) return;
    // After a disconnect too: the failed URBs are reaped, then the node goes
    // quiet (a real node reports POLLERR, which a FIFO cannot; libusb needs
    // nothing more, every later request fails at once).
    bool ready = false;
    for (auto& [c, st] : clients_) ready = ready || !st.finished.empty();
    if (ready == doorbell_ready_) return;
    char buf[4096];
    if (ready) {
        while (::read(doorbell_fd_, buf, sizeof buf) > 0) {}
    } else {
        std::memset(buf, 0, sizeof buf);
        while (::write(doorbell_fd_, buf, sizeof buf) > 0) {}
    }
    doorbell_ready_ = ready;
}

}  // namespace fifolynx::emu::rig
