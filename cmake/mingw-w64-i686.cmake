# Cross-compile for 32-bit Windows with mingw-w64; tests run under Wine's 32-bit support.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FIFOLYNX_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
