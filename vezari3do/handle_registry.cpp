#include "handle_registry.hpp"

namespace vezari3do {

void handle_registry::publish(dev_handle* handle) {
    lock_guard guard(lock);
    handles[handle] = entry{handle, 0, true};
}

dev_handle* handle_registry::pin(const void* address) {
    lock_guard guard(lock);
    auto it = handles.find(address);
    if (it == handles.end() || !it->second.published) return nullptr;
    ++it->second.in_flight;
    return it->second.handle;
}

void handle_registry::unpin(const void* address) {
    lock_guard guard(lock);
    auto it = handles.find(address);
    if (it != handles.end() && --it->second.in_flight == 0) idle.notify_all();
}

void handle_registry::withdraw(const void* address) {
    lock_guard guard(lock);
    auto it = handles.find(address);
    if (it != handles.end()) it->second.published = false;
}

void handle_registry::retire(const void* address) {
    unique_lock guard(lock);
    auto it = handles.find(address);
    if (it == handles.end()) return;
    it->second.published = false;
    while (it->second.in_flight != 0) guard.wait(idle);
    handles.erase(it);
}

handle_registry& live_handles() {
    // Never destroyed: a detached notification thread may still call
    // FT_ReadPipe while the process runs its exit-time destructors, and must
    // then find an empty registry (the session retired every handle), not a
    // destroyed one.
    // In static storage: an unloaded library leaves no allocation behind
    // (the map is empty once the session retired every handle).
    union never_destroyed {
        handle_registry registry;
        never_destroyed() : registry() {}
        ~never_destroyed() {}
    };
    static never_destroyed storage;
    return storage.registry;
}

}  // namespace vezari3do
