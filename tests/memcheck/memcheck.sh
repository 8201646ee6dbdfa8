#!/bin/sh
# Runs a test program under valgrind's memcheck; any memcheck error (invalid
# read or write, use of an uninitialised value, a definite leak) fails.
#
# The stand-in host then hands out plain heap blocks of the exact size
# (STANDIN_UNDER_MEMCHECK=1), which memcheck guards itself, instead of blocks
# against no-access pages; the tests that fault on purpose stand aside. The
# jumps out of the host services are ordinary longjmps, which memcheck
# follows; nothing is suppressed.
#
# Memcheck on i386 needs the symbols of the 32-bit dynamic linker, from the
# package libc6-dbg:i386 (scripts/setup.sh installs it).
#
#   memcheck.sh VALGRIND PROGRAM [ARGS...]
set -u
valgrind=$1
shift
log=$(mktemp)
trap 'rm -f "$log"' EXIT
STANDIN_UNDER_MEMCHECK=1 "$valgrind" --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --track-origins=yes --log-file="$log" "$@"
rc=$?
cat "$log"
if grep -q 'cannot be set up' "$log"; then
    echo "memcheck cannot start: install libc6-dbg:i386 (scripts/setup.sh does)"
fi
[ $rc -eq 0 ] || echo "memcheck: exit code $rc"
exit $rc
