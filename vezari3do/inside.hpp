// Which threads are inside the library's code where the session's teardown
// cannot wait for them: the calling thread itself.
//
// A thread is marked while it is inside an FT_* call that uses the session or
// holds a pin, while it writes to the log stream, and for the whole life of
// the library's own threads (the event thread, the tracker's worker, each
// notification re-arm thread).  A thread that ends the process from in there
// (the caller's log stream, or a signal handler, calling exit(); exit() on
// one of the library's threads) holds what the teardown would wait for: a
// session lock, the log lock, a pin, or the thread the teardown would join.
// The teardown asks `this_thread_is_inside_library` first and then leaves
// the session to the system.  Notification threads are not marked while they
// run the caller's callback: a callback that calls exit() holds nothing.
#pragma once

namespace vezari3do {

// Marks the calling thread for the object's lifetime; nests.
class inside_library {
  public:
    inside_library() noexcept;
    ~inside_library();
    inside_library(const inside_library&) = delete;
    inside_library& operator=(const inside_library&) = delete;
};

bool this_thread_is_inside_library() noexcept;

}  // namespace vezari3do
