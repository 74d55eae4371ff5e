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

# The device factory takes any request; with its class known it is never
# offered a VFS request, and the log shows no device being opened.
"$host" -q -v 0 -D DaxTestDevice=DaxCreateVfsTestDevice -f 0x200 "$plugin" -- "daxtest://device" \
  > "$tmp/declined" 2> "$tmp/log" || true
grep -q 'no factory returned 23' "$tmp/declined"
if grep -q 'opening' "$tmp/log"; then echo "FAIL: the device factory was offered a VFS request"; exit 1; fi

# Options come from the file -o names; a malformed one stops the host.
printf '# engine options\nmtp.page_size_kb = 64\n\nT_CLOUD_SQLITE_SYNCHRONOUS=1\n' > "$tmp/options"
"$host" -q -o "$tmp/options" "$plugin" -- "daxtest://device" > "$tmp/created"
grep -q 'created by DaxCreateVfsTest' "$tmp/created"
printf 'mtp.page_size_kb = 64\nno equals sign here\n' > "$tmp/bad_options"
if "$host" -q -o "$tmp/bad_options" "$plugin" 2> "$tmp/log"; then echo "FAIL: a bad options file was taken"; exit 1; fi
grep -q 'line 2 is not a setting' "$tmp/log"

"$host" -b "$tmp/buildinfo.bz2" "$plugin"
bzip2 -dc "$tmp/buildinfo.bz2" > "$tmp/switches"
cmp "$tmp/switches" "$switches"
echo "dax_host checks passed"
