# Installing, the way libusb and hidapi are installed:
#   lib/libfifolynx.so.1 (+ .so link), include/fifolynx/d3er_api.h and d3er_types.h,
#   lib/cmake/fifolynx/ (fifolynx::fifolynx), lib/pkgconfig/fifolynx.pc,
#   lib/<multiarch>/jni/libfifolynx.so (Debian's JVM looks there by default),
#   share/java/fifolynx.jar, bin/fifolynx-probe, bin/fifolynx-emulate,
#   lib/udev/rules.d/60-fifolynx.rules.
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
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fifolynx)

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
endif()

if(TARGET fifolynx_java)
  get_target_property(_jar fifolynx_java JAR_FILE)
  install(FILES ${_jar} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/java)
endif()
foreach(_tool fifolynx-emulate fifolynx-probe)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(FIFOLYNX_BUILD_TESTS AND FIFOLYNX_PLATFORM STREQUAL "linux")
  include(${PROJECT_SOURCE_DIR}/packaging/tests/tests.cmake)
endif()
