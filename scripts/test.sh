#!/usr/bin/env bash
# The test suite: set-up, then a normal build and an ASan+UBSan build, each
# built and run with ctest (the fuzz corpora are replayed in both), then a
# ThreadSanitizer build of the tests labelled "threads" only. Any failing test,
# build or sanitizer report fails the run. Every phase runs; the last line sums
# them up ("N passed, M failed") and the exit status is 0 only when M is 0.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" test

jobs="${ORVIK_JOBS:-$(nproc)}"
export ORVIK_JOBS="$jobs"

# Unoptimised test builds compile three times faster than optimised ones; the
# demo and the benchmarks use their own optimised build (build/release).
test_flags="-O0 -g1 -D_GLIBCXX_ASSERTIONS"

# Each phase's figures, for the summary at the end.
summary=()
total_passed=0
total_failed=0
record() {
  local phase="$1" passed="$2" failed="$3" note="${4:-}"
  summary+=("$phase: $passed passed, $failed failed${note:+ ($note)}")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# run_ctest <phase> <command running ctest...>: runs it and records ctest's counts.
run_ctest() {
  local phase="$1" log
  shift
  log="$(mktemp)"
  "$@" 2>&1 | tee "$log" || true
  local counts passed=0 failed=1 note=""
  counts="$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)" || true
  rm -f "$log"
  if [ -n "$counts" ]; then
    failed="${counts%% *}"
    passed=$((${counts##* } - failed))
  else
    note="ctest gave no result"
  fi
  record "$phase" "$passed" "$failed" "$note"
}

configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=$test_flags" "-DCMAKE_C_FLAGS_DEBUG=$test_flags" \
    -DORVIK_WARNINGS_AS_ERRORS=ON "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
}

echo "== normal build =="
if configure_and_build "$root/build/test"; then
  run_ctest "normal build" ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure
else
  record "normal build" 0 1 "build failed"
fi

echo "== ASan+UBSan build =="
sanitize_built=1
configure_and_build "$root/build/sanitize" -DORVIK_SANITIZE=ON -DORVIK_BUILD_BENCHMARKS=OFF ||
  sanitize_built=0
reports="$root/build/sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files as well as failing the process, so one from a child
# process (the emulator, a probe) cannot slip through as a passing test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
if [ "$sanitize_built" -eq 1 ]; then
  run_ctest "ASan+UBSan build" ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure
  if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:"
    cat "$reports"/*
    record "ASan+UBSan build" 0 1 "sanitizer reports above"
  fi
else
  record "ASan+UBSan build" 0 1 "build failed"
fi

echo "== ThreadSanitizer build (tests labelled threads) =="
tsan="$root/build/tsan"
# The library, the emulator and the threaded tests, all under TSan.
if cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=$test_flags" "-DCMAKE_C_FLAGS_DEBUG=$test_flags" \
  -DORVIK_WARNINGS_AS_ERRORS=ON -DORVIK_SANITIZE_THREAD=ON -DORVIK_BUILD_BENCHMARKS=OFF &&
  cmake --build "$tsan" -j "$jobs" --target orvik_thread_tests; then
  run_tsan=1
else
  run_tsan=0
  record "ThreadSanitizer build" 0 1 "build failed"
fi
# GCC 12's TSan cannot place its shadow memory when the kernel randomises mmap with
# more bits than it expects ("unexpected memory mapping"); without randomisation it can.
tsan_launch=()
if [ "$run_tsan" -eq 1 ] && ! "$tsan/tests/e2e/threads_e2e_test" --gtest_list_tests >/dev/null 2>"$tsan/probe.log" &&
  grep -q "unexpected memory mapping" "$tsan/probe.log"; then
  echo "ThreadSanitizer needs address randomisation off on this kernel: running under setarch -R"
  tsan_launch=(setarch "$(uname -m)" -R)
fi
tsan_reports="$tsan/sanitizer-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$tsan_reports/tsan"
if [ "$run_tsan" -eq 1 ]; then
  run_ctest "ThreadSanitizer build" ${tsan_launch[@]+"${tsan_launch[@]}"} \
    ctest --test-dir "$tsan" -L threads -j "$jobs" --output-on-failure
  if compgen -G "$tsan_reports/*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$tsan_reports"/*
    record "ThreadSanitizer build" 0 1 "sanitizer reports above"
  fi
fi

echo "== summary =="
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
