#!/usr/bin/env bash
# run.sh BUILD_DIR [NAME]: runs every benchmark against the release build in
# BUILD_DIR, writes bench/results/latest.md and latest.png and prints the
# table. With NAME the two files are also kept as bench/results/<date>-NAME.*.
# Fails only when something cannot run; the numbers are never judged.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
name=${2:-}
results=$here/results
work=$build/bench-work
mkdir -p "$results" "$work"
# shellcheck source=/dev/null
. "$build/bench-paths.sh"

if [ -t 2 ] && [ "${TERM:-dumb}" != dumb ]; then
  step() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
else
  step() { printf '==> %s\n' "$*" >&2; }
fi

# The start floor: every peer alive at once per heap pass (a C process, CPython,
# a JVM of the newest JDK and one of the default JDK), shuffled batches, two
# passes, then the kill figure. FLOOR_ARGS (e.g. "--samples 100 --heaps
# 256,1024 --passes 1 --kill 1000") makes it shorter.
floor_pass() {
  step "The start floor: the public API against C, CPython, FFM and the JDK"
  # shellcheck disable=SC2086
  "$JAVA" -cp "$CLASSPATH" tolvane.bench.FloorBench \
    --java "$JAVA" --java-new "$NEW_JAVA" --ffm-classes "$FFM_CLASSES" --classpath "$CLASSPATH" \
    --native-dir "$NATIVE_DIR" --bench-natives "$BENCH_NATIVES" --c-peer "$FLOOR_PEER" \
    --python /usr/bin/python3 --py-peer "$here/floor_peer.py" --out "$work/floor.md" --work "$work" \
    --glibc "glibc $(getconf GNU_LIBC_VERSION | cut -d' ' -f2)" ${FLOOR_ARGS:-}
}

if [ "${BENCH_ONLY:-}" = floor ]; then
  # Only the floor pass: bench/results/<date>-NAME.md (NAME default "floor").
  floor_pass
  cp "$work/floor.md" "$results/$(date -u +%F)-${name:-floor}.md"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = floor-profile ]; then
  # Where one start of the public API goes: 2,000 starts in a JVM of the newest
  # JDK at 1 GB under strace -c and perf, then the same for the C floor called
  # from that JVM: bench/results/<date>-NAME.txt (NAME default "floor-profile").
  step "Profile of 2,000 starts through the public API and of the C floor"
  {
    echo "Machine: $(nproc) processors, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)"
    for method in ours posix_spawn; do
      echo
      echo "=== $method: load (1/5/15 min) before: $(cut -d' ' -f1-3 /proc/loadavg)"
      PROFILE_JAVA=${NEW_JAVA:-$JAVA} "$here/profile.sh" "$build" "$method" 2000 1024
      echo "=== $method: load (1/5/15 min) after: $(cut -d' ' -f1-3 /proc/loadavg)"
    done
  } >"$work/floor-profile.txt"
  cp "$work/floor-profile.txt" "$results/$(date -u +%F)-${name:-floor-profile}.txt"
  cat "$work/floor-profile.txt"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = supervision ]; then
  # Only the supervision pass: bench/results/<date>-NAME.md (NAME default "supervision").
  step "Supervision through the public API"
  "$JAVA" -cp "$CLASSPATH" tolvane.bench.SupervisionBench \
    --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/supervision.md"
  cp "$work/supervision.md" "$results/$(date -u +%F)-${name:-supervision}.md"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = pipes ]; then
  # Only the pipes pass: bench/results/<date>-NAME.md (NAME default "pipes").
  step "Pipes through the public API"
  "$JAVA" -cp "$CLASSPATH" tolvane.bench.PipesBench \
    --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/pipes.md"
  cp "$work/pipes.md" "$results/$(date -u +%F)-${name:-pipes}.md"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = load ]; then
  # Only the load pass: bench/results/<date>-NAME.md (NAME default "load").
  step "Loading the libraries: jar against -Dtolvane.native.dir"
  "$here/load.sh" "$JAVA" "$CLASSPATH" "$NATIVE_DIR" "$work/load.md"
  cp "$work/load.md" "$results/$(date -u +%F)-${name:-load}.md"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = cgroup ]; then
  # Only the control-group pass (root): bench/results/<date>-NAME.md (NAME default "cgroup").
  step "Starts in control groups"
  "$JAVA" -cp "$CLASSPATH" -Dtolvane.native.dir="$NATIVE_DIR" tolvane.bench.CgroupBench "${CGROUP_BENCH_STARTS:-2000}" \
    "$work/cgroup.md"
  cp "$work/cgroup.md" "$results/$(date -u +%F)-${name:-cgroup}.md"
  exit 0
