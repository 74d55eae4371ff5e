#!/bin/sh
# Configures and builds one flavour: "release" (build/) or "asan" (build-asan/).
set -e
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) dir=build; extra="" ;;
  asan)    dir=build-asan; extra="-DHEADUNIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug" ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
[ -n "$HEADUNIT_WERROR" ] && extra="$extra -DHEADUNIT_WERROR=$HEADUNIT_WERROR"
cmake -S . -B "$dir" -G Ninja $extra >/dev/null
cmake --build "$dir"
