#!/usr/bin/env bash
# Installs every build and test dependency from Debian, only when missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-dev
  libcurl4-openssl-dev nlohmann-json3-dev libboost-json1.81-dev libcpp-httplib-dev libssl-dev openssl
  zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev libyajl-dev # benchmark comparisons only
  binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
