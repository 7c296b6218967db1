#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each from
# its seeds in fuzz/corpus/<kind>/ (plus what earlier runs found, kept in
# build-fuzz/corpus/), as many at once as there are processors, within about
# TOTAL_SECONDS of wall time (default 60). A crash, a hang (10 s per input) or
# an allocation over 256 MiB fails the run; the input is kept under
# build-fuzz/artifacts/.
#   fuzz/run.sh [TOTAL_SECONDS]
#   fuzz/run.sh --build-only
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=false
if [ "${1:-}" = --build-only ]; then build_only=true; shift; fi
total=${1:-60}
jobs=$(nproc)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
$build_only && exit 0

# target:seed folder
targets=(gob_decode_fuzz:gob http_head_fuzz:http json_decode_fuzz:json xml_decode_fuzz:xml
         record_decode_fuzz:records zk_reply_fuzz:zk)
parallel=$(( jobs < ${#targets[@]} ? jobs : ${#targets[@]} ))
rounds=$(( (${#targets[@]} + parallel - 1) / parallel ))
each=$(( total / rounds ))
(( each >= 5 )) || each=5
mkdir -p build-fuzz/artifacts
# A small quarantine: these targets allocate on every input, and a large one
# turns every allocation into fresh pages.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16

run_one() {
  local name=$1 seeds=$2
  local work=build-fuzz/corpus/$name log=build-fuzz/$name.log
  mkdir -p "$work"
  # -close_fd_mask=3: the code's own log lines stay out; libFuzzer still reports.
  if build-fuzz/bin/"$name" "$work" "$seeds" -max_total_time="$each" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=256 -close_fd_mask=3 -artifact_prefix=build-fuzz/artifacts/"$name"- \
      -print_final_stats=1 >"$log" 2>&1; then
    echo "== fuzz $name (${each} s): $(grep -E '^Done [0-9]+ runs' "$log" | tail -1)"
    return 0
  fi
  echo "== fuzz $name failed; the input is under build-fuzz/artifacts/" >&2
  tail -60 "$log" >&2
  return 1
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "${t%%:*}" "fuzz/corpus/${t#*:}" &
  pids+=($!)
  if (( ${#pids[@]} >= parallel )); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
