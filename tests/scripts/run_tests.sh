#!/usr/bin/env bash
# run_tests.sh BUILD_DIR JOBS: every test of BUILD_DIR (the sanitizer, fuzz
# and ppc64le builds beside it each as one test), ending with CTest's summary;
# then every skipped case counted by its reason, which CTest does not do (it
# names the skipped tests only, and counts a JUnit class or an inner suite as
# one test). Exits with CTest's status. Needs JAVA_HOME.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1 jobs=$2
cd "$dir" || exit
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit "$dir/ctest-results.xml" \
  --test-output-size-passed 4000000 || status=$?
"$JAVA_HOME/bin/java" -XX:-UsePerfData "$here/SkipSummary.java" "$dir/ctest-results.xml" || true
exit $status
