#!/usr/bin/env bash
# The release bundle: each deliverable's library, the public headers, the
# user guide and SHA256SUMS, in the tree's dist/ (or --out DIR), as the
# install rules of each deliverable's build describe them
# (src/CMakeLists.txt). Built in fresh build folders (build/dist/PRESET, or
# under --build-root DIR; only folders it made itself are remade); the same
# sources give the same bytes. Relative folders are the caller's.
#
#   bash scripts/dist.sh [--out DIR] [--build-root DIR]
#
# DIR is made anew; an existing DIR is replaced only if it is empty or an
# earlier bundle, untouched since (its .zantrel-bundle marker present and
# SHA256SUMS listing exactly the files there, with their sums). The new
# bundle is put together beside DIR and the two folders are swapped; the
# old one then goes whole. No name read from a file is ever removed, so
# nothing outside DIR can be touched by what DIR holds.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
src=$(pwd)

presets=(linux-i386 windows-i386 solaris-sparc)
marker=.zantrel-bundle

usage() {
    echo "usage: bash scripts/dist.sh [--out DIR] [--build-root DIR]" >&2
    exit 2
}

out=$src/dist
root=$src/build/dist
while [ $# -gt 0 ]; do
    case $1 in
    --out|--build-root)
        [ $# -ge 2 ] && [ -n "$2" ] || { echo "dist: $1 needs a folder" >&2; usage; }
        if [ "$1" = --out ]; then out=$2; else root=$2; fi
        shift 2 ;;
    -h|--help) sed -n '2,17s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "dist: unknown argument $1" >&2; usage ;;
    esac
done
# Relative folders are the caller's. A trailing separator names the same
# folder (and "link/" the link's target, which the checks must not see
# instead of the link); "." and ".." at the end name a folder by a
# spelling that cannot be swapped.
case $out in /*) ;; *) out=$here/$out ;; esac
while [ "${out%/}" != "$out" ] && [ "$out" != / ]; do out=${out%/}; done
case ${out##*/} in
.|..) echo "dist: --out $out ends in ${out##*/}; name the folder itself" >&2; exit 1 ;;
esac
case $root in /*) ;; *) root=$here/$root ;; esac

refuse() {
    echo "dist: $1; not touching it (remove it yourself, or give another $2)" >&2
    exit 1
}

# An earlier bundle: the marker, only regular files and folders, every file
# but SHA256SUMS listed in it, and every sum right.
earlier_bundle() {
    local dir=$1
    [ -f "$dir/$marker" ] && [ -f "$dir/SHA256SUMS" ] || return 1
    [ -z "$(find "$dir" ! -type f ! -type d -print -quit)" ] || return 1
    # Names SHA256SUMS cannot spell plainly (a line break, a backslash).
    [ -z "$(find "$dir" -name '*[\\
]*' -print -quit)" ] || return 1
    local present listed
    present=$(cd "$dir" && find . -type f ! -path ./SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
    # Every line a sum and a name: sha256sum -c skips others unless --strict.
    ! grep -qv '^[0-9a-f]\{64\}  .' "$dir/SHA256SUMS" || return 1
    listed=$(sed 's/^[0-9a-f]\{64\}  //' "$dir/SHA256SUMS" | LC_ALL=C sort)
    [ "$present" = "$listed" ] || return 1
    # No folder that holds none of the listed files.
    local dirs wanted
    dirs=$(cd "$dir" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)
    wanted=$(printf '%s\n' "$listed" | sed -n 's|/[^/]*$||p' | LC_ALL=C sort -u)
    [ "$dirs" = "$wanted" ] || return 1
    (cd "$dir" && sha256sum --strict --quiet --status -c SHA256SUMS)
}

if [ -e "$out" ] || [ -L "$out" ]; then
    if [ -L "$out" ]; then
        refuse "$out is a symbolic link, not a folder" --out
    elif [ ! -d "$out" ]; then
        refuse "$out exists and is not a folder" --out
    fi
    if [ -n "$(ls -A "$out")" ] && ! earlier_bundle "$out"; then
        refuse "$out is not empty and is not an earlier bundle" --out
    fi
fi

# A build folder of an earlier run of this script (it carries the mark) is
# rebuilt from nothing; anything else there, a developer's own build folder
# included, is left alone.
build_mark=.zantrel-dist-build
for preset in "${presets[@]}"; do
    dir=$root/$preset
    if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -d "$dir" ]; }; then
        refuse "$dir is not a folder" --build-root
    fi
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/$build_mark" ]; then
        refuse "$dir is not empty and is not a build folder of an earlier dist.sh run" --build-root
    fi
done

# Anything that stamps a time takes the last commit's instead.
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH

# The bundle is put together beside its place, then swapped in.
mkdir -p "$(dirname "$out")"
stage=$(mktemp -d "$(dirname "$out")/.dist-stage.XXXXXX")
old=""
cleanup() {
    # An interrupted swap puts the earlier bundle back; if that fails it
    # stays where it is, and says so.
    if [ -n "$old" ] && [ -d "$old/bundle" ]; then
        if [ ! -e "$out" ] && mv -T "$old/bundle" "$out"; then
            rmdir "$old"
        else
            echo "dist: the earlier bundle is in $old/bundle" >&2
        fi
    elif [ -n "$old" ]; then
        rmdir "$old" 2>/dev/null || true
    fi
    rm -rf "$stage"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

for preset in "${presets[@]}"; do
    dir=$root/$preset
    echo "dist: building $preset in $dir"
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "build folder of scripts/dist.sh; it may remove and remake this folder" >"$dir/$build_mark"
    cmake --preset "$preset" -B "$dir" >/dev/null
    cmake --build "$dir" --target zantrel >/dev/null
    cmake --install "$dir" --component bundle --prefix "$stage" >/dev/null
done

echo "zantrel release bundle, made by scripts/dist.sh; SHA256SUMS lists its files." >"$stage/$marker"
chmod -R u=rwX,go=rX "$stage"
(cd "$stage" && find . -type f ! -path ./SHA256SUMS -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 sha256sum >SHA256SUMS)

if [ -d "$out" ]; then
    # Empty, or an earlier bundle (checked above). It is moved aside, looked
    # at again there (it may have changed during the build), and removed
    # whole only once the new bundle is in its place.
    old=$(mktemp -d "$(dirname "$out")/.dist-old.XXXXXX")
    mv -T "$out" "$old/bundle"
    if [ -n "$(ls -A "$old/bundle")" ] && ! earlier_bundle "$old/bundle"; then
        mv -T "$old/bundle" "$out" && rmdir "$old" && old=""
        refuse "$out changed during the build and is no longer an earlier bundle" --out
    fi
fi
mv -T "$stage" "$out"
if [ -n "$old" ]; then
    rm -rf "$old"
    old=""
fi
trap - EXIT
echo "dist: $out"
cat "$out/SHA256SUMS"
