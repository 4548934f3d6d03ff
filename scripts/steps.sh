# shellcheck shell=bash
# Sourced by scripts/test.sh: runs named steps one after another, keeps going
# when one fails, and ends with a summary.
#   step NAME FUNCTION   runs FUNCTION in a subshell with -e (its first failing
#                        command fails the step) and records how it ended
#   steps_summary        one line per step, then "N passed, N failed"; returns
#                        non-zero when a step failed
step_names=() step_results=() step_times=()

step() {
  local name=$1 fn=$2 start status
  echo "== $name"
  start=$SECONDS
  (set -e; "$fn")
  status=$?
  step_names+=("$name")
  step_times+=($((SECONDS - start)))
  if [ $status -eq 0 ]; then step_results+=(passed); else step_results+=("FAILED (exit $status)"); fi
  return 0
}

steps_summary() {
  local i passed=0 failed=0
  echo
  echo "== summary"
  for i in "${!step_names[@]}"; do
    printf '%-16s %6ss  %s\n' "${step_results[$i]}" "${step_times[$i]}" "${step_names[$i]}"
    if [ "${step_results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# The number of parallel jobs: FIFOLYNX_JOBS, or the processors' count.
steps_jobs() {
  local jobs=${FIFOLYNX_JOBS:-$(nproc)}
  if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
    echo "FIFOLYNX_JOBS must be a positive number of jobs, not '$jobs'" >&2
    return 2
  fi
  echo "$jobs"
}
