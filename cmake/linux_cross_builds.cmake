# From an x86_64 Linux build, cross-build libfifolynx.so for Linux on aarch64
# in a build tree of its own (linux-aarch64/, Debian's cross toolchain and
# libusb-1.0-0-dev:arm64), for fifolynx.jar's native/linux-aarch64/, and test
# it under qemu-user as part of this tree's ctest.  In that tree itself this
# file adds the test program the host runs there.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(FIFOLYNX_CROSS_CHECK AND TARGET fifolynx)
    # A C program over the FT_* functions (packaging/tests/cross/ft_check.c).
    add_executable(fifolynx_ft_check ${PROJECT_SOURCE_DIR}/packaging/tests/cross/ft_check.c)
    target_link_libraries(fifolynx_ft_check PRIVATE fifolynx::fifolynx)
    fifolynx_warnings(fifolynx_ft_check)
  endif()
  return()
endif()
if(NOT FIFOLYNX_AARCH64_BUILD OR NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  return()
endif()
include(ExternalProject)

set(_bin ${FIFOLYNX_AARCH64_TREE})
set(_targets --target fifolynx)
if(FIFOLYNX_BUILD_TESTS)
  list(APPEND _targets fifolynx_ft_check)
endif()
ExternalProject_Add(linux-aarch64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${_bin}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
             # Debug information to split off and install (cmake/split_debug.cmake).
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DFIFOLYNX_BUILD_TESTS=OFF -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_BUILD_EMULATOR=OFF
             -DFIFOLYNX_BUILD_BENCHMARKS=OFF -DFIFOLYNX_BUILD_FUZZERS=OFF -DFIFOLYNX_WINDOWS_BUILDS=OFF
             -DFIFOLYNX_AARCH64_BUILD=OFF -DFIFOLYNX_CROSS_CHECK=${FIFOLYNX_BUILD_TESTS}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${_bin} ${_targets}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
if(TARGET fifolynx_java)
  add_dependencies(fifolynx_java linux-aarch64)
endif()

if(FIFOLYNX_BUILD_TESTS)
  # The library and the program under qemu-user: once on no devices (it loads,
  # lists none, the FT_* error paths), once against an emulated FT601 of this
  # tree's fifolynx-emulate through umockdev's arm64 preload, which
  # scripts/install-deps.sh unpacks from Debian's umockdev:arm64 (that package
  # cannot be installed beside umockdev:amd64).
  set(FIFOLYNX_AARCH64_UMOCKDEV_DIR /var/cache/fifolynx/umockdev-arm64 CACHE PATH
    "Where scripts/install-deps.sh unpacked umockdev:arm64 (the preload of the aarch64 test)")
  set(_check ${_bin}/fifolynx_ft_check)
  set(_script ${PROJECT_SOURCE_DIR}/packaging/tests/cross/aarch64_test.sh)
  add_test(NAME packaging.aarch64_library
    COMMAND bash ${_script} library ${FIFOLYNX_QEMU_AARCH64} ${_check} ${FIFOLYNX_AARCH64_SO})
  set_tests_properties(packaging.aarch64_library PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  if(TARGET fifolynx-emulate)
    add_test(NAME packaging.aarch64_emulated
      COMMAND bash ${_script} emulated ${FIFOLYNX_QEMU_AARCH64} ${_check} ${FIFOLYNX_AARCH64_SO}
        $<TARGET_FILE:fifolynx-emulate> ${FIFOLYNX_AARCH64_UMOCKDEV_DIR})
    set_tests_properties(packaging.aarch64_emulated PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endif()
  # The same with the portable aarch64 library the jar ships
  # (cmake/portable_natives.cmake) in place of this tree's.
  fifolynx_portable_file(_portable linux-aarch64)
  if(FIFOLYNX_PORTABLE AND NOT _portable)
    set(_portable "no-portable-linux-aarch64-built")  # reported as not built by the test
  endif()
  fifolynx_portable_test(NAME portable.aarch64_library
    COMMAND bash ${_script} library ${FIFOLYNX_QEMU_AARCH64} ${_check} ${_portable} PROPERTIES TIMEOUT 120)
  if(TARGET fifolynx-emulate)
    fifolynx_portable_test(NAME portable.aarch64_emulated
      COMMAND bash ${_script} emulated ${FIFOLYNX_QEMU_AARCH64} ${_check} ${_portable}
        $<TARGET_FILE:fifolynx-emulate> ${FIFOLYNX_AARCH64_UMOCKDEV_DIR}
      PROPERTIES TIMEOUT 300)
  endif()
endif()
