#!/usr/bin/env bash
# run_junit.sh CLASS [METHOD]: runs one JUnit 5 test class (or one method of
# it) in a real JVM with
# -Xcheck:jni (JAVA: the JDK 17 of the build or a newer one; native access
# is allowed, as JDK 22 and later ask). The test fails when JUnit reports a
# failure or when the JVM printed any JNI warning. Every skipped or aborted
# case is printed once more as "SKIPPED<TAB>name<TAB>reason", which the test
# command's summary counts.
#
# Deadlines: every case has JUnit's default time-out (JUNIT_CASE_TIMEOUT,
# 60 s unless the case sets a longer @Timeout); a case that does not answer
# the interrupt is caught by the class's deadline (JUNIT_CLASS_TIMEOUT
# seconds, under CTest's time-out), which prints the JVM's threads and the
# case that was running, then ends the JVM. The JVM's output is streamed as
# it comes, so a run that CTest itself kills still shows what it printed.
set -uo pipefail
class=$1
select=(--select-class "$class")
if [ $# -gt 1 ]; then
  select=(--select-method "$class#$2")
fi
case_timeout=${JUNIT_CASE_TIMEOUT:-60 s}
class_timeout=${JUNIT_CLASS_TIMEOUT:-560}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# SIGQUIT first: the JVM prints every thread's stack and goes on; SIGKILL
# five seconds later. The output goes to a file that tail streams, rather
# than through a pipe: a child the class left running may hold the JVM's
# standard error, and the run must not wait for it.
timeout --signal=QUIT --kill-after=5 "$class_timeout" \
  "$JAVA" -Xcheck:jni --enable-native-access=ALL-UNNAMED -XX:-UsePerfData -Dtolvane.native.dir="$NATIVE_DIR" -Dtolvane.test.hooks="$TEST_HOOKS" \
  -Dtolvane.test.classpath="$TEST_CLASSPATH" \
  -jar "$JUNIT_JAR" --class-path "$TEST_CLASSPATH" "${select[@]}" \
  --config "junit.jupiter.execution.timeout.default=$case_timeout" \
  --disable-banner --details=tree --details-theme=ascii --disable-ansi-colors --fail-if-no-tests >"$out" 2>&1 &
runner=$!
tail -n +1 -f --pid=$runner "$out" &
tailer=$!
wait $runner
rc=$?
wait $tailer
# timeout runs the JVM in a process group of its own: what is still in it
# now (children of the JVM that outlived it) ends with the run.
if kill -0 -- -$runner 2>/dev/null; then
  echo "run_junit: $class left processes running; killing them:"
  ps -o pid=,args= -g $runner 2>/dev/null
  kill -KILL -- -$runner 2>/dev/null
fi
if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
  # The test methods of the class on the stack of the thread that runs the
  # cases (JUnit's console runs them on "main").
  running=$(awk '/^"main"/ {on = 1; next} on && /^$/ {exit} on' "$out" |
    sed -n -E "s/^[[:space:]]+at (${class//./\\.}[.$][^(]*)\(.*/\1/p" | sort -u | tr '\n' ' ')
  echo "run_junit: $class did not end within ${class_timeout} s; the case running then: ${running:-(none found on the main thread)}"
  exit 1
fi
# The ASCII tree marks them "<name> [A] <reason>" (an assumption failed) and
# "<name> [S] <reason>" (disabled).
sed -n -E "s/^[|' ]*[+']-- (.*) \[[AS]\] (Assumption failed: )?(.*)$/SKIPPED\t${class##*.}.\1\t\3/p" "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|JNI local refs: .* exceeds|WARNING: A restricted method' "$out"; then
  echo "JNI or native-access warnings were printed (see above)"
  exit 1
fi
exit $rc
