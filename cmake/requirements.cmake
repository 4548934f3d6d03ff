# What the chosen build needs, checked before anything is generated: a missing
# tool stops configure with the Debian package that provides it, instead of
# tests that fail later.  scripts/install-deps.sh installs every package named
# here; scripts/check-deps-owned.sh checks that what was found comes from them.
#
#   FIFOLYNX_BUILD_TESTS       C++ and JUnit suites (GoogleTest, the rig, JUnit 5, udevadm)
#   FIFOLYNX_BUILD_EMULATOR    the emulated-device rig and fifolynx-emulate (umockdev, glib)
#   FIFOLYNX_BUILD_JAVA        fifolynx.jar, the demo (a JDK)
#   FIFOLYNX_BUILD_BENCHMARKS  Google Benchmark on the rig
#   FIFOLYNX_BUILD_FUZZERS     the libFuzzer targets (clang's compiler-rt)
#   FIFOLYNX_WINDOWS_BUILDS    fifolynx.dll and Jarvolt.exe with mingw-w64; with tests, Wine
#   FIFOLYNX_AARCH64_BUILD     libfifolynx.so for aarch64 (cross toolchain, libusb arm64); with tests, qemu-user
# A real-hardware build needs only libusb and a JDK:
#   -DFIFOLYNX_BUILD_TESTS=OFF -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF
set(FIFOLYNX_MISSING "")
# ok: a condition for if(), its words separated by ";".
macro(fifolynx_need ok what package option)
  if(NOT (${ok}))
    if("${option}" STREQUAL "")
      string(APPEND FIFOLYNX_MISSING "\n  ${what}: install the Debian package '${package}'")
    else()
      string(APPEND FIFOLYNX_MISSING
        "\n  ${what} (for ${option}=ON): install the Debian package '${package}', or pass -D${option}=OFF")
    endif()
  endif()
endmacro()

