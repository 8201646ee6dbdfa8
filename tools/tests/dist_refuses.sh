#!/bin/sh
# scripts/dist.sh refuses, before it builds anything, an output it did not
# make, and leaves it exactly as it was; a missing option value gets the
# usage line.
#
#   dist_refuses.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail=0

# dist.sh ARGS... must exit non-zero, say WORDS on standard error, and leave
# WORK_DIR's contents as they were.
refused() {
    words=$1
    shift
    before=$(cd "$work" && find . -exec ls -ld --time-style=+%s {} + | sort; find . -type f -exec sha256sum {} + | sort)
    if bash "$src/scripts/dist.sh" "$@" >"$work.out" 2>"$work.err"; then
        echo "FAIL: dist.sh $* succeeded"; fail=1; return
    fi
    grep -q -- "$words" "$work.err" || { echo "FAIL: dist.sh $*: no '$words' in:"; cat "$work.err"; fail=1; }
    after=$(cd "$work" && find . -exec ls -ld --time-style=+%s {} + | sort; find . -type f -exec sha256sum {} + | sort)
    [ "$before" = "$after" ] || { echo "FAIL: dist.sh $* changed $work"; fail=1; }
    echo "ok: dist.sh $*: $(head -n 1 "$work.err")"
}

# A user's folder that happens to hold a SHA256SUMS.
mkdir -p "$work/mine/photos"
echo jpeg >"$work/mine/photos/a.jpg"
echo notes >"$work/mine/notes.txt"
(cd "$work/mine" && sha256sum notes.txt >SHA256SUMS)
refused "not an earlier bundle" --out "$work/mine" --build-root "$work/build"

# An earlier bundle with a file of the user's added, with a file edited, and
# with an extra empty folder.
mkdir -p "$work/added/include" "$work/edited/include" "$work/folder/include"
for d in added edited folder; do
    echo "zantrel release bundle" >"$work/$d/.zantrel-bundle"
    echo "header" >"$work/$d/include/filter.h"
    (cd "$work/$d" && sha256sum .zantrel-bundle include/filter.h >SHA256SUMS)
done
echo notes >"$work/added/notes.txt"
echo "my edit" >>"$work/edited/include/filter.h"
mkdir "$work/folder/photos"
for d in added edited folder; do
    refused "not an earlier bundle" --out "$work/$d" --build-root "$work/build"
done

# Not a folder; a build root that is not a build folder.
echo text >"$work/file"
refused "not a folder" --out "$work/file" --build-root "$work/build"
mkdir -p "$work/root/linux-i386"
echo mine >"$work/root/linux-i386/notes.txt"
refused "not a build folder" --out "$work/new" --build-root "$work/root"
# A developer's own CMake build folder under the build root.
mkdir -p "$work/devroot/windows-i386"
echo "CMAKE_PROJECT_NAME:STATIC=zantrel" >"$work/devroot/windows-i386/CMakeCache.txt"
refused "not a build folder" --out "$work/new" --build-root "$work/devroot"

# Option values missing.
refused "usage:" --out
refused "usage:" --out "$work/new" --build-root
refused "usage:" --bundle

[ ! -e "$work/new" ] || { echo "FAIL: $work/new was made"; fail=1; }
[ ! -e "$work/build" ] || { echo "FAIL: $work/build was made"; fail=1; }
exit $fail
