# Installing, the way libusb and hidapi are installed:
#   lib/libfifolynx.so.1 (+ .so link), include/fifolynx/d3er_api.h and d3er_types.h,
#   lib/cmake/fifolynx/ (fifolynx::fifolynx), lib/pkgconfig/fifolynx.pc,
#   lib/<multiarch>/jni/libfifolynx.so (Debian's JVM looks there by default),
#   share/java/fifolynx.jar, share/java/fifolynx-emulator.jar (with the emulator),
#   share/maven-repo/io/github/fifolynx/<artifact>/<version>/ (Maven's layout,
#   as Debian's maven-repo: the jar as a link to share/java/, the pom, -sources
#   and -javadoc jars), lib/debug/.build-id/xx/yyyy.debug (the debug
#   information of the natives fifolynx.jar carries stripped; with
#   FIFOLYNX_SPLIT_DEBUG, the default),
#   share/doc/fifolynx/LICENSE and THIRD-PARTY.md, bin/fifolynx-probe,
#   (RUNPATH $ORIGIN/../<libdir> outside the system's library directories),
#   bin/fifolynx-emulate, lib/udev/rules.d/60-fifolynx.rules.
include(CMakePackageConfigHelpers)
if(NOT TARGET fifolynx)
  return()
endif()

install(TARGETS fifolynx fifolynx_api EXPORT fifolynxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(FIFOLYNX_PLATFORM STREQUAL "windows")
  return()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/fifolynx/d3er_api.h ${PROJECT_SOURCE_DIR}/include/fifolynx/d3er_types.h
  ${PROJECT_SOURCE_DIR}/include/fifolynx/fifolynx_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fifolynx)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/fifolynx)
