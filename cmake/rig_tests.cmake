# fifolynx_add_rig_test(NAME <name> COMMAND <target> [args...])
# Registers a test that runs under the umockdev preload, so that the real
# libusb in it talks to the emulated devices of the rig.
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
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
  # The preload comes before the sanitizer runtimes in the library list.
  set_tests_properties(${RT_NAME} PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0;TSAN_OPTIONS=halt_on_error=1;UBSAN_OPTIONS=print_stacktrace=1"
    TIMEOUT 300)
endfunction()
