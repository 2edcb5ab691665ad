#!/usr/bin/env bash
# start_helper_entry.sh HELPER [EMULATOR]: the start helper as a program of
# its own, on the processor it was built for (under EMULATOR where that is
# another): its entry point reads the arguments and the environment, and its
# bare system calls write and end it. A run as "probe" ends with 0; a plan
# that names its exec-outcome descriptor (5) and nothing else is refused
# there, as one report of three 4-byte words: the tag "EXR1", EINVAL (22) and
# PROC_SYSTEM_ERR (10); and the helper ends with 127. Only one variable: an emulator may pass its
# environment on in another order and without entries that are no
# assignment.
set -u
helper=$1
emulator=${2:-}
command=("$helper")
[ -z "$emulator" ] || command=("$emulator" "$helper")
fail() {
  echo "start helper: $*"
  exit 1
}

"${command[@]}" probe
rc=$?
[ "$rc" -eq 0 ] || fail "a probe ended with $rc, not 0"

outcome=$(mktemp)
trap 'rm -f "$outcome"' EXIT
env -i TOLVANE_START_PLAN=5 "${command[@]}" 5>"$outcome"
rc=$?
[ "$rc" -eq 127 ] || fail "a plan without a program ended with $rc, not 127"
words=$(od -An -v -tx1 "$outcome" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
[ "$words" = "45 58 52 31 16 00 00 00 0a 00 00 00" ] || fail "its exec outcome was [$words], not EINVAL and PROC_SYSTEM_ERR"
echo "the start helper starts, reads its plan's descriptor, reports and ends"
