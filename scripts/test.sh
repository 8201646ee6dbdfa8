#!/usr/bin/env bash
# Every test: the core and the Python package's extension natively (ctest
# runs the package's tests on the build's extension), then each deliverable
# through its stand-in host (the Linux i386 host tests also under memcheck), the core
# under ASan and UBSan, a one-minute fuzz run of the host entry, the proof
# of the entry and the filter (Frama-C), and the Python package as pip
# installs it, with its tests (its filter checked against the Linux i386
# runner).
# Installs what is missing first. Each workflow stands alone, in any order:
# the outcomes every deliverable must match bit for bit are committed files
# (cmake/golden.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in native linux-i386 windows-i386 solaris-sparc native-sanitize fuzz proof; do
    echo "== $preset"
    cmake --workflow --preset "$preset" --fresh
done

echo "== python"
bash scripts/python_package.sh
ZANTREL_RUN="$(pwd)/build/linux-i386/zantrel-run" PYTHONDONTWRITEBYTECODE=1 \
    .venv/bin/python -m pytest -q -p no:cacheprovider python/tests
