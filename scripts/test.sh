#!/usr/bin/env bash
# Builds everything and runs every check and test: the format check, the check
# that only the USB access layer calls libusb, the C++ and JUnit suites on the
# emulated devices, the Windows builds under Wine, the packaging tests, the
# Debian packages in a fresh Debian 12 root, then the real-hardware build
# (libusb and a JDK only), the check that every tool and library the builds
# found comes from a package of scripts/install-deps.sh, the C++ suites again
# under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# clang build with the lock analysis, and the fuzz targets' seed replay.
#
# A step that fails does not stop the others; the script ends with one line per
# step and "N passed, N failed", and exits non-zero when any step failed.
#
# Environment:
#   FIFOLYNX_JOBS=N            parallel jobs of every build and ctest step, and of
#                              the Debian package build (default: the number of
#                              processors, nproc); lower it on a small machine
#   FIFOLYNX_SKIP_SANITIZERS=1 skips the AddressSanitizer and ThreadSanitizer steps
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 2
# shellcheck source=steps.sh
source scripts/steps.sh
jobs=$(steps_jobs) || exit 2

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  # packaging.debs is a step of its own (below).
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE packaging.debs
}

deps() { bash scripts/install-deps.sh; }
format() { bash scripts/check-format.sh; }
libusb_door() { bash scripts/check-libusb-door.sh; }
main_build() {
  run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIFOLYNX_SANITIZE= -DFIFOLYNX_BUILD_JAVA=ON \
    -DFIFOLYNX_WINDOWS_BUILDS=ON -DFIFOLYNX_AARCH64_BUILD=ON -DFIFOLYNX_BUILD_BENCHMARKS=ON
}
debs() {
  # About 2-3 minutes the first time (debootstrap, downloads; cached in build/packaging-debs);
  # skipped when not root.
  JOBS=$jobs ctest --test-dir build --output-on-failure -L packaging.debs
}
hardware_build() {
  cmake -S . -B build-hw -DCMAKE_INSTALL_PREFIX=/usr -DFIFOLYNX_BUILD_TESTS=OFF -DFIFOLYNX_WINDOWS_BUILDS=OFF \
    -DFIFOLYNX_AARCH64_BUILD=OFF
  cmake --build build-hw -j"$jobs"
  if grep -rlE 'umockdev|gtest|benchmark|glib' build-hw --include=link.txt; then
    echo "the real-hardware build links test-only libraries (files above)"
    return 1
  fi
  test -f build-hw/bridge/fifolynx.jar
}
deps_owned() {
  local trees=(build build-hw) t
  for t in build/win64 build/win32; do [ -f "$t/CMakeCache.txt" ] && trees+=("$t"); done
  bash scripts/check-deps-owned.sh "${trees[@]}"
}
san_opts=(-DCMAKE_BUILD_TYPE=Debug -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF
  -DFIFOLYNX_BUILD_BENCHMARKS=OFF)
asan() { run_suite build-asan "${san_opts[@]}" -DFIFOLYNX_SANITIZE="address;undefined"; }
tsan() { run_suite build-tsan "${san_opts[@]}" -DFIFOLYNX_SANITIZE=thread; }
clang_locks() {
  CC=clang CXX=clang++ cmake -S . -B build-clang -DFIFOLYNX_THREAD_SAFETY_ANALYSIS=ON -DFIFOLYNX_BUILD_TESTS=OFF \
    -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF
  cmake --build build-clang -j"$jobs"
}
# ---- fuzz targets: a clang build of their own; replays each seed corpus briefly
fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DFIFOLYNX_BUILD_FUZZERS=ON \
    -DFIFOLYNX_SANITIZE="address;undefined" -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_BUILD_BENCHMARKS=OFF \
    -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF
  cmake --build build-fuzz -j"$jobs"
  ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L fuzz
}
# ---- end of fuzz targets

echo "== $jobs parallel jobs (FIFOLYNX_JOBS)"
step "Debian packages this needs (scripts/install-deps.sh)" deps
step "format" format
step "one door to libusb" libusb_door
step "main build: C++, Java, packaging and Windows suites" main_build
step "Debian packages: built, checked by lintian, installed with apt into a fresh Debian 12 root, used, purged" debs
step "real-hardware build (README): libusb and a JDK only" hardware_build
step "every tool and library found comes from a named package" deps_owned
if [ "${FIFOLYNX_SKIP_SANITIZERS:-0}" != "1" ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer" asan
  step "ThreadSanitizer" tsan
fi
step "clang build of the libraries with the lock analysis (-Wthread-safety as an error)" clang_locks
step "fuzz targets (clang, libFuzzer + AddressSanitizer + UBSan)" fuzz

steps_summary
