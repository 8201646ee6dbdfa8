#!/bin/sh
# Reads a shipped ELF library and checks its interface: the class, byte order
# and machine, exactly one defined export, exactly the three host services
# left undefined, the needed libraries, and per platform:
#   i386   no x87 arithmetic crept in, so doubles round as on the other builds;
#   sparc  the Solaris runtime linker can load it: no library named at all,
#          a SysV hash table, and nothing that only a GNU/Linux loader knows.
#
#   check_elf.sh LIBRARY READELF OBJDUMP i386|sparc
set -eu
lib=$1 readelf=$2 objdump=$3 arch=$4
fail=0
bad() { echo "FAIL: $*"; fail=1; }

case $arch in
i386) machine='Intel 80386' data='little endian' want_needed='libc.so.6 ' ;;
# "Sparc" alone is EM_SPARC (plain V8); V8+ code would read "Sparc v8+".
sparc) machine='Sparc' data='big endian' want_needed='' ;;
*) echo "unknown arch $arch"; exit 2 ;;
esac

header=$("$readelf" -h "$lib")
echo "$header" | grep -q 'Class:.*ELF32' || bad "not ELF32"
echo "$header" | grep -q "Data:.*$data" || bad "not $data"
echo "$header" | grep -q 'Type:.*DYN' || bad "not a shared object"
echo "$header" | grep -Eq "Machine:[[:space:]]+$machine\$" || bad "machine is not $machine"

dynamic=$("$readelf" -d "$lib")
needed=$(echo "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "$want_needed" ] || bad "needed libraries are '$needed', want '$want_needed'"
echo "$dynamic" | grep -q TEXTREL && bad "text relocations"

# Columns: Num: Value Size Type Bind Vis Ndx Name
syms=$("$readelf" --dyn-syms -W "$lib" | awk 'NR > 3 && NF >= 7 { n = $8; sub(/@.*/, "", n); print $4, $5, $7, n }')
exports=$(echo "$syms" | awk '$2 != "LOCAL" && $3 != "UND" { print $4 }' | sort | tr '\n' ' ')
[ "$exports" = "FnKalmanFil_GarchSt " ] || bad "exports are '$exports'"
# Any other undefined name (a libgcc routine such as __udivdi3, memcpy)
# would need a library the host may not have loaded.
undefined=$(echo "$syms" | awk '$2 == "GLOBAL" && $3 == "UND" { print $4 }' | sort | tr '\n' ' ')
[ "$undefined" = "OxLibCheckType OxLibValMatMalloc OxRunErrorMessage " ] ||
    bad "undefined symbols are '$undefined'"

if [ "$arch" = i386 ]; then
    x87=$("$objdump" -d --no-show-raw-insn "$lib" |
          grep -E '[[:space:]]f(ld|st|add|sub|mul|div|ild|ist|isttp|chs|abs|sqrt|com|ucom)[a-z]*([[:space:]]|$)' || true)
    [ -z "$x87" ] || bad "x87 instructions: $x87"
fi

if [ "$arch" = sparc ]; then
    echo "$header" | grep -q 'OS/ABI:.*UNIX - System V' || bad "OS/ABI is not System V"

    # The Solaris runtime linker reads only the SysV hash table.
    echo "$dynamic" | grep -q '(HASH)' || bad "no DT_HASH"
    echo "$dynamic" | grep -q 'GNU_HASH' && bad "DT_GNU_HASH present"

    # Dynamic tags: only those of the generic ELF ABI (DT_RELACOUNT is in
    # the OS range but read by both runtime linkers). Rules out DT_FLAGS_1,
    # DT_VERSYM, DT_VERDEF, DT_VERNEED and the like.
    tags=$(echo "$dynamic" | sed -n 's/^ *0x[0-9a-f]* (\([A-Z_0-9]*\)).*/\1/p' | sort -u)
    for t in $tags; do
        case $t in
        NULL | SONAME | HASH | STRTAB | SYMTAB | STRSZ | SYMENT | PLTGOT | PLTRELSZ | PLTREL | \
        JMPREL | RELA | RELASZ | RELAENT | RELACOUNT | INIT | FINI) ;;
        *) bad "dynamic tag $t" ;;
        esac
    done

    # Program headers: loadable segments and the dynamic section, plus at
    # most a GNU_STACK entry. GNU ld always writes that one when the objects
    # carry gcc's stack notes; it has no size and a type in the OS-specific
    # range, which a loader that does not know it passes over. It must not
    # ask for an executable stack.
    # Columns: Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg (R, W, E
    # apart, as in "R E") Align.
    phdrs=$("$readelf" -l -W "$lib" |
            awk '$2 ~ /^0x/ { f = ""; for (i = 7; i < NF; ++i) f = f $i; print $1, f }')
    echo "$phdrs" | while read -r type flags; do
        case $type in
        LOAD | DYNAMIC) ;;
        GNU_STACK) [ "$flags" = RW ] || echo "FAIL: GNU_STACK asks for $flags" ;;
        *) echo "FAIL: program header $type" ;;
        esac
    done | grep . && fail=1

    # Sections a GNU/Linux loader or toolchain adds: symbol versions, GNU
    # hash, notes (build-id, ABI tag, properties), unwind tables with their
    # GNU lookup header, init arrays from start-up files.
    sections=$("$readelf" -S -W "$lib" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
    for s in $sections; do
        case $s in
        .gnu* | .note* | .eh_frame* | .init_array | .fini_array | .ctors | .dtors | .tbss | .tdata)
            bad "section $s" ;;
        esac
    done

    # Not even a weak reference (the GNU start-up files bring __cxa_finalize,
    # __gmon_start__ and the like).
    weak=$(echo "$syms" | awk '$2 != "GLOBAL" && $3 == "UND" && $4 != "" { print $4 }')
    [ -z "$weak" ] || bad "weak undefined symbols: $weak"

    # GNU-only symbol kinds: indirect functions, unique globals.
    echo "$syms" | grep -Eq 'IFUNC|UNIQUE' && bad "GNU-only symbol type or binding"
fi

[ $fail -eq 0 ] && echo "ok: $lib ($arch) exports FnKalmanFil_GarchSt only, needs '$needed'"
exit $fail
