# cmake -DZIG=zig -DCACHE=zig-cache -DLOCAL_CACHE=dir -DOUT=libfifolynx.so.1.0.0 -DARGS="arg|arg|..." -P zig_link_linux.cmake
# Links a Linux library with `zig c++ ARGS -o OUT`, then again with the same
# ld.lld command line (zig ld.lld) and a build id, which zig 0.11 does not
# pass on from -Wl,--build-id: cmake/split_debug.cmake files the debug
# information under it.
foreach(_v ZIG CACHE LOCAL_CACHE OUT ARGS)
  if(NOT ${_v})
    message(FATAL_ERROR "zig_link_linux.cmake: ${_v} not set")
  endif()
endforeach()
string(REPLACE "|" ";" _args "${ARGS}")
set(_env ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${CACHE} ZIG_LOCAL_CACHE_DIR=${LOCAL_CACHE})
execute_process(COMMAND ${_env} "${ZIG}" c++ -v ${_args} -o "${OUT}"
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "zig c++ failed to link ${OUT}:\n${_out}${_err}")
endif()
# The line of OUT's own link: on a first build zig also links the C
# library's stubs for the target, and prints those lines too.
string(REPLACE "\n" ";" _lines "${_err}")
set(_lld "")
foreach(_line ${_lines})
  if(_line MATCHES "^ld\\.lld ")
    separate_arguments(_words UNIX_COMMAND "${_line}")
    list(FIND _words "-o" _at)
    if(_at GREATER -1)
      math(EXPR _at "${_at} + 1")
      list(GET _words ${_at} _output)
      if(_output STREQUAL OUT)
        set(_lld ${_words})
      endif()
    endif()
  endif()
endforeach()
if(NOT _lld)
  message(FATAL_ERROR "zig c++ -v printed no ld.lld command line that links ${OUT}:\n${_err}")
endif()
list(REMOVE_AT _lld 0)
execute_process(COMMAND ${_env} "${ZIG}" ld.lld ${_lld} --build-id=sha1
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "zig ld.lld failed to relink ${OUT} with a build id:\n${_out}${_err}")
endif()
