#!/bin/sh
# Installs what is missing, builds, and runs browser_service on port 49585
# together with the simulated head-unit services (headunit_sim with its
# default configuration: display management 49600, input 49611, audio
# information 49584, factory-reset controller 49602, service registry 80).
# Both run in the foreground; Ctrl-C stops both. Needs root (port 80).
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh release

# "sh scripts/start.sh mirrorlink_service" starts the MirrorLink service with
# its neighbours instead.
if [ "${1:-}" = mirrorlink_service ]; then
  exec sh scripts/start-mirrorlink.sh
fi

sim=build/tools/sim_services/headunit_sim
service=build/cefsimple/browser_service

"$sim" &
sim_pid=$!
"$service" 49585 &
service_pid=$!

stop() {
  trap - INT TERM
  kill -TERM "$service_pid" "$sim_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM

echo "browser_service: http://localhost:49585/browser/instances (Ctrl-C stops it and the simulated services)"
status=0
wait "$service_pid" || status=$?
stop
exit "$status"
