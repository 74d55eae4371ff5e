#!/bin/sh
# Builds one flavour of a source tree twice at the same time, with and
# without precompiled headers, each from clean, without ccache and pinned to
# cores of its own, and prints what each took: wall and CPU time of the
# whole build (/usr/bin/time), and the compile time of its objects from
# .ninja_log, the test objects apart, the precompiled headers apart.
#
#   pch_side_by_side.sh <source dir> <work dir> <cores with> <cores without> [flavour]
#
# e.g. pch_side_by_side.sh . /tmp/pch-m 8-10 11-13 asan, then once more with
# the cores swapped: two builds side by side share the memory bus and the
# caches, and cores are not equally fast. flavour is asan (default; clang,
# as scripts/build.sh configures it) or tsan (clang, the target
# headunit_tsan). OBJECTS_ONLY=1 in the environment builds only the objects
# (and what they need first: generated sources, the precompiled headers),
# not the links, which are the same both ways and take most of the disk.
# Writes <work dir>/{pch,text}/ and <work dir>/summary.txt.
set -e
src=$(cd "$1" && pwd)
work=$2
with=$3
without=$4
flavour=${5:-asan}
mkdir -p "$work"
work=$(cd "$work" && pwd)
common="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHEADUNIT_BENCHMARKS=OFF -DHEADUNIT_ODR_CHECK=OFF -DHEADUNIT_WERROR=ON"
case "$flavour" in
  asan) common="$common -DHEADUNIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"; target="" ;;
  tsan) common="$common -DHEADUNIT_TSAN=ON"; target="headunit_tsan" ;;
  *) echo "usage: $0 <source dir> <work dir> <cores with> <cores without> [asan|tsan]" >&2; exit 2 ;;
esac
jobs() { echo "$1" | awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }'; }
export CCACHE_DISABLE=1
for variant in pch text; do
  rm -rf "$work/$variant"
  pch=ON; [ "$variant" = text ] && pch=OFF
  cmake -S "$src" -B "$work/$variant" -G Ninja $common -DHEADUNIT_PCH=$pch >/dev/null
done
run() {
  variant=$1; cores=$2
  what=$target
  if [ -n "$OBJECTS_ONLY" ]; then
    what=$(ninja -C "$work/$variant" -t commands ${target:-all} | sed -n 's/.* -o \([^ ]*\.o\)\( .*\)*$/\1/p' | sort -u)
  fi
  taskset -c "$cores" /usr/bin/time -f "%e %U %S" -o "$work/$variant/time.txt" \
    ninja -C "$work/$variant" -j "$(jobs "$cores")" $what >"$work/$variant/build.log" 2>&1
}
run pch "$with" & with_pid=$!
run text "$without" & without_pid=$!
status=0
wait $with_pid || status=1
wait $without_pid || status=1
python3 "$(dirname "$0")/pch_summary.py" "$work/pch" "$work/text" "$with" "$without" | tee "$work/summary.txt"
exit $status
