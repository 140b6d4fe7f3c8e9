#!/usr/bin/env bash
# Installs everything, then runs every test: the C++ unit tests through CTest and the Python
# tests through pytest. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/tests -G Ninja -DKELVARAN_BUILD_TESTS=ON -DKELVARAN_WERROR=ON >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

# The same C++ tests under ThreadSanitizer, and under AddressSanitizer with
# UndefinedBehaviorSanitizer (leak detection on); any report fails the run.
for sanitizers in thread address,undefined; do
  dir="build/tests-${sanitizers//,/-}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARAN_BUILD_TESTS=ON \
    -DKELVARAN_WERROR=ON -DKELVARAN_SANITIZE="$sanitizers" >/dev/null
  cmake --build "$dir" -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1 ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

python3 -m pytest

# The Python tests once more against a module built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the interpreter running with their runtimes preloaded. Leak
# detection stays off here: the interpreter keeps memory until exit.
python3 -m pip install -q --no-deps --target build/sanitized-module . \
  -Ccmake.define.KELVARAN_SANITIZE=address,undefined -Cbuild-dir=build/sanitized-wheel
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONPATH=build/sanitized-module python3 -m pytest -p no:cacheprovider

# The fuzz harnesses, a minute each, from their seed corpora.
bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
