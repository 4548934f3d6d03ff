#!/usr/bin/env bash
# Builds everything and runs every test: the C++ and JUnit suites on the
# emulated devices, the Windows builds under Wine, then the C++ suites again
# under AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
bash scripts/install-deps.sh

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== main build: C++, Java and Windows suites"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFIFOLYNX_SANITIZE= -DFIFOLYNX_BUILD_JAVA=ON -DFIFOLYNX_WINDOWS_BUILDS=ON -DFIFOLYNX_BUILD_BENCHMARKS=ON

if [ "${FIFOLYNX_SKIP_SANITIZERS:-0}" != "1" ]; then
  san_opts=(-DCMAKE_BUILD_TYPE=Debug -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_BUILD_BENCHMARKS=OFF)
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  run_suite build-asan "${san_opts[@]}" -DFIFOLYNX_SANITIZE="address;undefined"
  echo "== ThreadSanitizer"
  run_suite build-tsan "${san_opts[@]}" -DFIFOLYNX_SANITIZE=thread
fi

# ---- fuzz targets: a clang build of their own; replays each seed corpus briefly
echo "== fuzz targets (clang, libFuzzer + AddressSanitizer + UBSan)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DFIFOLYNX_BUILD_FUZZERS=ON \
  -DFIFOLYNX_SANITIZE="address;undefined" -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_BUILD_BENCHMARKS=OFF \
  -DFIFOLYNX_WINDOWS_BUILDS=OFF
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L fuzz
# ---- end of fuzz targets
