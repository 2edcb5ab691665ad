#!/usr/bin/env bash
# readme_example.sh README JAR LIBDIR: compiles and runs the README's first
# Java example exactly as printed, in a scratch directory.
set -euo pipefail
readme=$1 jar=$2 libdir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```java$/ {on=1; next} /^```$/ && on {exit} on' "$readme" >"$work/Hello.java"
cd "$work"
"${JAVAC:-javac}" -J-XX:-UsePerfData -encoding UTF-8 -Xlint:all -Werror -cp "$jar" Hello.java
out=$("${JAVA:-java}" -XX:-UsePerfData -Xcheck:jni -Dtolvane.native.dir="$libdir" -cp "$jar:." Hello 2>&1)
echo "$out"
grep -q "^exit code 0: hello from $(id -un)$" <<<"$out"
! grep -q 'WARNING in native method' <<<"$out"
