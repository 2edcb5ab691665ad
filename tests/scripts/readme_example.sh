#!/usr/bin/env bash
# readme_example.sh README JAR: compiles and runs the README's Java examples
# exactly as printed, in a scratch directory that holds nothing but the
# examples and the jar.
#
# The first Java example (class Hello) runs with the commands of the shell
# block that follows it, with JDK 17 (JAVAC, JAVA) and, the lines that allow
# native access, with the newer JDK too (NEWER_JAVA, when there is one); each
# run must print the greeting and no warning at all.
#
# Every block after a "<!-- task: NAME -->" line is the body of a main method
# with the imports of the block after "<!-- task imports -->": each becomes a
# class of its own, compiled with -Xlint:all -Werror and run on JDK 17; its
# output must hold what the table below expects of it (a task that needs root
# is compiled only, for a plain user). The jar copies its libraries into a
# cache inside the scratch directory.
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
me=$(id -un)
run() {  # JDK-BIN COMMAND
  local bin=$1 line=$2 out
  echo "\$ ($("$bin/java" -version 2>&1 | head -1)) $line"
  out=$(PATH="$bin:$PATH" bash -c "$line" 2>&1) || { echo "$out"; echo "failed"; exit 1; }
  [ -z "$out" ] || echo "$out"
  if [ "${line%% *}" = java ]; then
    grep -q "^hello from $me$" <<<"$out" || { echo "no greeting"; exit 1; }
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

# --- The everyday tasks -------------------------------------------------------
mkdir tasks
awk -v dir=tasks '
  /^<!-- task imports -->$/ {name = "imports"; next}
  /^<!-- task: [a-z]+ -->$/ {name = $3; next}
  name != "" && /^```java$/ {on = 1; next}
  on && /^```$/ {on = 0; name = ""; next}
  on {print > (dir "/" name ".txt")}' "$readme"
[ -s tasks/imports.txt ] || { echo "no task imports in $readme"; exit 1; }
# What each task must print (an extended regular expression per line of output).
declare -A expect=(
  [capture]="^kernel $(uname -r)\$"
  [user]='^ran as nobody$'
  [pipe]='^apple$|^banana$|^cherry$'
  [lines]='^INFO: compiling$|^INFO: linking$'
  [stop]='^had to be killed: killed by SIGKILL \(9\)$'
  [many]='^sleep [0-9]+ exited with code 0$|^sleep [0-9]+ exited with code 0$|^sleep [0-9]+ exited with code 0$'
  [signal]='^killed by SIGTERM \(15\), signal 15, exitCode\(\) 143$'
  [adopt]='^adopted and stopped: true$'
)
names=()
for body in tasks/*.txt; do
  name=$(basename "$body" .txt)
  [ "$name" = imports ] && continue
  [ -n "${expect[$name]:-}" ] || { echo "task $name: nothing expected of it here"; exit 1; }
  names+=("$name")
  class=Task_$name
  { cat tasks/imports.txt
    echo
    echo "public class $class {"
    echo "    public static void main(String[] args) throws Exception {"
    cat "$body"
    echo "    }"
    echo "}"; } >"$class.java"
done
[ ${#names[@]} -eq ${#expect[@]} ] || { echo "the README has ${#names[@]} tasks, ${#expect[@]} expected"; exit 1; }
"${JAVAC:-$bin17/javac}" -J-XX:-UsePerfData -encoding UTF-8 -Xlint:all -Werror -cp tolvane-native.jar Task_*.java
for name in "${names[@]}"; do
  if [ "$name" = user ] && [ "$(id -u)" -ne 0 ]; then
    echo "task $name: compiled; not run (needs root: a start as another user)"
    continue
  fi
  echo "\$ java Task_$name"
  out=$(timeout 60 "$bin17/java" -cp tolvane-native.jar:. "Task_$name" 2>&1) || { echo "$out"; echo "task $name failed"; exit 1; }
  echo "$out"
  # Every pattern must match a line of its own, and nothing else may be printed
  # but the logger's header lines of the lines task.
  IFS='|' read -ra patterns <<<"${expect[$name]}"
  rest=$out
  for pattern in "${patterns[@]}"; do
    line=$(grep -m1 -E "$pattern" <<<"$rest") || { echo "task $name: no line matches $pattern"; exit 1; }
    rest=$(awk -v l="$line" 'done || $0 != l {print; next} {done = 1}' <<<"$rest")
  done
  if [ "$name" = lines ]; then
    rest=$(grep -Ev '^[A-Z][a-z]{2} [0-9]{1,2}, [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2} ' <<<"$rest" || true)
  fi
  [ -z "$rest" ] || { echo "task $name printed more: $rest"; exit 1; }
done
