#!/usr/bin/env bash
# Runs a private ZooKeeper server from Debian's zookeeper package (no
# systemd, no system instance) until this script's standard input reaches its
# end, then stops it. The test fixture keeps the writing end of a pipe on
# standard input, so the server goes away with the test process however that
# process ends.
#   zkserver.sh CONFIG LOGFILE [CLASS_ARCHIVE]
# With CLASS_ARCHIVE the Java class-data archive at that path is used when it
# exists (it saves about a third of the start-up), and written at the end of
# this run when it does not.
set -u
cfg=${1:?usage: zkserver.sh CONFIG LOGFILE [CLASS_ARCHIVE]}
log=${2:?usage: zkserver.sh CONFIG LOGFILE [CLASS_ARCHIVE]}
archive=${3:-}

jars=/usr/share/java
# The jar's own class path lacks netty-codec: without it the server starts,
# but every TLS connection ends at once.
cp=$jars/zookeeper.jar:$jars/netty-codec.jar:$jars/netty-resolver.jar:$jars/slf4j-simple.jar

# Start-up time matters more than peak speed here: the quick compiler only,
# the serial collector, no performance-data file.
cds=()
if [ -n "$archive" ]; then
  if [ -s "$archive" ]; then
    cds=(-XX:SharedArchiveFile="$archive")
  else
    # Written under a name of its own, then moved into place whole, so that
    # servers starting at the same time never read a half-written archive.
    cds=(-XX:ArchiveClassesAtExit="$archive.$$")
  fi
fi
java -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData "${cds[@]}" \
  -Dorg.slf4j.simpleLogger.showDateTime=true \
  -cp "$cp" org.apache.zookeeper.server.quorum.QuorumPeerMain "$cfg" >>"$log" 2>&1 </dev/null &
pid=$!

stop() {
  kill -TERM "$pid" 2>/dev/null
  local whole=1
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    whole=0  # an archive being written may be cut off
  fi
  wait "$pid" 2>/dev/null
  if [ -n "$archive" ]; then
    if [ "$whole" -eq 1 ] && [ -s "$archive.$$" ]; then mv -f "$archive.$$" "$archive"; fi
    rm -f "$archive.$$"
  fi
}
trap 'stop; exit 0' TERM INT HUP

# Until the end of standard input, or until the server ends by itself.
while kill -0 "$pid" 2>/dev/null; do
  read -r -t 1 _
  rc=$?
  if [ "$rc" -eq 1 ]; then break; fi  # end of input (a time-out is above 128)
done
stop
