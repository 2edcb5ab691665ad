#!/usr/bin/env bash
# One entry point for everything: ./build.sh [demo|test|build|lint|bench|clean]
# Each command installs what it needs (Debian 12 packages) before it builds.
set -euo pipefail

cd "$(dirname "$0")"
ROOT=$PWD
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
JOBS=${JOBS:-$(nproc)}

BASE_PACKAGES=(cmake make g++ openjdk-17-jdk-headless libgtest-dev junit5)
TEST_PACKAGES=(socat systemd procps)
LINT_PACKAGES=(clang-tidy clang-format)

log() { printf '\033[1m==> %s\033[0m\n' "$*"; }

# Installs the Debian packages that are missing; without root it prints the
# exact command to run instead of failing later in an obscure way.
need() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  log "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
}

configure() {
  local dir=$1; shift
  # FindJNI needs to know which JDK; take the one javac belongs to.
  export JAVA_HOME=${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
}

build() {
  need "${BASE_PACKAGES[@]}"
  log "Building in $BUILD_DIR"
  configure "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

cmd=${1:-build}
case "$cmd" in
  build)
    build
    ;;
  test)
    need "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build
    reliability_builds
    log "Running all tests"
    cd "$BUILD_DIR"
    exec ctest --output-on-failure -j "$JOBS" --timeout 900
    ;;
  fuzz)
    long_fuzz "${2:-}"
    ;;
  soak)
    need "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    long_soak "${2:-}"
    ;;
  demo)
    build
    need systemd  # systemd-socket-activate starts the server of the inherited-channels tour
    log "Tour of the libraries"
    exec java -Xcheck:jni -Dtolvane.native.dir="$BUILD_DIR/lib" \
      -cp "$BUILD_DIR/java/tolvane-native.jar:$BUILD_DIR/java/tolvane-tour.jar" tolvane.tour.Tour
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
  *)
    echo "usage: $0 [build|test|demo|lint|fuzz [seconds]|soak [seconds]|bench [NAME]|clean]" >&2
    exit 2
    ;;
esac
