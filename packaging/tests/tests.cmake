# Tests of what gets installed and shipped: the library's exports, fifolynx.jar,
# the udev rules on the emulated devices, and an installed tree used from C.
if(TARGET fifolynx)
  add_test(NAME packaging.exports
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/exports.sh ${CMAKE_NM} $<TARGET_FILE:fifolynx>)
endif()

# The README's apt line installs every package that debian/ makes.
add_test(NAME packaging.readme_apt
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_apt.sh ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/debian/control)

# The manual pages name the options that --help names, and no other.
if(TARGET fifolynx-probe)
  add_test(NAME packaging.manpage_probe
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manpage_test.sh $<TARGET_FILE:fifolynx-probe>
      ${PROJECT_SOURCE_DIR}/debian/fifolynx-probe.1 list info loopback rate)
endif()
if(TARGET fifolynx-emulate)
  add_test(NAME packaging.manpage_emulate
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manpage_test.sh $<TARGET_FILE:fifolynx-emulate>
      ${PROJECT_SOURCE_DIR}/debian/fifolynx-emulate.1)
endif()

# The README's C example is the installed and tested one.
add_test(NAME packaging.readme_example
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_example.sh ${PROJECT_SOURCE_DIR}/README.md
    ${CMAKE_CURRENT_LIST_DIR}/consumer/consumer.c)

if(TARGET fifolynx_java AND TARGET fifolynx-emulate)
  # The README's Java program, compiled against the jar alone and run.
  get_target_property(_jar fifolynx_java JAR_FILE)
  add_test(NAME packaging.readme_java_example
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_java_example.sh ${PROJECT_SOURCE_DIR}/README.md ${_jar}
      $<TARGET_FILE:fifolynx-emulate> ${Java_JAVAC_EXECUTABLE} ${Java_JAVA_EXECUTABLE})
endif()

