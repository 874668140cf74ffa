#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test suite
# (unit, integration and interop) with ctest. The codec and store unit tests
# also run under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache compilations by paths relative to the checkout, so a clone in another
# folder reuses them.
export CCACHE_BASEDIR="$PWD"
bash scripts/install-deps.sh
# The independent peers the tests drive (js-libp2p, the `ws` client), pinned
# by their lockfiles.
for dir in tests/interop tests/wsclient; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

# Codecs and stores under the sanitizers. (The libp2p codecs run under them
# as libFuzzer targets, scripts/fuzz.sh.)
sanitized=(base_test json_test protocol_test crypto_test kv_test homenode_test invites_test
           revocations_test router_test)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build build-asan --target "${sanitized[@]}"
# Sanitizer frames are several times larger than release frames; the deepest
# accepted JSON nesting needs more than the default 8 MiB stack under them.
(
  ulimit -s 262144
  for t in "${sanitized[@]}"; do
    bin=$(find build-asan -type f -name "$t" -perm -u+x | head -1)
    echo "== sanitizers: $t"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$bin" --gtest_brief=1
  done
)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j2 "$@"
