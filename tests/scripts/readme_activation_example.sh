#!/usr/bin/env bash
# readme_activation_example.sh README JAR LIBDIR: compiles the README's
# socket-activated server (the Java block of class ActivatedServer) exactly as
# printed, starts it under systemd-socket-activate with a TCP and a
# Unix-domain listener, and asks each of its connectors for a page.
set -euo pipefail
readme=$1 jar=$2 libdir=$3
work=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
awk '/^```java$/ {on=1; text=""; next}
     /^```$/ && on {on=0; if (text ~ /public class ActivatedServer /) {printf "%s", text; exit}}
     on {text = text $0 "\n"}' "$readme" >"$work/ActivatedServer.java"
[ -s "$work/ActivatedServer.java" ] || { echo "no ActivatedServer example in $readme"; exit 1; }
cd "$work"
"${JAVAC:-javac}" -Xlint:all -Werror -cp "$jar" ActivatedServer.java

# A port that is free now may be taken before the launcher binds it: try a few.
for attempt in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  rm -f admin.sock
  systemd-socket-activate -l "127.0.0.1:$port" -l "$work/admin.sock" --fdname=http:admin \
    "${JAVA:-java}" -Xcheck:jni -Dtolvane.native.dir="$libdir" -cp "$jar:." ActivatedServer >log 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q 'as 4\.' log && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'as 4\.' log && break
  wait "$server" 2>/dev/null || true
  server=
  grep -q 'in use' log || { cat log; exit 1; }
done
[ -n "$server" ] || { echo "no free port"; exit 1; }

request=$'GET / HTTP/1.0\r\nHost: localhost\r\n\r\n'
# The first connection makes the launcher start the JVM; socat waits for the whole answer.
http=$(printf '%s' "$request" | socat -t 120 - "TCP:127.0.0.1:$port")
admin=$(printf '%s' "$request" | socat -t 120 - "UNIX-CONNECT:$work/admin.sock")
cat log
echo "$http"
echo "$admin"
grep -q '^hello from the http connector' <<<"$http"
grep -q '^hello from the admin connector' <<<"$admin"
grep -q "^http connector on /127.0.0.1:$port\$" log
grep -q "^admin connector on $work/admin.sock\$" log
! grep -q 'WARNING in native method' log
