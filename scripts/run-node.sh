#!/usr/bin/env bash
# Installs the build dependencies, builds the node and runs it with its
# built-in defaults (WebSocket on :8765, storage in ./data). Extra arguments
# are passed to the node.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache compilations by paths relative to the checkout, so a clone in another
# folder reuses them.
export CCACHE_BASEDIR="$PWD"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target node
exec ./build/cmd/node/node "$@"
