# cmake -DZIG=zig -DTARGET=aarch64-macos.11.0 -DDIR=dir -DCACHE=zig-cache -DLOCAL_CACHE=dir -DOUT=runtime.rsp
#       -P zig_macos_runtime.cmake
# Has zig build its libc++, libc++abi and compiler-rt for a macOS target (by
# linking an empty library with them) and writes their paths, one a line, into
# OUT: the response file the link of libfifolynx.dylib reads
# (cmake/portable_natives.cmake).
foreach(_v ZIG TARGET DIR CACHE LOCAL_CACHE OUT)
  if(NOT ${_v})
    message(FATAL_ERROR "zig_macos_runtime.cmake: ${_v} not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/empty.cpp" "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${CACHE} ZIG_LOCAL_CACHE_DIR=${LOCAL_CACHE}
    "${ZIG}" build-lib -dynamic -target ${TARGET} -lc++ "${DIR}/empty.cpp" --verbose-link
    -femit-bin=${DIR}/empty.dylib
  WORKING_DIRECTORY "${DIR}"
  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "zig could not build its libc++ for ${TARGET}:\n${_out}${_err}")
endif()
string(REGEX REPLACE "[ \n]+" ";" _words "${_out}${_err}")
set(_rsp "")
foreach(_lib libcompiler_rt.a libc++abi.a libc++.a)
  set(_found "")
  foreach(_w ${_words})
    get_filename_component(_name "${_w}" NAME)
    if(_name STREQUAL _lib AND EXISTS "${_w}")
      set(_found "${_w}")
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "zig's link line for ${TARGET} names no ${_lib}:\n${_out}${_err}")
  endif()
  string(APPEND _rsp "${_found}\n")
endforeach()
file(WRITE "${OUT}" "${_rsp}")
