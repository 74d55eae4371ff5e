#!/bin/sh
# Measures what CI pays for a source tree: a clean build of each flavour
# (release, asan, tsan) without ccache, and each flavour's test run, all
# to the given cores, so that a change to the build can be compared
# with the tree before it in one sitting.
#
#   measure.sh <source dir> <work dir> [cores (default 0,1)] [ctest jobs]
#
# Without ctest jobs each flavour's tests run as scripts/test.sh runs them:
# release two per core, asan and tsan one per core.
#
# FLAVOURS="release asan" measures only those, in that order.
#
# WHOLE=1 measures the run as CI makes it instead: a clone of the source
# dir's HEAD in <work dir>/tree, where scripts/test.sh runs to the given
# cores without ccache (its flavours overlap: each one's tests run while the
# next compiles). times.txt then holds the whole run's wall and CPU seconds
# and the moment each step ended; run.log what test.sh printed.
#
# A tree whose scripts/test.sh builds the target headunit_release is measured
# as its CI runs it: that target and the tests labelled release in the
# release flavour, every other test in the asan flavour. An older tree is
# measured as its CI ran it: the whole release build and all its tests.
#
# Writes <work dir>/times.txt (wall and CPU seconds per step, failed tests)
# and <work dir>/slowest-<flavour>.txt (the ten slowest tests of each run).
# Other load on the machine lengthens the wall times; the CPU seconds of the
# builds move less.
set -e
src=$(cd "$1" && pwd)
work=$2
cores=${3:-0,1}
mkdir -p "$work"
work=$(cd "$work" && pwd)
ncores=$(echo "$cores" | tr ',' '\n' | wc -l)
jobs=${4:-}
results=$work/times.txt
if [ -n "$WHOLE" ]; then
  rm -rf "$work/tree"
  git clone -q "$src" "$work/tree"
  status=0
  (cd "$work/tree" && /usr/bin/time -f "%e %U %S" -o "$work/.time" \
     taskset -c "$cores" env CCACHE_DISABLE=1 HEADUNIT_SOURCE_DIR="$work/tree" sh scripts/test.sh) \
    > "$work/run.log" 2>&1 || status=$?
  read -r wall user sys <<TIMES
$(tail -n 1 "$work/.time")
TIMES
  {
    printf 'scripts/test.sh  wall %8.1f s  cpu %8.1f s  exit %s\n' "$wall" "$(echo "$user + $sys" | bc)" "$status"
    grep '^ci: ' "$work/run.log" || true
    grep -E '^[0-9]+% tests passed|tests failed' "$work/run.log" || true
  } > "$results"
  cat "$results"
  exit "$status"
fi
# Tests that run in a namespace of their own keep the source tree
# reachable (their private /tmp) when it is named; ctest's discovery runs
# them before any test property applies.
export HEADUNIT_SOURCE_DIR="$src"
: > "$results"
split=""
grep -q headunit_release "$src/scripts/test.sh" && split=1
timed() {
  label=$1; shift
  /usr/bin/time -f "%e %U %S" -o "$work/.time" taskset -c "$cores" env CCACHE_DISABLE=1 "$@" || status=$?
  # A failed command adds a line before the figures.
  read -r wall user sys <<TIMES
$(tail -n 1 "$work/.time")
TIMES
  printf '%-14s wall %8.1f s  cpu %8.1f s\n' "$label" "$wall" "$(echo "$user + $sys" | bc)" >> "$results"
}
for flavour in ${FLAVOURS:-release asan tsan}; do
  dir=$work/build-$flavour
  rm -rf "$dir"
  # The flavour's settings as the tree's own scripts/build.sh has them.
  flags=$(sed -n "s/^ *$flavour) *dir=[^;]*; *extra=\"\([^\"]*\)\".*/\1/p" "$src/scripts/build.sh")
  target=""
  [ "$flavour" = tsan ] && target="--target headunit_tsan"
  [ "$flavour" = release ] && [ -n "$split" ] && target="--target headunit_release"
  status=0
  # shellcheck disable=SC2086
  timed "configure-$flavour" cmake -S "$src" -B "$dir" -G Ninja -DHEADUNIT_WERROR=ON $flags > "$work/configure-$flavour.log" 2>&1
  # shellcheck disable=SC2086
  timed "build-$flavour" cmake --build "$dir" -j "$ncores" $target > "$work/build-$flavour.log" 2>&1
  [ "$status" = 0 ] || { echo "build-$flavour failed (see $work/build-$flavour.log)" >> "$results"; continue; }
  case $flavour in
    release) env="" ; labels="${split:+-L ^release\$}"; per_core=2 ;;
    asan)    env="ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1"; labels="${split:+-LE ^release\$}"; per_core=1 ;;
    tsan)    env="TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$src/tools/testing/tsan.supp"; labels="-L tsan"; per_core=1 ;;
  esac
  flavour_jobs=${jobs:-$((ncores * per_core))}
  # shellcheck disable=SC2086
  timed "test-$flavour" $env ctest --test-dir "$dir" -j "$flavour_jobs" $labels --no-tests=ignore > "$work/test-$flavour.log" 2>&1
  grep -E '^[0-9]+% tests passed|tests failed' "$work/test-$flavour.log" | sed "s/^/  $flavour: /" >> "$results" || true
  awk '/The following tests FAILED/{f=1;next} f && /^ *[0-9]+ - /{print "    failed:" $0}' "$work/test-$flavour.log" >> "$results"
  # "  12/587 Test  #34: name ......   Passed   12.34 sec"
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$work/test-$flavour.log" \
    | sort -rn | head -10 > "$work/slowest-$flavour.txt"
done
cat "$results"
