#!/usr/bin/env bash
# Set-up, build and every test: the command CI runs (through .ci/run).
#   build-asan/  every test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   build-tsan/  the concurrency tests (label "tsan") with ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
# Most tests wait on servers, FUSE volumes and child processes rather than
# compute: run twice as many as there are processors.
test_jobs=$(( jobs * 2 ))
# Both trees compile each target's sources in batches of up to 16 files (one
# parse of the shared headers and one copy of their inline code per batch):
# about half the compile time of file-by-file builds, for clean trees as CI
# builds them. Files of one target therefore share a translation unit: names
# local to a file must differ from the other files' of that target.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

bash scripts/setup.sh

echo "== build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=address "${unity[@]}" >/dev/null
cmake --build build-asan -j "$jobs"

echo "== build (TSan, concurrency tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARN_SANITIZE=thread "${unity[@]}" >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

status=0
echo "== tests (ASan + UBSan)"
ctest --test-dir build-asan --output-on-failure -j "$test_jobs" || status=1
echo "== tests (TSan)"
ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L tsan || status=1
echo "== fuzz (libFuzzer, about 60 s)"
bash fuzz/run.sh 60 || status=1
exit $status
