#!/usr/bin/env bash
# Installs everything, then runs every test: the C++ unit tests through CTest and the Python
# tests through pytest. Exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The C++ sources keep the committed .clang-format style.
clang-format --dry-run -Werror src/*/*.[ch]pp tests/cpp/*/*.[ch]pp fuzz/*.[ch]pp

jobs=$(nproc 2>/dev/null || echo 2)
# The C++ tests plain, under ThreadSanitizer, and under AddressSanitizer with
# UndefinedBehaviorSanitizer (leak detection on), each from its CMake preset; any report fails
# the run.
for preset in dev tsan asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1 ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --preset "$preset" -j "$jobs"
done

# The package's type hints and lint, the Python sources' format, then the Python tests.
python3 -m mypy
python3 -m ruff check python tests bench
python3 -m ruff format --check python tests bench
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
