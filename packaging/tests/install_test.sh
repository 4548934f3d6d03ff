#!/usr/bin/env bash
# install_test.sh BUILD SCRATCH SOURCE LIBDIR JNIDIR: installs BUILD into SCRATCH/prefix,
# checks the installed layout, builds the C example (consumer.c) once through
# find_package(fifolynx), once through pkg-config and once with the source tree
# added by add_subdirectory, and runs each against an emulated FT601 under the
# installed fifolynx-emulate with loopback: each one writes a block and reads it back.
set -euo pipefail
build=$1 scratch=$2 source=$3 libdir=$4 jnidir=$5
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"

fail=0
for f in "$libdir/libfifolynx.so.1" "$libdir/libfifolynx.so" include/fifolynx/d3er_api.h include/fifolynx/d3er_types.h \
         include/fifolynx/fifolynx_version.h \
         "$libdir/cmake/fifolynx/fifolynxConfig.cmake" "$libdir/cmake/fifolynx/fifolynxConfigVersion.cmake" \
         "$libdir/pkgconfig/fifolynx.pc" "$jnidir/libfifolynx.so" share/java/fifolynx.jar \
         bin/fifolynx-emulate bin/fifolynx-probe lib/udev/rules.d/60-fifolynx.rules \
         share/doc/fifolynx/LICENSE share/doc/fifolynx/THIRD-PARTY.md share/java/fifolynx-emulator.jar; do
  if [ -e "$prefix/$f" ]; then echo "installed: $f"; else echo "MISSING: $f"; fail=1; fi
done
[ "$(readlink -f "$prefix/$jnidir/libfifolynx.so")" = "$(readlink -f "$prefix/$libdir/libfifolynx.so.1")" ] ||
  { echo "jni/libfifolynx.so is not the installed library"; fail=1; }
# Maven's layout (share/maven-repo/<group>/<artifact>/<version>/), the jar a
# link to share/java/, the pom with the coordinate and the licence, sources and
# javadoc with what they must hold.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
for artifact in fifolynx fifolynx-emulator; do
  m=share/maven-repo/io/github/fifolynx/$artifact/$version/$artifact-$version
  for f in "$m.jar" "$m.pom" "$m-sources.jar" "$m-javadoc.jar"; do
    [ -s "$prefix/$f" ] || { echo "MISSING: $f"; fail=1; }
  done
  [ "$(readlink -f "$prefix/$m.jar")" = "$(readlink -f "$prefix/share/java/$artifact.jar")" ] ||
    { echo "$m.jar is not share/java/$artifact.jar"; fail=1; }
  for want in "<groupId>io.github.fifolynx</groupId>" "<artifactId>$artifact</artifactId>" \
              "<version>$version</version>" "<name>MIT</name>"; do
    grep -qF "$want" "$prefix/$m.pom" || { echo "$m.pom lacks $want"; fail=1; }
  done
done
m=share/maven-repo/io/github/fifolynx/fifolynx/$version/fifolynx-$version
for entry in "$m-sources.jar:FTDIcom/Fifolynx.java" "$m-javadoc.jar:FTDIcom/Fifolynx.html" \
             "$m-sources.jar:io/github/fifolynx/Ft60x.java" "$m-javadoc.jar:io/github/fifolynx/PipeReader.html" \
             "$m-sources.jar:META-INF/LICENSE" "$m-javadoc.jar:META-INF/LICENSE"; do
  unzip -l "$prefix/${entry%%:*}" | grep " ${entry#*:}\$" >/dev/null || { echo "${entry%%:*} has no ${entry#*:}"; fail=1; }
done
# Every return value documented, openPort's negative ones among them.
unzip -p "$prefix/$m-javadoc.jar" FTDIcom/Fifolynx.html | grep "negated status" >/dev/null ||
  { echo "the javadoc of openPort does not explain its negative results"; fail=1; }
unzip -p "$prefix/share/java/fifolynx.jar" META-INF/MANIFEST.MF | grep "^Automatic-Module-Name: io.github.fifolynx" >/dev/null ||
  { echo "fifolynx.jar has no Automatic-Module-Name"; fail=1; }
# The licence in the packages.
grep -qx "License: MIT" "$prefix/$libdir/pkgconfig/fifolynx.pc" || { echo "fifolynx.pc names no licence"; fail=1; }
grep -q 'set(fifolynx_LICENSE "MIT")' "$prefix/$libdir/cmake/fifolynx/fifolynxConfig.cmake" ||
  { echo "the CMake package names no licence"; fail=1; }
