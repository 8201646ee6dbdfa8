#!/usr/bin/env bash
# Every test: the core natively, then each deliverable through its
# stand-in host. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in native linux-i386; do
    echo "== $preset"
    cmake --workflow --preset "$preset" --fresh
done
