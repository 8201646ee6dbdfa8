# zantrel_lin.so for Linux i386; the stand-in host and the tests run natively.

# One export, the services left undefined for the host process, and the C
# library as the only run-time dependency: named explicitly, since the
# toolchain start-up code refers to it (__cxa_finalize); libgcc is static.
set(ZANTREL_LIBRARY_NAME zantrel_lin)
set(ZANTREL_LIBRARY_LINK_DEPENDS ${PROJECT_SOURCE_DIR}/exports/zantrel.map)
add_library(zantrel_platform INTERFACE)
target_link_options(zantrel_platform INTERFACE -nodefaultlibs -Wl,--no-as-needed
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/exports/zantrel.map -Wl,--build-id=none)
target_link_libraries(zantrel_platform INTERFACE c gcc)

# The host's loader and guard pages: standin/loader_posix.cpp, standin/pages_posix.cpp.
set(ZANTREL_HOST_PLATFORM posix)
# The services are the host program's own exports, not a DLL's.
set(ZANTREL_HOST_DLL OFF)
# Host test programs of this target only (tests/host/NAME.cpp).
set(ZANTREL_HOST_TESTS "")
# How a test program starts another program of this build.
set(ZANTREL_RUNNER_EMULATOR "")

# tests/binary/check_elf.sh reads the shipped file, of this ELF machine.
set(ZANTREL_BINARY_FORMAT elf)
set(ZANTREL_ELF_ARCH i386)
# The host tests run once more under valgrind's memcheck.
set(ZANTREL_MEMCHECK ON)
# This build writes the golden files every other build must match
# (the update-golden target).
set(ZANTREL_GOLDEN_WRITER ON)
