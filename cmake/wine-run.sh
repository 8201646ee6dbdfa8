#!/bin/sh
# Runs a Windows program under wine, for ctest (the Windows build's
# CMAKE_CROSSCOMPILING_EMULATOR).
#
# The first wine program of a session starts wine's long-lived helper
# processes, and they inherit its standard output; ctest would then wait
# for them to exit, seconds per test. So the session is started here with
# its output detached, and the program then runs in it.
: "${WINEPREFIX:=$HOME/.cache/zantrel-wine}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
wine cmd /c exit </dev/null >/dev/null 2>&1
exec wine "$@"
