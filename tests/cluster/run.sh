#!/usr/bin/env bash
# Runs the cluster test binary in a process group of its own and, when it ends however it ends
# (a crash or ctest's time-out included), kills what is left in that group (the servers and
# simulators it started) and removes its scratch directories.
set -u
setsid "$@" &
pid=$!
cleanup() {
  kill -KILL -- "-$pid" 2>/dev/null
  rm -rf "/tmp/store-mariadb-$pid"
  [ -n "${CLUB_CLUSTER_KEEP:-}" ] || rm -rf "/tmp/cluster-$pid"
}
trap 'cleanup; exit 143' TERM INT
wait "$pid"
status=$?
cleanup
exit "$status"
