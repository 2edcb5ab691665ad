#!/usr/bin/env bash
# run_sub_build.sh DIR: runs the CTest suite of a sanitizer, fuzz or ppc64le
# build directory; skipped (exit 77) when that build was not made. Its skipped
# cases are printed as SKIPPED lines for the outer run's summary. The options
# are those of the build's test preset (CMakePresets.json) and the parallel
# jobs of SUB_JOBS: a test preset runs in its configure preset's own
# directory only, and DIR follows BUILD_DIR.
set -uo pipefail
dir=$1
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "no build in $dir (./build.sh test makes it)"
  exit 77
fi
ctest --test-dir "$dir" --output-on-failure -j "${SUB_JOBS:-2}" --timeout 600 --output-junit "$dir/ctest-results.xml" \
  --test-output-size-passed 4000000
rc=$?
if [ -n "${JAVA:-}" ]; then
  "$JAVA" -XX:-UsePerfData "$(dirname "$0")/SkipSummary.java" --list "$dir/ctest-results.xml" | sed "s/^SKIPPED\t/&$(basename "$dir")./"
fi
exit $rc
