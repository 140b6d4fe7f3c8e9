#!/usr/bin/env bash
# Installs what building and testing need: Debian packages where missing, then the project
# itself with its test extras into the running Python.
set -euo pipefail
cd "$(dirname "$0")/.."

# phylip: its example files and dnadist, which the reader tests run on
packages=(g++ make libgtest-dev libgmock-dev clang-format phylip wordnet-base)
missing=()
for p in "${packages[@]}" ${EXTRA_DEBIAN_PACKAGES:-}; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --upgrade pip >/dev/null 2>&1 || true
python3 -m pip install -q cmake ninja
# distributed: the LocalCluster tests of kelvaran.distributed
python3 -m pip install -q ".[test,distributed]"
