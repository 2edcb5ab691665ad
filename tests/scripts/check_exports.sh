#!/usr/bin/env bash
# check_exports.sh LIB EXPORTS PRIVATE
# The library exports every name of EXPORTS, none of PRIVATE, no C++ name,
# and needs nothing at run time but the C library. READELF names the readelf
# to use (a cross toolchain's, or any readelf: it reads every processor's
# files); ELF_MACHINE, when set, the processor the library must be built for,
# as readelf names it ("PowerPC64, little endian"). GLIBC_BASELINE, when set
# (2.17), the newest C library version the library may need: it must load on
# every system from that version on. GLIBC_BASELINE_HEADER, when set, the
# generated header that binds names to older versions (it tells the two kinds
# of offender apart).
set -uo pipefail
lib=$1 exports=$2 private=$3
READELF=${READELF:-readelf}
fail=0
if [ -n "${ELF_MACHINE:-}" ]; then
  header=$("$READELF" -h "$lib")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  endian=$(sed -n 's/^ *Data: *[^,]*, *//p' <<<"$header")
  [ "$machine, $endian" = "$ELF_MACHINE" ] || { echo "built for $machine, $endian; expected $ELF_MACHINE"; fail=1; }
fi
# On PowerPC64 readelf adds "[<localentry>: N]" to the visibility column of
# functions that set up their TOC pointer; drop it so the columns line up.
defined=$("$READELF" --dyn-syms -W "$lib" | sed 's/ \[<localentry>: [0-9]*\]//' |
  awk '$1 ~ /^[0-9]+:$/ && $4 != "SECTION" && $7 != "UND" && NF >= 8 {sub(/@.*/, "", $8); print $8}' | sort -u)
names() { grep -v -E '^\s*(#|$)' "$1" | awk '{print $1}'; }
for name in $(names "$exports"); do
  grep -qx "$name" <<<"$defined" || { echo "missing export: $name"; fail=1; }
done
if [ -f "$private" ]; then
  for name in $(names "$private"); do
    grep -qx "$name" <<<"$defined" && { echo "private name exported: $name"; fail=1; }
  done
fi
mangled=$(grep '^_Z' <<<"$defined")
[ -n "$mangled" ] && { echo "C++ names exported:"; echo "$mangled"; fail=1; }
needed=$("$READELF" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*) ;;
    *) echo "unexpected NEEDED entry: $n"; fail=1 ;;
  esac
done
if [ -n "${GLIBC_BASELINE:-}" ]; then
  # Every version the library needs: those of its imported names, and the
  # version-needs section itself (a version can be needed with no name).
  offenders=$(
    { "$READELF" --dyn-syms -W "$lib" | sed 's/ \[<localentry>: [0-9]*\]//' |
        awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $8 ~ /@GLIBC_/ {sub(/ .*/, "", $8); print $8}'
      "$READELF" -V -W "$lib" | sed -n '/version_r/,$ s/.*Name: \(GLIBC_[^ ]*\).*/(version) \1/p'; } |
      awk -v base="$GLIBC_BASELINE" '
        function num(v,   p, n) { n = split(v, p, "."); return p[1] * 1000000 + p[2] * 1000 + (n > 2 ? p[3] : 0) }
        { ver = $NF; sub(/.*GLIBC_/, "", ver)
          if (ver ~ /^[0-9.]+$/ && num(ver) <= num(base)) next
          if ($1 == "(version)") bare[$NF] = 1; else { print; named["GLIBC_" ver] = 1 } }
        END { for (v in bare) if (!(v in named)) print "(version) " v }' | sort -u)
  if [ -n "$offenders" ]; then
    echo "needs C library versions newer than GLIBC_$GLIBC_BASELINE (it would not load on older systems):"
    while read -r what; do
      name=${what%@*}
      if [ "${what#(version) }" != "$what" ]; then
        echo "  needs $what without any name: a link option asked for it (e.g. -z pack-relative-relocs)"
      elif [ -n "${GLIBC_BASELINE_HEADER:-}" ] && grep -q "symver $name," "$GLIBC_BASELINE_HEADER"; then
        echo "  $what: an older version exists, but this object was compiled without the baseline header (link its target with glibc_baseline)"
      else
        echo "  $what: no version up to GLIBC_$GLIBC_BASELINE exists; call it through syscall(2) or do without"
      fi
    done <<<"$offenders"
    fail=1
  fi
fi
versions=$("$READELF" -V -W "$lib" | sed -n '/version_r/,$ s/.*Name: GLIBC_\([^ ]*\).*/\1/p' | sort -V | tail -1)
[ "$fail" -eq 0 ] && echo "$(basename "$lib") (${ELF_MACHINE:-any processor}): $(wc -l <<<"$defined") dynamic symbols, NEEDED: $needed, newest C library version needed: GLIBC_$versions"
exit "$fail"
