# shellcheck shell=bash
# The steps of ./build.sh, which sources this file after setting ROOT,
# BUILD_DIR, JOBS, CROSS_BUILD_DIR, TEST_CROSS, BENCH_DIR and the package
# lists; each command there calls one of the functions at the end.

# Bold on a terminal only: a log file or a pipe gets the plain text.
if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
  log() { printf '\033[1m==> %s\033[0m\n' "$*"; }
else
  log() { printf '==> %s\n' "$*"; }
fi

# installed PKG...: true when every package is installed.
installed() {
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || return 1
  done
}

# Installs the Debian packages that are missing. A fresh system may have no
# package lists yet: they are fetched first (quietly), so that apt never
# complains about packages it cannot locate. Without root it prints the exact
# command to run as root instead of failing later in an obscure way. Each
# command asks once, up front, for everything it will need.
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

# configure DIR [CMAKE ARGS]: DIR wins over the binaryDir of a --preset among
# the arguments, which is how the presets of CMakePresets.json follow
# BUILD_DIR.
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
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}"
  log "Building in $BUILD_DIR"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTOLVANE_JAR_NATIVES="$JAR_NATIVES"
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

# --- reliability builds ---------------------------------------------------------
# The native test suite again under AddressSanitizer + UBSan (+ LeakSanitizer)
# and, for its concurrency tests, ThreadSanitizer; then the fuzz targets for a
# few seconds each. Each has a build directory of its own that compiles only
# the native tests (no Java, no JNI library): the presets asan, tsan and fuzz.

# sanitized_build PRESET SANITIZERS (the latter as the preset sets them, for
# the log line).
sanitized_build() {
  local preset=$1 sanitizers=$2 dir="$BUILD_DIR/$1"
  log "Building the native tests under $sanitizers in $dir"
  configure "$dir" --preset "$preset"
  cmake --build "$dir" -j "$JOBS"
}

fuzz_build() {
  need "${FUZZ_PACKAGES[@]}"
  configure "$BUILD_DIR/fuzz" --preset fuzz "$@"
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
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  build
  log "Soak for $seconds s"
  (cd "$BUILD_DIR" && TOLVANE_SOAK_SECONDS="$seconds" ctest -R '^jvm\.SoakTest$' -V --timeout $((seconds + 600)) |
    grep -E '^[0-9]+: [A-Z_]+:|tests passed|tests failed')
}

# --- the second processor: ppc64le ----------------------------------------------
# 64-bit little-endian PowerPC from the same sources (the preset ppc64le):
# cross compiler, the target's C library, GoogleTest sources, and user-mode
# emulation to run the native tests. The build directory sits beside the
# reliability builds; the main CTest run runs its suite as one test
# (ppc64le.suite). TEST_CROSS=0 leaves it out of `test`. No Java parts (there
# is no JVM of that processor here).
cross_build() {
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}" "${CROSS_PACKAGES[@]}"
  "$ROOT/cmake/ppc64le_root.sh" "$CROSS_BUILD_DIR" qemu
  log "Cross building for ppc64le in $CROSS_BUILD_DIR"
  configure "$CROSS_BUILD_DIR" --preset ppc64le -DPPC64LE_QEMU_ROOT="$CROSS_BUILD_DIR/qemu-root"
  cmake --build "$CROSS_BUILD_DIR" -j "$JOBS"
}

# The cross build's own suite alone, each test under qemu-user.
cross_test() {
  cross_build
  log "Running the ppc64le tests under emulation"
  cd "$CROSS_BUILD_DIR" || exit
  exec ctest --output-on-failure -j "$JOBS" --timeout 600
}

# tolvane-native.jar with the libraries of both processors.
both_processors_jar() {
  cross_build
  JAR_NATIVES="linux-ppc64le=$CROSS_BUILD_DIR/lib"
  build
  log "$BUILD_DIR/java/tolvane-native.jar"
}

# --- commands -------------------------------------------------------------------
test_all() {
  local cross=()
  [ "$TEST_CROSS" != 0 ] && cross=("${CROSS_PACKAGES[@]}")
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${LINT_PACKAGES[@]}" \
    "${MAVEN_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}" "${cross[@]}"
  # The cross build first, so that the jar of this run carries both processors;
  # and a ppc64el Java runtime for the jar's smoke test under qemu (jar.ppc64le).
  if [ "$TEST_CROSS" != 0 ]; then
    cross_build
    "$ROOT/cmake/ppc64le_root.sh" "$CROSS_BUILD_DIR" jre
    JAR_NATIVES="linux-ppc64le=$CROSS_BUILD_DIR/lib"
  fi
  build
  reliability_builds
  log "Running all tests"
  exec "$ROOT/tests/scripts/run_tests.sh" "$BUILD_DIR" "$JOBS"
}

# Only what the tour needs: the libraries, the jars and the tour itself; the
# tour loads the libraries from the jar, as a user's program does. The test
# suites stay configured when their packages are there (the build directory
# is the same as that of `test`), and are left out otherwise.
demo() {
  # systemd-socket-activate starts the server of the inherited-channels tour.
  need "${BASE_PACKAGES[@]}" systemd
  local testing=OFF
  installed "${TEST_BUILD_PACKAGES[@]}" && testing=ON
  log "Building the libraries and the tour in $BUILD_DIR"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$testing
  cmake --build "$BUILD_DIR" -j "$JOBS" --target tolvane-native-jar tolvane-native-host tolvane-tour
  log "Tour of the libraries"
  exec java -Xcheck:jni \
    -cp "$BUILD_DIR/java/tolvane-native.jar:$BUILD_DIR/java/tolvane-native-host.jar:$BUILD_DIR/java/tolvane-tour.jar" \
    tolvane.tour.Tour
}

# ./build.sh publish-local [REPO]: the Maven artifacts into a local repository.
publish_local() {
  need "${BASE_PACKAGES[@]}" "${MAVEN_PACKAGES[@]}"
  local testing=OFF
  installed "${TEST_BUILD_PACKAGES[@]}" && testing=ON
  log "Building the Maven artifacts in $BUILD_DIR"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=$testing
  cmake --build "$BUILD_DIR" -j "$JOBS" --target maven-artifacts
  log "Installing into ${1:-$BUILD_DIR/maven-repo}"
  "$ROOT/cmake/publish_local.sh" "$BUILD_DIR" "${1:-}"
}

javadoc() {
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target javadoc
  log "Javadoc: $BUILD_DIR/java/javadoc/index.html"
}

lint() {
  need "${BASE_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}" "${LINT_PACKAGES[@]}"
  configure "$BUILD_DIR"
  log "clang-format"
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
  log "clang-tidy"
  git ls-files 'nativeprocess/*.cpp' 'inheritedchannels/*.cpp' 'common/*.cpp' |
    xargs clang-tidy -p "$BUILD_DIR" --quiet --warnings-as-errors='*'
}

# Benchmarks, not tests: a release build in its own directory (BENCH_DIR),
# then every measurement; results in bench/results/latest.md and .png.
# `./build.sh bench NAME` also keeps them as bench/results/<date>-NAME.*.
bench() {
  need "${BASE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
  log "Building the benchmarks in $BENCH_DIR (release)"
  configure "$BENCH_DIR" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTOLVANE_BENCH=ON
  cmake --build "$BENCH_DIR" -j "$JOBS"
  exec "$ROOT/bench/run.sh" "$BENCH_DIR" "${1:-}"
}
