#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target orv_fuzzers

shopt -s nullglob
targets=(build-fuzz/bin/fuzz_*)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no targets built"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t")
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  seeds=()
  [[ -d "tests/fuzz/corpus/$name" ]] && seeds=("tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -print_final_stats=0 "$work" "${seeds[@]}" 2> "build-fuzz/$name.log" \
    || { tail -n 60 "build-fuzz/$name.log"; echo "fuzz: $name FAILED"; exit 1; }
  tail -n 1 "build-fuzz/$name.log"
done
