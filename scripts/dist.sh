#!/usr/bin/env bash
# The release bundle: the library of every deliverable listed below whose
# preset this tree has, the public headers, the user guide and SHA256SUMS,
# in dist/ (or --out DIR). Built in fresh build folders (build/dist/PRESET,
# or under --build-root DIR); the same sources give the same bytes.
#
#   bash scripts/dist.sh [--out DIR] [--build-root DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

# The deliverables: configure preset and the library file it builds.
deliverables=(
    "linux-i386 zantrel_lin.so"
    "windows-i386 zantrel.dll"
    "solaris-sparc zantrel_sun.so"
)

out=$src/dist
root=$src/build/dist
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift 2 ;;
    --build-root) root=$2; shift 2 ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "dist: unknown argument $1" >&2; exit 2 ;;
    esac
done

# Only a folder that is empty or an earlier bundle is replaced.
if [ -d "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -f "$out/SHA256SUMS" ]; then
    echo "dist: $out exists and is not a bundle; not replacing it" >&2
    exit 1
fi

# Anything that stamps a time takes the last commit's instead.
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

presets=$(cmake --list-presets=configure | sed -n 's/^ *"\([^"]*\)".*/\1/p')
libraries=()
for entry in "${deliverables[@]}"; do
    read -r preset file <<<"$entry"
    if ! grep -qx "$preset" <<<"$presets"; then
        echo "dist: no preset $preset in this tree; $file left out"
        continue
    fi
    echo "dist: building $file ($preset) in $root/$preset"
    rm -rf "${root:?}/$preset"
    cmake --preset "$preset" -B "$root/$preset" >/dev/null
    cmake --build "$root/$preset" --target zantrel >/dev/null
    libraries+=("$root/$preset/$file")
done
[ ${#libraries[@]} -gt 0 ] || { echo "dist: no deliverable built" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out/include"
install -m 0644 "${libraries[@]}" "$out/"
install -m 0644 include/filter.h include/host_api.h "$out/include/"
install -m 0644 docs/GUIDE.md "$out/GUIDE.md"
(cd "$out" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
     xargs sha256sum >SHA256SUMS)
echo "dist: $out"
cat "$out/SHA256SUMS"
