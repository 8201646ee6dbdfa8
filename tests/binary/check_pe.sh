#!/bin/sh
# Reads the shipped Windows DLL and checks its interface: a 32-bit i386 DLL;
# exactly one export, _FnKalmanFil_GarchSt, whose code removes its three
# 4-byte arguments on every return (ret $0xc: stdcall); the three host
# services imported from OXWIN.DLL by ordinal only; no compiler run-time
# DLL, only system DLLs otherwise; and no x87 arithmetic, so doubles round
# as on the other builds.
#
#   check_pe.sh LIBRARY OBJDUMP
set -eu
lib=$1 objdump=$2
fail=0
bad() { echo "FAIL: $*"; fail=1; }

p=$("$objdump" -p "$lib")
echo "$p" | grep -q 'file format pei-i386' || bad "not a PE32 i386 file"
echo "$p" | sed -n '/^Characteristics/,/^$/p' | grep -qx '[[:space:]]*DLL' || bad "not a DLL"

# Export address table entries ("[   0] +base[   1] 14b0 Export RVA") and
# the names pointing into it.
eat=$(echo "$p" | sed -n '/^Export Address Table --/,/^$/p' | grep 'Export RVA' || true)
[ "$(echo "$eat" | grep -c 'Export RVA')" = 1 ] || bad "export address table is not one entry: $eat"
names=$(echo "$p" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | tr '\n' ' ')
[ "$names" = "_FnKalmanFil_GarchSt " ] || bad "exported names are '$names'"

# Imports: "DLL Name: X" then one line per import, "vma hint/ordinal name".
imports=$(echo "$p" | sed -n '/^The Import Tables/,/^The Function Table\|^PE File Base\|^There is an export/p' |
          awk '/DLL Name:/ { dll = toupper($3); next }
               dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print dll, $2, $3 }')
dlls=$(echo "$imports" | awk '{ print $1 }' | sort -u | tr '\n' ' ')
for d in $dlls; do
    case $d in
    KERNEL32.DLL | MSVCRT.DLL | OXWIN.DLL) ;;
    *) bad "imports from $d (only KERNEL32, msvcrt and OXWIN.DLL allowed)" ;;
    esac
done
host=$(echo "$imports" | awk '$1 == "OXWIN.DLL" { print $2, $3 }' | sort -n | tr '\n' ' ')
[ "$host" = "157 <none> 160 <none> 171 <none> " ] ||
    bad "OXWIN.DLL imports are '$host', want ordinals 157 160 171 without names"

# The export's code, from its address to the next symbol: every return
# must remove 12 bytes of arguments.
rets=
if [ "$(echo "$eat" | grep -c 'Export RVA')" = 1 ]; then
    base=$(echo "$p" | awk '$1 == "ImageBase" { print $2 }')
    rva=$(echo "$eat" | awk '{ print $(NF - 2) }')
    start=$(printf '0x%x' $((0x$base + 0x$rva)))
    rets=$("$objdump" -d --no-show-raw-insn --start-address="$start" "$lib" |
           awk '/^[0-9a-f]+ <.*>:$/ { if (seen++) exit; next }
                /:[[:space:]]+ret/ { sub(/.*:[[:space:]]+/, ""); gsub(/[[:space:]]+/, " "); print }')
    all=$(echo "$rets" | grep -c . || true)
    stdcall=$(echo "$rets" | grep -cx 'ret \$0xc' || true)
    [ "$all" -gt 0 ] && [ "$all" = "$stdcall" ] ||
        bad "export returns with '$(echo "$rets" | tr '\n' ';')', want only 'ret \$0xc'"
fi

x87=$("$objdump" -d --no-show-raw-insn "$lib" |
      grep -E '[[:space:]]f(ld|st|add|sub|mul|div|ild|ist|isttp|chs|abs|sqrt|com|ucom)[a-z]*([[:space:]]|$)' || true)
[ -z "$x87" ] || bad "x87 instructions, $(echo "$x87" | wc -l) of them: $(echo "$x87" | head -3)"

[ $fail -eq 0 ] && echo "ok: $lib exports _FnKalmanFil_GarchSt only ($all returns, all ret \$0xc), imports OXWIN.DLL ordinals 157 160 171 by ordinal, needs $dlls"
exit $fail
