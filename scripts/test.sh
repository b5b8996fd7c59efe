#!/usr/bin/env bash
# The test suite: set-up, then a normal build and an ASan+UBSan build, each
# built and run with ctest (the fuzz corpora are replayed in both), then a
# ThreadSanitizer build of the tests labelled "threads" only. Any failing test
# or sanitizer report fails the run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

jobs="$(nproc)"

# Unoptimised test builds compile three times faster than optimised ones; the
# demo and the benchmarks use their own optimised build (build/release).
test_flags="-O0 -g1 -D_GLIBCXX_ASSERTIONS"

configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=$test_flags" "-DCMAKE_C_FLAGS_DEBUG=$test_flags" \
    -DORVIK_WARNINGS_AS_ERRORS=ON "$@"
  cmake --build "$dir" -j "$jobs"
}

echo "== normal build =="
configure_and_build "$root/build/test"
ctest --test-dir "$root/build/test" -j "$jobs" --output-on-failure

echo "== ASan+UBSan build =="
configure_and_build "$root/build/sanitize" -DORVIK_SANITIZE=ON -DORVIK_BUILD_BENCHMARKS=OFF
reports="$root/build/sanitize/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files as well as failing the process, so one from a child
# process (the emulator, a probe) cannot slip through as a passing test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
status=0
ctest --test-dir "$root/build/sanitize" -j "$jobs" --output-on-failure || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:"
  cat "$reports"/*
  status=1
fi

echo "== ThreadSanitizer build (tests labelled threads) =="
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=$test_flags" "-DCMAKE_C_FLAGS_DEBUG=$test_flags" \
  -DORVIK_WARNINGS_AS_ERRORS=ON -DORVIK_SANITIZE_THREAD=ON -DORVIK_BUILD_BENCHMARKS=OFF
# The library, the emulator and the threaded tests, all under TSan.
cmake --build "$tsan" -j "$jobs" --target orvik_thread_tests
# GCC 12's TSan cannot place its shadow memory when the kernel randomises mmap with
# more bits than it expects ("unexpected memory mapping"); without randomisation it can.
tsan_launch=()
if ! "$tsan/tests/e2e/threads_e2e_test" --gtest_list_tests >/dev/null 2>"$tsan/probe.log" &&
  grep -q "unexpected memory mapping" "$tsan/probe.log"; then
  echo "ThreadSanitizer needs address randomisation off on this kernel: running under setarch -R"
  tsan_launch=(setarch "$(uname -m)" -R)
fi
tsan_reports="$tsan/sanitizer-reports"
rm -rf "$tsan_reports"
mkdir -p "$tsan_reports"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp:log_path=$tsan_reports/tsan"
"${tsan_launch[@]}" ctest --test-dir "$tsan" -L threads -j "$jobs" --output-on-failure || status=$?
if compgen -G "$tsan_reports/*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat "$tsan_reports"/*
  status=1
fi
exit "$status"
