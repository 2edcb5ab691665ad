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

cmd=${1:-build}
case "$cmd" in
  build)
    build
    ;;
  test)
    need "${BASE_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    build
    log "Running all tests"
    cd "$BUILD_DIR"
    ctest --output-on-failure -j "$JOBS" --timeout 600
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
    echo "usage: $0 [build|test|demo|lint|bench [NAME]|clean]" >&2
    exit 2
    ;;
esac
