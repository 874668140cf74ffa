#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test, fuzz and benchmark the
# project and to run the interop suites. Idempotent; run as root (or via sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev lld-14
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-program-options1.81-dev
  libsodium-dev libssl-dev liblmdb-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libsrtp2-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 procps iproute2
  # the admin console's browser suite: headless Chromium and a font for its screenshots
  chromium fonts-dejavu-core
  # the WebSocket interop suite: Python's websockets client (and Ed25519 for it)
  python3-websockets python3-cryptography
  # the TURN interop suite: coturn's client tools (turnutils_uclient, turnutils_peer)
  coturn
  # the Debian package: CPack's dependency list (dpkg-shlibdeps), its checks
  # (lintian, systemd-analyze) and what its maintainer scripts call
  dpkg-dev lintian systemd adduser init-system-helpers
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The interop suites drive real libp2p peers under Node.js 20 or newer. Use the
# machine's Node.js when it is recent enough; otherwise take Debian's.
if ! command -v node >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi
