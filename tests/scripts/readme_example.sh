#!/usr/bin/env bash
# readme_example.sh README JAR: compiles and runs the README's first Java
# example exactly as printed, in a scratch directory that holds nothing but
# the example and the jar: the commands of the shell block that follows it,
# with JDK 17 (JAVAC, JAVA) and, the lines that allow native access, with the
# newer JDK too (NEWER_JAVA, when there is one). Each run must print the
# greeting and no warning at all. The jar copies its libraries into a cache
# inside the scratch directory.
set -euo pipefail
readme=$1 jar=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk '/^```java$/ {on=1; next} /^```$/ && on {exit} on' "$readme" >"$work/Hello.java"
mapfile -t commands < <(awk '/^```java$/ {java=1} java && /^```sh$/ {on=1; next} on && /^```$/ {exit}
                              on && /^(java|javac) / {print}' "$readme")
[ ${#commands[@]} -ge 2 ] || { echo "no javac/java commands after the README's first example"; exit 1; }
cp "$jar" "$work/tolvane-native.jar"
cd "$work"
export XDG_CACHE_HOME=$work/cache
bin17=$(dirname "${JAVA:-$(command -v java)}")
run() {  # JDK-BIN COMMAND
  local bin=$1 line=$2 out
  echo "\$ ($("$bin/java" -version 2>&1 | head -1)) $line"
  out=$(PATH="$bin:$PATH" bash -c "$line" 2>&1) || { echo "$out"; echo "failed"; exit 1; }
  [ -z "$out" ] || echo "$out"
  if [ "${line%% *}" = java ]; then
    grep -q "^exit code 0: hello from $(id -un)$" <<<"$out" || { echo "no greeting"; exit 1; }
    [ "$(wc -l <<<"$out")" -eq 1 ] || { echo "printed more than the greeting"; exit 1; }
  fi
}
for line in "${commands[@]}"; do
  [ "${line%% *}" = javac ] && line="${line/javac /javac -J-XX:-UsePerfData -encoding UTF-8 -Xlint:all -Werror }"
  run "$(dirname "${JAVAC:-$bin17/javac}")" "$line"
done
if [ -n "${NEWER_JAVA:-}" ]; then
  for line in "${commands[@]}"; do
    case "$line" in java\ *--enable-native-access*) run "$(dirname "$NEWER_JAVA")" "$line" ;; esac
  done
else
  echo "no newer JDK: the lines for JDK 22 and later ran on JDK 17 only"
fi
