#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: it asks apt only
# for what is missing, and says nothing when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build ccache g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libsodium-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev
  python3 python3-spake2 iproute2 util-linux
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