if(TARGET fifolynx_java)
  get_target_property(_jar fifolynx_java JAR_FILE)
  set(_carried "")
  if(FIFOLYNX_WINDOWS_DLL)
    list(APPEND _carried windows-x86_64=${FIFOLYNX_WINDOWS_DLL})
  endif()
  if(FIFOLYNX_AARCH64_SO)
    # The built library beside natives/stripped/.
    list(APPEND _carried linux-aarch64=${FIFOLYNX_AARCH64_TREE}/bridge/libfifolynx.so.${PROJECT_VERSION})
  endif()
  if(FIFOLYNX_PORTABLE)
    # The portable natives in place of this build's Linux ones.
    list(FILTER _carried EXCLUDE REGEX "^linux-")
    foreach(_n ${FIFOLYNX_PORTABLE_NATIVES_LIST})
      string(REPLACE "=" "=portable:" _n "${_n}")
      list(APPEND _carried ${_n})
    endforeach()
  endif()
  add_test(NAME packaging.jar
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/jar_test.sh ${_jar} $<TARGET_FILE:fifolynx> ${PROJECT_VERSION}
      ${PROJECT_SOURCE_DIR} ${_carried})
  # The jar alone in a chroot whose root is no mount point, with and without
  # libusb (root only).
  add_test(NAME packaging.jar_chroot
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/chroot_loader.sh plain ${_jar}
      ${PROJECT_SOURCE_DIR}/bridge/tests/java/jar-only/JarOnly.java ${PROJECT_BINARY_DIR}/jar-chroot)
  add_test(NAME packaging.jar_no_libusb
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/chroot_loader.sh no-libusb ${_jar}
      ${PROJECT_SOURCE_DIR}/bridge/tests/java/jar-only/JarOnly.java ${PROJECT_BINARY_DIR}/jar-no-libusb)
  set_tests_properties(packaging.jar_chroot packaging.jar_no_libusb PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

if(TARGET fifolynx-emulate)
  # Matched: FT601, FT600 and two FT603s (one with other ids: the FT603 is
  # known by its descriptors).  Not matched: a mouse and a hub.
  add_test(NAME packaging.udev_rules
    COMMAND $<TARGET_FILE:fifolynx-emulate>
      --device ft601 --device ft600 --device ft603 --device ft603,vid=0x1234,pid=0x5678
      --device mouse --device hub
      -- bash ${CMAKE_CURRENT_LIST_DIR}/udev_test.sh ${FIFOLYNX_UDEVADM} ${PROJECT_SOURCE_DIR}/packaging/60-fifolynx.rules
      0403:601f 0403:601e 0403:6030 1234:5678)
  set_tests_properties(packaging.udev_rules PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
    ENVIRONMENT "${FIFOLYNX_RIG_TEST_ENVIRONMENT}")
endif()

if(TARGET fifolynx-emulate AND TARGET fifolynx_java)
  # Everything installable is built by then (the test runs `cmake --install`).
  add_test(NAME packaging.install
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
      ${PROJECT_BINARY_DIR}/install-test ${PROJECT_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR} ${FIFOLYNX_INSTALL_JNIDIR})
  set_tests_properties(packaging.install PROPERTIES TIMEOUT 300 ENVIRONMENT "${FIFOLYNX_RIG_TEST_ENVIRONMENT}"
    FIXTURES_SETUP fifolynx_installed)
  if(TARGET fifolynx_emulator_java AND FIFOLYNX_MVN)
    # The README's Maven example against that installed tree, offline.
    add_test(NAME packaging.maven_example
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/maven_test.sh ${PROJECT_BINARY_DIR}/install-test/prefix
        ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/maven-test
        ${PROJECT_BINARY_DIR}/install-test/prefix/bin/fifolynx-emulate ${PROJECT_VERSION})
    set_tests_properties(packaging.maven_example PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED fifolynx_installed
      ENVIRONMENT "${FIFOLYNX_RIG_TEST_ENVIRONMENT}")
    # The README's lines for that example, run as they are.
    add_test(NAME packaging.readme_maven
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/readme_maven.sh ${PROJECT_SOURCE_DIR}/README.md
        ${PROJECT_BINARY_DIR}/install-test/prefix ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/readme-maven
        ${PROJECT_VERSION})
    set_tests_properties(packaging.readme_maven PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED fifolynx_installed
      SKIP_RETURN_CODE 77 ENVIRONMENT "${FIFOLYNX_RIG_TEST_ENVIRONMENT}")
  endif()
endif()

# The Debian packages (debian/, scripts/build-debs.sh) installed with apt into a
# fresh Debian 12 root: the probe under the emulator, a Java program with only
# the jar on the class path, the C example built with pkg-config, then the
# purge.  Root only (skipped otherwise); debootstrap and the downloads take
# minutes the first time (the root and the packages are cached in the build
# tree), so scripts/test.sh runs it as a step of its own.
add_test(NAME packaging.debs
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/debs/debs_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/packaging-debs)
set_tests_properties(packaging.debs PROPERTIES LABELS packaging.debs SKIP_RETURN_CODE 77 TIMEOUT 2400 RUN_SERIAL TRUE)

# The portable natives fifolynx.jar ships (cmake/portable_natives.cmake),
# checked as the systems they are for would see them; each reports itself
# skipped when they are not built.
set(_portable_linux "")
set(_portable_macos "")
foreach(_n ${FIFOLYNX_PORTABLE_NATIVES_LIST})
  if(_n MATCHES "^linux-")
    list(APPEND _portable_linux ${_n})
  elseif(_n MATCHES "^macos-")
    list(APPEND _portable_macos ${_n})
  endif()
endforeach()
# The symbol floor: nothing above GLIBC_2.17, no libstdc++ versions, only
# libusb and the C library needed, the system build's exports.
fifolynx_portable_test(NAME portable.linux_libraries
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/portable/linux_check.sh ${CMAKE_READELF} $<TARGET_FILE:fifolynx>
    ${_portable_linux})
# The macOS dylibs, statically (Debian's llvm-objdump reads Mach-O).
find_program(FIFOLYNX_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14)
if(FIFOLYNX_LLVM_OBJDUMP)
  fifolynx_portable_test(NAME portable.macos_libraries
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/portable/macos_check.sh ${FIFOLYNX_LLVM_OBJDUMP} ${CMAKE_READELF}
      $<TARGET_FILE:fifolynx> ${PROJECT_SOURCE_DIR}/packaging/macos/libusb-1.0.tbd ${_portable_macos})
else()
  add_test(NAME portable.macos_libraries COMMAND bash -c "echo 'skipped: no llvm-objdump (package llvm)'; exit 77")
  set_tests_properties(portable.macos_libraries PROPERTIES SKIP_RETURN_CODE 77)
endif()
# An old system (Debian 11) loads the jar's library and links it.  Root and
# the Debian mirror, minutes the first time: a step of scripts/test.sh's
# packaging.debs run.
fifolynx_portable_file(_portable linux-x86_64)
if(TARGET fifolynx_java)
  get_target_property(_jar fifolynx_java JAR_FILE)
  fifolynx_portable_test(NAME portable.bullseye
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/portable/bullseye_test.sh ${PROJECT_SOURCE_DIR}
      ${PROJECT_BINARY_DIR}/portable-bullseye ${_jar} ${_portable}
    PROPERTIES LABELS packaging.debs TIMEOUT 1800)
endif()
