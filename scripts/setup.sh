#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, only those missing:
#   scripts/setup.sh demo   building the libraries, the emulator and the example host (run.sh)
#   scripts/setup.sh test   the demo's packages and the test tools (test.sh; the default)
#   scripts/setup.sh fuzz   the demo's packages and clang with its libFuzzer runtime (fuzz.sh)
set -euo pipefail

purpose="${1:-test}"
demo=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libboost-json1.81-dev libssl-dev openssl
  libcpp-httplib-dev zlib1g-dev libbrotli-dev
)
case "$purpose" in
demo) packages=("${demo[@]}") ;;
test)
  packages=("${demo[@]}" git binutils libgtest-dev libgmock-dev libbenchmark-dev
    libsimdjson-dev libyajl-dev # benchmark comparisons only
    file dpkg-dev lintian abigail-tools)
  ;;
fuzz) packages=("${demo[@]}" clang libclang-rt-dev) ;;
*)
  echo "usage: $0 [demo|test|fuzz]" >&2
  exit 2
  ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing for $purpose: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
