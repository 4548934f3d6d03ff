# Cross-compile libfifolynx.so for Linux on aarch64 with Debian's cross
# toolchain (g++-aarch64-linux-gnu) against libusb-1.0-0-dev:arm64 (multiarch).
# The programs it builds run under qemu-user (qemu-aarch64-static) with Debian's
# arm64 libraries (libc6:arm64, libstdc++6:arm64), not the toolchain's own copies.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_triple})
# Debian's multiarch layout: the target's libraries and headers live in the
# host's tree under /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${_triple}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_program(FIFOLYNX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(FIFOLYNX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FIFOLYNX_QEMU_AARCH64})
endif()
