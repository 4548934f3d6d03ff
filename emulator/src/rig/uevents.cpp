// The rig's uevents.  umockdev's own sender (0.17) hands each listener a
// datagram on a non-blocking socket and aborts the process when a listener's
// queue is full (EAGAIN) or when the listener closes between its connect and
// its send (ECONNREFUSED).  A loop that plugs and unplugs faster than libusb
// reads its monitor fills that queue, and a session that ends while devices
// come and go closes its monitor at any moment.  So the rig sends the events
// itself, in the same wire format: it waits for room in a listener's queue,
// and a listener that is gone is skipped.  A listener that reads nothing for
// the testbed's patience loses events, as a kernel netlink socket does when
// its reader falls behind.
#include "testbed_internal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace fifolynx::emu::rig {

namespace {

// libudev's monitor header (systemd's device-monitor.c): libudev drops a
// message whose prefix, magic or property offsets are off, and its socket
// filter matches the subsystem and device type hashes.
struct monitor_header {
    char prefix[8];
    uint32_t magic;  // network order
    uint32_t header_size;
    uint32_t properties_off;
    uint32_t properties_len;
    uint32_t filter_subsystem_hash;  // network order
    uint32_t filter_devtype_hash;    // network order
    uint32_t filter_tag_bloom_hi;
    uint32_t filter_tag_bloom_lo;
};
constexpr uint32_t monitor_magic = 0xfeedcafe;

// MurmurHash2, the hash libudev's filters use.
uint32_t string_hash32(const std::string& s) {
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    size_t len = s.size();
    uint32_t h = static_cast<uint32_t>(len);
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    while (len >= 4) {
        uint32_t k = 0;
        std::memcpy(&k, data, sizeof k);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
        case 3:
            h ^= static_cast<uint32_t>(data[2]) << 16;
            [[fallthrough]];
        case 2:
            h ^= static_cast<uint32_t>(data[1]) << 8;
            [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= m;
            break;
        default:
            break;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

std::string property(const std::string& properties, const std::string& key) {
    std::istringstream lines(properties);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

struct socket_fd {
    int fd;
    ~socket_fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Hands one datagram to the listener bound at path.  True when it was sent
// or the listener is gone; false when its queue stayed full until deadline.
bool send_to(const std::string& path, const msghdr& message, std::chrono::steady_clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return true;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const socket_fd s{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) throw std::runtime_error(std::string("uevent: cannot make a socket: ") + std::strerror(errno));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The listener closed its monitor; its name stays behind until
        // removed (umockdev's sender removes it too).
        if (errno == ECONNREFUSED) ::unlink(path.c_str());
        return true;
    }
    for (;;) {
        if (::sendmsg(s.fd, &message, MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // closed meanwhile (ECONNREFUSED) or gone
        // A connected datagram socket polls writable once the peer's queue
        // has room again.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{s.fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

}  // namespace

void uevent_sender::send(const std::string& root, const std::string& syspath, const std::string& action) {
    // What umockdev keeps of the device: its "uevent" attribute.
    std::string properties;
    {
        std::ifstream in(root + syspath + "/uevent", std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        properties = all.str();
    }
    const std::string subsystem = property(properties, "SUBSYSTEM");
    const std::string devtype = property(properties, "DEVTYPE");
    const std::string devpath = syspath.rfind("/sys", 0) == 0 ? syspath.substr(4) : syspath;

    std::string body;
    auto add = [&](const std::string& entry) {
        body += entry;
        body.push_back('\0');
    };
    add("ACTION=" + action);
    add("DEVPATH=" + devpath);
    add("SUBSYSTEM=" + subsystem);
    add("SEQNUM=" + std::to_string(++seqnum_));
    std::istringstream lines(properties);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) add(line);

    monitor_header header{};
    std::memcpy(header.prefix, "libudev", 8);
    header.magic = htonl(monitor_magic);
    header.header_size = sizeof header;
    header.properties_off = sizeof header;
    header.properties_len = static_cast<uint32_t>(body.size());
    header.filter_subsystem_hash = htonl(string_hash32(subsystem));
    if (!devtype.empty()) header.filter_devtype_hash = htonl(string_hash32(devtype));
    iovec parts[2] = {{&header, sizeof header}, {body.data(), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;

    // The listeners as the umockdev preload names them: one socket per
    // monitor, bound at <root>/event<fd>.
    glob_t found{};
    const std::string pattern = root + "/event[0-9]*";
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        ::globfree(&found);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience_.load();
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        // A listener that once let the patience pass gets no more waits until
        // it reads again: each event costs it only a quick try.
        const bool stalled = stalled_.count(path) != 0;
        if (send_to(path, message, stalled ? std::chrono::steady_clock::now() : deadline)) {
            stalled_.erase(path);
        } else if (!stalled) {
            stalled_.insert(path);
            std::fprintf(stderr,
                         "fifolynx rig: the uevent listener %s read nothing for %lld ms; it misses events until it "
                         "reads again\n",
                         path.c_str(), static_cast<long long>(patience_.load().count()));
        }
    }
    ::globfree(&found);
}

hidden_listeners::hidden_listeners(const std::string& root) : aside_(root + "/.listeners-aside") {
    glob_t found{};
    const std::string pattern = root + "/event[0-9]*";
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) {
        ::globfree(&found);
        return;
    }
    ::mkdir(aside_.c_str(), 0700);
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const std::string path = found.gl_pathv[i];
        const std::string name = path.substr(path.rfind('/') + 1);
        if (::rename(path.c_str(), (aside_ + "/" + name).c_str()) == 0) moved_.emplace_back(path, aside_ + "/" + name);
    }
    ::globfree(&found);
}

hidden_listeners::~hidden_listeners() {
    for (const auto& [home, aside] : moved_) {
        // A monitor opened meanwhile under the same name (its fd number, in
        // another process) keeps its place: umockdev's preload would have
        // replaced the older one's name all the same.
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, home.c_str(), RENAME_NOREPLACE) != 0)
            ::unlink(aside.c_str());
    }
}

}  // namespace fifolynx::emu::rig
