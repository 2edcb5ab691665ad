#!/usr/bin/env bash
# run_junit.sh CLASS: runs one JUnit 5 test class in a real JVM with
# -Xcheck:jni (JAVA: the JDK 17 of the build or a newer one; native access
# is allowed, as JDK 22 and later ask). The test fails when JUnit reports a
# failure or when the JVM printed any JNI warning.
set -uo pipefail
class=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$JAVA" -Xcheck:jni --enable-native-access=ALL-UNNAMED -Dtolvane.native.dir="$NATIVE_DIR" -Dtolvane.test.hooks="$TEST_HOOKS" \
  -Dtolvane.test.classpath="$TEST_CLASSPATH" \
  -jar "$JUNIT_JAR" --class-path "$TEST_CLASSPATH" --select-class "$class" \
  --disable-banner --details=tree --fail-if-no-tests >"$out" 2>&1
rc=$?
cat "$out"
if grep -E -q 'WARNING in native method|FATAL ERROR in native method|JNI local refs: .* exceeds|WARNING: A restricted method' "$out"; then
  echo "JNI or native-access warnings were printed (see above)"
  exit 1
fi
exit $rc
