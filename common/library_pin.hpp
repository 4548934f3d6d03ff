// Keeps the shared library that holds this code loaded until the process
// ends (Linux and macOS).
//
// dlclose runs the library's static destructors (the session's teardown) and
// then unmaps its code.  That is only safe while every thread that runs the
// library's code is one the teardown stops and joins.  A detached thread (a
// notification thread and the callback it runs) or the bridge's filler may
// still be in that code, or return into it, after the teardown; so before the
// first of them starts, the library marks itself never to be unloaded: a
// dlopen of its own file with RTLD_NOLOAD | RTLD_NODELETE.  From then on
// dlclose does nothing and the teardown runs at process exit.  Until then
// dlclose runs the teardown and unloads the library.
//
// Where this code is linked into a program instead of a shared library, the
// dlopen of the program's file finds nothing to pin, which is as it should be.
#pragma once

// For the library's own thread_local variables (a few bytes each) on Linux:
// the initial-exec model puts them in the static TLS block, in the room that
// glibc keeps for libraries loaded later.  An access is then one load, and
// nothing is allocated per thread (LeakSanitizer's thread tracer, GCC 12,
// crashes at exit on a loaded library's dynamically allocated TLS blocks).
#if defined(__linux__)
#define FIFOLYNX_STATIC_TLS [[gnu::tls_model("initial-exec")]]
#else
#define FIFOLYNX_STATIC_TLS
#endif

#ifndef _WIN32
#include <dlfcn.h>

namespace fifolynx {

inline void pin_this_library() noexcept {
    // Once: later calls cost one look at the guard.  The handle dlopen gives
    // is never closed; with RTLD_NODELETE the library stays regardless.
    static const bool pinned = [] {
        Dl_info self{};
        if (dladdr(reinterpret_cast<const void*>(&pin_this_library), &self) == 0 || !self.dli_fname) return false;
        return dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
}

}  // namespace fifolynx
#endif
