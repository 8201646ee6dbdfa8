#!/bin/sh
# Reads a shipped ELF library and checks its interface: the class and
# machine, exactly one defined export, exactly the three host services left
# undefined, the only needed library, and (on i386) that no x87 arithmetic
# crept in, so doubles round as on the other builds.
#
#   check_elf.sh LIBRARY READELF OBJDUMP i386
set -eu
lib=$1 readelf=$2 objdump=$3 arch=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }

header=$("$readelf" -h "$lib")
echo "$header" | grep -q 'Class:.*ELF32' || bad "not ELF32"
echo "$header" | grep -q 'Type:.*DYN' || bad "not a shared object"
case $arch in
i386) echo "$header" | grep -q 'Machine:.*Intel 80386' || bad "machine is not i386" ;;
*) bad "unknown arch $arch" ;;
esac

dynamic=$("$readelf" -d "$lib")
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || bad "needed libraries are '$needed', want 'libc.so.6 '"
echo "$dynamic" | grep -q TEXTREL && bad "text relocations"

# Columns: Num: Value Size Type Bind Vis Ndx Name
syms=$("$readelf" --dyn-syms -W "$lib" | awk 'NR > 3 && NF >= 8 { sub(/@.*/, "", $8); print $5, $7, $8 }')
exports=$(echo "$syms" | awk '$1 != "LOCAL" && $2 != "UND" { print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "FnKalmanFil_GarchSt " ] || bad "exports are '$exports'"
undefined=$(echo "$syms" | awk '$1 == "GLOBAL" && $2 == "UND" { print $3 }' | sort | tr '\n' ' ')
[ "$undefined" = "OxLibCheckType OxLibValMatMalloc OxRunErrorMessage " ] ||
    bad "undefined symbols are '$undefined'"

if [ "$arch" = i386 ]; then
    x87=$("$objdump" -d --no-show-raw-insn "$lib" |
          grep -E '[[:space:]]f(ld|st|add|sub|mul|div|ild|ist|isttp|chs|abs|sqrt|com|ucom)[a-z]*([[:space:]]|$)' || true)
    [ -z "$x87" ] || bad "x87 instructions: $x87"
fi

[ $fail -eq 0 ] && echo "ok: $lib exports FnKalmanFil_GarchSt only, needs $needed"
exit $fail
