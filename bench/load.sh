#!/usr/bin/env bash
# load.sh JAVA CLASSPATH NATIVE_DIR OUT [RUNS]: what loading the libraries costs a JVM
# that takes them from the jar (its copies already in the cache: every start
# after the first), side by side with one told -Dtolvane.native.dir, RUNS
# (default 10) JVMs each, interleaved. Reports the median and mean of the
# load calls as the JVM times them, and of the whole JVM's wall time, with
# the machine's load average. Writes a Markdown table to OUT.
set -euo pipefail
java=$1 classpath=$2 native_dir=$3 out=$4 runs=${5:-10}
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
declare -A load wall
run() { # NAME JVM-ARGS...
  local name=$1; shift
  local t0 t1 line
  t0=$(date +%s%N)
  line=$("$java" -XX:-UsePerfData -Xshare:auto "$@" -cp "$classpath" tolvane.bench.LoadMain)
  t1=$(date +%s%N)
  load[$name]+="${line#load } "
  wall[$name]+="$(((t1 - t0) / 1000)) "
}
"$java" -XX:-UsePerfData -Dtolvane.native.cache="$cache" -cp "$classpath" tolvane.bench.LoadMain >/dev/null  # fills the cache
before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((i = 0; i < runs; i++)); do
  run jar -Dtolvane.native.cache="$cache"
  run dir -Dtolvane.native.dir="$native_dir"
done
after=$(cut -d' ' -f1-3 /proc/loadavg)
stats() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1; s += $1 } END { printf "%.2f %.2f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) / 1000, s / NR / 1000 }'; }
read -r jar_load_med jar_load_mean <<<"$(stats <<<"${load[jar]}")"
read -r dir_load_med dir_load_mean <<<"$(stats <<<"${load[dir]}")"
read -r jar_wall_med jar_wall_mean <<<"$(stats <<<"${wall[jar]}")"
read -r dir_wall_med dir_wall_mean <<<"$(stats <<<"${wall[dir]}")"
{
  echo "### Loading the libraries: the jar's cached copies against -Dtolvane.native.dir"
  echo
  echo "$runs JVMs each, interleaved; load average $before before, $after after. Milliseconds."
  echo
  echo "| | jar (cached copies) | -Dtolvane.native.dir | jar − dir |"
  echo "|---|---|---|---|"
  awk -v a="$jar_load_med" -v b="$dir_load_med" 'BEGIN { printf "| load calls, median | %.2f | %.2f | %+.2f |\n", a, b, a - b }'
  awk -v a="$jar_load_mean" -v b="$dir_load_mean" 'BEGIN { printf "| load calls, mean | %.2f | %.2f | %+.2f |\n", a, b, a - b }'
  awk -v a="$jar_wall_med" -v b="$dir_wall_med" 'BEGIN { printf "| whole JVM, median | %.1f | %.1f | %+.1f |\n", a, b, a - b }'
  awk -v a="$jar_wall_mean" -v b="$dir_wall_mean" 'BEGIN { printf "| whole JVM, mean | %.1f | %.1f | %+.1f |\n", a, b, a - b }'
} >"$out"
cat "$out"
