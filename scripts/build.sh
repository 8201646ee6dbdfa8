#!/usr/bin/env bash
# Set-up, the deliverables (zantrel_lin.so, zantrel.dll, zantrel_sun.so), the main
# job: the worked example through the real zantrel_lin.so in the stand-in host,
# and the Python package installed into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux-i386
cmake --build --preset linux-i386
cmake --preset windows-i386
cmake --build --preset windows-i386
cmake --preset solaris-sparc
cmake --build --preset solaris-sparc
build/linux-i386/standin/run_example build/linux-i386/zantrel_lin.so
bash scripts/python_package.sh
