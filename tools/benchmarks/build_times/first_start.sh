#!/bin/sh
# Times what a new user waits for: from a fresh clone of <source dir>'s HEAD
# to browser_service answering on port 49585, started with
# "sh scripts/start.sh" as the README has it, pinned to [cores] (default
# 0,1) and without ccache. Runs in network and mount namespaces of its own
# (loopback up, a fresh /tmp), so the ports and /tmp paths of a system
# already running on the machine are not in the way; <work dir> must
# therefore not be under /tmp.
#
#   sh tools/benchmarks/build_times/first_start.sh <source dir> <work dir> [cores]
#
# Writes <work dir>/first-start.txt (the seconds, the commit, the load
# average before and after) and <work dir>/start.log (what start.sh
# printed); the tree stays in <work dir>/tree.
set -e
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
cores=${3:-0,1}
case "$work" in
  /tmp|/tmp/*) echo "first_start.sh: the work dir must not be under /tmp" >&2; exit 2 ;;
esac
if [ -z "$FIRST_START_INSIDE" ]; then
  exec unshare -n -m env FIRST_START_INSIDE=1 sh "$0" "$src" "$work" "$cores"
fi
ip link set lo up
mount -t tmpfs tmpfs /tmp
rm -rf "$work/tree"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s.%N)
git clone -q "$src" "$work/tree"
(cd "$work/tree" && exec taskset -c "$cores" env CCACHE_DISABLE=1 sh scripts/start.sh) > "$work/start.log" 2>&1 &
start_pid=$!
answered=""
while kill -0 "$start_pid" 2>/dev/null; do
  if curl -fsS --max-time 2 http://localhost:49585/browser/instances > "$work/answer.json" 2>/dev/null; then
    answered=$(date +%s.%N)
    break
  fi
  sleep 1
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
# start.sh stops both programs on SIGTERM.
kill -TERM "$start_pid" 2>/dev/null || true
wait "$start_pid" 2>/dev/null || true
if [ -z "$answered" ]; then
  echo "first_start.sh: start.sh ended before browser_service answered (see $work/start.log)" >&2
  exit 1
fi
{
  echo "commit $(git -C "$work/tree" rev-parse --short HEAD), cores $cores, CCACHE_DISABLE=1"
  echo "fresh clone to browser_service answering: $(echo "$answered - $started" | bc) s"
  echo "answer: $(cat "$work/answer.json")"
  echo "load average before: $load_before; after: $load_after"
} > "$work/first-start.txt"
cat "$work/first-start.txt"