if(NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  return()
endif()

fifolynx_need(PKG_CONFIG_FOUND "pkg-config" pkg-config "")
fifolynx_need(LIBUSB_FOUND "libusb-1.0 (pkg-config libusb-1.0)" libusb-1.0-0-dev "")
fifolynx_need(JAVA_INCLUDE_PATH "jni.h of a JDK" openjdk-17-jdk-headless "")

if(FIFOLYNX_BUILD_JAVA)
  # Looked for in platform.cmake.
  fifolynx_need("Java_FOUND;AND;Java_JAR_EXECUTABLE" "a JDK 17 (java, javac, jar)" openjdk-17-jdk-headless
    FIFOLYNX_BUILD_JAVA)
endif()

if(FIFOLYNX_BUILD_EMULATOR)
  pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
  pkg_check_modules(GLIB QUIET IMPORTED_TARGET glib-2.0 gobject-2.0)
  fifolynx_need(UMOCKDEV_FOUND "umockdev-1.0 (pkg-config)" libumockdev-dev FIFOLYNX_BUILD_EMULATOR)
  fifolynx_need(GLIB_FOUND "glib-2.0, gobject-2.0 (pkg-config)" libglib2.0-dev FIFOLYNX_BUILD_EMULATOR)
endif()

if(FIFOLYNX_BUILD_TESTS)
  if(NOT FIFOLYNX_BUILD_EMULATOR)
    string(APPEND FIFOLYNX_MISSING
      "\n  the tests run on the emulated devices: pass -DFIFOLYNX_BUILD_EMULATOR=ON, or -DFIFOLYNX_BUILD_TESTS=OFF")
  endif()
  find_package(GTest QUIET)
  fifolynx_need(GTest_FOUND "GoogleTest" libgtest-dev FIFOLYNX_BUILD_TESTS)
  find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
  fifolynx_need(UMOCKDEV_WRAPPER "umockdev-wrapper" umockdev FIFOLYNX_BUILD_TESTS)
  find_program(FIFOLYNX_UDEVADM udevadm PATHS /usr/bin /bin /sbin /usr/sbin)
  fifolynx_need(FIFOLYNX_UDEVADM "udevadm (the udev rules' test)" udev FIFOLYNX_BUILD_TESTS)
  if(FIFOLYNX_BUILD_JAVA)
    find_file(FIFOLYNX_JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java NO_DEFAULT_PATH)
    fifolynx_need(FIFOLYNX_JUNIT_CONSOLE "JUnit 5 (junit-platform-console-standalone.jar)" junit5 FIFOLYNX_BUILD_TESTS)
    # The Maven example (packaging/tests/maven_test.sh), offline from /usr/share/maven-repo.
    find_program(FIFOLYNX_MVN mvn)
    fifolynx_need(FIFOLYNX_MVN "Maven (mvn)" maven FIFOLYNX_BUILD_TESTS)
    foreach(_plugin compiler jar resources surefire)
      set(_deb libmaven-${_plugin}-plugin-java)
      if(_plugin STREQUAL "surefire")
        set(_deb libsurefire-java)
      endif()
      fifolynx_need("IS_DIRECTORY;/usr/share/maven-repo/org/apache/maven/plugins/maven-${_plugin}-plugin"
        "maven-${_plugin}-plugin" ${_deb} FIFOLYNX_BUILD_TESTS)
    endforeach()
  endif()
endif()

if(FIFOLYNX_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  fifolynx_need(benchmark_FOUND "Google Benchmark" libbenchmark-dev FIFOLYNX_BUILD_BENCHMARKS)
  fifolynx_need(JAVA_JVM_LIBRARY "libjvm of a JDK" openjdk-17-jdk-headless FIFOLYNX_BUILD_BENCHMARKS)
  if(NOT FIFOLYNX_BUILD_EMULATOR)
    string(APPEND FIFOLYNX_MISSING "\n  the benchmarks run on the emulated devices: pass -DFIFOLYNX_BUILD_BENCHMARKS=OFF")
  endif()
endif()

if(FIFOLYNX_BUILD_FUZZERS)
  # clang finds libFuzzer's runtime only when its compiler-rt package is there.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] FIFOLYNX_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  fifolynx_need(FIFOLYNX_HAVE_LIBFUZZER "clang's libFuzzer runtime (-fsanitize=fuzzer)" libclang-rt-14-dev
    FIFOLYNX_BUILD_FUZZERS)
endif()

if(FIFOLYNX_WINDOWS_BUILDS)
  foreach(_t x86_64 i686)
    string(REPLACE "_" "-" _deb ${_t})
    find_program(FIFOLYNX_MINGW_${_t} ${_t}-w64-mingw32-g++-posix)
    fifolynx_need(FIFOLYNX_MINGW_${_t} "${_t}-w64-mingw32-g++-posix" g++-mingw-w64-${_deb} FIFOLYNX_WINDOWS_BUILDS)
    find_program(FIFOLYNX_WINDRES_${_t} ${_t}-w64-mingw32-windres)
    fifolynx_need(FIFOLYNX_WINDRES_${_t} "${_t}-w64-mingw32-windres" binutils-mingw-w64-${_deb} FIFOLYNX_WINDOWS_BUILDS)
  endforeach()
  if(FIFOLYNX_BUILD_TESTS)
    # /usr/bin/wine comes with the package wine; the loaders with wine64 and wine32.
    find_program(WINE_PROGRAM wine)
    fifolynx_need(WINE_PROGRAM "wine (the Windows tests)" wine FIFOLYNX_WINDOWS_BUILDS)
    fifolynx_need("EXISTS;/usr/lib/wine/wine64" "Wine's 64-bit loader" wine64 FIFOLYNX_WINDOWS_BUILDS)
    fifolynx_need("EXISTS;/usr/lib/wine/wine" "Wine's 32-bit loader (the launcher's tests)" "wine32:i386" FIFOLYNX_WINDOWS_BUILDS)
    fifolynx_need("EXISTS;/usr/src/googletest/CMakeLists.txt" "GoogleTest sources (built for Windows)" googletest
      FIFOLYNX_WINDOWS_BUILDS)
  endif()
endif()

if(FIFOLYNX_AARCH64_BUILD AND NOT CMAKE_CROSSCOMPILING)
  find_program(FIFOLYNX_AARCH64_GXX aarch64-linux-gnu-g++)
  fifolynx_need(FIFOLYNX_AARCH64_GXX "aarch64-linux-gnu-g++" g++-aarch64-linux-gnu FIFOLYNX_AARCH64_BUILD)
  # Multiarch: dpkg --add-architecture arm64 first (scripts/install-deps.sh does).
  fifolynx_need("EXISTS;/usr/lib/aarch64-linux-gnu/pkgconfig/libusb-1.0.pc" "libusb-1.0 for arm64"
    "libusb-1.0-0-dev:arm64" FIFOLYNX_AARCH64_BUILD)
  if(FIFOLYNX_BUILD_TESTS)
    find_program(FIFOLYNX_QEMU_AARCH64 qemu-aarch64-static)
    fifolynx_need(FIFOLYNX_QEMU_AARCH64 "qemu-aarch64-static (the aarch64 tests)" qemu-user-static
      FIFOLYNX_AARCH64_BUILD)
    # The arm64 C++ runtime from Debian's own arm64 packages: the cross
    # toolchain's copy under /usr/aarch64-linux-gnu comes with another build of
    # the C library, and mixing the two hangs threaded programs.
    fifolynx_need("EXISTS;/usr/lib/aarch64-linux-gnu/libstdc++.so.6" "libstdc++ for arm64 (the aarch64 tests)"
      "libstdc++6:arm64" FIFOLYNX_AARCH64_BUILD)
  endif()
endif()

if(FIFOLYNX_MISSING)
  message(FATAL_ERROR "fifolynx: this build needs what is missing here:${FIFOLYNX_MISSING}\n"
    "(bash scripts/install-deps.sh installs every package the full build needs)")
endif()
