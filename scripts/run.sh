#!/usr/bin/env bash
# The demo: set up, build, start the local service emulator on a free loopback port, run the
# example host on the Bell circuit, show the result and stop the emulator again.
# --tls serves HTTPS with a certificate made at start, trusted through ORVIK_CA_BUNDLE.
# Other arguments go to the example host, e.g. --calibrate, --shots 4000, --qc-alias quill or
# --qdmi 1.4 (the QDMI 1.4 library and its functions instead of QDMI 1.3's).
set -euo pipefail

tls=()
host_args=()
for arg in "$@"; do
  if [ "$arg" = "--tls" ]; then
    tls=(--tls)
  else
    host_args+=("$arg")
  fi
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVIK_BUILD_DIR:-$root/build/release}"

"$root/scripts/setup.sh" demo
# The demo's packages hold no GoogleTest: a new build starts without the tests (configure
# it again with -DORVIK_BUILD_TESTS=ON for the benchmarks that use the test fixtures).
# Warnings stay warnings here; the test builds turn them into errors.
first_configure=()
[ -f "$build/CMakeCache.txt" ] || first_configure=(-DORVIK_BUILD_TESTS=OFF)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVIK_WARNINGS_AS_ERRORS=OFF ${first_configure[@]+"${first_configure[@]}"} --log-level=WARNING
cmake --build "$build" -j "$(nproc)" --target orvik-qdmi-device orvik-qdmi14-device orvik-emulator \
  orvik-example-host

emulator_pid=""
stop_emulator() {
  if [ -n "$emulator_pid" ]; then
    kill "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
# Every way out stops the emulator; a signal ends the script through the EXIT trap.
trap stop_emulator EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log="$build/emulator.log"
# The emulator prints its base URL as its first line; --exit-after is a backstop only.
coproc EMULATOR {
  exec "$build/emulator/orvik-emulator" --port 0 --step-ms 100 --exit-after 900 ${tls[@]+"${tls[@]}"} 2>"$log"
}
emulator_pid="$EMULATOR_PID"
if ! read -r -t 20 base_url <&"${EMULATOR[0]}"; then
  echo "The emulator did not start; see $log" >&2
  exit 1
fi
if [ ${#tls[@]} -gt 0 ]; then
  # The second line names the emulator's certificate.
  if ! read -r -t 20 ca_line <&"${EMULATOR[0]}"; then
    echo "The emulator did not name its certificate; see $log" >&2
    exit 1
  fi
  export ORVIK_CA_BUNDLE="${ca_line#ca: }"
fi
echo "Emulator listening on $base_url (request log: $log)"
[ -z "${ORVIK_CA_BUNDLE:-}" ] || echo "Trusting its certificate through ORVIK_CA_BUNDLE=$ORVIK_CA_BUNDLE"
echo

ORVIK_CPP_API_LOG_LEVEL="${ORVIK_CPP_API_LOG_LEVEL:-ERROR}" \
  "$build/examples/orvik-example-host" \
  --base-url "$base_url" --circuit "$root/examples/bell.json" --shots 1000 ${host_args[@]+"${host_args[@]}"}
