#!/usr/bin/env bash
# publish_local.sh BUILD_DIR [REPO]: installs the Maven artifacts of BUILD_DIR
# (tolvane-native and tolvane-native-host, each with its pom, -sources.jar and
# -javadoc.jar) into the local repository REPO (default BUILD_DIR/maven-repo),
# offline, with Debian's Maven. A repository without Maven's own plugins is
# first given links to those of Debian's (/usr/share/maven-repo), so that an
# offline `mvn -o -Dmaven.repo.local=REPO package` finds both them and these.
set -euo pipefail
build=$(realpath "$1")
# shellcheck source=/dev/null
. "$build/java/maven/artifacts.sh"
repo=$(realpath -m "${2:-$build/maven-repo}")
debian=/usr/share/maven-repo
mkdir -p "$repo"
if [ -d "$debian" ] && [ ! -e "$repo/org/apache/maven/plugins/maven-install-plugin" ]; then
  cp -rs "$debian/." "$repo/"
fi
mvn_() { mvn -o -B -q -Dstyle.color=never -Dmaven.repo.local="$repo" "$@"; }
for artifact in tolvane-native tolvane-native-host; do
  case $artifact in
    tolvane-native) jar=$NATIVE_JAR ;;
    tolvane-native-host) jar=$HOST_JAR ;;
  esac
  mvn_ install:install-file -Dfile="$jar" -DpomFile="$MAVEN_DIR/$artifact/pom.xml" \
    -Dsources="$MAVEN_DIR/$artifact-$VERSION-sources.jar" -Djavadoc="$MAVEN_DIR/$artifact-$VERSION-javadoc.jar"
  echo "$GROUP:$artifact:$VERSION -> $repo/${GROUP//.//}/$artifact/$VERSION"
done
