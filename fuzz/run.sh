#!/usr/bin/env bash
# Builds the fuzz harnesses with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for SECONDS (default 60) from its committed seed corpus. New inputs go to a
# scratch corpus under build/; a crash leaves its input in build/fuzz/artifacts and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

for p in clang libclang-rt-14-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
fi

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARAN_BUILD_FUZZERS=ON -DKELVARAN_SANITIZE=address,undefined -DKELVARAN_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)"

mkdir -p "$dir/artifacts"
for fuzzer in graph_ops treerep graph_metric; do
  scratch="$dir/corpus/$fuzzer"
  mkdir -p "$scratch"
  echo "fuzzing $fuzzer for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$dir/${fuzzer}_fuzzer" -max_total_time="$seconds" \
    -max_len=4096 -timeout=20 -artifact_prefix="$dir/artifacts/${fuzzer}-" -print_final_stats=1 \
    "$scratch" "fuzz/corpus/$fuzzer" 2>&1 | grep -E "^(#|stat::|==|SUMMARY|Done)" | tail -n 6
  test "${PIPESTATUS[0]}" -eq 0
done
