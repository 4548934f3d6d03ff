#include "inside.hpp"

#include "library_pin.hpp"

namespace vezari3do {
namespace {

// How deeply the thread is inside (marks nest: a call that logs).  Per
// thread, so no guard; constant-initialised, nothing to destroy.
FIFOLYNX_STATIC_TLS constinit thread_local unsigned depth = 0;

}  // namespace

inside_library::inside_library() noexcept { ++depth; }

inside_library::~inside_library() { --depth; }

bool this_thread_is_inside_library() noexcept { return depth != 0; }

}  // namespace vezari3do
