#!/usr/bin/env bash
# ppc64le_root.sh DIR PART...: lays what the ppc64le build in DIR needs of a
# ppc64el system besides the cross toolchain, each PART once (a finished one
# is marked .complete and kept):
#   qemu  DIR/qemu-root, the emulator's root (qemu's -L; PPC64LE_QEMU_ROOT)
#   jre   DIR/jre-root, a ppc64el Java runtime for the jar's smoke test
#         under qemu (jar.ppc64le)
# The packages come from Debian with an apt state of its own under DIR, so
# the host's dpkg never learns of a foreign architecture. Needs apt-get and
# dpkg-deb, and the cross C library (libc6-dev-ppc64el-cross) for the root.
set -euo pipefail
dir=$(realpath -m "$1")
shift

# Bold on a terminal only: a log file or a pipe gets the plain text.
if [ -t 1 ] && [ "${TERM:-dumb}" != dumb ]; then
  log() { printf '\033[1m==> %s\033[0m\n' "$*"; }
else
  log() { printf '==> %s\n' "$*"; }
fi

# Downloads Debian packages of ppc64el into APT_DIR.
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
# Debian's libc6:ppc64el.
emulation_root() {
  local root=$dir/qemu-root apt=$dir/apt-ppc64el
  [ -f "$root/.complete" ] && return 0
  log "Laying the ppc64le root for qemu in $root"
  rm -rf "$root"
  mkdir -p "$root"
  ppc64el_download "$apt" libc6
  dpkg-deb --fsys-tarfile "$apt"/libc6_*_ppc64el.deb | tar -x -C "$root" ./usr/lib/powerpc64le-linux-gnu/gconv
  ln -s /usr/powerpc64le-linux-gnu/lib "$root/lib"
  ln -s /usr/powerpc64le-linux-gnu/lib64 "$root/lib64"
  rm -rf "$apt"
  touch "$root/.complete"
}

# Debian's JRE and the zlib it links, unpacked beside the emulator's root.
java_runtime() {
  local jre=$dir/jre-root apt=$dir/apt-jre
  [ -f "$jre/.complete" ] && return 0
  log "Unpacking a ppc64el Java runtime in $jre"
  rm -rf "$jre"
  mkdir -p "$jre"
  ppc64el_download "$apt" openjdk-17-jre-headless zlib1g
  for deb in "$apt"/*.deb; do dpkg-deb -x "$deb" "$jre"; done
  rm -rf "$apt"
  touch "$jre/.complete"
}

[ $# -gt 0 ] || { echo "usage: $0 DIR qemu|jre..." >&2; exit 2; }
for part in "$@"; do
  case "$part" in
    qemu) emulation_root ;;
    jre) java_runtime ;;
    *)
      echo "unknown part: $part (qemu or jre)" >&2
      exit 2
      ;;
  esac
done
