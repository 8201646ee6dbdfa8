#!/bin/sh
# The release bundle built twice, in two build folders of different names,
# gives the same bytes; its checksum file checks out.
#
#   dist_twice.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
bash "$src/scripts/dist.sh" --out "$work/first/dist" --build-root "$work/first/build" >/dev/null
bash "$src/scripts/dist.sh" --out "$work/second-bundle/dist" \
    --build-root "$work/second-bundle/a-longer-build-folder" >/dev/null

(cd "$work/first/dist" && sha256sum --quiet -c SHA256SUMS)
grep -q ' zantrel_lin\.so$' "$work/first/dist/SHA256SUMS" || { echo "FAIL: no zantrel_lin.so"; exit 1; }
if ! cmp "$work/first/dist/SHA256SUMS" "$work/second-bundle/dist/SHA256SUMS"; then
    diff "$work/first/dist/SHA256SUMS" "$work/second-bundle/dist/SHA256SUMS" || true
    echo "FAIL: the two bundles differ"
    exit 1
fi
diff -r "$work/first/dist" "$work/second-bundle/dist"
echo "ok: two builds, identical bundles:"
cat "$work/first/dist/SHA256SUMS"
