// Internal view of the bridge for in-process benchmarks and tests that link
// the bridge's objects directly (not exported from the shared library).
#pragma once

#include "receive_ring.hpp"

namespace fifolynx::bridge {

// The process-wide receive ring that the notification callback fills and
// `read`/`available` drain.
receive_ring& process_ring();

}  // namespace fifolynx::bridge
