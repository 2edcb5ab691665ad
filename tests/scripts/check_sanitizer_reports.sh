#!/usr/bin/env bash
# check_sanitizer_reports.sh DIR: fails, printing them, when any sanitizer
# report was written to DIR during the run (see tests/sanitize).
set -uo pipefail
dir=$1
shopt -s nullglob
reports=("$dir"/*)
if [ ${#reports[@]} -eq 0 ]; then
  echo "no sanitizer reports"
  exit 0
fi
for r in "${reports[@]}"; do
  echo "=== $r"
  cat "$r"
done
echo "${#reports[@]} sanitizer report(s)"
exit 1
