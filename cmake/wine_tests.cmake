# Windows test programs of a cross-build run under Wine, in a prefix of the
# build tree's own.
#
# fifolynx_wine_prefix(<fixture> [<VAR=value>...])
#   A fresh prefix for the tests of this folder, made once per configure by a
#   test named <fixture> (the fixture the tests require); the environment of
#   those tests is Wine's plus the VAR=value given.  Native builds make none.
# fifolynx_wine_tests(<fixture> <test>... [TIMEOUT <seconds>])
#   Runs the tests in <fixture>'s prefix, once it is made.
# fifolynx_target_gtest()
#   GoogleTest for the Windows programs, built from its sources (Debian's
#   googletest package), once per build tree.
function(fifolynx_target_gtest)
  if(TARGET GTest::gtest_main)
    return()
  endif()
  set(FIFOLYNX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${FIFOLYNX_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()

function(fifolynx_wine_prefix fixture)
  set(env "")
  if(CMAKE_CROSSCOMPILING)
    set(prefix ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)
    file(REMOVE_RECURSE ${prefix})
    set(env "WINEPREFIX=${prefix}" "WINEDEBUG=-all" ${ARGN})
    add_test(NAME ${fixture} COMMAND ${WINE_PROGRAM} wineboot --init)
    set_tests_properties(${fixture} PROPERTIES ENVIRONMENT "${env}" FIXTURES_SETUP ${fixture} TIMEOUT 300)
  endif()
  set_property(GLOBAL PROPERTY FIFOLYNX_WINE_ENV_${fixture} "${env}")
endfunction()

function(fifolynx_wine_tests fixture)
  cmake_parse_arguments(W "" "TIMEOUT" "" ${ARGN})
  get_property(env GLOBAL PROPERTY FIFOLYNX_WINE_ENV_${fixture})
  set_tests_properties(${W_UNPARSED_ARGUMENTS} PROPERTIES
    ENVIRONMENT "${env}" FIXTURES_REQUIRED ${fixture} TIMEOUT ${W_TIMEOUT})
endfunction()
