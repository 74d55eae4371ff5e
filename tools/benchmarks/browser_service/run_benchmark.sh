#!/bin/sh
# Measures browser_service against the simulated head-unit services, in
# private namespaces (fixed ports, private /tmp):
#   - resident memory idle and with 100 instances;
#   - service_comparison: GET /browser/instances with 100 instances against a
#     bare Poco HTTPServer serving the same bytes in the same run, update ->
#     frame latencies and a list publication to 50 subscribers (each beside
#     a bare Poco server's in the same run), the list read latency of 16
#     readers with and without 200 instances being created, and memory after
#     64 clients read the list at once;
#   - browser_service_bench: list reads on one connection and instance
#     creation latency.
#
#   tools/testing/in_namespace.sh tools/benchmarks/browser_service/run_benchmark.sh <build dir> [<browser_service>]
#
# A second argument measures another build of browser_service (an older
# one, say) with the same simulated services and load generators, so that
# two builds can be compared in one sitting. ONLY=<figure> (throughput,
# update, reading, publication, creation or memory) runs one figure of
# service_comparison and nothing else, to profile it.
set -e
build=${1:?usage: run_benchmark.sh <build dir> [<browser_service>]}
service=${2:-$build/cefsimple/browser_service}
sim=$build/tools/sim_services/headunit_sim
bench=$build/tools/benchmarks/browser_service/browser_service_bench
port=49585

rss() { awk '/^VmRSS:/ {print $2 " kB"}' /proc/"$1"/status; }
serves() { curl -sf "http://localhost:$port/browser/engines" >/dev/null; }

"$sim" > /tmp/sim.out 2>/tmp/sim.err &
sim_pid=$!
"$service" 2>/dev/null &  # default log level
service_pid=$!
trap 'kill $service_pid $sim_pid 2>/dev/null; wait' EXIT
i=0
until serves && grep -q "headunit_sim ready" /tmp/sim.out; do
  i=$((i + 1)); [ $i -lt 500 ] || { echo "services did not start" >&2; exit 1; }
  sleep 0.02
done

sleep 1  # let the idle process settle before reading its memory
echo "resident memory idle: $(rss $service_pid)"
for n in $(seq 100); do
  curl -sf -X POST -d '{}' "http://localhost:$port/browser/instances" >/dev/null
done
count=$(curl -sf "http://localhost:$port/browser/instances" | grep -o '"renderingSurface"' | wc -l)
echo "instances: $count"
echo "resident memory with 100 instances: $(rss $service_pid)"

"$build/tools/benchmarks/browser_service/service_comparison" --port=$port --pid=$service_pid ${ONLY:+--only=$ONLY}
[ -n "$ONLY" ] && exit 0
"$bench" --port=$port --benchmark_min_time=2
echo "resident memory after the runs: $(rss $service_pid)"
