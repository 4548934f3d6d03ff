// The registry of live handles, through which the pipe functions and the
// other per-handle calls reach an open handle without the session lock.
#pragma once

#include "sync.hpp"

#include <condition_variable>
#include <cstddef>
#include <map>

namespace vezari3do {

class dev_handle;

// The open handles that calls may use: the one record every per-handle
// FT_* call pins through.  A call pins its handle for its duration;
// withdrawing a handle stops new pins, retiring it also waits until no call
// holds it, so the owner may destroy it afterwards.
class handle_registry {
  public:
    void publish(dev_handle* handle);
    // Null when the handle is not published (never opened, closing, closed).
    dev_handle* pin(const void* address);
    void unpin(const void* address);
    // Unpublishes; does not wait (may be called under the session lock).
    void withdraw(const void* address);
    // Unpublishes and waits until the in-flight count is 0.  Not under the
    // session lock: a pinned call may be waiting for it.
    void retire(const void* address);

    // Keeps a handle pinned for the lifetime of the object.
    class pinned {
      public:
        pinned(handle_registry& registry, const void* address) : registry(registry), handle(registry.pin(address)) {}
        ~pinned() {
            if (handle) registry.unpin(handle);
        }
        pinned(const pinned&) = delete;
        pinned& operator=(const pinned&) = delete;
        dev_handle* get() const { return handle; }

      private:
        handle_registry& registry;
        dev_handle* handle;
    };

  private:
    struct entry {
        dev_handle* handle = nullptr;
        size_t in_flight = 0;
        bool published = true;
    };
    mutex lock;
    std::condition_variable idle;  // signalled when an in-flight count drops to 0
    std::map<const void*, entry> handles GUARDED_BY(lock);
};

// The live-handle registry of the process.  It is never destroyed, so it
// outlives the session and every thread that may still look a handle up.
handle_registry& live_handles();

}  // namespace vezari3do
