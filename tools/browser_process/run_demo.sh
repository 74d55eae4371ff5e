#!/bin/sh
# A browser process for real, watched live: starts the simulated head-unit
# services (headunit_sim), browser_service on 49585 and a small web server
# with a demo page on 8000, creates a browser instance, follows that
# instance's element over WebSocket (every publication is printed), and runs
# browser_process for the instance with a launch of the demo page queued.
# What you type then goes to browser_process as commands, for example
#
#   {"cmd":"launch","params":{"webAppId":"demo","engineId":"1","url":"http://localhost:8000/other.html"}}
#   {"cmd":"testCommand","params":{"param1":"fepui","param2":"1","param3":"hello"}}
#
# (a keyboard request: answer it with curl on the speller element of
# "/browser/spellers", posting {"state":"active"}, a "value", then
# {"state":"confirmed"}). Ctrl-D ends the commands, Ctrl-C ends everything.
#
# Usage: tools/browser_process/run_demo.sh [build directory, default build]
# Needs root (the service registry of headunit_sim listens on port 80) and
# python3 with python3-websockets.
set -e
cd "$(dirname "$0")/../.."
build=${1:-build}
sim=$build/tools/sim_services/headunit_sim
service=$build/cefsimple/browser_service
browser=$build/tools/browser_process/browser_process
for program in "$sim" "$service" "$browser"; do
  if [ ! -x "$program" ]; then
    echo "run_demo.sh: $program is missing; build first (sh scripts/build.sh release)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/browser_demo.XXXXXX)
mkdir "$work/site"
cat > "$work/site/index.html" <<'EOF'
<html><head><title>Head unit demo page</title></head>
<body><h1>Hello from the browser process</h1><input type="text"></body></html>
EOF
cat > "$work/site/other.html" <<'EOF'
<html><head><title>Another page</title></head><body>Another page</body></html>
EOF

pids=""
stop() {
  trap - INT TERM EXIT
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  echo "logs: $work"
}
trap stop EXIT
trap 'exit 0' INT TERM

"$sim" --request-log "$work/headunit_sim_requests.jsonl" > "$work/headunit_sim.log" 2>&1 &
pids="$pids $!"
"$service" 49585 > "$work/browser_service.log" 2>&1 &
pids="$pids $!"
python3 -m http.server 8000 --bind 127.0.0.1 --directory "$work/site" > "$work/http.log" 2>&1 &
pids="$pids $!"

tries=0
until curl -sf localhost:49585/browser/engines > /dev/null && curl -sf localhost:8000/ > /dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "run_demo.sh: browser_service or the web server did not start; see $work" >&2
    exit 1
  fi
  sleep 0.1
done

instance=$(curl -si -X POST -d '{"viewportWidth":800,"viewportHeight":480}' \
             localhost:49585/browser/instances | tr -d '\r' | sed -n 's/^Location: //p')
echo "instance: $instance"

# Every publication of the instance element, as the HMI would see it. The
# system's interpreter has python3-websockets.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" - "$instance" "$work/following" <<'EOF' &
import asyncio, json, sys
import websockets

async def follow(uri, marker):
    async with websockets.connect("ws://localhost:49585/") as ws:
        await ws.send(json.dumps({"type": "subscribe", "event": uri}))
        async for text in ws:
            message = json.loads(text)
            if message.get("type") == "subscribe":
                open(marker, "w").close()
            if message.get("type") != "data":
                continue
            data = message["data"]
            print("instance element: browserState=%r pageTitle=%r" %
                  (data.get("browserState"), data.get("pageTitle")), flush=True)

asyncio.run(follow(sys.argv[1], sys.argv[2]))
EOF
pids="$pids $!"
# The page loads quickly: follow the element before the browser starts.
tries=0
until [ -e "$work/following" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ]; then
    echo "run_demo.sh: could not follow $instance (python3-websockets missing?)" >&2
    exit 1
  fi
  sleep 0.1
done

echo "browser_process: type commands (JSON objects); Ctrl-C ends the demo"
launch='{"cmd":"launch","params":{"webAppId":"demo","engineId":"1","url":"http://localhost:8000/index.html"}}'
{ printf '%s' "$launch"; cat; } | "$browser" --instance="$instance" 2> "$work/browser_process.log"
