# 32-bit SPARC with Debian's sparc64 cross compiler in its -m32 mode. The
# deliverable, zantrel_sun.so, is for Solaris; it names no library, so the
# same object loads into a 32-bit SPARC Linux process. The stand-in host and
# the tests are built for that Linux and run under qemu's user-mode SPARC
# emulator against Debian's 32-bit SPARC C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR sparc)

set(CMAKE_C_COMPILER sparc64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER sparc64-linux-gnu-g++-12)

# The 32-bit ABI. The deliverable adds -mcpu=v8 (src/CMakeLists.txt); the
# stand-in host and the tests keep the compiler's V8+ default, whose atomics
# GoogleTest needs.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set(CMAKE_FIND_ROOT_PATH /usr/sparc64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# qemu looks for the program interpreter and libraries under ROOT/lib; the
# 32-bit libraries of the cross root are in lib32, so ROOT is a folder of
# this build whose lib is a link to them.
set(ZANTREL_SPARC_ROOT ${CMAKE_BINARY_DIR}/sparc-root)
if(NOT EXISTS ${ZANTREL_SPARC_ROOT}/lib)
  file(MAKE_DIRECTORY ${ZANTREL_SPARC_ROOT})
  file(CREATE_LINK /usr/sparc64-linux-gnu/lib32 ${ZANTREL_SPARC_ROOT}/lib SYMBOLIC)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-sparc32plus;-L;${ZANTREL_SPARC_ROOT})
