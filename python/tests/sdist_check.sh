#!/bin/sh
# The source distribution builds and installs offline, away from the tree:
# scripts/sdist.sh writes it without leaving anything in the source folder,
# and pip (no index, no build isolation) installs it into a fresh
# environment over Debian's python3, whose zantrel then loads its extension
# and carries the project's version.
#   sh sdist_check.sh SOURCE_DIR WORK_DIR VERSION
set -eu
src=$1 work=$2 version=$3
rm -rf "$work"
mkdir -p "$work"
before=$(cd "$src" && git status --porcelain --ignored -- . ':!build' ':!.venv' ':!dist' 2>/dev/null || true)
bash "$src/scripts/sdist.sh" "$work/sdist"
after=$(cd "$src" && git status --porcelain --ignored -- . ':!build' ':!.venv' ':!dist' 2>/dev/null || true)
if [ "$before" != "$after" ]; then
    echo "sdist_check: scripts/sdist.sh left files in the source tree:" >&2
    printf '%s\n' "$after" >&2
    exit 1
fi
tarball=$work/sdist/zantrel-$version.tar.gz
[ -f "$tarball" ] || { echo "sdist_check: no $tarball" >&2; exit 1; }
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
# From an empty folder, so nothing of the tree can be imported instead.
mkdir "$work/run"
cd "$work/run"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$tarball"
"$work/venv/bin/python" - "$version" <<'PY'
import os, sys
import zantrel, zantrel._core
site = os.path.dirname(os.path.dirname(zantrel.__file__))
assert site.endswith("site-packages"), zantrel.__file__
assert os.path.dirname(zantrel._core.__file__) == os.path.dirname(zantrel.__file__)
assert zantrel.__version__ == sys.argv[1], (zantrel.__version__, sys.argv[1])
print("sdist_check: zantrel", zantrel.__version__, "from", site)
PY
rm -rf "$work"
