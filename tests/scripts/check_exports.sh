#!/usr/bin/env bash
# check_exports.sh LIB EXPORTS PRIVATE
# The library exports every name of EXPORTS, none of PRIVATE, no C++ name,
# and needs nothing at run time but the C library.
set -uo pipefail
lib=$1 exports=$2 private=$3
READELF=${READELF:-readelf}
fail=0
defined=$("$READELF" --dyn-syms -W "$lib" | awk '$7 != "UND" && NF >= 8 {sub(/@.*/, "", $8); print $8}' | sort -u)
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
[ "$fail" -eq 0 ] && echo "$(basename "$lib"): $(wc -l <<<"$defined") dynamic symbols, NEEDED: $needed"
exit "$fail"
