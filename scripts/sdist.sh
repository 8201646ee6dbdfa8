#!/usr/bin/env bash
# The Python package's source distribution: zantrel-VERSION.tar.gz in
# build/sdist (or DIR), with what its CMake build reads (MANIFEST.in), so
# that pip builds it offline anywhere. Nothing is written in the source tree:
# the package's metadata is made in a temporary folder. (dist/ is the release
# bundle's, scripts/dist.sh.) A relative DIR is the caller's.
#
#   bash scripts/sdist.sh [DIR]
set -euo pipefail
out=${1:-}
here=$(pwd)
cd "$(dirname "$0")/.."
case $out in
    "") out=$(pwd)/build/sdist ;;
    /*) ;;
    *) out=$here/$out ;;
esac
mkdir -p "$out"
meta=$(mktemp -d)
trap 'rm -rf "$meta"' EXIT
/usr/bin/python3 setup.py -q egg_info --egg-base "$meta" sdist --dist-dir "$out"
echo "sdist: $(ls "$out"/zantrel-*.tar.gz)"
