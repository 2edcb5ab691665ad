#!/usr/bin/env bash
# check.sh NM ALLOWED OBJECT...: fails, naming them, when the objects refer to
# a symbol that ALLOWED does not list and that none of them defines.
set -euo pipefail
nm=$1 allowed=$2
shift 2
# nm heads each object's lines with "<path>:", a path that may hold spaces.
undefined=$(LC_ALL=C "$nm" -u "$@" | awk '/:$/ { next } NF >= 2 { print $2 } NF == 1 { print $1 }' |
  sed 's/@.*//' | sort -u)
defined=$(LC_ALL=C "$nm" --defined-only "$@" | awk '/:$/ { next } NF >= 3 { print $3 }' | sort -u)
offenders=$(LC_ALL=C comm -23 <(echo "$undefined") <(echo "$defined") |
  LC_ALL=C comm -23 - <(grep -v '^#' "$allowed" | sed '/^$/d' | sort -u))
if [ -n "$offenders" ]; then
  echo "the child's steps call what a child must not call:"
  printf '  %s\n' $offenders
  exit 1
fi
echo "the child's steps call only what $allowed allows"
