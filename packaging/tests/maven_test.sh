#!/usr/bin/env bash
# maven_test.sh PREFIX SOURCE SCRATCH EMULATE VERSION: the README's Maven
# example (packaging/tests/maven-example) built offline with Debian's Maven
# against the artefacts installed in PREFIX/share/maven-repo (and Debian's
# /usr/share/maven-repo for the plugins and JUnit 5), its JUnit 5 tests run
# under PREFIX's fifolynx-emulate driving emulated FT601s.
set -euo pipefail
prefix=$1 source=$2 scratch=$3 emulate=$4 version=$5
fail() { echo "maven_test: $*"; exit 1; }
[ -d "$prefix/share/maven-repo" ] || fail "nothing installed at $prefix/share/maven-repo (packaging.install makes it)"
rm -rf "$scratch"
mkdir -p "$scratch"
# One local repository made of links: Debian's and the installed one.
repo=$scratch/repo
cp -rs /usr/share/maven-repo/. "$repo"
cp -rs "$prefix/share/maven-repo/." "$repo"
cat > "$scratch/settings.xml" <<XML
<settings>
  <localRepository>$repo</localRepository>
  <offline>true</offline>
</settings>
XML
installed=$(readlink -f "$repo/io/github/fifolynx/fifolynx/$version/fifolynx-$version.jar")
[ "$installed" = "$(readlink -f "$prefix/share/java/fifolynx.jar")" ] ||
  fail "io.github.fifolynx:fifolynx:$version is not the installed fifolynx.jar ($installed)"

# The README shows the example's test as it is.
test_file=packaging/tests/maven-example/src/test/java/org/example/board/BoardTest.java
sed -n "\|^<!-- $test_file -->\$|,\|^\`\`\`\$|p" "$source/README.md" | sed -n '3,$p' | sed '$d' > "$scratch/readme-test.java"
diff "$source/$test_file" "$scratch/readme-test.java" > "$scratch/readme.diff" ||
  { cat "$scratch/readme.diff"; fail "README.md does not show $test_file as it is"; }

cp -r "$source/packaging/tests/maven-example" "$scratch/project"
cd "$scratch/project"
status=0
"$emulate" --device hub -- mvn -B -o -s "$scratch/settings.xml" -Dfifolynx.version="$version" package \
  > "$scratch/mvn.log" 2>&1 || status=$?
grep -E "Tests run:|BUILD|ERROR" "$scratch/mvn.log" | sed 's/^/mvn: /' | head -40
[ $status -eq 0 ] || { tail -60 "$scratch/mvn.log"; fail "mvn package failed ($status)"; }
grep -q "Tests run: 3, Failures: 0, Errors: 0, Skipped: 0" "$scratch/mvn.log" ||
  fail "the example's three tests did not all run and pass"
[ -f target/board-app-1.0.jar ] || fail "no target/board-app-1.0.jar"
echo "maven_test: ok"
