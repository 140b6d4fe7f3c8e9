#!/usr/bin/env bash
# Installs the programs bench/compare.py measures treerep against. A tool that cannot be
# installed is only reported: compare.py skips whatever it does not find.
set -u

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for pkg in quicktree clearcut time; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update -qq || echo "apt-get update failed" >&2
    for pkg in "${missing[@]}"; do
        $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$pkg" \
            || echo "could not install the Debian package $pkg" >&2
    done
fi

python -c "import skbio" 2>/dev/null || python -m pip install -q scikit-bio \
    || echo "could not install scikit-bio" >&2

for tool in quicktree clearcut /usr/bin/time; do
    command -v "$tool" >/dev/null && echo "found $tool" || echo "missing $tool"
done
python -c "import skbio; print('found scikit-bio', skbio.__version__)" 2>/dev/null \
    || echo "missing scikit-bio"
