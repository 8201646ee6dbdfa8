#!/bin/sh
# scripts/dist.sh against hostile output folders, one table: what it did
# not make it refuses before it builds anything, leaving the folder exactly
# as it was; an earlier bundle it replaces, whatever names it holds, and
# nothing outside --out changes (it never removes a name read from a file).
# A missing option value gets the usage line.
#
#   dist_hostile.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
fail=0

# Every name under the folder with its type, size and sum (times aside:
# a folder's changes when dist.sh makes its stage beside --out).
state() {
    (cd "$1" && find . ! -path "./$2" ! -path "./$2/*" -printf '%y %s %p\n' | LC_ALL=C sort &&
        find . ! -path "./$2/*" -type f -exec sha256sum {} + | LC_ALL=C sort)
}

# refused WORDS ARGS...: dist.sh must exit non-zero, say WORDS on standard
# error, and leave WORK_DIR as it was, times included.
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

# replaced CASE: $work/CASE/E is an earlier bundle; dist.sh must replace it
# by a bundle that checks out and holds nothing else, and leave every other
# file under $work/CASE as it was.
replaced() {
    dir=$work/$1
    before=$(state "$dir" E)
    if ! bash "$src/scripts/dist.sh" --out "$dir/E" --build-root "$work/build" >"$work.out" 2>"$work.err"; then
        echo "FAIL: $1: dist.sh failed:"; cat "$work.err"; fail=1
    fi
    after=$(state "$dir" E)
    if [ "$before" != "$after" ]; then
        echo "FAIL: $1: files outside --out changed:"
        printf '%s\n' "$before" >"$work.before"
        printf '%s\n' "$after" | diff "$work.before" - || true
        fail=1
    fi
    if ! (cd "$dir/E" && sha256sum --quiet -c SHA256SUMS); then
        echo "FAIL: $1: the new bundle does not check out"; fail=1
    fi
    listed=$(cd "$dir/E" && sed 's/^[0-9a-f]\{64\}  //' SHA256SUMS | LC_ALL=C sort)
    present=$(cd "$dir/E" && find . -type f ! -path ./SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort)
    [ "$listed" = "$present" ] || { echo "FAIL: $1: the bundle holds more than it lists"; fail=1; }
    leftovers=$(cd "$dir" && find . -maxdepth 1 -name '.dist-*')
    [ -z "$leftovers" ] || { echo "FAIL: $1: left behind: $leftovers"; fail=1; }
    echo "ok: $1: replaced, nothing around it changed"
}

# An earlier bundle in $1 listing the files given after it (made there).
bundle() {
    d=$1
    shift
    mkdir -p "$d"
    echo "zantrel release bundle" >"$d/.zantrel-bundle"
    for f in "$@"; do
        mkdir -p "$d/$(dirname "$f")"
        echo "content of $f" >"$d/$f"
    done
    (cd "$d" && sha256sum .zantrel-bundle "$@" >SHA256SUMS)
}

# A user's folder that happens to hold a SHA256SUMS.
mkdir -p "$work/mine/photos"
echo jpeg >"$work/mine/photos/a.jpg"
echo notes >"$work/mine/notes.txt"
(cd "$work/mine" && sha256sum notes.txt >SHA256SUMS)
refused "not an earlier bundle" --out "$work/mine" --build-root "$work/build"

# An earlier bundle with a file of the user's added, with a file edited, and
# with an extra empty folder.
for d in added edited folder; do
    bundle "$work/$d" include/filter.h
done
echo notes >"$work/added/notes.txt"
echo "my edit" >>"$work/edited/include/filter.h"
mkdir "$work/folder/photos"
for d in added edited folder; do
    refused "not an earlier bundle" --out "$work/$d" --build-root "$work/build"
done

# Listed names that lead out of the folder, or are absent; a link inside,
# to a file outside; a name with a line break; the folder itself a link.
echo "outside" >"$work/victim"
bundle "$work/up" include/filter.h
(cd "$work/up" && sha256sum ../victim >>SHA256SUMS)
refused "not an earlier bundle" --out "$work/up" --build-root "$work/build"
bundle "$work/absolute" include/filter.h
(cd "$work/absolute" && sha256sum "$work/victim" >>SHA256SUMS)
refused "not an earlier bundle" --out "$work/absolute" --build-root "$work/build"
bundle "$work/linked" include/filter.h
ln -s ../victim "$work/linked/victim"
(cd "$work/linked" && sha256sum .zantrel-bundle include/filter.h victim >SHA256SUMS)
refused "not an earlier bundle" --out "$work/linked" --build-root "$work/build"
bundle "$work/newline" include/filter.h "a
b"
refused "not an earlier bundle" --out "$work/newline" --build-root "$work/build"
ln -s added "$work/link-to-bundle"
refused "not a folder" --out "$work/link-to-bundle" --build-root "$work/build"
refused "$work/link-to-bundle is a symbolic link, not a folder" --out "$work/link-to-bundle/" --build-root "$work/build"
# A line with a name and no sum, which sha256sum -c skips without --strict:
# the user's file it names is not the bundle's.
bundle "$work/unsummed" include/filter.h
echo notes >"$work/unsummed/notes.txt"
echo "notes.txt" >>"$work/unsummed/SHA256SUMS"
refused "not an earlier bundle" --out "$work/unsummed" --build-root "$work/build"
# The folder spelt with a final "." or "..".
refused "ends in .; name the folder itself" --out "$work/added/." --build-root "$work/build"
refused "ends in ..; name the folder itself" --out "$work/added/sub/.." --build-root "$work/build"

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

# Earlier bundles whose names, split at blanks, would name files outside:
# "x ../victim" (a folder "x .."), and "x /an/absolute/path" (folders "x ",
# then the path's folders, each holding a listed file so that the bundle
# has no unlisted folder).
mkdir -p "$work/blank-dot-dot"
echo "beside the bundle" >"$work/blank-dot-dot/victim"
bundle "$work/blank-dot-dot/E" "x ../victim"
replaced blank-dot-dot

mkdir -p "$work/blank-absolute"
echo "far from the bundle" >"$work/blank-absolute/victim"
abs=$work/blank-absolute
names="x $abs/victim" path="x "
for part in $(printf '%s' "${abs#/}" | tr '/' ' '); do
    names="$names
${path}/zantrel-filler"
    path="$path/$part"
done
old_ifs=$IFS
IFS='
'
# shellcheck disable=SC2086
bundle "$work/blank-absolute/E" $names
IFS=$old_ifs
replaced blank-absolute

# An empty folder and an earlier bundle of dist.sh's own: replaced.
mkdir -p "$work/empty/E"
replaced empty
exit $fail
