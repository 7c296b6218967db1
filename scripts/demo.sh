#!/usr/bin/env bash
# The system's main job on one machine, with the simulated platform and server:
# a sandbox file server with two emulated volumes and a sample tree, quarnsim as
# the Quarn server, quarnagents migrating the tree by a job started over its RPC
# service, then recalling it; prints what moved and checks every byte; then
# quarnscanner scans a volume for the server's collector.
# Needs root (FUSE mounts, packages); installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh >/dev/null

echo "== build (release, build-demo/)"
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-demo -j "$(nproc)" --target quarndemo >/dev/null

echo "== demo"
QUARN_BUILD_DIR="$root/build-demo" QUARN_SOURCE_DIR="$root" "$root/build-demo/bin/quarndemo"

echo "== volume scan"
cmake --build build-demo -j "$(nproc)" --target quarnscandemo >/dev/null
QUARN_BUILD_DIR="$root/build-demo" QUARN_SOURCE_DIR="$root" "$root/build-demo/bin/quarnscandemo"

echo "== health probe"
cmake --build build-demo -j "$(nproc)" --target quarnhealthdemo >/dev/null
QUARN_BUILD_DIR="$root/build-demo" QUARN_SOURCE_DIR="$root" "$root/build-demo/bin/quarnhealthdemo"
