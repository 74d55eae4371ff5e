#!/bin/sh
# Installs what is missing, builds, and starts the system with its simulated
# neighbours. Until the browser service lands this only builds.
set -e
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh release
echo "built into build/"
