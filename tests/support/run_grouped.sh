#!/usr/bin/env bash
# Runs a test binary that starts servers of its own in a process group of its own and, when it
# ends however it ends (a crash or ctest's time-out included), kills what is left in that group
# (the servers and simulators it started) and removes its scratch directories.
#   run_grouped.sh NAME BINARY [ARGS...]   scratch: /tmp/NAME-<pid>, kept when CLUB_<NAME>_KEEP is set
set -u
name=$1
shift
keep_var="CLUB_$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')_KEEP"
setsid "$@" &
pid=$!
cleanup() {
  kill -KILL -- "-$pid" 2>/dev/null
  rm -rf "/tmp/store-mariadb-$pid"
  [ -n "${!keep_var:-}" ] || rm -rf "/tmp/$name-$pid"
}
trap 'cleanup; exit 143' TERM INT
wait "$pid"
status=$?
cleanup
exit "$status"
