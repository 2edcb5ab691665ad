#!/usr/bin/env bash
# jar_ppc64le_smoke.sh JAR CROSS_BUILD_DIR: a ppc64le JVM under qemu-user,
# with nothing but JAR and a small program on its class path, starts
# /bin/true through the public API and reads its exit code: the jar's
# ppc64le libraries are found, copied out and loaded by the processor they
# were built for. The program starts no child JVM (under qemu-user without
# binfmt_misc a ppc64le launcher cannot be exec'd). Skips (77), saying why,
# where the emulator, the unpacked ppc64el runtime (./build.sh test lays it
# in CROSS_BUILD_DIR/jre-root) or the jar's ppc64le libraries are missing.
set -uo pipefail
jar=$1 cross=$2
skip() { echo "$*"; exit 77; }
command -v qemu-ppc64le >/dev/null || skip "no qemu-ppc64le (package qemu-user)"
[ -f "$cross/jre-root/.complete" ] && [ -d "$cross/qemu-root" ] ||
  skip "no ppc64el Java runtime in $cross/jre-root (./build.sh test unpacks one)"
"${JAR_TOOL:-jar}" tf "$jar" | grep -q '/linux-ppc64le/libnativeprocess\.so$' ||
  skip "$(basename "$jar") carries no ppc64le libraries (built without the cross build; ./build.sh test or ./build.sh jar carry both)"
java_home=
for dir in "$cross"/jre-root/usr/lib/jvm/java-*-openjdk-ppc64el; do
  [ -L "$dir" ] || java_home=$dir  # the package adds a link to it under a second name
done
[ -x "$java_home/bin/java" ] || skip "no java in $cross/jre-root"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/Smoke.java" <<'JAVA'
import tolvane.management.nativ.process.NativeProcess;
import tolvane.management.nativ.process.ProcessRequest;

public class Smoke {
    public static void main(String[] args) throws Exception {
        try (NativeProcess p = ProcessRequest.of("/bin/true").start()) {
            p.waitFor();
            System.out.println(System.getProperty("os.arch") + ": /bin/true exit code " + p.exitCode());
        }
    }
}
JAVA
"${JAVAC:-javac}" --release 17 -Xlint:all -Werror -cp "$jar" -d "$work" "$work/Smoke.java" || exit 1
cp "$jar" "$work/tolvane-native.jar"
start=$(date +%s%N)
# A small, quickly started JVM: the emulator runs every instruction it executes.
out=$(cd "$work" && qemu-ppc64le -L "$cross/qemu-root" \
  -E LD_LIBRARY_PATH="$cross/jre-root/lib/powerpc64le-linux-gnu" -E XDG_CACHE_HOME="$work/cache" \
  "$java_home/bin/java" -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Xmx64m -XX:-UsePerfData -Xcheck:jni \
  -cp tolvane-native.jar:. Smoke 2>&1)
rc=$?
echo "$out"
echo "ppc64le JVM ($(basename "$java_home")) under qemu: $((($(date +%s%N) - start) / 1000000)) ms"
[ "$rc" -eq 0 ] || { echo "the ppc64le JVM exited with $rc"; exit 1; }
[ "$out" = "ppc64le: /bin/true exit code 0" ] || { echo "expected exactly: ppc64le: /bin/true exit code 0"; exit 1; }
copy=$(find "$work/cache" -path '*/linux-ppc64le/libnativeprocess.so')
[ -n "$copy" ] || { echo "the library was not copied out of the jar"; exit 1; }
readelf -h "$copy" | grep -q 'Machine: *PowerPC64' || { echo "the copy is not a PowerPC64 library"; exit 1; }
