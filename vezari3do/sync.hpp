// The device library's names for the lock types it shares with the bridge
// and the Windows build (common/thread_annotations.hpp, namespace
// fifolynx::sync), so that the library's code says mutex, lock_guard and
// unique_lock; the annotation macros come with them.
#pragma once

#include "thread_annotations.hpp"

namespace vezari3do {
using fifolynx::sync::lock_guard;
using fifolynx::sync::mutex;
using fifolynx::sync::unique_lock;
}  // namespace vezari3do
