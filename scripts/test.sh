#!/usr/bin/env bash
# Set-up, build and every test: the command CI runs (through .ci/run).
#   build-asan/  every test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the concurrency tests (label "tsan") with ThreadSanitizer
#   build-fuzz/  the libFuzzer targets, each run for a short while
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# Most tests wait on servers, FUSE volumes and child processes rather than
# compute: run twice as many as there are processors.
test_jobs=$(( jobs * 2 ))
# Both trees compile each target's sources in batches of up to 16 files (one
# parse of the shared headers and one copy of their inline code per batch),
# which clean trees as CI builds them need much less time for. Files of one
# target therefore share a translation unit: names local to a file must differ
# from the other files' of that target.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

bash scripts/setup.sh

# A tree built in the background, at low priority, while tests run in the
# foreground: the tests mostly wait, and the compiler takes what they leave.
# Its output goes to a log shown when the build fails.
background_build() {  # log, then the build command; sets bg_pid
  local log=$1; shift
  nice -n 15 "$@" >"$log" 2>&1 &
  bg_pid=$!
}
wait_build() {  # pid, log, name
  if ! wait "$1"; then
    echo "== build of $3 failed:" >&2
    tail -100 "$2" >&2
    exit 1
  fi
}

echo "== build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=address "${unity[@]}" >/dev/null
cmake --build build-asan -j "$jobs"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=thread "${unity[@]}" >/dev/null
background_build build-tsan/build.log cmake --build build-tsan -j "$jobs" --target tsan_tests
tsan_build=$bg_pid

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
echo "== tests (ASan + UBSan); the TSan tree builds meanwhile"
ctest --test-dir build-asan --output-on-failure -j "$test_jobs" || status=1
wait_build "$tsan_build" build-tsan/build.log "the TSan tree"

mkdir -p build-fuzz
background_build build-fuzz/build.log bash fuzz/run.sh --build-only
fuzz_build=$bg_pid
echo "== tests (TSan); the fuzz targets build meanwhile"
ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L tsan || status=1
wait_build "$fuzz_build" build-fuzz/build.log "the fuzz targets"

echo "== fuzz (libFuzzer, about 60 s)"
bash fuzz/run.sh 60 || status=1
exit $status
