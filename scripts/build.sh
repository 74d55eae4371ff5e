#!/bin/sh
# Configures and builds one flavour: "release" (build/), "asan" (build-asan/,
# AddressSanitizer and UndefinedBehaviorSanitizer, compiled with clang: it
# compiles the unoptimised sanitizer build in two thirds of gcc's time and
# checks more, such as enum loads; no benchmarks, which no test runs) or
# "tsan" (build-tsan/, ThreadSanitizer, compiled with clang as well, the
# tests' own code without optimisation; only what the tests labelled tsan
# need). The sanitizer flavours leave the check for names two
# sources of a shared test executable define to the release flavour, which
# links the same sources into the same executables. Both sanitizer flavours
# precompile the heaviest headers, which takes a tenth off their compile
# time (HEADUNIT_PCH=OFF in the environment leaves them out). Targets named
# after the flavour are built instead of everything ("sh scripts/build.sh
# release browser_service headunit_sim").
set -e
cd "$(dirname "$0")/.."
flavour=${1:-release}
[ $# -gt 0 ] && shift
case "$flavour" in
  release) dir=build; extra="" ;;
  asan)    dir=build-asan; extra="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHEADUNIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DHEADUNIT_BENCHMARKS=OFF -DHEADUNIT_ODR_CHECK=OFF -DHEADUNIT_PCH=ON" ;;
  tsan)    dir=build-tsan; extra="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHEADUNIT_TSAN=ON -DHEADUNIT_BENCHMARKS=OFF -DHEADUNIT_ODR_CHECK=OFF -DHEADUNIT_PCH=ON"; target="--target headunit_tsan" ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
[ -n "$HEADUNIT_WERROR" ] && extra="$extra -DHEADUNIT_WERROR=$HEADUNIT_WERROR"
[ -n "$HEADUNIT_PCH" ] && extra="$extra -DHEADUNIT_PCH=$HEADUNIT_PCH"
# CMake answers a new compiler for a configured folder by starting its cache
# afresh without the other settings given, so a folder configured with
# another compiler (a sanitizer folder from before it took clang) is configured
# anew, settings and all.
case "$extra" in
  *-DCMAKE_CXX_COMPILER=clang++*)
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
      echo "build.sh: $dir was configured with another compiler; configuring it anew" >&2
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi ;;
esac
cmake -S . -B "$dir" -G Ninja $extra >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir" ${target:-}
fi
