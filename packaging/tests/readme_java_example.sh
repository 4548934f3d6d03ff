#!/usr/bin/env bash
# readme_java_example.sh README JAR EMULATE JAVAC JAVA: the Java program the
# README shows (the code block after "<!-- readme-java: Record.java") compiles
# against fifolynx.jar alone and runs on an emulated FT601 (recording 0 bytes:
# it opens the board, starts its stream, prints the versions and closes).
set -euo pipefail
readme=$1 jar=$2 emulate=$3 javac=$4 java=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '
  found == 0 && index($0, "<!-- readme-java: Record.java") == 1 { found = 1; next }
  found == 1 && /^```java$/ { found = 2; next }
  found == 2 && /^```$/ { exit }
  found == 2 { print }' "$readme" >"$work/Record.java"
[ -s "$work/Record.java" ] || { echo "the README shows no Java block after <!-- readme-java: Record.java"; exit 1; }
"$javac" -Xlint:all -Werror -d "$work/classes" -cp "$jar" "$work/Record.java"
out=$("$emulate" --device ft601 -- "$java" -cp "$jar:$work/classes" Record 0x102 "$work/out.bin" 0 2>&1)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep '^fifolynx [0-9]' >/dev/null || { echo "the README's program did not print the versions"; exit 1; }
echo "the README's Java program compiles against the jar and runs"
