#!/bin/sh
# Runs a command that writes FRESH, then compares FRESH with the committed
# GOLDEN (--compare) or puts it in GOLDEN's place (--update). See
# cmake/golden.cmake.
#
#   golden.sh --compare|--update GOLDEN FRESH PROGRAM ARGS...
set -eu
if [ $# -lt 4 ] || { [ "$1" != --compare ] && [ "$1" != --update ]; }; then
    echo "usage: golden.sh --compare|--update GOLDEN FRESH PROGRAM ARGS..." >&2
    exit 2
fi
mode=$1 golden=$2 fresh=$3
shift 3
rm -f "$fresh"
"$@"
if [ ! -f "$fresh" ]; then
    echo "FAIL: the command did not write $fresh" >&2
    exit 1
fi
if [ "$mode" = --update ]; then
    if cmp -s "$golden" "$fresh"; then
        echo "unchanged: $golden"
    else
        cp "$fresh" "$golden"
        echo "updated: $golden"
    fi
    exit 0
fi
if ! cmp -s "$golden" "$fresh"; then
    diff -u "$golden" "$fresh" | head -n 40 || true
    echo "FAIL: $fresh differs from the committed $golden"
    echo "(if the change is meant: cmake --build --preset linux-i386 --target update-golden)"
    exit 1
fi
echo "ok: $fresh has the same bytes as $golden"
