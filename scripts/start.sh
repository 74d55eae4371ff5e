#!/bin/sh
# Installs what is missing, builds, and runs browser_service on port 49585
# together with the simulated head-unit services (headunit_sim with its
# default configuration: display management 49600, input 49611, audio
# information 49584, factory-reset controller 49602, service registry 80).
# The controller offers the browser's resettable "browser_reset" as the head
# unit's does and prints the results of factory resets. browser_service
# starts once headunit_sim says it is ready. Both run in the foreground;
# Ctrl-C stops both. Needs root (port 80).
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh

# "sh scripts/start.sh mirrorlink_service" starts the MirrorLink service with
# its neighbours instead. Only the programs started are built, so that the
# system runs long before a build of the whole tree (with its tests) would
# end; "sh scripts/test.sh" builds everything.
if [ "${1:-}" = mirrorlink_service ]; then
  sh scripts/build.sh release kipc_broker headunit_sim someipd_posix vehicle_sim mirrorlink_service
  exec sh scripts/start-mirrorlink.sh
fi
sh scripts/build.sh release browser_service headunit_sim

# The web engine's user storage that a factory reset empties; by default a
# folder of the try-out rather than the head unit's.
WEBENGINE_USER_STORAGE_PATH=${WEBENGINE_USER_STORAGE_PATH:-/tmp/headunit/user_storage}
export WEBENGINE_USER_STORAGE_PATH
mkdir -p "$WEBENGINE_USER_STORAGE_PATH"

sim=build/tools/sim_services/headunit_sim
service=build/cefsimple/browser_service
sim_output=$(mktemp)

"$sim" --offer-browser-reset >"$sim_output" &
sim_pid=$!
service_pid=
tail_pid=

stop() {
  trap - INT TERM
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null || true
  kill -TERM "$sim_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && wait "$service_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  rm -f "$sim_output"
}
trap 'stop; exit 0' INT TERM

# headunit_sim prints "headunit_sim ready <ports>" once every port serves.
until grep -q '^headunit_sim ready' "$sim_output"; do
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$sim_output"
    echo "headunit_sim ended before it was ready" >&2
    stop
    exit 1
  fi
  sleep 0.1
done
# Its further lines (the controller's results) go to this terminal.
tail -n +1 -f "$sim_output" &
tail_pid=$!

"$service" 49585 &
service_pid=$!

echo "browser_service: http://localhost:49585/browser/instances (Ctrl-C stops it and the simulated services)"
status=0
wait "$service_pid" || status=$?
stop
exit "$status"
