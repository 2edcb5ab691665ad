#!/usr/bin/env bash
# run_junit.sh CLASS: runs one JUnit 5 test class in a real JVM with
# -Xcheck:jni (JAVA: the JDK 17 of the build or a newer one; native access
# is allowed, as JDK 22 and later ask). The test fails when JUnit reports a
# failure or when the JVM printed any JNI warning. Every skipped or aborted
# case is printed once more as "SKIPPED<TAB>name<TAB>reason", which the test
# command's summary counts.
set -uo pipefail
class=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$JAVA" -Xcheck:jni --enable-native-access=ALL-UNNAMED -XX:-UsePerfData -Dtolvane.native.dir="$NATIVE_DIR" -Dtolvane.test.hooks="$TEST_HOOKS" \
  -Dtolvane.test.classpath="$TEST_CLASSPATH" \
  -jar "$JUNIT_JAR" --class-path "$TEST_CLASSPATH" --select-class "$class" \
  --disable-banner --details=tree --details-theme=ascii --disable-ansi-colors --fail-if-no-tests >"$out" 2>&1
rc=$?
cat "$out"
# The ASCII tree marks them "<name> [A] <reason>" (an assumption failed) and
# "<name> [S] <reason>" (disabled).
sed -n -E "s/^[|' ]*[+']-- (.*) \[[AS]\] (Assumption failed: )?(.*)$/SKIPPED\t${class##*.}.\1\t\3/p" "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|JNI local refs: .* exceeds|WARNING: A restricted method' "$out"; then
  echo "JNI or native-access warnings were printed (see above)"
  exit 1
fi
exit $rc
