#!/usr/bin/env bash
# Installs the project with its plotting and graph extras, then runs the main job: the
# bundled karate club network and taxa matrix embedded as trees, written to ./kelvaran-demo
# in the folder the script is run from.
set -euo pipefail
(cd "$(dirname "$0")/.." && python3 -m pip install -q ".[plot,graphs]")
kelvaran demo "$@"
