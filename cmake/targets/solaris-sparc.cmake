# zantrel_sun.so for Solaris SPARC; the stand-in host and the tests are
# 32-bit SPARC Linux programs, run under qemu.

# For the Solaris runtime linker: no library named at all (-nostdlib also
# drops the GNU start-up files, and check_elf.sh proves no support routine
# is called), a SysV hash table, and none of the GNU-only extras: no unwind
# tables (the library has no exceptions; the host leaves a call by a jump),
# no build-id note, no RELRO segment. The export is the one
# default-visibility symbol, so no version script and no version sections.
# Plain SPARC V8 code (ELF machine EM_SPARC, not V8+), which loads into any
# 32-bit SPARC process and has no fused multiply-add.
set(ZANTREL_LIBRARY_NAME zantrel_sun)
add_library(zantrel_platform INTERFACE)
target_compile_options(zantrel_platform INTERFACE -mcpu=v8 -fno-asynchronous-unwind-tables
                                                  -fno-unwind-tables)
target_link_options(zantrel_platform INTERFACE -nostdlib -Wl,--hash-style=sysv
    -Wl,--build-id=none -Wl,-z,norelro -Wl,--no-eh-frame-hdr)

set(ZANTREL_HOST_PLATFORM posix)
set(ZANTREL_HOST_DLL OFF)
set(ZANTREL_HOST_TESTS "")
# A test program under qemu starts the runner through qemu as well.
set(ZANTREL_RUNNER_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})

# tests/binary/check_elf.sh reads the shipped file, of this ELF machine.
set(ZANTREL_BINARY_FORMAT elf)
set(ZANTREL_ELF_ARCH sparc)
set(ZANTREL_MEMCHECK OFF)
set(ZANTREL_GOLDEN_WRITER OFF)
