#!/usr/bin/env bash
# Runs a test server (a command and its arguments) until this script's
# standard input reaches its end, then stops it (TERM, then KILL after 10 s).
# The test fixture keeps the writing end of a pipe on standard input, so the
# server goes away with the test process however that process ends.
#   keep.sh LOGFILE COMMAND ARGS...
set -u
log=${1:?usage: keep.sh LOGFILE COMMAND ARGS...}
shift

"$@" >>"$log" 2>&1 </dev/null &
pid=$!

stop() {
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
trap 'stop; exit 0' TERM INT HUP

# Until the end of standard input, or until the server ends by itself.
while kill -0 "$pid" 2>/dev/null; do
  read -r -t 1 _
  rc=$?
  if [ "$rc" -eq 1 ]; then break; fi  # end of input (a time-out is above 128)
done
stop
