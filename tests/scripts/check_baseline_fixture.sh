#!/usr/bin/env bash
# check_baseline_fixture.sh CHECK_EXPORTS FIXTURE: the C library version check
# of CHECK_EXPORTS must fail on the fixture library and name exactly its
# offenders, each with the way out; the name the baseline header bound must
# not be among them.
set -uo pipefail
check=$1 fixture=$2
empty=$(mktemp)
trap 'rm -f "$empty"' EXIT
out=$("$check" "$fixture" "$empty" "$empty")
rc=$?
echo "$out"
fail=0
[ "$rc" -ne 0 ] || { echo "the check passed a library that needs GLIBC_2.27 and GLIBC_2.34"; fail=1; }
for line in "memfd_create@GLIBC_2.27: no version up to GLIBC_2.17 exists; call it through syscall(2)" \
            "close_range@GLIBC_2.34: no version up to GLIBC_2.17 exists" \
            "pthread_join@GLIBC_2.34: an older version exists, but this object was compiled without the baseline header"; do
  grep -qF "  $line" <<<"$out" || { echo "not reported: $line"; fail=1; }
done
if grep -q pthread_create <<<"$out"; then echo "pthread_create was not bound to an old version"; fail=1; fi
exit "$fail"
