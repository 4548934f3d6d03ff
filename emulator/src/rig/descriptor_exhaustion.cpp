// No new file descriptors for anyone, to make resource-hungry calls fail.
#include <sys/resource.h>

#include <stdexcept>

#include "fifolynx/emu/testbed.hpp"

namespace fifolynx::emu {

// With a soft limit of 0 no descriptor number is below the limit, so every
// new descriptor fails with EMFILE however many others threads close
// meanwhile; descriptors already open keep working.
descriptor_exhaustion::descriptor_exhaustion() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    old_soft_limit_ = limit.rlim_cur;
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

descriptor_exhaustion::~descriptor_exhaustion() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(old_soft_limit_);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace fifolynx::emu
