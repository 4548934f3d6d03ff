#!/usr/bin/env bash
# install_test.sh BUILD SCRATCH SOURCE LIBDIR JNIDIR: installs BUILD into SCRATCH/prefix,
# checks the installed layout, builds the C consumer once through
# find_package(fifolynx), once through pkg-config and once with the source tree
# added by add_subdirectory, and runs each against an emulated FT601 under the
# installed fifolynx-emulate.
set -euo pipefail
build=$1 scratch=$2 source=$3 libdir=$4 jnidir=$5
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

fail=0
for f in "$libdir/libfifolynx.so.1" "$libdir/libfifolynx.so" include/fifolynx/d3er_api.h include/fifolynx/d3er_types.h \
         "$libdir/cmake/fifolynx/fifolynxConfig.cmake" "$libdir/cmake/fifolynx/fifolynxConfigVersion.cmake" \
         "$libdir/pkgconfig/fifolynx.pc" "$jnidir/libfifolynx.so" share/java/fifolynx.jar \
         bin/fifolynx-emulate lib/udev/rules.d/60-fifolynx.rules; do
  if [ -e "$prefix/$f" ]; then echo "installed: $f"; else echo "MISSING: $f"; fail=1; fi
done
[ "$(readlink -f "$prefix/$jnidir/libfifolynx.so")" = "$(readlink -f "$prefix/$libdir/libfifolynx.so.1")" ] ||
  { echo "jni/libfifolynx.so is not the installed library"; fail=1; }
[ $fail -eq 0 ] || exit 1

run() { # what program [library it must run with; default: the installed one]
  local what=$1 program=$2 want=${3:-$prefix/$libdir/libfifolynx.so.1} out
  out=$("$prefix/bin/fifolynx-emulate" --device ft601,loopback -- "$program" 2>&1) || {
    echo "$what: failed"; echo "$out"; exit 1; }
  echo "$out" | sed "s/^/$what: /"
  grep -q "^opened 0403:601f$" <<<"$out" || { echo "$what: did not open the emulated FT601"; exit 1; }
  local used
  used=$(ldd "$program" | awk '$1 == "libfifolynx.so.1" {print $3}')
  [ "$(readlink -f "$used")" = "$(readlink -f "$want")" ] ||
    { echo "$what: not linked to $want"; ldd "$program"; exit 1; }
}

# 1. CMake package.
cmake -S "$source/packaging/tests/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$scratch/cmake.log" || { cat "$scratch/cmake.log"; exit 1; }
cmake --build "$scratch/cmake" > "$scratch/cmake-build.log" || { cat "$scratch/cmake-build.log"; exit 1; }
run find_package "$scratch/cmake/consumer"

# 2. pkg-config.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$(pkg-config --modversion fifolynx)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  { echo "fifolynx.pc has another version"; exit 1; }
# Each installed header compiles on its own, as C and as C++.
for h in d3er_types.h d3er_api.h; do
  # shellcheck disable=SC2046
  printf '#include <%s>\n' "$h" | cc -std=c11 -Wall -Wextra -Werror -fsyntax-only -x c - $(pkg-config --cflags fifolynx) ||
    { echo "$h does not compile alone as C"; exit 1; }
  # shellcheck disable=SC2046
  printf '#include <%s>\n' "$h" | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ - $(pkg-config --cflags fifolynx) ||
    { echo "$h does not compile alone as C++"; exit 1; }
done
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/pc-consumer" "$source/packaging/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs fifolynx) -Wl,-rpath,"$(pkg-config --variable=libdir fifolynx)"
run pkg-config "$scratch/pc-consumer"

# 3. add_subdirectory of the source tree, the library alone (no tests, Java or cross-builds).
cmake -S "$source/packaging/tests/subdir" -B "$scratch/subdir" -DFIFOLYNX_SOURCE_DIR="$source" \
  -DCMAKE_BUILD_TYPE=Release > "$scratch/subdir.log" || { cat "$scratch/subdir.log"; exit 1; }
cmake --build "$scratch/subdir" --parallel 4 --target consumer > "$scratch/subdir-build.log" ||
  { cat "$scratch/subdir-build.log"; exit 1; }
run add_subdirectory "$scratch/subdir/consumer" "$scratch/subdir/fifolynx/bridge/libfifolynx.so.1"
