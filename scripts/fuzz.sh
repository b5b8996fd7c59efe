#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build/fuzz and runs
# every target at once, each for SECONDS (default 60), on a scratch copy of its
# checked-in corpus. Findings (crash-*, leak-*, timeout-*) and each target's log
# land in build/fuzz/runs/<target>/; any finding fails the run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
"$root/scripts/setup.sh" fuzz

build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_BUILD_FUZZERS=ON -DORVIK_SANITIZE=ON -DORVIK_BUILD_TESTS=OFF \
  -DORVIK_BUILD_TOOLS=OFF -DORVIK_BUILD_BENCHMARKS=OFF -DORVIK_WARNINGS_AS_ERRORS=ON
targets=(session_init_fuzzer circuit_job_fuzzer calibration_job_fuzzer measurements_reader_fuzzer)
# Only the targets: the shared library cannot link against clang's sanitizer runtimes.
cmake --build "$build" -j "${ORVIK_JOBS:-$(nproc)}" --target "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
pids=()
for target in "${targets[@]}"; do
  run="$build/runs/$target"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp "$root/fuzz/corpus/$target"/* "$run/corpus/"
  (cd "$run" && exec "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -max_len=65536 -dict="$root/fuzz/service.dict" \
    -print_final_stats=1 corpus >"$run/fuzz.log" 2>&1) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  run="$build/runs/$target"
  code=0
  wait "${pids[$i]}" || code=$?
  echo "== $target (exit $code) =="
  grep -aE '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$run/fuzz.log" || true
  if [ "$code" -ne 0 ] || compgen -G "$run/crash-*" >/dev/null || compgen -G "$run/leak-*" >/dev/null ||
    compgen -G "$run/timeout-*" >/dev/null || compgen -G "$run/oom-*" >/dev/null; then
    echo "finding: see $run/fuzz.log and the files in $run"
    status=1
  fi
done
exit "$status"
