#!/usr/bin/env bash
# One entry point for everything; `./build.sh help` lists the commands.
# Each command installs what it needs (Debian 12 packages) before it builds.
# This file only dispatches: the steps are in cmake/build_steps.sh, the
# ppc64el downloads in cmake/ppc64le_root.sh, the test run in
# tests/scripts/run_tests.sh, and the sanitizer, fuzz and ppc64le builds are
# the presets of CMakePresets.json.
set -euo pipefail

cd "$(dirname "$0")"
ROOT=$PWD
BUILD_DIR=$(realpath -m "${BUILD_DIR:-$ROOT/build}")
JOBS=${JOBS:-$(nproc)}

# What building the libraries, the jars and the tour needs; what the tests add.
BASE_PACKAGES=(cmake make g++ openjdk-17-jdk-headless)
TEST_BUILD_PACKAGES=(libgtest-dev junit5)
TEST_PACKAGES=(socat systemd procps unzip)
# Debian's Maven and the plugins an offline build uses (publish-local, and the
# test that builds examples/maven-consumer against what it installed).
MAVEN_PACKAGES=(maven libmaven-install-plugin-java libmaven-compiler-plugin-java libmaven-resources-plugin-java
  libmaven-jar-plugin-java libsurefire-java)
LINT_PACKAGES=(clang-tidy clang-format)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
CROSS_PACKAGES=(g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross googletest qemu-user)
BENCH_PACKAGES=(libbenchmark-dev gnuplot-nox procps)
CROSS_BUILD_DIR=${CROSS_BUILD_DIR:-$BUILD_DIR/ppc64le}
TEST_CROSS=${TEST_CROSS:-1}
BENCH_DIR=${BENCH_DIR:-$ROOT/build-release}

usage() {
  cat <<EOF
usage: $0 [COMMAND [ARG]]

Commands (each installs the Debian packages it needs, as root):
  build              configure and build everything in \$BUILD_DIR (the default command)
  demo               build the libraries, the jar and the tour only, and run the tour
  test               build and run every test: native, JVM, fault injection, soak, the
                     ASan+UBSan, TSan, fuzz and ppc64le builds; ends with CTest's summary
                     and a line counting the skipped test cases by reason
  publish-local [REPO]
                     install the Maven artifacts tolvane:tolvane-native and
                     tolvane:tolvane-native-host (jar, pom, -sources.jar, -javadoc.jar) into
                     the local repository REPO (default: \$BUILD_DIR/maven-repo), offline; then
                     mvn -o -Dmaven.repo.local=REPO resolves them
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
  BENCH_ONLY         'supervision', 'pipes', 'bounds', 'cgroup', 'load', 'floor' or 'floor-profile': run
                     only that pass of 'bench' (default: all)
  BOUNDS_ARGS        options of the bounded-start pass, e.g. "--starts 400 --heaps 1024"
  FLOOR_ARGS         options of the floor pass, e.g. "--samples 100 --heaps 256,1024 --passes 1"
  SUB_JOBS           parallel jobs inside the sanitizer, fuzz and ppc64le suites (default: 2)
  JAVA_HOME          the JDK to build with (default: the one javac on the PATH belongs to)

As a plain user, a command that finds packages missing names them all at once,
before any work, with the command to run as root; the tests that need root skip
("needs root: <what for>"), and 'test' counts them.

The asan, tsan, fuzz and ppc64le builds of 'test' are the CMake presets of the
same names (CMakePresets.json): cmake --preset NAME && cmake --build --preset NAME
&& ctest --preset NAME (ppc64le after cmake/ppc64le_root.sh build/ppc64le qemu).
EOF
}

# shellcheck source=cmake/build_steps.sh
. "$ROOT/cmake/build_steps.sh"

cmd=${1:-build}
case "$cmd" in
  build) build ;;
  test) test_all ;;
  cross-ppc64le) cross_build ;;
  jar) both_processors_jar ;;
  test-ppc64le) cross_test ;;
  fuzz) long_fuzz "${2:-}" ;;
  soak) long_soak "${2:-}" ;;
  demo) demo ;;
  publish-local) publish_local "${2:-}" ;;
  javadoc) javadoc ;;
  lint) lint ;;
  bench) bench "${2:-}" ;;
  clean) rm -rf "$BUILD_DIR" ;;
  help | -h | --help) usage ;;
  *)
    echo "unknown command: $cmd" >&2
    usage >&2
    exit 2
    ;;
esac
