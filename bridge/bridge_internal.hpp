// Internal view of the bridge for in-process benchmarks and tests that link
// the bridge's objects directly (not exported from the shared library).
#pragma once

#include <cstdint>

#include "receive_ring.hpp"

namespace fifolynx::bridge {

// The process-wide receive ring that the bridge's filler fills and
// `read`/`available` drain.
receive_ring& process_ring();

// To be called by a consumer that drained the ring other than through the
// bridge's `read` (benchmarks, tests): wakes a filler waiting for room.  No
// lock, no allocation.
void room_freed() noexcept;

// Windows: called by the DLL's entry point when the process is ending
// (DLL_PROCESS_DETACH with the process's other threads already gone), before
// the static destructors run; the exit-time close then touches nothing.
void process_is_ending() noexcept;

// Bytes announced on IN pipe 0x82 + slot of the connected device and not yet
// asked for by the filler (0 when no device is connected).  For tests.
uint32_t owed_bytes(unsigned slot) noexcept;

// Filler threads that have started and not yet ended (tests: "the filler
// is gone when closePort returns").
unsigned fillers_running() noexcept;

// Called by each filler thread as its last step before it ends (null: none,
// as in production).  Tests use it to hold a filler back at its end.
void set_filler_exit_hook(void (*hook)()) noexcept;

}  // namespace fifolynx::bridge
