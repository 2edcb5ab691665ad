#!/usr/bin/env bash
# run_sub_build.sh DIR: runs the CTest suite of a sanitizer or fuzz build
# directory; skipped (exit 77) when that build was not made.
set -uo pipefail
dir=$1
if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "no build in $dir (./build.sh test makes it)"
  exit 77
fi
exec ctest --test-dir "$dir" --output-on-failure -j "${SUB_JOBS:-2}" --timeout 600
