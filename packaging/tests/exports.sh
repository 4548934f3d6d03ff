#!/usr/bin/env bash
# exports.sh NM LIBRARY: the library's dynamic symbols are the FT_* functions,
# the nine JNI entry points of FTDIcom.Fifolynx, those of the Java device API
# (io.github.fifolynx.Native) and fifolynx_version, nothing else.
set -euo pipefail
nm=$1 lib=$2
mapfile -t syms < <("$nm" -D --defined-only --format=posix "$lib" | awk '{print $1}')
bad=0 java=0 api=0
for s in "${syms[@]}"; do
  case $s in
    FT_*) ;;
    fifolynx_version) ;;
    Java_FTDIcom_Fifolynx_*) java=$((java + 1)) ;;
    Java_io_github_fifolynx_Native_*) api=$((api + 1)) ;;
    *) echo "exported but not part of the interface: $s"; bad=1 ;;
  esac
done
for s in FT_GetLibraryVersion FT_CreateDeviceInfoList FT_GetDeviceInfoList FT_Create FT_Close FT_GetVIDPID \
         FT_SetNotificationCallback FT_ReadPipe FT_WritePipe FT_SetDebug FT_StatusString \
         FT_SetStreamPipe FT_ClearStreamPipe FT_InitializeOverlapped FT_ReleaseOverlapped FT_ReadPipeAsync \
         FT_WritePipeAsync FT_GetOverlappedResult FT_GetOverlappedResultTimeout FT_CancelOverlapped FT_AbortPipe \
         fifolynx_version; do
  printf '%s\n' "${syms[@]}" | grep -x "$s" >/dev/null || { echo "missing: $s"; bad=1; }
done
[ "$java" -eq 9 ] || { echo "JNI entry points: $java, expected 9"; bad=1; }
# Every native method of the device API, by its JNI name.
for m in version libraryVersion statusText list open close vidPid firmwareVersion newRecords releaseRecords submit await cancel transfer streamPipe abortPipe watchStart watchStop watchNext; do
  printf '%s\n' "${syms[@]}" | grep -x "Java_io_github_fifolynx_Native_$m" >/dev/null || { echo "missing: Native.$m"; bad=1; }
done
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libfifolynx.so.1" ] || { echo "SONAME: '$soname', expected libfifolynx.so.1"; bad=1; }
echo "${#syms[@]} dynamic symbols, $java + $api JNI entry points, SONAME $soname"
exit $bad
