#!/bin/sh
# A media element played end to end through the media peer, watched live:
# makes a 20 s video with ffmpeg, starts the simulated head-unit services
# (headunit_sim, whose audio management listens on 49253), and has media_host
# play the video with the audio management and the IVI layer, printing every
# event of the element and every call of the host as a JSON line. The audio
# played is written as WAV into the demo's folder.
#
# While it plays, pause and resume it from a second terminal as the audio
# management would (docs/guides/media-peer.md, "Media elements through the media peer"):
#
#   curl -X POST -d '{"status":"paused"}' \
#     localhost:49253/api/v1/audiomanagement/connections/646fda12-f747-5a7c-afc1-d917b97100be
#   curl -X POST -d '{"audioStatus":"readyToFade","playStatus":"idle"}' \
#     localhost:49253/api/v1/audiomanagement/sources/07944a49-863c-52db-8c01-0995e3b500be
#
# Usage: tools/media_host/run_demo.sh [build directory, default build]
# Needs root (headunit_sim's service registry listens on port 80), ffmpeg and
# curl. Ctrl-C ends it; it ends by itself after the video.
set -e
cd "$(dirname "$0")/../.."
build=${1:-build}
sim=$build/tools/sim_services/headunit_sim
host=$build/tools/media_host/media_host
for program in "$sim" "$host"; do
  if [ ! -x "$program" ]; then
    echo "run_demo.sh: $program is missing; build first (sh scripts/build.sh release)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/media_demo.XXXXXX)
mkdir "$work/plugins" "$work/dump"
echo "making a 20 s video with ffmpeg: $work/demo.mp4"
ffmpeg -nostdin -v error -y \
  -f lavfi -i testsrc=size=640x360:rate=25:duration=20 \
  -f lavfi -i sine=frequency=440:sample_rate=44100:duration=20 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart "$work/demo.mp4"

pid=""
stop() {
  trap - INT TERM EXIT
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  echo "logs, the audio played (dump/) and the ILM scene (scene.json): $work"
}
trap stop EXIT
trap 'exit 0' INT TERM

"$sim" --request-log "$work/headunit_sim_requests.jsonl" > "$work/headunit_sim.log" 2>&1 &
pid=$!
tries=0
until curl -sf localhost:49253/api/v1/audiomanagement/sources > /dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "run_demo.sh: headunit_sim did not start; see $work/headunit_sim.log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "media_host: playing; the peer's log is in $work/media_host.log"
status=0
VELMORA_PLUGIN_INIT=$work/plugins VELMORA_OPTION_FILE_DUMP_FOLDER=$work/dump \
ILM_SCENE_FILE=$work/scene.json \
  "$host" --audio-mgmt --ivi --display=1:0,0,1280,720 --rect=320,180,640,360 \
    --play "$work/demo.mp4" 2> "$work/media_host.log" || status=$?
echo "media_host ended with $status"
exit "$status"
