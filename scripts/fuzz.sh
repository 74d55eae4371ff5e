#!/bin/sh
# sh scripts/fuzz.sh [seconds] [target...]
#
# Builds the fuzz flavour (build-fuzz/: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, every library instrumented for coverage) and
# runs every fuzz target, or those named, for the given time each (default
# 60 s) from its seed folder. Per target it prints the inputs run, the
# coverage (edges, features) and the corpus size. The inputs a run finds go to
# build-fuzz/fuzz/<target>/corpus (kept from run to run, so that the next run
# goes on from them; the seed folder in the source tree stays as it is); a
# crash leaves its input in build-fuzz/fuzz/<target>/ and a "CRASH" line.
# HEADUNIT_FUZZ_PARALLEL=<n> runs n targets at once (default 1); pin the whole
# with taskset on a shared machine. Exits non-zero when a target crashed.
set -e
cd "$(dirname "$0")/.."
seconds=60
case "${1:-}" in
  ''|*[!0-9]*) ;;
  *) seconds=$1; shift ;;
esac
parallel=${HEADUNIT_FUZZ_PARALLEL:-1}
dir=build-fuzz

# The sanitizers' checks as in the asan flavour; -O1 keeps the runs fast
# while the stacks stay readable.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DHEADUNIT_FUZZ=ON -DHEADUNIT_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DHEADUNIT_BENCHMARKS=OFF >/dev/null

# Lines of fuzz_targets.txt: name, program, seed folder, needs namespaces.
list=$dir/fuzz_targets.txt
if [ $# -gt 0 ]; then
  for name in "$@"; do
    grep -q "^$name " "$list" || { echo "fuzz.sh: no fuzz target $name (see $list)" >&2; exit 2; }
  done
  names="$*"
else
  names=$(cut -d' ' -f1 "$list")
fi
# shellcheck disable=SC2086
cmake --build "$dir" --target $names

# Runs one target; its summary line goes to $dir/fuzz/<name>/summary.
run_target() {
  name=$1
  set -- $(grep "^$name " "$list")
  program=$2 seeds=$3 in_namespace=$4
  work=$PWD/$dir/fuzz/$name
  mkdir -p "$work/corpus"
  rm -f "$work/summary"
  wrapper=
  [ "$in_namespace" = 1 ] && wrapper=tools/testing/in_namespace.sh
  status=0
  # The first folder takes what the run finds; the seeds are only read.
  # A single input taking more than 25 s counts as a hang.
  HEADUNIT_SOURCE_DIR=$PWD HEADUNIT_BUILD_DIR=$PWD/$dir \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    $wrapper "$program" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
  done_line=$(grep -a 'DONE \|INITED ' "$work/log" | tail -n 1)
  runs=$(grep -a '^stat::number_of_executed_units:' "$work/log" | tail -n 1 | awk '{print $2}')
  rate=$(grep -a '^stat::average_exec_per_sec:' "$work/log" | tail -n 1 | awk '{print $2}')
  cov=$(echo "$done_line" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$done_line" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  corpus_files=$(find "$work/corpus" -type f | wc -l)
  corpus_bytes=$(du -sb "$work/corpus" | cut -f1)
  line="$name: ${runs:-?} runs (${rate:-?}/s), cov ${cov:-?} edges, ft ${ft:-?}, corpus $corpus_files files ($corpus_bytes bytes)"
  if [ "$status" != 0 ]; then
    crash=$(ls -t "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -n 1)
    line="$line
CRASH $name: exit $status, input ${crash:-not saved}, log $work/log"
  fi
  echo "$line" >"$work/summary"
  echo "$line"
}

echo "fuzzing $(echo $names | wc -w) targets for $seconds s each, $parallel at a time"
running=0
for name in $names; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait
    running=0
  fi
done
wait
if cat $(for name in $names; do echo "$dir/fuzz/$name/summary"; done) | grep -q '^CRASH'; then
  exit 1
fi
