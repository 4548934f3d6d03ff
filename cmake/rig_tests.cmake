# fifolynx_add_rig_test(NAME <name> COMMAND <target> [args...])
# Registers a test that runs under the umockdev preload, so that the real
# libusb in it talks to the emulated devices of the rig.
#
# Sanitizer settings for such tests:
# - ASan: the preload comes before the ASan runtime in the library list,
#   so the link-order check is turned off (verify_asan_link_order=0).
#   Leak checking is on; LeakSanitizer suppresses only allocations made
#   inside the system libraries the rig loads (glib's and umockdev's
#   one-time and per-thread state, libudev's), listed in rig-lsan.supp.
#   LeakSanitizer drops a leak when any frame of its allocation stack is in
#   one of them, so code of ours that glib calls back (the rig's ioctl
#   handler) is covered only where it allocates on its own stack; the
#   library's allocations (test threads, libusb's event thread) never pass
#   through these libraries.
# - TSan: glib's GMutex and GOnce wait on futexes that TSan does not see,
#   so umockdev's worker thread and glib/gio look racy against the thread
#   that created the testbed; libudev (used by umockdev and by libusb's
#   hotplug thread) seeds its hash keys with getrandom() into a global
#   without a lock.  Reports from those libraries are suppressed.  The rig
#   therefore touches umockdev's copies of client memory on the worker
#   thread only: a race there would be hidden by these suppressions.
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)  # checked in requirements.cmake when needed
set(FIFOLYNX_TSAN_SUPPRESSIONS ${PROJECT_BINARY_DIR}/rig-tsan.supp)
file(WRITE ${FIFOLYNX_TSAN_SUPPRESSIONS}
  "# Races inside system libraries that the rig tests load.\n"
  "race:libudev.so.1\n"
  "race:libglib-2.0.so.0\n"
  "race:libgobject-2.0.so.0\n"
  "race:libgio-2.0.so.0\n"
  "race:libumockdev.so.0\n"
  "# libusb's synchronous transfers: the completing thread sets the caller's\n"
  "# 'completed' flag with a plain store after unlocking the transfer's\n"
  "# mutex, and the caller may see it without taking a lock, then frees the\n"
  "# transfer (destroying that mutex).  The hand-over is inside libusb.\n"
  "race:libusb_free_transfer\n"
  "# libusb's device references: the count is an atomic inside libusb, which\n"
  "# ThreadSanitizer does not see, so the last unref that frees a device (the\n"
  "# event thread, after an unplug) seems to race the reads of a thread that\n"
  "# held its own reference until just before (the tracker's worker).\n"
  "race:libusb_unref_device\n")
set(FIFOLYNX_LSAN_SUPPRESSIONS ${CMAKE_BINARY_DIR}/rig-lsan.supp)
file(WRITE ${FIFOLYNX_LSAN_SUPPRESSIONS}
  "# Allocations of system libraries that the rig tests load.\n"
  "leak:libglib-2.0.so.0\n"
  "leak:libgobject-2.0.so.0\n"
  "leak:libgio-2.0.so.0\n"
  "leak:libumockdev.so.0\n"
  "leak:libumockdev-preload.so.0\n"
  "leak:libudev.so.1\n")
set(FIFOLYNX_RIG_TEST_ENVIRONMENT
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
  "LSAN_OPTIONS=suppressions=${FIFOLYNX_LSAN_SUPPRESSIONS}:print_suppressions=0"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${FIFOLYNX_TSAN_SUPPRESSIONS}"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
function(fifolynx_add_rig_test)
  cmake_parse_arguments(RT "" "NAME" "COMMAND" ${ARGN})
  # The program is an argument of the wrapper, so a target name has to be
  # turned into its file here (add_test does that only for the command).
  list(GET RT_COMMAND 0 _rt_program)
  list(REMOVE_AT RT_COMMAND 0)
  if(TARGET ${_rt_program})
    set(_rt_program $<TARGET_FILE:${_rt_program}>)
  endif()
  add_test(NAME ${RT_NAME} COMMAND ${UMOCKDEV_WRAPPER} ${_rt_program} ${RT_COMMAND})
  set_tests_properties(${RT_NAME} PROPERTIES
    ENVIRONMENT "${FIFOLYNX_RIG_TEST_ENVIRONMENT}"
    TIMEOUT 300)
endfunction()
