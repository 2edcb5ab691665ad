#!/usr/bin/env bash
# maven_consumer.sh SOURCE_DIR BUILD_DIR: what `./build.sh publish-local` does,
# into a repository of its own, then the project under examples/maven-consumer
# built from it with an offline `mvn -o package`, and run with the jars that
# Maven resolved. Skips (77) without Maven.
set -euo pipefail
src=$1 build=$2
command -v mvn >/dev/null || { echo "needs maven: Debian's maven and its plugin packages (./build.sh test installs them)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
"$src/cmake/publish_local.sh" "$build" "$repo"
# shellcheck source=/dev/null
. "$build/java/maven/artifacts.sh"
base="$repo/${GROUP//.//}"
for artifact in tolvane-native tolvane-native-host; do
  for file in "$artifact-$VERSION.jar" "$artifact-$VERSION.pom" "$artifact-$VERSION-sources.jar" "$artifact-$VERSION-javadoc.jar"; do
    [ -f "$base/$artifact/$VERSION/$file" ] || { echo "not installed: $file"; exit 1; }
  done
  unzip -p "$base/$artifact/$VERSION/$artifact-$VERSION.jar" "META-INF/maven/$GROUP/$artifact/pom.properties" |
    grep -qx "version=$VERSION" || { echo "$artifact: no pom.properties of version $VERSION in the jar"; exit 1; }
done
if unzip -l "$base/tolvane-native/$VERSION/tolvane-native-$VERSION.jar" | grep -q 'tolvane/core/logging'; then
  echo "tolvane-native carries the host's tolvane/core/logging"; exit 1
fi
# The library's module exports its own packages only.
exports=$("$JAVA_HOME/bin/jar" --describe-module --file "$base/tolvane-native/$VERSION/tolvane-native-$VERSION.jar" |
  sed -n 's/^exports //p')
echo "tolvane.management.nativ exports: $(echo $exports)"
if grep -v '^tolvane\.management\.' <<<"$exports"; then
  echo "the module exports more than its own packages"; exit 1
fi
cp -r "$src/examples/maven-consumer" "$work/consumer"
(cd "$work/consumer" && mvn -o -B -q -Dstyle.color=never -Dmaven.repo.local="$repo" package)
cp="$work/consumer/target/consumer-1.0.jar:$base/tolvane-native/$VERSION/tolvane-native-$VERSION.jar"
cp="$cp:$base/tolvane-native-host/$VERSION/tolvane-native-host-$VERSION.jar"
out=$("$JAVA" -XX:-UsePerfData -Dtolvane.native.cache="$work/cache" -cp "$cp" example.consumer.Main 2>&1)
echo "$out"
grep -q "^tolvane-native $VERSION .*: /bin/true exited with 0$" <<<"$out"
grep -q "^trace: " <<<"$out" || { echo "no trace line through the host's LogHelper"; exit 1; }
