#!/bin/sh
# zolb_try as a browser process against python3's http.server on the fixed
# port 8080: the listener states and title of a real page on standard output,
# the render-process report exactly on standard error, and a 404 that never
# completes. Runs inside tools/testing/in_namespace.sh (private network).
set -eu
try="$HEADUNIT_BUILD_DIR/tools/zolb_try/zolb_try"
work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf '<html><head><title>E2E Page</title></head><body>x</body></html>' > "$work/index.html"
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work" > /dev/null 2>&1 &
server=$!
tries=0
until python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080), 1)' 2> /dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then echo "http.server did not come up" >&2; exit 1; fi
  sleep 0.05
done

printf 'crash\nload http://127.0.0.1:8080/missing.html\nquit\n' |
  "$try" http://127.0.0.1:8080/index.html > "$work/out" 2> "$work/err"

fail=0
expect_out() {
  if ! grep -qxF "$1" "$work/out"; then echo "stdout lacks: $1" >&2; fail=1; fi
}
expect_out "/browser/instances/1 state idle"
expect_out "/browser/instances/1 title E2E Page"
expect_out "/browser/instances/1 state complete"
expect_out "/browser/instances/1 closed"
if [ "$(grep -cxF '/browser/instances/1 state complete' "$work/out")" != 1 ]; then
  echo "the 404 page must not complete" >&2; fail=1
fi
report='{"cmd":"closed","params":{"engineId":"/browser/instances/1","reason":"crashed"}}'
if [ "$(grep -cxF "$report" "$work/err")" != 1 ]; then
  echo "standard error lacks the report line: $report" >&2; fail=1
fi
if [ "$fail" != 0 ]; then
  echo "--- stdout" >&2; cat "$work/out" >&2
  exit 1
fi
echo "zolb_try e2e: ok"
