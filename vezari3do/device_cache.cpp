#include "device_cache.hpp"

#include "inside.hpp"

namespace vezari3do {

device_cache::device_cache(device_events& sink) : sink(sink), worker(&device_cache::run, this) {}

device_cache::~device_cache() {
    {
        lock_guard guard(lock);
        // Set under the lock, so the worker can't miss the wake-up between testing the flag and
        // going to sleep.
        stopping = true;
    }
    wake.notify_all();
    worker.join();
    queue.clear();  // drops the references of the events never handled
}

void device_cache::push(usb_device* device, bool arrival) {
    {
        lock_guard guard(lock);
        if (stopping) return;
        queue.push_back({device_ref(device), arrival});
    }
    wake.notify_one();
}

void device_cache::run() {
    const inside_library own_thread;  // joined by the teardown: never run it here
    unique_lock guard(lock);
    for (;;) {
        while (!stopping && queue.empty()) guard.wait(wake);
        if (stopping) return;
        event e = std::move(queue.front());
        queue.pop_front();
        guard.unlock();
        {
            device_lib view(e.device.get());
            const uint64_t key = view.get_uid();
            if (e.arrival)
                sink.device_arrived(view, key);
            else
                sink.device_left(key);
        }
        // The event's reference goes with it, after the view.
        guard.lock();
    }
}

}  // namespace vezari3do
