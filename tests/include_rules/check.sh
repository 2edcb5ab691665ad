#!/usr/bin/env bash
# check.sh ROOT [TREE...]: fails, naming each offending include, when the
# native sources break the rules between the parts of the tree. Each TREE
# (default: ROOT) is searched for nativeprocess/, inheritedchannels/ and
# common/; a file's part is its folder within its tree, and a quoted include
# is resolved as the build resolves it: beside the file, then from ROOT's
# nativeprocess/ and from ROOT.
#
# The rules:
#  - Only the JNI code includes <jni.h> or a header of the JNI code; the JNI
#    code is nativeprocess/jni/, common/jni/ and inheritedchannels/ (a library
#    of natives only). Everything else (the child and the start helper above
#    all, which must never reach the JVM) stays free of JNI.
#  - common/ includes nothing of either library, and neither library
#    anything of the other.
#  - Every quoted include names a file that exists.
#  - No two source units (a .cpp with its .h) include each other, directly or
#    through others.
set -uo pipefail
root=$(realpath "$1")
shift
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=("$root")

# The part of a path relative to its tree.
part_of() {
  case $1 in
    nativeprocess/jni/* | common/jni/* | inheritedchannels/*) echo jni ;;
    nativeprocess/child/*) echo child ;;
    nativeprocess/helper/*) echo helper ;;
    common/*) echo common ;;
    nativeprocess/*) echo nativeprocess ;;
    *) echo outside ;;
  esac
}

# A quoted include of FILE (relative to TREE) as a path relative to its tree.
resolve() {
  local tree=$1 file=$2 name=$3 candidate base
  for base in "$tree/$(dirname "$file")" "$tree/nativeprocess" "$tree" "$root/nativeprocess" "$root"; do
    candidate=$base/$name
    if [ -f "$candidate" ]; then
      candidate=$(realpath "$candidate")
      case $candidate in
        "$(realpath "$tree")"/*) echo "${candidate#"$(realpath "$tree")"/}" ;;
        "$root"/*) echo "${candidate#"$root"/}" ;;
      esac
      return 0
    fi
  done
  return 1
}

unit_of() { echo "${1%.*}"; }

offences=()
edges=()
for tree in "${trees[@]}"; do
  while IFS= read -r file; do
    part=$(part_of "$file")
    while IFS= read -r line; do
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(jni|jni_md)\.h\> ]]; then
        [ "$part" = jni ] || offences+=("$file: <${BASH_REMATCH[1]}.h> outside the JNI code")
      elif [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
        name=${BASH_REMATCH[1]}
        if ! target=$(resolve "$tree" "$file" "$name"); then
          offences+=("$file: \"$name\" names no file")
          continue
        fi
        target_part=$(part_of "$target")
        if [ "$target_part" = jni ] && [ "$part" != jni ]; then
          offences+=("$file: \"$name\" is JNI code, outside the JNI code")
        fi
        if { [ "$part" = common ] || [[ $file == common/jni/* ]]; } && [[ $target != common/* ]]; then
          offences+=("$file: \"$name\" is not common code")
        fi
        if { [[ $file == inheritedchannels/* ]] && [[ $target == nativeprocess/* ]]; } ||
           { [[ $file == nativeprocess/* ]] && [[ $target == inheritedchannels/* ]]; }; then
          offences+=("$file: \"$name\" is of the other library")
        fi
        [ "$(unit_of "$file")" = "$(unit_of "$target")" ] || edges+=("$(unit_of "$file") $(unit_of "$target")")
      fi
    done <"$tree/$file"
  done < <(cd "$tree" && find nativeprocess inheritedchannels common -type f \
             \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.S' \) 2>/dev/null | LC_ALL=C sort)
done

# tsort names the units of a circle on its standard error.
if [ ${#edges[@]} -gt 0 ]; then
  circle=$(printf '%s\n' "${edges[@]}" | tsort 2>&1 >/dev/null | sed -n 's/^tsort: //p' | grep -v 'input contains a loop')
  [ -z "$circle" ] || offences+=("units that include each other: $(echo $circle)")
fi

if [ ${#offences[@]} -gt 0 ]; then
  echo "the native tree breaks its include rules:"
  printf '  %s\n' "${offences[@]}"
  exit 1
fi
echo "the native tree keeps its include rules (tests/include_rules/check.sh)"
