# Platform differences of the build, in one place.
#   FIFOLYNX_PLATFORM        linux | macos | windows
#   FIFOLYNX_DEVICE_LAYER    the folder and target under the FT_* API: vezari3do
#                            (libusb; Linux, macOS) or windriver (the kernel driver; Windows)
#   FIFOLYNX_JNI_INCLUDES    where jni.h and jni_md.h are found
#   Java_FOUND, add_jar()    the JDK for the Java parts (FIFOLYNX_BUILD_JAVA)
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

if(FIFOLYNX_PLATFORM STREQUAL "windows")
  set(FIFOLYNX_DEVICE_LAYER windriver)
  # No JDK for Windows on the build machine: the platform-neutral jni.h of a
  # JDK (the Linux tree passes its own JDK's include directory; otherwise
  # JAVA_HOME's) with our own jni_md.h for Windows, found first.
  find_path(FIFOLYNX_JNI_INCLUDE_DIR jni.h PATHS "$ENV{JAVA_HOME}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(FIFOLYNX_JNI_INCLUDE_DIR)
    set(FIFOLYNX_JNI_INCLUDES ${PROJECT_SOURCE_DIR}/bridge/win ${FIFOLYNX_JNI_INCLUDE_DIR})
  endif()
else()
  set(FIFOLYNX_DEVICE_LAYER vezari3do)
  if(FIFOLYNX_PLATFORM STREQUAL "linux")
    find_package(PkgConfig QUIET)  # missing: cmake/requirements.cmake names the package
  else()
    find_package(PkgConfig REQUIRED)
  endif()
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
  if(FIFOLYNX_BUILD_JAVA)
    # javac, jar and java: fifolynx.jar, the demo and the JUnit suites.
    find_package(Java 17 QUIET COMPONENTS Runtime Development)
    if(Java_FOUND)
      include(UseJava)
      set(CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8 --release 17 -Xlint:all)
    endif()
  endif()
  if(JAVA_INCLUDE_PATH AND JAVA_INCLUDE_PATH2)
    set(FIFOLYNX_JNI_INCLUDES ${JAVA_INCLUDE_PATH} ${JAVA_INCLUDE_PATH2})
  endif()
endif()
# On Linux cmake/requirements.cmake names the package instead.
if(NOT FIFOLYNX_JNI_INCLUDES AND NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  message(FATAL_ERROR "fifolynx: jni.h not found (a JDK: set JAVA_HOME, or FIFOLYNX_JNI_INCLUDE_DIR for Windows)")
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

# From Linux the Windows DLL is cross-built in a tree of its own
# (cmake/windows_builds.cmake); fifolynx.jar carries it (native/windows-x86_64/).
if(FIFOLYNX_WINDOWS_BUILDS AND FIFOLYNX_PLATFORM STREQUAL "linux")
  set(FIFOLYNX_WINDOWS_DLL ${PROJECT_BINARY_DIR}/win64/bridge/fifolynx.dll)
endif()
# Likewise libfifolynx.so for Linux on aarch64 (cmake/linux_cross_builds.cmake),
# carried as native/linux-aarch64/ (stripped; its debug information is installed).
if(FIFOLYNX_AARCH64_BUILD AND FIFOLYNX_PLATFORM STREQUAL "linux" AND NOT CMAKE_CROSSCOMPILING)
  set(FIFOLYNX_AARCH64_TREE ${PROJECT_BINARY_DIR}/linux-aarch64)
  set(FIFOLYNX_AARCH64_SO ${FIFOLYNX_AARCH64_TREE}/bridge/natives/stripped/libfifolynx.so.${PROJECT_VERSION})
endif()

if(FIFOLYNX_SANITIZE)
  string(REPLACE ";" "," _san "${FIFOLYNX_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()
