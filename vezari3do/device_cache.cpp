#include "device_cache.hpp"

#include "library.hpp"

namespace vezari3do {

device_cache::device_cache(device_events& sink) : sink(sink), worker(&device_cache::run, this) {}

device_cache::~device_cache() {
    {
        lock_guard guard(lock);
        stopping = true;
    }
    wake.notify_all();
    worker.join();
    for (const event& e : queue) libusb_unref_device(e.device);
}

void device_cache::push(libusb_device* device, bool arrival) {
    {
        lock_guard guard(lock);
        if (stopping) return;
        queue.push_back({libusb_ref_device(device), arrival});
    }
    wake.notify_one();
}

void device_cache::run() {
    unique_lock guard(lock);
    for (;;) {
        while (!stopping && queue.empty()) guard.wait(wake);
        if (stopping) return;
        event e = queue.front();
        queue.pop_front();
        guard.unlock();
        {
            device_lib view(e.device);
            const uint64_t key = view.get_uid();
            if (e.arrival)
                sink.device_arrived(view, key);
            else
                sink.device_left(key);
        }
        libusb_unref_device(e.device);
        guard.lock();
    }
}

}  // namespace vezari3do
