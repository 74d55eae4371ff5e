#!/bin/sh
# Installs what is missing, builds, and runs the whole suite: first the normal
# build, then the AddressSanitizer/UndefinedBehaviorSanitizer build, then the
# tests labelled tsan in the ThreadSanitizer build.
# HEADUNIT_SKIP_ASAN=1 and HEADUNIT_SKIP_TSAN=1 leave those flavours out
# (quicker while developing).
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
# The release tests wait on processes, sockets and timers more than they
# compute, so they run two to a core; the sanitizer ones, which compute
# more and slow every wait, one (docs/build-and-test-times.md has the
# figures and why not more).
HEADUNIT_WERROR=ON sh scripts/build.sh release
ctest --test-dir build --output-on-failure -j $((jobs * 2))
if [ -z "$HEADUNIT_SKIP_ASAN" ]; then
  HEADUNIT_WERROR=ON sh scripts/build.sh asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi
if [ -z "$HEADUNIT_SKIP_TSAN" ]; then
  HEADUNIT_WERROR=ON sh scripts/build.sh tsan
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tools/testing/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan --no-tests=ignore
fi
