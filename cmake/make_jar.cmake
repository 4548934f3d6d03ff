# cmake -DJAR_TOOL=jar -DCLASSES=classes.jar -DOUTPUT=fifolynx.jar -DVERSION=x.y.z
#       -DTITLE=fifolynx -DMODULE=io.github.fifolynx
#       -DNATIVES="linux-x86_64=/path/libfifolynx.so|windows-x86_64=/path/fifolynx.dll"
#       -DFILES="META-INF/LICENSE=/path/LICENSE|..." -DSTAGE=dir -P make_jar.cmake
# Puts a jar together: the classes, a manifest with the title, version,
# vendor, licence and Automatic-Module-Name, the FILES at their places (the
# licence texts), and each native library that exists under
# native/<platform>/ by its plain name, with the list of those platforms in
# native/platforms.  The jar is rewritten only when one of
# its inputs changed.
if(NOT TITLE)
  set(TITLE fifolynx)
endif()
# This script is an input too: a change to how the jar is put together
# rewrites it.
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" _script)
set(_digest "${VERSION} ${TITLE} ${MODULE} ${_script}")
string(REPLACE "|" ";" _natives "${NATIVES}")
string(REPLACE "|" ";" _files "${FILES}")
foreach(_n ${CLASSES} ${_natives} ${_files})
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
foreach(_f ${_files})
  string(REGEX MATCH "^[^=]*" _dest "${_f}")
  string(REGEX REPLACE "^[^=]*=" "" _src "${_f}")
  get_filename_component(_dir "${STAGE}/root/${_dest}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${_src}" "${STAGE}/root/${_dest}")
endforeach()
set(_carried "")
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
    message(STATUS "${TITLE}.jar: native/${_platform}/${_name}")
    string(APPEND _carried "${_platform}\n")
  else()
    message(STATUS "${TITLE}.jar: no native/${_platform} (${_file} not built)")
  endif()
endforeach()
# The platforms carried, one a line: what the loader names when the running
# one is not among them.
if(_carried)
  file(WRITE "${STAGE}/root/native/platforms" "${_carried}")
endif()
set(_manifest
  "Implementation-Title: ${TITLE}\n"
  "Implementation-Version: ${VERSION}\n"
  "Implementation-Vendor: The fifolynx authors\n"
  "Bundle-License: MIT\n")
if(MODULE)
  string(APPEND _manifest "Automatic-Module-Name: ${MODULE}\n")
endif()
file(WRITE "${STAGE}/manifest.txt" ${_manifest})
execute_process(COMMAND "${JAR_TOOL}" --create --file "${OUTPUT}.part" --manifest "${STAGE}/manifest.txt"
  -C "${STAGE}/root" . RESULT_VARIABLE _rc)
if(_rc)
  message(FATAL_ERROR "jar failed for ${OUTPUT}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
file(WRITE "${STAGE}.digest" "${_digest}")
