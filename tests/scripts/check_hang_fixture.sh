#!/usr/bin/env bash
# check_hang_fixture.sh FIXTURE TEST SECONDS TEXT: runs one test of the hang
# fixture, which hangs on purpose, and checks that it failed within SECONDS,
# that its output has TEXT (which names the test), and that no process of the
# fixture (a forked body, its child) is left once it has ended.
set -uo pipefail
fixture=$(readlink -f "$1")
test=$2
limit=$3
text=$4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
"$fixture" --gtest_filter="$test" >"$out" 2>&1
rc=$?
elapsed=$(($(date +%s) - start))
cat "$out"
failed=0
if [ "$rc" -eq 0 ]; then
  echo "check_hang_fixture: $test passed, but it hangs on purpose"
  failed=1
fi
if [ "$elapsed" -gt "$limit" ]; then
  echo "check_hang_fixture: $test took $elapsed s, more than $limit s"
  failed=1
fi
if ! grep -F -q -- "$text" "$out"; then
  echo "check_hang_fixture: the output does not say: $text"
  failed=1
fi
# The killed processes are gone once their parent (or init) has collected them.
for _ in $(seq 50); do
  left=""
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/exe" 2>/dev/null)" = "$fixture" ]; then
      left="$left ${p#/proc/}"
    fi
  done
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "check_hang_fixture: processes of the fixture left behind:$left"
  failed=1
fi
exit $failed
