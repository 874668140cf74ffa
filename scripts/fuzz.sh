#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [target-name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
filter="${2:-}"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKESTRUNE_FUZZ=ON -DKESTRUNE_BENCH=OFF >/dev/null
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
for t in $targets; do
  [[ -n "$filter" && "$t" != *"$filter"* ]] && continue
  cmake --build build-fuzz --target "$t" >/dev/null
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t (${secs}s)"
  "$bin" -max_total_time="$secs" -print_final_stats=1 "$corpus" 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' || true
done
