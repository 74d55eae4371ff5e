#!/bin/sh
# Runs a command in private network and mount namespaces, with loopback up, a
# private /tmp and a private /dev/shm (POSIX shared memory and semaphores), so
# that an end-to-end test may use the head unit's fixed ports (80, 49584,
# 49585, ...), fixed /tmp paths and shared-memory names without touching the
# machine's own or another test's. Needs root (CI and the development machines run as root).
#
# The source and build trees (HEADUNIT_SOURCE_DIR, HEADUNIT_BUILD_DIR) and the
# working directory stay reachable even when they live below /tmp: the
# top-level directories holding them are bound back into the fresh /tmp at
# their old paths.
set -e
if [ "$(id -u)" != 0 ]; then
  echo "in_namespace.sh: needs root for unshare" >&2
  exit 77
fi
old_tmp=$(mktemp -d /dev/shm/in_namespace.XXXXXX)
trap 'rmdir "$old_tmp" 2>/dev/null || true' EXIT
status=0
OLD_TMP=$old_tmp unshare --net --mount --fork --propagation private sh -c '
  set -e
  ip link set lo up
  mount --bind /tmp "$OLD_TMP"
  mount -t tmpfs tmpfs /tmp
  for dir in "$HEADUNIT_SOURCE_DIR" "$HEADUNIT_BUILD_DIR" "$PWD"; do
    case "$dir" in
      /tmp/*)
        # The whole top-level directory: a test run from a build tree
        # below /tmp also needs the libraries beside it.
        rel=${dir#/tmp/}
        rel=${rel%%/*}
        if [ -d "$OLD_TMP/$rel" ] && ! mountpoint -q "/tmp/$rel"; then
          mkdir -p "/tmp/$rel"
          mount --bind "$OLD_TMP/$rel" "/tmp/$rel"
        fi ;;
    esac
  done
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  cd "$PWD"
  status=0
  "$@" || status=$?
  # Whatever the command left running in this network namespace (a test
  # that failed before its clean-up) ends with it: nothing outlives the run.
  for ns in $(find -L /proc/[0-9]*/ns/net -maxdepth 0 -samefile /proc/$$/ns/net 2>/dev/null); do
    pid=${ns#/proc/}
    pid=${pid%%/*}
    [ "$pid" = $$ ] || [ "$pid" = "$PPID" ] || kill -9 "$pid" 2>/dev/null || true
  done
  exit $status' in_namespace "$@" || status=$?
exit $status
