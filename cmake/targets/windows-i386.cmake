# zantrel.dll for Windows i386; the stand-in host and the tests run under
# wine (cmake/wine-run.sh).

# The one export named by zantrel.def; the three services imported from
# OXWIN.DLL by ordinal through an import library made from the host's table
# (src/CMakeLists.txt, oxwin_import). The compiler's run-time is linked in
# statically by the toolchain file, so only system DLLs remain. No link
# time in the PE header: the same sources give the same bytes.
set(ZANTREL_LIBRARY_NAME zantrel)
add_library(zantrel_platform INTERFACE)
target_sources(zantrel_platform INTERFACE ${PROJECT_SOURCE_DIR}/exports/zantrel.def)
target_link_options(zantrel_platform INTERFACE -Wl,--no-insert-timestamp)
target_link_libraries(zantrel_platform INTERFACE oxwin_import)

# standin/loader_win.cpp, standin/pages_win.cpp.
set(ZANTREL_HOST_PLATFORM win)
# The services come from a host DLL: the stand-in OXWIN.DLL and its import
# library are built, and a DLL that calls the services exports through a
# .def and links oxwin_import, as zantrel.dll does.
set(ZANTREL_HOST_DLL ON)
# The Windows host's stack-checked call, and the DLL's entry routine under
# the loader's notifications.
set(ZANTREL_HOST_TESTS stack_check_test dll_entry_test)
# Under wine a test is a Windows program and starts the Windows runner
# directly.
set(ZANTREL_RUNNER_EMULATOR "")

# tests/binary/check_pe.sh reads the shipped file.
set(ZANTREL_BINARY_FORMAT pe)
set(ZANTREL_ELF_ARCH "")
set(ZANTREL_MEMCHECK OFF)
set(ZANTREL_GOLDEN_WRITER OFF)

# Windows looks for a program's DLLs beside it: the library, the stand-in
# OXWIN.DLL and every program go into one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
