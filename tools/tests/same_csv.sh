#!/bin/sh
# The runner's CSV on the shipped example, byte for byte against the one the
# Linux i386 build's runner wrote. Exits 77 (skipped) when that file is
# absent, as when the linux-i386 preset has not been run.
#
#   same_csv.sh REFERENCE.csv OUT.csv [EMULATOR ...] RUNNER ARGS...
# (the runner is given -o OUT.csv after ARGS)
set -eu
reference=$1 out=$2
shift 2
rm -f "$out"
"$@" -o "$out"
if [ ! -f "$reference" ]; then
    echo "no reference $reference (build and test the linux-i386 preset first)"
    exit 77
fi
if ! cmp "$reference" "$out"; then
    diff "$reference" "$out" | head -n 10
    echo "FAIL: $out differs from $reference"
    exit 1
fi
echo "ok: $(wc -l <"$out") lines, the same bytes as $reference"
