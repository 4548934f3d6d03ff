#!/usr/bin/env bash
# run_with.sh LIBDIR PROGRAM -- COMMAND...
# Runs COMMAND (which runs PROGRAM, a program linked against libfifolynx.so)
# with the libfifolynx.so.1 of LIBDIR in place of the one PROGRAM was linked
# with, after checking that the dynamic loader does resolve it there.
set -euo pipefail
libdir=$1 program=$2
shift 2
[ "${1:-}" = "--" ] && shift
[ -e "$libdir/libfifolynx.so.1" ] || { echo "run_with: no $libdir/libfifolynx.so.1"; exit 1; }
resolved=$(LD_LIBRARY_PATH=$libdir ldd "$program" | sed -n 's/^[[:space:]]*libfifolynx\.so\.1 => \([^ ]*\).*/\1/p')
if [ "$(readlink -f "$resolved")" != "$(readlink -f "$libdir/libfifolynx.so.1")" ]; then
  echo "run_with: $program resolves libfifolynx.so.1 to '$resolved', not to $libdir"
  exit 1
fi
echo "run_with: $program with $(readlink -f "$resolved")"
export LD_LIBRARY_PATH=$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
exec "$@"
