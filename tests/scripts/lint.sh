#!/usr/bin/env bash
# lint.sh SOURCE_DIR BUILD_DIR: the sources as clang-format lays them out, and
# clang-tidy's checks (.clang-tidy) on both libraries, with the compile
# commands of BUILD_DIR. Skipped (77) where the tools are not installed
# (`./build.sh test` installs them).
set -uo pipefail
src=$1
build=$2
for tool in clang-format clang-tidy; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit 77
  fi
done
cd "$src" || exit 1
# The tracked files in a checkout; every source file in a copy without git.
list() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files "$@"
  else
    find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' |
      grep -E "$(printf '%s|' "$@" | sed 's/\*/.*/g; s/|$//')"
  fi
}
rc=0
list '*.cpp' '*.h' | xargs clang-format --dry-run --Werror || rc=1
list 'nativeprocess/*.cpp' 'inheritedchannels/*.cpp' 'common/*.cpp' |
  xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' || rc=1
[ $rc = 0 ] && echo "clang-format and clang-tidy: nothing to report"
exit $rc
