# The fuzz build: clang (for libFuzzer and the sanitizers), generating
# Linux i386 code, so the fuzzed entry reads the shipped Linux i386 record
# layout. Debian's clang has the i386 runtimes of libFuzzer, ASan and
# UBSan, and the programs run natively (with libc6:i386), so this is not a
# cross build. SSE2 arithmetic as in the shipped build.
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_FLAGS_INIT "--target=i686-linux-gnu -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "--target=i686-linux-gnu -msse2 -mfpmath=sse")
