#!/usr/bin/env bash
# steps_test.sh STEPS: the step runner of scripts/test.sh (scripts/steps.sh)
# runs every step although one fails, stops a step at its first failing
# command, ends with one line per step and "N passed, N failed", and fails
# then; FIFOLYNX_JOBS is taken when it is a number of jobs.
set -uo pipefail
steps=$1
fail=0
check() { # what, then the command that must succeed
  local what=$1; shift
  "$@" || { echo "FAILED: $what"; fail=1; }
}
out=$(bash -c '
  source "$1"
  first() { echo first-ran; }
  broken() { echo broken-began; false; echo broken-went-on; }
  exits() { return 3; }
  last() { echo last-ran; }
  step "the first" first
  step "a broken one" broken
  step "one that exits 3" exits
  step "the last" last
  steps_summary' _ "$steps" 2>&1)
status=$?
printf '%s\n' "$out" | sed 's/^/  | /'
check "the summary fails the run" test "$status" -ne 0
for line in first-ran broken-began last-ran "== summary"; do
  check "'$line' is in the output" grep -qxF -- "$line" <<<"$out"
done
check "a step stops at its first failing command" bash -c '! grep -q broken-went-on <<<"$1"' _ "$out"
summary=$(sed -n '/^== summary$/,$p' <<<"$out" | tail -n +2)
check "one line per step, in order, then the count" test "$(wc -l <<<"$summary")" -eq 5
check "the first passed" grep -qE '^passed +[0-9]+s  the first$' <<<"$summary"
check "the broken one failed" grep -qE '^FAILED \(exit 1\) +[0-9]+s  a broken one$' <<<"$summary"
check "the exit status is shown" grep -qE '^FAILED \(exit 3\) +[0-9]+s  one that exits 3$' <<<"$summary"
check "the last passed" grep -qE '^passed +[0-9]+s  the last$' <<<"$summary"
check "the count ends it" test "$(tail -1 <<<"$summary")" = "2 passed, 2 failed"

all_good=$(bash -c 'source "$1"; ok() { true; }; step one ok; step two ok; steps_summary' _ "$steps" 2>&1)
check "all passed: success" test $? -eq 0
check "all passed: the count" test "$(tail -1 <<<"$all_good")" = "2 passed, 0 failed"

check "FIFOLYNX_JOBS=3" test "$(FIFOLYNX_JOBS=3 bash -c 'source "$1"; steps_jobs' _ "$steps")" = 3
check "no FIFOLYNX_JOBS: nproc" test "$(env -u FIFOLYNX_JOBS bash -c 'source "$1"; steps_jobs' _ "$steps")" = "$(nproc)"
for bad in 0 -2 four 2x; do
  check "FIFOLYNX_JOBS='$bad' is refused" bash -c '! FIFOLYNX_JOBS="$2" bash -c "source \"\$1\"; steps_jobs" _ "$1" 2>/dev/null' _ "$steps" "$bad"
done
[ $fail -eq 0 ] && echo "steps_test: ok"
exit $fail
