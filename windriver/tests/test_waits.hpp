// The deadlines of the Windows layer's test programs (testing/deadlines.hpp)
// and the layer's blocking calls under them: a fault that makes a close or
// a thread never end fails the program with a message naming what was
// awaited, not at ctest's time-out.
#pragma once

#include "layer.hpp"
#include "testing/deadlines.hpp"

#include <string>
#include <thread>

namespace fifolynx::win::test {

using fifolynx::test_deadlines::bounded;
using fifolynx::test_deadlines::bounded_join;
using fifolynx::test_deadlines::wait_until;

// FT_Close under the watchdog: it cancels the requests of the record's
// transfers and waits until each has returned, never for a time-out.
inline FT_STATUS close_bounded(FT_HANDLE handle) {
    return bounded("FT_Close (its requests cancelled and their transfers returned)", [&] { return FT_Close(handle); });
}

}  // namespace fifolynx::win::test
