# cmake -DJAR_TOOL=jar -DCLASSES=classes.jar -DOUTPUT=fifolynx.jar -DVERSION=x.y.z
#       -DNATIVES="linux-x86_64=/path/libfifolynx.so|windows-x86_64=/path/fifolynx.dll"
#       -DSTAGE=dir -P make_jar.cmake
# Puts fifolynx.jar together: the classes, a manifest with the version and each
# native library that exists under native/<platform>/ by its plain name.  The
# jar is rewritten only when one of its inputs changed.
set(_digest "${VERSION}")
string(REPLACE "|" ";" _natives "${NATIVES}")
foreach(_n ${CLASSES} ${_natives})
  string(REGEX REPLACE "^[^=]*=" "" _file "${_n}")
  if(EXISTS "${_file}")
    file(SHA256 "${_file}" _h)
    string(APPEND _digest " ${_n}:${_h}")
  endif()
endforeach()
string(SHA256 _digest "${_digest}")
if(EXISTS "${OUTPUT}" AND EXISTS "${STAGE}.digest")
  file(READ "${STAGE}.digest" _old)
  if(_old STREQUAL _digest)
    return()
  endif()
endif()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}/root")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${CLASSES}" WORKING_DIRECTORY "${STAGE}/root"
  RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "cannot unpack ${CLASSES}")
endif()
file(REMOVE_RECURSE "${STAGE}/root/META-INF")
foreach(_n ${_natives})
  string(REGEX MATCH "^[^=]*" _platform "${_n}")
  string(REGEX REPLACE "^[^=]*=" "" _file "${_n}")
  if(EXISTS "${_file}")
    if(_platform MATCHES "^windows")
      set(_name fifolynx.dll)
    elseif(_platform MATCHES "^macos")
      set(_name libfifolynx.dylib)
    else()
      set(_name libfifolynx.so)
    endif()
    # The file the link points to, under the name System.mapLibraryName gives.
    file(REAL_PATH "${_file}" _real)
    file(MAKE_DIRECTORY "${STAGE}/root/native/${_platform}")
    file(COPY_FILE "${_real}" "${STAGE}/root/native/${_platform}/${_name}" ONLY_IF_DIFFERENT)
    message(STATUS "fifolynx.jar: native/${_platform}/${_name}")
  else()
    message(STATUS "fifolynx.jar: no native/${_platform} (${_file} not built)")
  endif()
endforeach()
file(WRITE "${STAGE}/manifest.txt"
  "Implementation-Title: fifolynx\n"
  "Implementation-Version: ${VERSION}\n")
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUTPUT}.part" --manifest "${STAGE}/manifest.txt"
  -C "${STAGE}/root" . RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "jar failed for ${OUTPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
file(WRITE "${STAGE}.digest" "${_digest}")
