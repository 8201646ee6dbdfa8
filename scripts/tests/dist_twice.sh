#!/bin/sh
# The release bundle built twice, in two build folders of different names,
# gives the same bytes; its checksum file checks out; and the second run
# replaces the first run's bundle in place.
#
#   dist_twice.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
bash "$src/scripts/dist.sh" --out "$work/dist" --build-root "$work/first/build" >/dev/null
(cd "$work/dist" && sha256sum --quiet -c SHA256SUMS)
grep -q ' zantrel_lin\.so$' "$work/dist/SHA256SUMS" || { echo "FAIL: no zantrel_lin.so"; exit 1; }
cp -R "$work/dist" "$work/first-bundle"

bash "$src/scripts/dist.sh" --out "$work/dist" \
    --build-root "$work/second/a-longer-build-folder" >/dev/null
if ! cmp "$work/first-bundle/SHA256SUMS" "$work/dist/SHA256SUMS"; then
    diff "$work/first-bundle/SHA256SUMS" "$work/dist/SHA256SUMS" || true
    echo "FAIL: the two bundles differ"
    exit 1
fi
diff -r "$work/first-bundle" "$work/dist"
echo "ok: two builds, identical bundles:"
cat "$work/dist/SHA256SUMS"
