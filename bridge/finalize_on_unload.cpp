// A library linked without the C runtime's crtbegin (the portable Linux
// build, linked by zig) has nothing that runs the static destructors it
// registered for itself (__cxa_atexit with its own __dso_handle) when it is
// unloaded: dlclose would unmap it with its session alive, and exit() would
// then call destructors in unmapped code.  This finaliser does what
// crtbegin's does.  In a build that has crtbegin both run, and the second
// call finds nothing left to run.
#if defined(__linux__) && defined(FIFOLYNX_FINALIZE_ON_UNLOAD)
extern "C" {
extern void* __dso_handle;
int __cxa_finalize(void* dso);
}

namespace {
__attribute__((destructor)) void finalize_on_unload() { __cxa_finalize(&__dso_handle); }
}  // namespace
#endif
