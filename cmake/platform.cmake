# Platform differences of the build, in one place.
#   FIFOLYNX_PLATFORM        linux | macos | windows
#   fifolynx_warnings(<tgt>) warnings for our own targets
if(WIN32)
  set(FIFOLYNX_PLATFORM windows)
elseif(APPLE)
  set(FIFOLYNX_PLATFORM macos)
  # The macOS deliverable is libfifolynx.dylib for Apple silicon.
  if(NOT CMAKE_OSX_ARCHITECTURES)
    set(CMAKE_OSX_ARCHITECTURES arm64 CACHE STRING "" FORCE)
  endif()
else()
  set(FIFOLYNX_PLATFORM linux)
endif()

if(NOT FIFOLYNX_PLATFORM STREQUAL "windows")
  find_package(PkgConfig REQUIRED)
  if(FIFOLYNX_PLATFORM STREQUAL "linux")
    # Missing: cmake/requirements.cmake names the package.
    pkg_check_modules(LIBUSB QUIET IMPORTED_TARGET libusb-1.0)
  else()
    pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  endif()
  find_package(Threads REQUIRED)
  # The JDK (jni.h for the bridge, libjvm for the benchmarks).  Debian's is
  # found through the real path of javac when JAVA_HOME is not set.
  if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    find_program(FIFOLYNX_JAVAC javac)
    if(FIFOLYNX_JAVAC)
      file(REAL_PATH ${FIFOLYNX_JAVAC} _javac)
      get_filename_component(_jdk_bin ${_javac} DIRECTORY)
      get_filename_component(JAVA_HOME ${_jdk_bin} DIRECTORY)
    endif()
  endif()
  # jni.h and libjvm (the benchmarks embed a JVM); JAWT is not used.
  find_package(JNI QUIET COMPONENTS JVM)
endif()

function(fifolynx_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
  if(FIFOLYNX_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

if(FIFOLYNX_SANITIZE)
  string(REPLACE ";" "," _san "${FIFOLYNX_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()
