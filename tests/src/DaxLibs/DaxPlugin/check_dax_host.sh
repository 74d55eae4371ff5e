#!/bin/sh
# dax_host loads the test plug-in, prints its module table, creates an object
# for a URL, reports a declined request, and hands out the BuildInfo stream
# that bzip2 expands to the switch list.
# usage: check_dax_host.sh <dax_host> <plugin.so> <feature_switches.txt>
set -eu
host=$1
plugin=$2
switches=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$host" "$plugin" > "$tmp/info"
grep -q '^  Name: DaxTestPlugin$' "$tmp/info"
grep -q '^  Customer: Quorvane$' "$tmp/info"
grep -q '^  factory DaxCreateVfsTest$' "$tmp/info"

"$host" -q "$plugin" -- "daxtest://device?x=1" > "$tmp/created"
grep -q 'created by DaxCreateVfsTest' "$tmp/created"

if "$host" -q -f 0x200 "$plugin" -- "daxtest://device" > "$tmp/declined"; then
  echo "FAIL: a request with flag 0x200 was taken"; exit 1
fi
grep -q 'no factory returned 23' "$tmp/declined"

"$host" -b "$tmp/buildinfo.bz2" "$plugin"
bzip2 -dc "$tmp/buildinfo.bz2" > "$tmp/switches"
cmp "$tmp/switches" "$switches"
echo "dax_host checks passed"
