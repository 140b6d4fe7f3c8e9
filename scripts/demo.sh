#!/usr/bin/env bash
# Installs the project and runs the main job on the bundled data.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q .
python3 examples/karate.py