install(EXPORT fifolynxTargets NAMESPACE fifolynx:: DESTINATION ${_cmakedir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/fifolynxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/fifolynxConfig.cmake
  INSTALL_DESTINATION ${_cmakedir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fifolynxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/fifolynxConfig.cmake ${PROJECT_BINARY_DIR}/fifolynxConfigVersion.cmake
  DESTINATION ${_cmakedir})

# The .pc file finds the prefix from its own place, so that any --prefix works.
set(_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(FIFOLYNX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _up /p/${_pcdir} /p)
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(FIFOLYNX_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(_d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_d}}")
    set(FIFOLYNX_PC_${_d} "${CMAKE_INSTALL_${_d}}")
  else()
    set(FIFOLYNX_PC_${_d} "\${prefix}/${CMAKE_INSTALL_${_d}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/fifolynx.pc.in ${PROJECT_BINARY_DIR}/fifolynx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fifolynx.pc DESTINATION ${_pcdir})

if(FIFOLYNX_PLATFORM STREQUAL "linux")
  # The JNI directory holds a link to the library (as Debian's libjni packages do).
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(FIFOLYNX_INSTALL_JNIDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/jni)
  else()
    set(FIFOLYNX_INSTALL_JNIDIR ${CMAKE_INSTALL_LIBDIR}/jni)
  endif()
  file(RELATIVE_PATH _jni_link /p/${FIFOLYNX_INSTALL_JNIDIR}
    /p/${CMAKE_INSTALL_LIBDIR}/libfifolynx.so.${PROJECT_VERSION_MAJOR})
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${FIFOLYNX_INSTALL_JNIDIR}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    message(STATUS \"Installing: \${_dir}/libfifolynx.so -> ${_jni_link}\")
    file(CREATE_LINK \"${_jni_link}\" \"\${_dir}/libfifolynx.so\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_dir}/libfifolynx.so\")")

  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-fifolynx.rules DESTINATION lib/udev/rules.d)
  # udev reads rules only from /etc/udev/rules.d, /usr/lib/udev/rules.d and
  # /lib/udev/rules.d: under any other prefix the installed rule does nothing.
  install(CODE "
    get_filename_component(_prefix \"\${CMAKE_INSTALL_PREFIX}\" REALPATH)
    if(NOT _prefix STREQUAL \"/usr\" AND NOT _prefix STREQUAL \"/\")
      message(STATUS \"fifolynx: udev does not read rules under \${CMAKE_INSTALL_PREFIX}: to give users access to \"
        \"the boards, copy the rule where it does:\\n\"
        \"  sudo cp \${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d/60-fifolynx.rules /etc/udev/rules.d/\\n\"
        \"  sudo udevadm control --reload && sudo udevadm trigger\")
    endif()")

  # The debug information of the libraries fifolynx.jar carries stripped, where
  # gdb finds it by build id (<prefix>/lib/debug is gdb's debug-file-directory
  # when the prefix is /usr).  Without FIFOLYNX_SPLIT_DEBUG the packaging
  # splits it off the installed library, whose build id the jar's stripped copy
  # shares (debian/rules: dh_strip, into libfifolynx1-dbgsym); the aarch64
  # library is installed nowhere else, so its file is installed either way.
  if(FIFOLYNX_SPLIT_DEBUG)
    install(DIRECTORY ${PROJECT_BINARY_DIR}/bridge/natives/debug/ DESTINATION lib/debug)
  endif()
  if(FIFOLYNX_AARCH64_SO)
    install(DIRECTORY ${FIFOLYNX_AARCH64_TREE}/bridge/natives/debug/ DESTINATION lib/debug)
  endif()
  # The portable natives, which the jar carries in place of those.
  foreach(_n ${FIFOLYNX_PORTABLE_NATIVES_LIST})
    if(_n MATCHES "^(linux-[^=]*)=")
      install(DIRECTORY ${FIFOLYNX_PORTABLE_DIR}/${CMAKE_MATCH_1}/natives/debug/ DESTINATION lib/debug)
    endif()
  endforeach()
endif()

# The jars in share/java/, and in Maven's repository layout for offline builds.
set(FIFOLYNX_MAVEN_REPO ${CMAKE_INSTALL_DATAROOTDIR}/maven-repo)
foreach(_java fifolynx_java fifolynx_emulator_java)
  if(NOT TARGET ${_java})
    continue()
  endif()
  get_target_property(_jar ${_java} JAR_FILE)
  get_target_property(_group ${_java} MAVEN_GROUP)
  get_target_property(_artifact ${_java} MAVEN_ARTIFACT)
  get_target_property(_files ${_java} MAVEN_FILES)
  install(FILES ${_jar} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
  string(REPLACE "." "/" _group_path ${_group})
  set(_mdir ${FIFOLYNX_MAVEN_REPO}/${_group_path}/${_artifact}/${PROJECT_VERSION})
  install(FILES ${_files} DESTINATION ${_mdir})
  get_filename_component(_jar_name ${_jar} NAME)
  file(RELATIVE_PATH _jar_link /p/${_mdir} /p/${CMAKE_INSTALL_DATAROOTDIR}/java/${_jar_name})
  install(CODE "
    set(_link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_mdir}/${_artifact}-${PROJECT_VERSION}.jar\")
    message(STATUS \"Installing: \${_link} -> ${_jar_link}\")
    file(CREATE_LINK \"${_jar_link}\" \"\${_link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_link}\")")
endforeach()

# The tools run from any prefix: outside the system's library directories the
# probe finds the installed library through an $ORIGIN-relative RUNPATH
# (fifolynx-emulate links system libraries only).
set(_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
list(FIND _system_libdirs "${CMAKE_INSTALL_FULL_LIBDIR}" _system_libdir)
file(RELATIVE_PATH _bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
foreach(_tool fifolynx-emulate fifolynx-probe)
  if(TARGET ${_tool})
    if(_tool STREQUAL "fifolynx-probe" AND _system_libdir EQUAL -1 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
       AND NOT APPLE)
      set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
    endif()
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(FIFOLYNX_BUILD_TESTS AND FIFOLYNX_PLATFORM STREQUAL "linux")
  include(${PROJECT_SOURCE_DIR}/packaging/tests/tests.cmake)
endif()
