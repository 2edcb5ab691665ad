#!/usr/bin/env bash
# glibc_baseline.sh READELF LIBC BASELINE OUT
# Writes a header that binds every C library function and object whose
# default version is newer than BASELINE (e.g. 2.17) to the newest of its
# versions that is not: what a program linked on a system with the BASELINE
# C library would use. It is included first into every translation unit of
# the shipped libraries, so new code is bound the same way without anyone
# having to remember it. Names that exist only in newer versions get no line;
# the export check names them (call them through syscall(2), or do without).
set -euo pipefail
readelf=$1 libc=$2 baseline=$3 out=$4
tmp=$(mktemp "$out.XXXXXX")
trap 'rm -f "$tmp"' EXIT
{
  echo "// Generated from $libc by cmake/glibc_baseline.sh: bindings to GLIBC_$baseline or older."
  echo "#pragma once"
  "$readelf" --dyn-syms -W "$libc" | sed 's/ \[<localentry>: [0-9]*\]//' |
    awk -v base="$baseline" '
      # Version strings as comparable numbers: 2.2.5 -> 2002005.
      function num(v,   p, n) { n = split(v, p, "."); return p[1] * 1000000 + p[2] * 1000 + (n > 2 ? p[3] : 0) }
      BEGIN { limit = num(base) }
      $1 ~ /^[0-9]+:$/ && $7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $8 ~ /@GLIBC_[0-9.]+$/ {
        name = $8; sub(/@.*/, "", name)
        ver = $8; sub(/.*@+GLIBC_/, "", ver)
        if ($8 ~ /@@/) deflt[name] = num(ver)
        if (num(ver) <= limit && num(ver) > best[name]) { best[name] = num(ver); bestText[name] = ver }
      }
      END {
        for (name in deflt)
          if (deflt[name] > limit && name in bestText)
            printf "__asm__(\".symver %s,%s@GLIBC_%s\");\n", name, name, bestText[name]
      }' | LC_ALL=C sort
} >"$tmp"
if ! cmp -s "$tmp" "$out" 2>/dev/null; then mv "$tmp" "$out"; fi
