#!/bin/sh
# Runs a command in private network and mount namespaces, with loopback up and a
# private /tmp, so that an end-to-end test may use the head unit's fixed ports
# (80, 49584, 49585, ...) and fixed /tmp paths without touching the machine's
# own or another test's. Needs root (CI and the development machines run as root).
set -e
if [ "$(id -u)" != 0 ]; then
  echo "in_namespace.sh: needs root for unshare" >&2
  exit 77
fi
exec unshare --net --mount --fork --propagation private sh -c '
  set -e
  ip link set lo up
  mount -t tmpfs tmpfs /tmp
  exec "$@"' in_namespace "$@"
