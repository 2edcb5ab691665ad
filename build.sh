#!/usr/bin/env bash
# One entry point for everything: ./build.sh [demo|test|build|lint|clean|cross-ppc64le|test-ppc64le]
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

# The second processor, 64-bit little-endian PowerPC: cross compiler, the
# target's C library, GoogleTest sources, and user-mode emulation to run the
# native tests. CROSS_BUILD_DIR holds that build; TEST_CROSS=0 leaves it out
# of `test`.
CROSS_PACKAGES=(g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross googletest qemu-user)
CROSS_BUILD_DIR=${CROSS_BUILD_DIR:-$ROOT/build-ppc64le}
TEST_CROSS=${TEST_CROSS:-1}

# The emulator's root: the cross C library, plus what it leaves out and a
# ppc64el system has, glibc's character-set modules (iconv loads one for every
# codeset but the few built in, ISO-8859-1 among them). They come from
# Debian's libc6:ppc64el, fetched with an apt state of its own under the build
# dir, so the host's dpkg never learns of a foreign architecture.
QEMU_ROOT=$CROSS_BUILD_DIR/qemu-root
emulation_root() {
  [ -f "$QEMU_ROOT/.complete" ] && return 0
  log "Laying the ppc64le root for qemu in $QEMU_ROOT"
  local apt=$CROSS_BUILD_DIR/apt-ppc64el
  local opts=(-o Dir::State="$apt/state" -o Dir::State::status="$apt/status" -o Dir::Cache="$apt/cache"
    -o APT::Architecture=ppc64el -o APT::Architectures::=ppc64el -o APT::Sandbox::User=root)
  rm -rf "$QEMU_ROOT" "$apt"
  mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$QEMU_ROOT"
  : >"$apt/status"
  apt-get "${opts[@]}" -qq update
  (cd "$apt" && apt-get "${opts[@]}" -qq download libc6)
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

# The native tests of the cross build, each under qemu-user.
cross_test() {
  cross_build
  log "Running the ppc64le tests under emulation"
  (cd "$CROSS_BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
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
    (cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS" --timeout 600)
    if [ "$TEST_CROSS" != 0 ]; then
      cross_test
    fi
    ;;
  cross-ppc64le)
    cross_build
    ;;
  test-ppc64le)
    cross_test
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
  clean)
    rm -rf "$BUILD_DIR" "$CROSS_BUILD_DIR"
    ;;
  *)
    echo "usage: $0 [build|test|demo|lint|clean|cross-ppc64le|test-ppc64le]" >&2
    exit 2
    ;;
esac
