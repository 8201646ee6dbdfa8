#!/usr/bin/env bash
# The Python package: a virtual environment at .venv over Debian's python3
# (--system-site-packages, so Debian's numpy, scipy, statsmodels and
# matplotlib serve) with zantrel built and installed into it offline.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -e .venv ]; then
    /usr/bin/python3 -m venv --system-site-packages .venv
elif ! grep -qx 'home = /usr/bin' .venv/pyvenv.cfg 2>/dev/null ||
     ! grep -qx 'include-system-site-packages = true' .venv/pyvenv.cfg; then
    echo "python: .venv exists but is not a --system-site-packages environment over" \
         "/usr/bin/python3; remove it or move it away, then run this again" >&2
    exit 1
fi
# Offline: the build tools and the dependencies must already be there (setup.sh).
# scikit-build runs the project's CMake build (setup.py) in _skbuild; what
# it leaves in the source folder is not needed again. (An sdist that builds
# anywhere: scripts/sdist.sh.)
trap 'rm -rf _skbuild python/zantrel.egg-info' EXIT
.venv/bin/pip install --quiet --no-build-isolation --no-index .
.venv/bin/python -c "import zantrel; print('python: zantrel', zantrel.__version__, 'in .venv')"
