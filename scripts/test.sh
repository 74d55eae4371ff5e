#!/bin/sh
# Installs what is missing, builds, and runs the whole suite, each test once,
# in the flavour where it tells most (cmake/HeadunitTesting.cmake): first the
# normal build of the programs, libraries and plug-ins with the tests that
# need an unsanitized build (labelled release: valgrind's tools, the ELF and
# export checks), then the AddressSanitizer/UndefinedBehaviorSanitizer build
# with every other test, then the tests labelled tsan in the
# ThreadSanitizer build. Between the two, tools/testing/ci_flavours.py checks
# that every test the normal build registers runs in one of them.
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
# The release tests wait on processes, sockets and timers more than they
# compute, so they run two to a core; the sanitizer ones, which compute
# more and slow every wait, one (docs/build-and-test-times.md has the
# figures and why not more).
HEADUNIT_WERROR=ON sh scripts/build.sh release headunit_release
ctest --test-dir build --output-on-failure -j $((jobs * 2)) -L '^release$'
if [ -z "$HEADUNIT_SKIP_ASAN" ]; then
  HEADUNIT_WERROR=ON sh scripts/build.sh asan
  python3 tools/testing/ci_flavours.py --release build --asan build-asan --expect-all-of build
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE '^release$'
fi
if [ -z "$HEADUNIT_SKIP_TSAN" ]; then
  HEADUNIT_WERROR=ON sh scripts/build.sh tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tools/testing/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan --no-tests=ignore
fi