# The debug information of the natives the jar carries stripped, by build id.
for lib in $(cmake -E tar tf "$prefix/share/java/fifolynx.jar" | grep '^native/linux-.*\.so$'); do
  id=$(cd "$scratch" && cmake -E tar xf "$prefix/share/java/fifolynx.jar" "$lib" && readelf -n "$lib" |
       sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -s "$prefix/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || { echo "no debug file for $lib ($id)"; fail=1; }
done
# Under a prefix udev does not read, the install says where the rule must go.
grep -q "copy the rule where it does" "$scratch/install.log" &&
  grep -qF "sudo cp $prefix/lib/udev/rules.d/60-fifolynx.rules /etc/udev/rules.d/" "$scratch/install.log" ||
  { echo "the install did not say where the udev rule must go"; cat "$scratch/install.log"; fail=1; }
[ $fail -eq 0 ] || exit 1

# The installed probe starts from this prefix with no library path: its
# RUNPATH is relative to its own place.
readelf -d "$prefix/bin/fifolynx-probe" | grep 'RUNPATH.*\$ORIGIN/\.\./'"$libdir" >/dev/null ||
  { echo "bin/fifolynx-probe has no \$ORIGIN-relative RUNPATH"; readelf -d "$prefix/bin/fifolynx-probe"; exit 1; }
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/fifolynx-emulate" --device ft601,serial=PREFIX-1 -- \
      env -u LD_LIBRARY_PATH "$prefix/bin/fifolynx-probe" list 2>&1) || { echo "probe from the prefix: $out"; exit 1; }
echo "$out" | sed 's/^/probe: /'
grep -q "PREFIX-1" <<<"$out" || { echo "the probe from the prefix did not list the emulated FT601"; exit 1; }
used=$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/fifolynx-probe" | awk '$1 == "libfifolynx.so.1" {print $3}')
[ "$(readlink -f "$used")" = "$(readlink -f "$prefix/$libdir/libfifolynx.so.1")" ] ||
  { echo "the probe does not use the prefix's library ($used)"; exit 1; }

run() { # what program [library it must run with; default: the installed one]
  local what=$1 program=$2 want=${3:-$prefix/$libdir/libfifolynx.so.1} out
  out=$("$prefix/bin/fifolynx-emulate" --device ft601,loopback -- "$program" 2>&1) || {
    echo "$what: failed"; echo "$out"; exit 1; }
  echo "$out" | sed "s/^/$what: /"
  grep -q "^opened 0403:601f$" <<<"$out" || { echo "$what: did not open the emulated FT601"; exit 1; }
  grep -q "^loopback ok$" <<<"$out" || { echo "$what: did not read back what it wrote"; exit 1; }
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
for h in d3er_types.h d3er_api.h fifolynx_version.h fifolynx/d3er_types.h fifolynx/d3er_api.h fifolynx/fifolynx_version.h; do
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

# The version: the header's macros and the loaded library's fifolynx_version()
# are the project's, and both spellings of the include work through pkg-config
# and through the CMake package.
mkdir -p "$scratch/version"
cat > "$scratch/version/version.c" <<'C'
#include <d3er_api.h>
#include <fifolynx/d3er_api.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    char macros[32];
    snprintf(macros, sizeof macros, "%d.%d.%d", FIFOLYNX_VERSION_MAJOR, FIFOLYNX_VERSION_MINOR, FIFOLYNX_VERSION_PATCH);
    printf("%s %s %s %06x\n", FIFOLYNX_VERSION_STRING, macros, fifolynx_version(), FIFOLYNX_VERSION_NUMBER);
    return strcmp(macros, FIFOLYNX_VERSION_STRING) != 0 || strcmp(fifolynx_version(), FIFOLYNX_VERSION_STRING) != 0;
}
C
cat > "$scratch/version/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(fifolynx_version LANGUAGES C)
find_package(fifolynx 1.0 REQUIRED)
add_executable(version version.c)
target_link_libraries(version PRIVATE fifolynx::fifolynx)
CMAKE
IFS=. read -r major minor patch <<<"$version"
want=$(printf '%s %s %s %02x%02x%02x' "$version" "$version" "$version" "$major" "$minor" "$patch")
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/version/pc-version" "$scratch/version/version.c" \
  $(pkg-config --cflags --libs fifolynx) -Wl,-rpath,"$(pkg-config --variable=libdir fifolynx)"
cmake -S "$scratch/version" -B "$scratch/version/build" -DCMAKE_PREFIX_PATH="$prefix" > "$scratch/version.log" &&
  cmake --build "$scratch/version/build" >> "$scratch/version.log" || { cat "$scratch/version.log"; exit 1; }
for program in "$scratch/version/pc-version" "$scratch/version/build/version"; do
  got=$("$program") || { echo "$program: the versions differ: $got (want $want)"; exit 1; }
  [ "$got" = "$want" ] || { echo "$program printed '$got', want '$want'"; exit 1; }
  echo "version: $program: $got"
done

# 3. add_subdirectory of the source tree, the library alone (no tests, Java or cross-builds).
cmake -S "$source/packaging/tests/subdir" -B "$scratch/subdir" -DFIFOLYNX_SOURCE_DIR="$source" \
  -DCMAKE_BUILD_TYPE=Release > "$scratch/subdir.log" || { cat "$scratch/subdir.log"; exit 1; }
cmake --build "$scratch/subdir" --parallel 4 --target consumer > "$scratch/subdir-build.log" ||
  { cat "$scratch/subdir-build.log"; exit 1; }
run add_subdirectory "$scratch/subdir/consumer" "$scratch/subdir/fifolynx/bridge/libfifolynx.so.1"
