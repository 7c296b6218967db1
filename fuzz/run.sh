#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them for a
# bounded time in all (default 60 s), starting from the seeds in fuzz/corpus/.
# A crash, a hang (10 s per input) or an allocation over 256 MiB fails the run.
#   fuzz/run.sh [TOTAL_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
total=${1:-60}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets

targets=(gob_decode_fuzz:gob http_head_fuzz:http)
targets+=(zk_reply_fuzz:zk)
each=$((total / ${#targets[@]}))
mkdir -p build-fuzz/artifacts
status=0
for t in "${targets[@]}"; do
  name=${t%%:*}
  seeds=fuzz/corpus/${t#*:}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  log=build-fuzz/$name.log
  echo "== fuzz $name (${each} s)"
  if build-fuzz/bin/$name "$work" "$seeds" -max_total_time="$each" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -malloc_limit_mb=256 -artifact_prefix=build-fuzz/artifacts/ \
      -print_final_stats=1 >"$log" 2>&1; then
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$log" | tail -2 || true
  else
    echo "fuzz $name failed; the input is under build-fuzz/artifacts/" >&2
    tail -60 "$log" >&2
    status=1
  fi
done
exit $status
