#!/usr/bin/env bash
# release_natives.sh SOURCE_DIR BUILD_DIR: the shipped libraries as a user gets
# them, from two checkouts of the same sources in different folders (one with
# a space in its path): byte-identical to each other and to those of
# BUILD_DIR, stripped (no debug section), with their debug information in
# <file>.debug under the same GNU build id. Then one of the two is rebuilt as
# another build (TOLVANE_BUILD_ID) and put on java.library.path: the classes
# of BUILD_DIR refuse it, naming both identities, and never map it; the jar
# that carries its own libraries loads those. Needs JAVA, JAVAC, READELF,
# BUILD_IDENTITY ("<version> <build>"), CLASSES_JAR, NATIVE_JAR, HOST_JAR.
set -euo pipefail
src=$1 main=$2
if ! git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  echo "not a git checkout: the two copies of the sources are made from what git lists"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=${BUILD_IDENTITY% *} build=${BUILD_IDENTITY#* }
libs=(libnativeprocess.so libinheritedchannels.so)

copy_sources() { # DEST: the checkout's files, as git knows them (tracked and new)
  mkdir -p "$1"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$1")
}
build_libraries() { # SOURCES BUILD [CMAKE ARGS]
  local from=$1 to=$2; shift 2
  cmake -S "$from" -B "$to" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_JAVA=OFF -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$to" -j "${SUB_JOBS:-2}" --target nativeprocess inheritedchannels >/dev/null
}

one="$work/one/src" two="$work/two with a space/and a longer path/src"
copy_sources "$one"
copy_sources "$two"
build_libraries "$one" "$work/one/build" -DTOLVANE_BUILD_ID="$build"
build_libraries "$two" "$two/build" -DTOLVANE_BUILD_ID="$build"
fail=0
for lib in "${libs[@]}"; do
  for other in "$two/build/lib/$lib" "$main/lib/$lib"; do
    cmp -s "$work/one/build/lib/$lib" "$other" || { echo "differs: $work/one/build/lib/$lib $other"; fail=1; }
  done
  for copy in "$work/one/build/lib/$lib" "$main/lib/$lib"; do
    sections=$("$READELF" -S -W "$copy" | grep -o '\.debug_[a-z_]*' || true)
    [ -z "$sections" ] || { echo "$copy keeps debug sections: $sections"; fail=1; }
    grep -q -a -F "$work" "$copy" && { echo "$copy holds its build folder"; fail=1; }
  done
  id() { "$READELF" -n "$1" | sed -n 's/.*Build ID: //p'; }
  [ -n "$(id "$main/lib/$lib")" ] && [ "$(id "$main/lib/$lib")" = "$(id "$main/lib/$lib.debug")" ] ||
    { echo "$lib.debug: not of the library's build id"; fail=1; }
  "$READELF" -S -W "$main/lib/$lib.debug" | grep -q '\.debug_info' || { echo "$lib.debug has no debug information"; fail=1; }
  echo "$lib: $(stat -c %s "$main/lib/$lib") bytes, the same from both checkouts; build id $(id "$main/lib/$lib")"
done

# Another build of the same version.
build_libraries "$two" "$two/build" -DTOLVANE_BUILD_ID=foreign-build
foreign="$two/build/lib"
cmp -s "$foreign/libnativeprocess.so" "$main/lib/libnativeprocess.so" && { echo "the other build is the same"; exit 1; }
probe() { # CLASS_PATH: the probe's output with the other build on java.library.path
  "$JAVA" -XX:-UsePerfData -Xcheck:jni -Dtolvane.native.cache="$work/cache" -Djava.library.path="$foreign" \
    -cp "$1" "$src/tests/scripts/ForeignLibraryProbe.java" 2>&1
}
out=$(probe "$CLASSES_JAR:$HOST_JAR")
echo "classes alone, the other build on java.library.path:"
echo "$out" | sed 's/^/  /'
expected="refused: Refusing native library $foreign/libnativeprocess.so (found through java.library.path=$foreign"
grep -q -F "$expected" <<<"$out" || { echo "expected: $expected"; fail=1; }
grep -q -F "it is version $version build foreign-build, but these classes are version $version build $build" <<<"$out" ||
  { echo "the refusal does not name both identities"; fail=1; }
grep -q '^mapped ' <<<"$out" && { echo "a refused library was mapped"; fail=1; }
out=$(probe "$NATIVE_JAR:$HOST_JAR")
echo "the jar with its libraries, the other build on java.library.path:"
echo "$out" | sed 's/^/  /'
grep -qx started <<<"$out" || { echo "the jar's own libraries did not start a process"; fail=1; }
grep -q -F "mapped $foreign" <<<"$out" && { echo "the other build was mapped"; fail=1; }
grep -q "^mapped $work/cache/" <<<"$out" || { echo "the jar's copy was not mapped"; fail=1; }
exit $fail
