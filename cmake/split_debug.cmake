# cmake -DOBJCOPY=objcopy -DREADELF=readelf -DLIBRARY=libfifolynx.so.1.0.0 -DOUT=dir [-DDEBUG=OFF] -P split_debug.cmake
# Splits a built library into what ships and what debugs it:
#   OUT/stripped/<name>                    without debug information and local
#                                          symbols (what fifolynx.jar carries)
#   OUT/debug/.build-id/xx/yyyy...debug    its debug information, under the
#                                          library's build id, where gdb looks
#                                          (<debug-file-directory>/.build-id/)
# OUT/debug holds only the current library's file; with DEBUG=OFF (where a
# packager's tool such as dh_strip splits the installed library itself) it is
# not made, and only the stripped copy is.
if(NOT DEFINED DEBUG)
  set(DEBUG ON)
endif()
foreach(_v OBJCOPY READELF LIBRARY OUT)
  if(NOT ${_v})
    message(FATAL_ERROR "split_debug.cmake: ${_v} not set")
  endif()
endforeach()
execute_process(COMMAND "${READELF}" -n "${LIBRARY}" OUTPUT_VARIABLE _notes RESULT_VARIABLE _rc)
if(_rc OR NOT _notes MATCHES "Build ID: ([0-9a-f]+)")
  message(FATAL_ERROR "split_debug.cmake: ${LIBRARY} has no build id (link with --build-id)")
endif()
set(_id ${CMAKE_MATCH_1})
string(SUBSTRING ${_id} 0 2 _head)
string(SUBSTRING ${_id} 2 -1 _tail)
get_filename_component(_name "${LIBRARY}" NAME)
file(REMOVE_RECURSE "${OUT}/debug" "${OUT}/stripped")
file(MAKE_DIRECTORY "${OUT}/debug" "${OUT}/stripped")
if(DEBUG)
  file(MAKE_DIRECTORY "${OUT}/debug/.build-id/${_head}")
  set(_debug "${OUT}/debug/.build-id/${_head}/${_tail}.debug")
  execute_process(COMMAND "${OBJCOPY}" --only-keep-debug --compress-debug-sections "${LIBRARY}" "${_debug}"
    RESULT_VARIABLE _rc)
  if(_rc)
    message(FATAL_ERROR "split_debug.cmake: objcopy --only-keep-debug ${LIBRARY} failed")
  endif()
endif()
# What Debian's dh_strip does to a shared library.
execute_process(COMMAND "${OBJCOPY}" --strip-unneeded --remove-section=.comment --remove-section=.note
  "${LIBRARY}" "${OUT}/stripped/${_name}" RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "split_debug.cmake: objcopy --strip-unneeded ${LIBRARY} failed")
endif()
file(WRITE "${OUT}/build-id" "${_id}\n")
