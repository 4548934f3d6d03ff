#!/usr/bin/env bash
# Runs every fuzz target for longer than the test suite does, all at once:
#   scripts/fuzz.sh [seconds-per-target]      (default 300)
# Builds them first in build-fuzz (clang, AddressSanitizer+UBSan).  Each
# target starts from its seed corpus in fuzz/corpus/<target>/ and keeps what
# it learns in build-fuzz/fuzz/work/<target>/; a crash is written to
# build-fuzz/fuzz/artifacts/.  Add a crashing input to fuzz/make_corpus.py as
# a named regression seed once it is mended.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-300}
dir=${FIFOLYNX_FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DFIFOLYNX_BUILD_FUZZERS=ON \
  -DFIFOLYNX_SANITIZE="address;undefined" -DFIFOLYNX_BUILD_JAVA=OFF -DFIFOLYNX_BUILD_BENCHMARKS=OFF \
  -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF >/dev/null
targets=$(sed -n 's/^fifolynx_fuzzer(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
cmake --build "$dir" -j"$(nproc)" --target $(for t in $targets; do printf 'fuzz_%s ' "$t"; done)

out="$dir/fuzz"
mkdir -p "$out/artifacts" "$out/logs"
pids=()
for t in $targets; do
  mkdir -p "$out/work/$t"
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$out/work/$t" "fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 &
  pids+=("$!:$t")
done
failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; t=${entry#*:}
  if wait "$pid"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log")
    echo "fuzz $t: ok, ${runs:-?} runs"
  else
    echo "fuzz $t: FAILED, see $out/logs/$t.log and $out/artifacts/"
    failed=1
  fi
done
exit $failed
