#!/usr/bin/env bash
# The main job without hardware: builds the library, the Java class, the demo
# and the emulator, then runs the Java demo against an emulated FT601 in
# loopback.  Arguments, if any, replace the emulator's device options, e.g.
#   scripts/demo.sh --device ft600,rev=0x105,loopback
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build -DFIFOLYNX_WINDOWS_BUILDS=OFF -DFIFOLYNX_AARCH64_BUILD=OFF -DFIFOLYNX_BUILD_JAVA=ON -DFIFOLYNX_SANITIZE= > build-demo-configure.log
cmake --build build -j"$(nproc)" --target fifolynx fifolynx_java fifolynx_demo fifolynx-emulate
devices=("$@")
if [ ${#devices[@]} -eq 0 ]; then devices=(--device ft601,loopback); fi
exec build/emulator/tools/fifolynx-emulate "${devices[@]}" -- \
  java -Dfifolynx.library="$top/build/bridge/libfifolynx.so" \
  -cp "$top/build/bridge/fifolynx.jar:$top/build/demo/fifolynx-demo.jar" FifolynxDemo
