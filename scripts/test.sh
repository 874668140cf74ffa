#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test suite
# (unit, integration and interop) with ctest under the address and
# undefined-behaviour sanitizers, then the shared-state suites under the
# thread sanitizer; then builds every program and benchmark in the release
# build and runs there the suites that only mean something without a
# sanitizer (memory bounds, address-space limits); last, packs the release
# programs into the Debian package and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Cache compilations by paths relative to the checkout, so a clone in another
# folder reuses them.
export CCACHE_BASEDIR="$PWD"
bash scripts/install-deps.sh
# The independent peers the tests drive (js-libp2p, the `ws` client), pinned
# by their lockfiles.
for dir in tests/interop tests/wsclient tests/browser; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

# Every suite (unit, integration against a sanitized node, interop) under
# the address and undefined-behaviour sanitizers. Sanitizer frames are several
# times larger than release frames; the deepest accepted JSON nesting needs
# more than the default 8 MiB stack under them.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build build-asan
(
  ulimit -s 262144
  echo "== address and undefined-behaviour sanitizers"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j2 "$@"
)

# The tests of what several threads share (router, write queue, stores,
# logger, the libp2p host, the DHT and presence, pubsub and gossip, media
# quotas, wake-ups, the HTTP client, call forwarding, and the metrics'
# counters) under the thread sanitizer.
tsan_tests=(router_test wsapi_test kv_test log_test p2p_host_test kad_network_test presence_test federation_test
  pubsub_test metrics_test gossip_test media_test push_test httpclient_test sfu_test webrtc_connection_test)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF >/dev/null
cmake --build build-tsan --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  bin=$(find build-tsan -type f -name "$t" -perm -u+x | head -1)
  echo "== thread sanitizer: $t"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$bin" --gtest_brief=1
done

# The release build: every program and benchmark (what scripts/run-node.sh
# and the benchmarks use), and the suites whose checks a sanitizer voids.
release_tests=(kv_test node_sessions_test)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target programs "${release_tests[@]}"
for t in "${release_tests[@]}"; do
  bin=$(find build -type f -name "$t" -perm -u+x | head -1)
  echo "== release: $t"
  "$bin" --gtest_brief=1
done

# The Debian package from the same release programs: its file list against
# the README's, lintian, and systemd-analyze on its units.
echo "== Debian package"
rm -f build/kestrune_*.deb
cmake --build build --target deb >/dev/null
bash scripts/check-package.sh build/kestrune_*.deb
