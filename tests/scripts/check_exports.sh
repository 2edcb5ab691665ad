#!/usr/bin/env bash
# check_exports.sh LIB EXPORTS PRIVATE
# The library exports every name of EXPORTS, none of PRIVATE, no C++ name,
# and needs nothing at run time but the C library. READELF names the readelf
# to use (a cross toolchain's, or any readelf: it reads every processor's
# files); ELF_MACHINE, when set, the processor the library must be built for,
# as readelf names it ("PowerPC64, little endian").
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
[ "$fail" -eq 0 ] && echo "$(basename "$lib") (${ELF_MACHINE:-any processor}): $(wc -l <<<"$defined") dynamic symbols, NEEDED: $needed"
exit "$fail"
