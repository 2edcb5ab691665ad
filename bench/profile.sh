#!/usr/bin/env bash
# profile.sh BUILD_DIR [METHOD] [STARTS] [HEAP_MB]: where the time of one
# start goes, seen from a warmed-up worker JVM (see tolvane.bench.Worker;
# METHOD is ours, jdk, posix_spawn or fork_exec; default ours, 200 starts,
# 256 MB). Prints the system calls per start of the JVM and its children
# (strace -c -f) and, where perf can sample, the hottest functions (perf
# record on the software cpu-clock: hardware counters are often missing in a
# virtual machine). Run by hand, or by BENCH_ONLY=floor-profile of run.sh;
# nothing here is judged.
set -euo pipefail
build=$(cd "$1" && pwd)
method=${2:-ours}
starts=${3:-200}
heap=${4:-256}
# shellcheck source=/dev/null
. "$build/bench-paths.sh"
# PROFILE_JAVA: another JDK's java for the worker (the floor profile takes the newest).
JAVA=${PROFILE_JAVA:-$JAVA}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

coproc WORKER { exec env -u __JNI_PROCESS_DEBUG -u __JNI_PROCESS_ENTRYEXIT "$JAVA" -Xms"${heap}m" -Xmx"${heap}m" -XX:+AlwaysPreTouch \
  -Dtolvane.native.dir="$NATIVE_DIR" -Dtolvane.bench.natives="$BENCH_NATIVES" \
  -cp "$CLASSPATH" tolvane.bench.Worker 2>"$out/worker.log"; }
pid=$WORKER_PID
ask() {
  echo "$1" >&"${WORKER[1]}"
  local line
  read -r line <&"${WORKER[0]}"
  case $line in error*) echo "worker: $line" >&2; exit 1 ;; esac
  printf '%s\n' "$line"
}
ask info
ask "lat $method 300" >/dev/null

echo "== strace -c -f: $starts starts of /bin/true by '$method' (divide by $starts for one start)"
strace -f -c -o "$out/strace.txt" -p "$pid" 2>/dev/null &
tracer=$!
sleep 1
ask "lat $method $starts" >/dev/null
kill -INT "$tracer"
wait "$tracer" || true
cat "$out/strace.txt"

if perf record -e cpu-clock -o /dev/null -- true 2>/dev/null; then
  echo
  echo "== perf record -e cpu-clock -g: the same $starts starts"
  perf record -e cpu-clock -F 20000 -g -o "$out/perf.data" -p "$pid" 2>/dev/null &
  sampler=$!
  sleep 1
  ask "lat $method $starts" >/dev/null
  ls "/proc/$pid/task" >"$out/tasks"
  kill -INT "$sampler"
  wait "$sampler" || true
  report() { perf report -i "$out/perf.data" --stdio --no-children -g none "$@" 2>/dev/null |
    grep -v -e '^#' -e '^$' | sed 's/[[:space:]-]*$//'; }
  echo "-- share of the samples by process name (java: the JVM, and a forked child before its exec)"
  report --sort comm | head -12 || true  # head ends perf report early: SIGPIPE
  echo "-- share of the samples in the JVM's own threads and in the started processes"
  report --sort pid | awk 'NR == FNR { jvm[$1] = 1; next }
    { split($2, id, ":"); pct = $1; sub("%", "", pct); if (id[1] in jvm) own += pct; else kids += pct }
    END { printf "    JVM threads %.1f%%, children (before and after exec) %.1f%%\n", own, kids }' "$out/tasks" -
  echo "-- hottest functions"
  report --sort comm,dso,symbol | head -30 || true
fi
# The thread that starts: the one that has used the most CPU in the starts so far.
starter=$(for t in /proc/"$pid"/task/*; do
  echo "$(awk '{ print $14 + $15 }' "$t/stat") ${t##*/}"
done | sort -n | tail -1 | cut -d' ' -f2)
if [ -n "$starter" ] && perf record --no-inherit -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
  echo
  echo "== the starting thread's system calls, phase by phase: the same $starts starts (perf record --no-inherit -t $starter)"
  perf record --no-inherit -t "$starter" -e raw_syscalls:sys_enter,raw_syscalls:sys_exit -o "$out/calls.data" 2>/dev/null &
  recorder=$!
  sleep 1
  ask "lat $method $starts" >/dev/null
  kill -INT "$recorder"
  wait "$recorder" || true
  perf script -i "$out/calls.data" -F tid,time,event,trace 2>/dev/null >"$out/calls.txt" || true
  python3 "$(dirname "$0")/start_timeline.py" "$out/calls.txt"
fi
echo quit >&"${WORKER[1]}"
wait "$pid" || true
