#!/bin/sh
# Runs a Windows program under wine, in the project's own wine prefix: the
# Windows build's CMAKE_CROSSCOMPILING_EMULATOR, for ctest and every other
# run of a Windows program of the build.
#
#   wine-run.sh PROGRAM ARGS...
#   wine-run.sh --prepare        make the prefix (scripts/setup.sh does)
#
# The prefix is ZANTREL_WINEPREFIX, by default ~/.cache/zantrel-wine: a
# private 32-bit prefix, quiet, without the Mono and Gecko installers, so no
# test pays for them or waits on a dialog.
WINEPREFIX=${ZANTREL_WINEPREFIX:-$HOME/.cache/zantrel-wine}
WINEARCH=win32
WINEDEBUG=${WINEDEBUG:--all}
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES

if [ "${1-}" = --prepare ]; then
    [ -f "$WINEPREFIX/system.reg" ] && exit 0
    echo "wine-run: preparing the wine prefix $WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    wineboot -i </dev/null && wineserver -w
    exit
fi

# The first wine program of a session starts wine's long-lived helper
# processes, and they inherit its standard output; ctest would then wait
# for them to exit, seconds per test. So the session is started here with
# its output detached, and the program then runs in it.
wine cmd /c exit </dev/null >/dev/null 2>&1
# A write past the size limit (ulimit -f) then fails, and the program says
# so, instead of wine being killed by SIGXFSZ with the program's temporary
# files left behind: an ignored signal stays ignored across exec.
trap '' XFSZ
exec wine "$@"
