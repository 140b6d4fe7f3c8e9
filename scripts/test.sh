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

python3 -m pytest
