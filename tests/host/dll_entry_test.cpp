// zantrel.dll's entry routine, as the Windows loader drives it: it must
// report success for every notification, or a host that loads the library,
// starts threads and unloads it would see LoadLibrary fail or the process
// torn down. Attach and detach of the process go through the loader itself;
// thread notifications are also sent to the entry routine directly, since
// the loader ignores what it answers to those.
#include <windows.h>

#include <thread>

#include <gtest/gtest.h>

#include "host_cases.h"
#include "standin.h"

#ifndef ZANTREL_LIBRARY
#  error "ZANTREL_LIBRARY must name the library under test"
#endif

namespace {

using EntryFn = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);

// The entry routine of a loaded module, from its PE header.
EntryFn entry_of(HMODULE module)
{
    const auto *base = reinterpret_cast<const unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.AddressOfEntryPoint == 0)
        return nullptr;
    return reinterpret_cast<EntryFn>(
        const_cast<unsigned char *>(base + nt->OptionalHeader.AddressOfEntryPoint));
}

bool worked_example_runs()
{
    const standin::Host host(ZANTREL_LIBRARY);
    if (!host.ok())
        return false;
    const standin::Outcome out = host.call(cases::example());
    return out.returned && out.allocated && out.rows == 6 && out.cols == 3;
}

TEST(DllEntry, EveryNotificationReportsSuccess)
{
    // Process attach: LoadLibrary fails if the entry routine answers FALSE.
    HMODULE lib = LoadLibraryA(ZANTREL_LIBRARY);
    ASSERT_NE(lib, nullptr) << "LoadLibrary failed, error " << GetLastError();
    const EntryFn entry = entry_of(lib);
    ASSERT_NE(entry, nullptr) << "no entry routine in the PE header";

    EXPECT_TRUE(entry(lib, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(entry(lib, DLL_THREAD_DETACH, nullptr));

    // A real thread, so the loader sends both thread notifications itself,
    // and the library still works afterwards; the host there loads and
    // unloads it once more.
    std::thread([] {}).join();
    EXPECT_TRUE(worked_example_runs());

    // Process detach: with the last reference gone the module leaves the
    // process, and so does the OXWIN.DLL it imports from.
    EXPECT_TRUE(FreeLibrary(lib));
    EXPECT_EQ(GetModuleHandleA("zantrel.dll"), nullptr) << "zantrel.dll is still loaded";
    EXPECT_EQ(GetModuleHandleA("OXWIN.DLL"), nullptr) << "OXWIN.DLL is still loaded";

    // A fresh attach of the same file, and a case through it.
    HMODULE again = LoadLibraryA(ZANTREL_LIBRARY);
    ASSERT_NE(again, nullptr) << "reload failed, error " << GetLastError();
    EXPECT_TRUE(worked_example_runs());
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_EQ(GetModuleHandleA("zantrel.dll"), nullptr);
}

} // namespace
