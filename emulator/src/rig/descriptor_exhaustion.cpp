// Taking every free file descriptor, to make resource-hungry calls fail.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fifolynx/emu/testbed.hpp"

namespace fifolynx::emu {

descriptor_exhaustion::descriptor_exhaustion() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    old_soft_limit_ = limit.rlim_cur;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    fillers_ = {pipe_fds[0], pipe_fds[1]};
    rlimit lowered = limit;
    lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Duplicates, not open(): the umockdev preload keeps a bounded table of
    // the files it opened.
    for (;;) {
        const int fd = ::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
    }
}

descriptor_exhaustion::~descriptor_exhaustion() {
    for (int fd : fillers_) ::close(fd);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_soft_limit_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace fifolynx::emu
