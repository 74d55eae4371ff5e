#!/bin/sh
# Builds the transforms and wma_transform_kernels_check.cpp for 64-bit Arm
# (clang with the Debian cross C library, no C++ standard library: the
# decoder core needs none) and runs the check under qemu-aarch64, so that
# the NEON passes give the portable passes' words on this machine too (the
# lossless LMS loops as well).
# Arguments: clang++, the decoder core's folder, this folder.
set -e
cxx=$1
core=$2
here=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$cxx" --target=aarch64-linux-gnu --sysroot=/ -fuse-ld=lld -nostdinc++ -nostdlib++ -fno-exceptions -fno-rtti \
  -O2 -isystem /usr/aarch64-linux-gnu/include -I"$core" \
  "$here/wma_transform_kernels_check.cpp" "$core/wma_transforms.cpp" "$core/wma_transform_kernels.cpp" "$core/wma_ll_kernels.cpp" \
  -o "$out/check" -L/usr/aarch64-linux-gnu/lib -lm -lpthread
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/check" neon
