#!/bin/sh
# The prepare entries of media_peer_benchmark side by side in one run, with
# headunit_sim's audio management on 49253, in private network and mount
# namespaces (the port is the head unit's fixed one). Needs root.
#
# Usage: tools/benchmarks/media_peer/run_with_audio_management.sh
#            [build directory, default build] [--benchmark_* options]
set -e
cd "$(dirname "$0")/../../.."
build=${1:-build}
[ $# -gt 0 ] && shift
benchmark=$build/tools/benchmarks/media_peer/media_peer_benchmark
sim=$build/tools/sim_services/headunit_sim
medium=$build/tests/platform/daxsdk/media/clip.mp4
for file in "$benchmark" "$sim" "$medium"; do
  if [ ! -e "$file" ]; then
    echo "run_with_audio_management.sh: $file is missing; build first" >&2
    exit 1
  fi
done
medium=$(realpath "$medium")
HEADUNIT_SOURCE_DIR=$PWD HEADUNIT_BUILD_DIR=$(realpath "$build") exec sh tools/testing/in_namespace.sh sh -c '
  sim=$1 benchmark=$2 medium=$3
  shift 3
  "$sim" > /tmp/headunit_sim.out 2> /tmp/headunit_sim.log &
  # It prints its first line once every port listens.
  until [ -s /tmp/headunit_sim.out ]; do sleep 0.05; done
  status=0
  "$benchmark" "$medium" --benchmark_filter="Prepare|OpenTrack" "$@" || status=$?
  kill $! 2>/dev/null || true
  exit $status' run "$sim" "$benchmark" "$medium" "$@"
