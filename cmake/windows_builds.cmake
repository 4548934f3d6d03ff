# From the Linux build, cross-build the Windows deliverables in build trees of
# their own (fifolynx.dll for x64, Jarvolt.exe for i686) and run their tests
# under Wine as part of this tree's ctest.
if(NOT FIFOLYNX_WINDOWS_BUILDS OR NOT FIFOLYNX_PLATFORM STREQUAL "linux")
  return()
endif()
include(ExternalProject)

function(fifolynx_windows_build name toolchain compiler)
  find_program(_cc_${name} ${compiler})
  if(NOT _cc_${name})
    message(FATAL_ERROR "fifolynx: ${compiler} not found (cmake/requirements.cmake checks it)")
  endif()
  set(bin ${PROJECT_BINARY_DIR}/${name})
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${bin}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}
               -DCMAKE_BUILD_TYPE=Release
               -DFIFOLYNX_BUILD_TESTS=${FIFOLYNX_BUILD_TESTS}
               -DWINE_PROGRAM=${WINE_PROGRAM}
               -DFIFOLYNX_JNI_INCLUDE_DIR=${JAVA_INCLUDE_PATH}
               # GoogleTest looks for Python for its own tests only.
               -DCMAKE_DISABLE_FIND_PACKAGE_Python=ON -DCMAKE_DISABLE_FIND_PACKAGE_PythonInterp=ON
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  if(FIFOLYNX_BUILD_TESTS)
    add_test(NAME ${name} COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${bin} --output-on-failure)
  endif()
endfunction()

fifolynx_windows_build(win64 mingw-w64-x86_64.cmake x86_64-w64-mingw32-g++-posix)
fifolynx_windows_build(win32 mingw-w64-i686.cmake i686-w64-mingw32-g++-posix)
if(TARGET fifolynx_java)
  add_dependencies(fifolynx_java win64)
endif()
