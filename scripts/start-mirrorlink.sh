#!/bin/sh
# Runs mirrorlink_service with its neighbours (called by
# "sh scripts/start.sh mirrorlink_service", after the build): kipc_broker (the
# kernel IPC driver), kipc_peers playing the smartphone-integration HMI and the
# vehicle's processes (it prints what they receive; JSON lines written to
# /tmp/kipc/hmi.in are sent as the HMI or, with "from", as another),
# headunit_sim (the simulated head-unit services: the audio management, the
# day/night, display-speed and time services among them), someipd_posix (the
# SOME/IP daemon) with vehicle_sim (a car driving through Munich, its GNSS
# positions at 10 Hz), and mirrorlink_service in the foreground (its trace in
# /tmp/mirrorlink_service.log). Ctrl-C stops them all. A phone is played with
# python3 tools/ml_phone/ml_phone.py (see docs/guides/mirrorlink.md).
set -e
cd "$(dirname "$0")/.."
build=build
# The engineering menu's eMMC files (docs/shared-memory.md) go below this
# folder rather than the head unit's /data.
HEADUNIT_FS_ROOT=${HEADUNIT_FS_ROOT:-/tmp/headunit/fs}
export HEADUNIT_FS_ROOT
# The communication runtime's application file, which mirrorlink_service reads
# once the daemon runs (docs/someip-runtime.md; here the built-in values).
application_file=$HEADUNIT_FS_ROOT/qvn/app_rw/tessaflow/etc/application.json
mkdir -p "$(dirname "$application_file")"
[ -f "$application_file" ] || echo '{}' >"$application_file"
mkdir -p /tmp/kipc
rm -f /tmp/kipc/hmi.in
mkfifo /tmp/kipc/hmi.in

"$build/platform/kipc/kipc_broker" &
broker_pid=$!
while [ ! -S "${KIPC_BROKER_SOCKET:-/tmp/kipc/broker.sock}" ]; do sleep 0.1; done

# Waits until the program `$1` (process `$2`) printed its ready line into
# `$3`; when it ends first, stops the processes `$4`... started before it.
wait_ready() {
  name=$1 pid=$2 output=$3
  shift 3
  until grep -q "^$name ready" "$output"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name ended before it was ready (see /tmp/$name.log)" >&2
      kill -TERM "$@" 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

# The HMI and the vehicle's processes come up before the service, as in the
# car: what the service sends them at its start (the access mode, the
# day/night mode) must find a reader. The HMI peer reads the FIFO; holding it
# open for writing keeps it from seeing the end of its input between two
# writers.
exec 3<>/tmp/kipc/hmi.in
rm -f /tmp/kipc/peers.ready
python3 tools/kipc_peers/kipc_peers.py --ready-file /tmp/kipc/peers.ready </tmp/kipc/hmi.in &
peers_pid=$!
until [ -e /tmp/kipc/peers.ready ]; do
  if ! kill -0 "$peers_pid" 2>/dev/null; then
    echo "kipc_peers ended before it was ready" >&2
    kill -TERM "$broker_pid" 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done

# The simulated head-unit services, among them the audio management on 49253
# that the service follows and posts to; it prints a line once it serves.
sim_output=$(mktemp)
"$build/tools/sim_services/headunit_sim" >"$sim_output" 2>/tmp/headunit_sim.log &
sim_pid=$!
wait_ready headunit_sim "$sim_pid" "$sim_output" "$broker_pid" "$peers_pid"

# The vehicle: the daemon first, then the simulated car it finds over
# SOME/IP-SD.
daemon_output=$(mktemp)
vehicle_output=$(mktemp)
"$build/platform/ara/someipd/someipd_posix" >"$daemon_output" 2>/tmp/someipd_posix.log &
daemon_pid=$!
wait_ready someipd_posix "$daemon_pid" "$daemon_output" "$broker_pid" "$peers_pid" "$sim_pid"
"$build/tools/vehicle_sim/vehicle_sim" >"$vehicle_output" 2>/tmp/vehicle_sim.log &
vehicle_pid=$!
wait_ready vehicle_sim "$vehicle_pid" "$vehicle_output" "$broker_pid" "$peers_pid" "$sim_pid" "$daemon_pid"

"$build/mirrorlink/src/MirrorLinkService/mirrorlink_service" 2>/tmp/mirrorlink_service.log &
service_pid=$!

stop() {
  trap - INT TERM
  kill -TERM "$service_pid" "$peers_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  wait "$peers_pid" 2>/dev/null || true
  kill -TERM "$vehicle_pid" "$daemon_pid" 2>/dev/null || true
  wait "$vehicle_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  kill -TERM "$broker_pid" "$sim_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$sim_output" "$daemon_output" "$vehicle_output"
}
trap 'stop; exit 0' INT TERM

echo "mirrorlink_service runs (trace: /tmp/mirrorlink_service.log, audio management requests: /tmp/headunit_sim/requests.jsonl, core calls: /tmp/ml_core/calls.jsonl); Ctrl-C stops it, the HMI peer, vehicle_sim, someipd_posix, headunit_sim and the broker"
status=0
wait "$service_pid" || status=$?
stop
exit "$status"
