#!/bin/sh
# The module stamps are taken when a plug-in is built, not when CMake
# configures: a small project that uses the plug-in build's stamps target is
# built in a fresh git repository, a new commit is made, and an incremental
# build (no reconfiguration) must publish the new revision; a build without
# a new commit recompiles nothing.
#
#   check_build_stamps.sh <DaxPlugin.cmake> <cmake>
set -eu
plugin_cmake=$1
cmake=$2
command -v git >/dev/null || { echo "git is not installed"; exit 77; }

work=$(mktemp -d /tmp/dax_build_stamps_XXXXXX)
trap 'rm -rf "$work"' EXIT
src=$work/src
build=$work/build
mkdir -p "$src/cmake"
cp "$plugin_cmake" "$src/cmake/DaxPlugin.cmake"
cat > "$src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(stamps CXX)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_SOURCE_DIR}/cmake)
include(DaxPlugin)
dax_build_stamps_target(stamps_dir)
add_executable(show show.cpp)
target_include_directories(show PRIVATE ${stamps_dir})
add_dependencies(show dax_build_stamps)
set_source_files_properties(show.cpp PROPERTIES OBJECT_DEPENDS ${stamps_dir}/DaxBuildStamps.h)
CMAKE
cat > "$src/show.cpp" <<'CPP'
#include <cstdio>
#include "DaxBuildStamps.h"
int main() { std::printf("%s %s %s\n", DAX_STAMP_HASH, DAX_STAMP_SHORT_HASH, DAX_STAMP_COMMITS); }
CPP
echo one > "$src/notes.txt"
git_in() { git -C "$src" -c user.name=test -c user.email=test@localhost "$@"; }
git_in init -q
git_in add -A
git_in commit -qm first

"$cmake" -S "$src" -B "$build" -G Ninja >/dev/null
"$cmake" --build "$build" >/dev/null
first=$("$build/show")
expected="$(git_in rev-parse HEAD) $(git_in rev-parse HEAD | cut -c1-8) 1"
[ "$first" = "$expected" ] || { echo "first build published '$first', expected '$expected'"; exit 1; }

# No new commit: the stamps target runs, nothing is recompiled.
before=$(stat -c %y "$build/show")
sleep 1
"$cmake" --build "$build" >/dev/null
after=$(stat -c %y "$build/show")
[ "$before" = "$after" ] || { echo "a build without a new commit relinked the program"; exit 1; }

# A change and a new commit: an incremental build publishes the new hash.
echo two >> "$src/notes.txt"
git_in commit -qam second
"$cmake" --build "$build" >/dev/null
second=$("$build/show")
expected="$(git_in rev-parse HEAD) $(git_in rev-parse HEAD | cut -c1-8) 2"
[ "$second" = "$expected" ] || { echo "incremental build published '$second', expected '$expected'"; exit 1; }
echo "stamps follow the commits: $first -> $second"
