#!/bin/sh
# Installs what is missing, builds, and runs the whole suite, each test once,
# in the flavour where it tells most (cmake/HeadunitTesting.cmake): the
# AddressSanitizer/UndefinedBehaviorSanitizer build with every test but
# those labelled release, the ThreadSanitizer build with the tests labelled
# tsan, then the normal build of the programs, libraries and plug-ins with
# the tests that need an unsanitized build (labelled release: valgrind's
# tools, the ELF and export checks). Before those, tools/testing/ci_flavours.py
# checks, once the normal build is configured, that every test it registers
# runs in one of the steps.
#
# Each flavour's tests run while the next flavour compiles: the tests wait on
# processes, sockets and timers more than they compute, and the compiler,
# at the lowest priority (nice 19), takes only the CPU they leave. Their
# output is printed when they end; a failure of either fails the run, after
# both have ended.
#
# HEADUNIT_SKIP_ASAN=1 and HEADUNIT_SKIP_TSAN=1 leave those flavours out
# (quicker while developing). "sh scripts/build.sh release" still builds the
# whole tree, whose tests "ctest --test-dir build" runs.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
# A ccache folder that CI keeps between runs (CCACHE_DIR) makes the builds
# after the first cheap, for a checkout at the same path each time (a unity
# batch names its sources by their full paths, so a checkout elsewhere
# misses). A folder that cannot be used leaves the build uncached rather
# than failing it; without CCACHE_DIR ccache keeps its own default folder.
if [ -n "$CCACHE_DIR" ]; then
  if mkdir -p "$CCACHE_DIR" 2>/dev/null && [ -w "$CCACHE_DIR" ]; then
    echo "ccache: using $CCACHE_DIR"
  else
    echo "ccache: $CCACHE_DIR cannot be written; building without ccache" >&2
    CCACHE_DISABLE=1
    export CCACHE_DISABLE
  fi
fi
jobs=$(nproc)
started=$(date +%s)
step_done() { echo "ci: $1 done, $(($(date +%s) - started)) s into the run"; }

# A failed step ends with why each of its failed tests failed, in a few
# lines: a CI that keeps only the end of the output keeps those too.
tests_in() {
  ctest_folder=$1
  shift
  ctest_status=0
  ctest --test-dir "$ctest_folder" --output-on-failure --no-label-summary "$@" || ctest_status=$?
  if [ "$ctest_status" != 0 ]; then
    python3 tools/testing/failed_tests.py "$ctest_folder" || true
  fi
  return "$ctest_status"
}

# The release tests wait on processes, sockets and timers more than they
# compute, so they run two to a core; the sanitizer ones, which compute
# more and slow every wait, one (docs/build-and-test-times.md has the
# figures and why not more).
release_tests() {
  tests_in build -j $((jobs * 2)) -L '^release$'
}
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    tests_in build-asan -j "$jobs" -LE '^release$'
}
tsan_tests() {
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tools/testing/tsan.supp" \
    tests_in build-tsan -j "$jobs" -L tsan --no-tests=ignore
}
build_release() { HEADUNIT_WERROR=ON nice -n 19 sh scripts/build.sh release headunit_release; }
build_asan() { HEADUNIT_WERROR=ON nice -n 19 sh scripts/build.sh asan; }
build_tsan() { HEADUNIT_WERROR=ON nice -n 19 sh scripts/build.sh tsan; }

# beside <tests> <log> <build>: runs the test step <tests> in the background,
# its output into <log>, and the build step <build> meanwhile; then prints
# the log. Each step's end is told when it comes (the test step's in its
# log). Exits with the first failure once both have ended.
beside() {
  { status=0; "$1" || status=$?; step_done "$1"; exit "$status"; } > "$2" 2>&1 &
  tests_pid=$!
  build_status=0
  "$3" || build_status=$?
  [ "$build_status" != 0 ] || step_done "$3"
  tests_status=0
  wait "$tests_pid" || tests_status=$?
  cat "$2"
  [ "$tests_status" = 0 ] || exit "$tests_status"
  [ "$build_status" = 0 ] || exit "$build_status"
}

# The release flavour comes last: its tests take the least time, and the
# last tests run with nothing beside them.
flavours=""
[ -n "$HEADUNIT_SKIP_ASAN" ] || flavours="asan"
[ -n "$HEADUNIT_SKIP_TSAN" ] || flavours="$flavours tsan"
flavours="$flavours release"
previous=""
for flavour in $flavours; do
  if [ -z "$previous" ]; then
    "build_$flavour"
    step_done "build_$flavour"
  else
    beside "${previous}_tests" "build-$previous/ci-tests.log" "build_$flavour"
  fi
  previous=$flavour
done
if [ -z "$HEADUNIT_SKIP_ASAN" ]; then
  python3 tools/testing/ci_flavours.py --release build --asan build-asan --expect-all-of build
fi
release_tests
step_done release_tests
