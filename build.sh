#!/usr/bin/env bash
# One entry point for everything; `./build.sh help` lists the commands.
# Each command installs what it needs (Debian 12 packages) before it builds.
set -euo pipefail

cd "$(dirname "$0")"
ROOT=$PWD
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$ROOT/build}")
JOBS=${JOBS:-$(nproc)}

BASE_PACKAGES=(cmake make g++ openjdk-17-jdk-headless libgtest-dev junit5)
TEST_PACKAGES=(socat systemd procps)
LINT_PACKAGES=(clang-tidy clang-format)

usage() {
  cat <<EOF
usage: $0 [COMMAND [ARG]]

Commands (each installs the Debian packages it needs, as root):
  build              configure and build everything in \$BUILD_DIR (the default command)
  demo               build the libraries, the jar and the tour only, and run the tour
  test               build and run every test: native, JVM, fault injection, soak, the
                     ASan+UBSan, TSan, fuzz and ppc64le builds; ends with CTest's summary
                     and a line counting the skipped test cases by reason
  jar                tolvane-native.jar with the libraries of both x86-64 and ppc64le
                     (cross builds first; build and demo make a jar with the host's only)
  javadoc            the API documentation, in \$BUILD_DIR/java/javadoc
  lint               clang-format check and clang-tidy
  fuzz [SECONDS]     every libFuzzer target for SECONDS each (default 60)
  soak [SECONDS]     the 16-thread soak for SECONDS (default 120) and its figures
  bench [NAME]       release build and benchmarks; NAME keeps dated copies of the results
  cross-ppc64le      build the libraries and the native suites for ppc64le
  test-ppc64le       the same, and run those suites under qemu-user
  clean              remove \$BUILD_DIR
  help               this text

Variables:
  BUILD_DIR          build directory (default: ./build)
  JOBS               parallel build and test jobs (default: the number of processors)
  TEST_CROSS         0 leaves the ppc64le build out of 'test' (default: 1)
  CROSS_BUILD_DIR    the ppc64le build directory (default: \$BUILD_DIR/ppc64le)
  BENCH_DIR          the release build of 'bench' (default: ./build-release)
  SUB_JOBS           parallel jobs inside the sanitizer, fuzz and ppc64le suites (default: 2)
  JAVA_HOME          the JDK to build with (default: the one javac on the PATH belongs to)

As a plain user, a command that finds packages missing prints the command to run
as root; the tests that need root skip, and 'test' counts them.
EOF
}

log() { printf '\033[1m==> %s\033[0m\n' "$*"; }

# Installs the Debian packages that are missing. A fresh system may have no
# package lists yet: they are fetched first (quietly), so that apt never
# complains about packages it cannot locate. Without root it prints the exact
# command to run as root instead of failing later in an obscure way.
need() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local install="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    if command -v sudo >/dev/null; then
      echo "Install them with:  sudo sh -c '$install'" >&2
    else
      echo "Install them as root with:  su -c '$install'" >&2
    fi
    exit 1
  fi
  log "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; then
    apt-get update -qq >/dev/null
  fi
  apt-get install -qq -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -qq -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

configure() {
  local dir=$1; shift
  # FindJNI needs to know which JDK; take the one javac belongs to.
  export JAVA_HOME=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
}

# JAR_NATIVES: the libraries of other processors that tolvane-native.jar
# carries besides the host's (set by the commands that cross build first).
JAR_NATIVES=
build() {
  need "${BASE_PACKAGES[@]}"
  log "Building in $BUILD_DIR"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_JAR_NATIVES="$JAR_NATIVES"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

# --- reliability builds ---------------------------------------------------------
# The native test suite again under AddressSanitizer + UBSan (+ LeakSanitizer)
# and, for its concurrency tests, ThreadSanitizer; then the fuzz targets for a
# few seconds each. Each has a build directory of its own that compiles only
# the native tests (no Java, no JNI library).
FUZZ_PACKAGES=(clang libclang-rt-14-dev)

sanitized_build() {
  local kind=$1 sanitizers=$2 dir="$BUILD_DIR/$1"
  log "Building the native tests under $sanitizers in $dir"
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_NATIVE_TESTS_ONLY=ON \
    -DTOLVANE_SANITIZE="$sanitizers"
  cmake --build "$dir" -j "$JOBS"
}

fuzz_build() {
  need "${FUZZ_PACKAGES[@]}"
  configure "$BUILD_DIR/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@"
  cmake --build "$BUILD_DIR/fuzz" -j "$JOBS"
}

# Builds them; the main CTest run then runs each as one test of its own
# (asan.suite, tsan.suite, fuzz.suite), so that one summary line counts all.
reliability_builds() {
  sanitized_build asan address,undefined
  sanitized_build tsan thread
  log "Fuzz targets"
  fuzz_build -DFUZZ_SECONDS=3
}

# ./build.sh fuzz [SECONDS]: every fuzz target for SECONDS (default 60),
# growing the corpus under build/fuzz/corpus; a crash leaves its input under
# build/fuzz/artifacts.
long_fuzz() {
  local seconds=${1:-60}
  fuzz_build -DFUZZ_SECONDS="$seconds"
  log "Fuzzing each target for $seconds s"
  (cd "$BUILD_DIR/fuzz" && ctest --output-on-failure --timeout $((seconds * 2 + 120)))
}

# ./build.sh soak [SECONDS]: the soak of 16 Java threads for SECONDS (default
# 120) instead of the short run of the test command; prints its figures.
long_soak() {
  local seconds=${1:-120}
  build
  log "Soak for $seconds s"
  (cd "$BUILD_DIR" && TOLVANE_SOAK_SECONDS="$seconds" ctest -R '^jvm\.SoakTest$' -V --timeout $((seconds + 600)) |
    grep -E '^[0-9]+: [A-Z_]+:|tests passed|tests failed')
}

# --- the second processor: ppc64le ----------------------------------------------
# 64-bit little-endian PowerPC from the same sources: cross compiler, the
# target's C library, GoogleTest sources, and user-mode emulation to run the
# native tests. The build directory sits beside the reliability builds; the
# main CTest run runs its suite as one test (ppc64le.suite). TEST_CROSS=0
# leaves it out of `test`.
CROSS_PACKAGES=(g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross googletest qemu-user)
CROSS_BUILD_DIR=${CROSS_BUILD_DIR:-$BUILD_DIR/ppc64le}
TEST_CROSS=${TEST_CROSS:-1}

# Downloads Debian packages of ppc64el into DIR with an apt state of its own
# under DIR, so the host's dpkg never learns of a foreign architecture.
ppc64el_download() {
  local apt=$1
  shift
  local opts=(-o Dir::State="$apt/state" -o Dir::State::status="$apt/status" -o Dir::Cache="$apt/cache"
    -o APT::Architecture=ppc64el -o APT::Architectures::=ppc64el -o APT::Sandbox::User=root)
  rm -rf "$apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/status"
  apt-get "${opts[@]}" -qq update
  (cd "$apt" && apt-get "${opts[@]}" -qq download "$@")
}

# The emulator's root: the cross C library, plus what it leaves out and a
# ppc64el system has, glibc's character-set modules (iconv loads one for every
# codeset but the few built in, ISO-8859-1 among them). They come from
# Debian's libc6:ppc64el (ppc64el_download).
QEMU_ROOT=$CROSS_BUILD_DIR/qemu-root
emulation_root() {
  [ -f "$QEMU_ROOT/.complete" ] && return 0
  log "Laying the ppc64le root for qemu in $QEMU_ROOT"
  local apt=$CROSS_BUILD_DIR/apt-ppc64el
  rm -rf "$QEMU_ROOT"
  mkdir -p "$QEMU_ROOT"
  ppc64el_download "$apt" libc6
  dpkg-deb --fsys-tarfile "$apt"/libc6_*_ppc64el.deb | tar -x -C "$QEMU_ROOT" ./usr/lib/powerpc64le-linux-gnu/gconv
  ln -s /usr/powerpc64le-linux-gnu/lib "$QEMU_ROOT/lib"
  ln -s /usr/powerpc64le-linux-gnu/lib64 "$QEMU_ROOT/lib64"
  rm -rf "$apt"
  touch "$QEMU_ROOT/.complete"
}

# Same sources, Debian's cross toolchain; no Java parts (there is no JVM of
# that processor here).
cross_build() {
  need "${BASE_PACKAGES[@]}" "${CROSS_PACKAGES[@]}"
  emulation_root
  log "Cross building for ppc64le in $CROSS_BUILD_DIR"
  configure "$CROSS_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-ppc64le.cmake" -DPPC64LE_QEMU_ROOT="$QEMU_ROOT"
  cmake --build "$CROSS_BUILD_DIR" -j "$JOBS"
}

# A ppc64el Java runtime for the smoke test of the jar under qemu (jar.ppc64le):
# Debian's JRE and the zlib it links, unpacked beside the emulator's root
# with the same private apt state, so the host gets no foreign architecture.
PPC64LE_JRE=$CROSS_BUILD_DIR/jre-root
ppc64le_jre() {
  [ -f "$PPC64LE_JRE/.complete" ] && return 0
  log "Unpacking a ppc64el Java runtime in $PPC64LE_JRE"
  local apt=$CROSS_BUILD_DIR/apt-jre
  rm -rf "$PPC64LE_JRE"
  mkdir -p "$PPC64LE_JRE"
  ppc64el_download "$apt" openjdk-17-jre-headless zlib1g
  for deb in "$apt"/*.deb; do dpkg-deb -x "$deb" "$PPC64LE_JRE"; done
  rm -rf "$apt"
  touch "$PPC64LE_JRE/.complete"
}

# The cross build's own suite alone, each test under qemu-user.
cross_test() {
  cross_build
  log "Running the ppc64le tests under emulation"
  cd "$CROSS_BUILD_DIR"
  exec ctest --output-on-failure -j "$JOBS" --timeout 600
}

cmd=${1:-build}
case "$cmd" in
  build)
    build
    ;;
  test)
    need "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    # The cross build first, so that the jar of this run carries both processors.
    if [ "$TEST_CROSS" != 0 ]; then
      cross_build
      ppc64le_jre
      JAR_NATIVES="linux-ppc64le=$CROSS_BUILD_DIR/lib"
    fi
    build
    reliability_builds
    log "Running all tests"
    cd "$BUILD_DIR"
    status=0
    ctest --output-on-failure -j "$JOBS" --timeout 900 --output-junit "$BUILD_DIR/ctest-results.xml" \
      --test-output-size-passed 4000000 || status=$?
    # CTest names the skipped tests only, and counts a JUnit class or an inner
    # suite as one test: count every skipped case, by its reason.
    "$JAVA_HOME/bin/java" -XX:-UsePerfData "$ROOT/tests/scripts/SkipSummary.java" "$BUILD_DIR/ctest-results.xml" || true
    exit $status
    ;;
  cross-ppc64le)
    cross_build
    ;;
  jar)
    # tolvane-native.jar with the libraries of both processors.
    cross_build
    JAR_NATIVES="linux-ppc64le=$CROSS_BUILD_DIR/lib"
    build
    log "$BUILD_DIR/java/tolvane-native.jar"
    ;;
  test-ppc64le)
    cross_test
    ;;
  fuzz)
    long_fuzz "${2:-}"
    ;;
  soak)
    need "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    long_soak "${2:-}"
    ;;
  demo)
    # Only what the tour needs: the libraries, the jar and the tour itself.
    need "${BASE_PACKAGES[@]}"
    log "Building the libraries and the tour in $BUILD_DIR"
    configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" -j "$JOBS" --target nativeprocess inheritedchannels tolvane-native-jar tolvane-tour
    need systemd  # systemd-socket-activate starts the server of the inherited-channels tour
    log "Tour of the libraries"
    exec java -Xcheck:jni -Dtolvane.native.dir="$BUILD_DIR/lib" \
      -cp "$BUILD_DIR/java/tolvane-native.jar:$BUILD_DIR/java/tolvane-tour.jar" tolvane.tour.Tour
    ;;
  javadoc)
    need "${BASE_PACKAGES[@]}"
    configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD_DIR" --target javadoc
    log "Javadoc: $BUILD_DIR/java/javadoc/index.html"
    ;;
  lint)
    need "${BASE_PACKAGES[@]}" "${LINT_PACKAGES[@]}"
    configure "$BUILD_DIR"
    log "clang-format"
    git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
    log "clang-tidy"
    git ls-files 'nativeprocess/*.cpp' 'inheritedchannels/*.cpp' |
      xargs clang-tidy -p "$BUILD_DIR" --quiet --warnings-as-errors='*'
    ;;
  bench)
    # Benchmarks, not tests: a release build in its own directory (BENCH_DIR),
    # then every measurement; results in bench/results/latest.md and .png.
    # `./build.sh bench NAME` also keeps them as bench/results/<date>-NAME.*.
    need "${BASE_PACKAGES[@]}" libbenchmark-dev gnuplot-nox procps
    BENCH_DIR=${BENCH_DIR:-$ROOT/build-release}
    log "Building the benchmarks in $BENCH_DIR (release)"
    configure "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOLVANE_BENCH=ON
    cmake --build "$BENCH_DIR" -j "$JOBS"
    exec bench/run.sh "$BENCH_DIR" "${2:-}"
    ;;
  clean)
    rm -rf "$BUILD_DIR"
    ;;
  help | -h | --help)
    usage
    ;;
  *)
    echo "unknown command: $cmd" >&2
    usage >&2
    exit 2
    ;;
esac