fi

if [ "${BENCH_ONLY:-}" = bounds ]; then
  # Only the bounded-start pass: bench/results/<date>-NAME.md (NAME default "bounds");
  # BOUNDS_ARGS (e.g. "--starts 400 --heaps 1024") makes it shorter.
  step "Bounded starts through the public API"
  # shellcheck disable=SC2086
  "$JAVA" -cp "$CLASSPATH" tolvane.bench.BoundsBench \
    --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/bounds.md" ${BOUNDS_ARGS:-}
  cp "$work/bounds.md" "$results/$(date -u +%F)-${name:-bounds}.md"
  exit 0
fi

step "Native floor (Google Benchmark)"
"$START_FLOOR_BENCH" --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 \
  --benchmark_out="$work/native.csv" --benchmark_out_format=csv >&2

step "From Java: latency, throughput, supervision, footprint"
"$JAVA" -cp "$CLASSPATH" tolvane.bench.Coordinator \
  --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --bench-natives "$BENCH_NATIVES" \
  --native-csv "$work/native.csv" --out "$results/latest.md" --plot-data "$work/latency.dat" \
  --work "$work" --label "${name:-unnamed run}" --glibc "glibc $(getconf GNU_LIBC_VERSION | cut -d' ' -f2)" \
  ${BENCH_ARGS:-}

step "Supervision through the public API"
"$JAVA" -cp "$CLASSPATH" tolvane.bench.SupervisionBench \
  --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/supervision.md"

step "Pipes through the public API"
"$JAVA" -cp "$CLASSPATH" tolvane.bench.PipesBench \
  --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/pipes.md"

step "Bounded starts through the public API"
"$JAVA" -cp "$CLASSPATH" tolvane.bench.BoundsBench \
  --java "$JAVA" --classpath "$CLASSPATH" --native-dir "$NATIVE_DIR" --out "$work/bounds.md"

step "Loading the libraries: jar against -Dtolvane.native.dir"
"$here/load.sh" "$JAVA" "$CLASSPATH" "$NATIVE_DIR" "$work/load.md" >&2

floor_pass >&2

step "Plot"
gnuplot -e "data='$work/latency.dat'; out='$results/latest.png'" "$here/latency.gp"
printf '\n![Start latency against heap size](latest.png)\n' >>"$results/latest.md"
printf '\n' >>"$results/latest.md"
cat "$work/supervision.md" >>"$results/latest.md"
printf '\n' >>"$results/latest.md"
cat "$work/load.md" >>"$results/latest.md"
printf '\n' >>"$results/latest.md"
cat "$work/pipes.md" >>"$results/latest.md"
printf '\n' >>"$results/latest.md"
cat "$work/bounds.md" >>"$results/latest.md"
printf '\n' >>"$results/latest.md"
cat "$work/floor.md" >>"$results/latest.md"

if [ -n "$name" ]; then
  stem=$results/$(date -u +%F)-$name
  sed "s|(latest.png)|($(basename "$stem").png)|" "$results/latest.md" >"$stem.md"
  cp "$results/latest.png" "$stem.png"
  step "Kept as ${stem#"$here"/}.md and .png"
fi
cat "$results/latest.md"
