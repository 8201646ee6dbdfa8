// The runner's few dealings with the operating system's files: knowing
// when two names are one file, writing an output so that no file is ever
// lost, and finding the running program. One implementation per system,
// os_files_posix.cpp and os_files_win.cpp, under what os_files.cpp writes once.
#ifndef ZANTREL_TOOLS_OS_FILES_H
#define ZANTREL_TOOLS_OS_FILES_H

#include <cstdio>
#include <string>
#include <vector>

namespace os_files {

// An output file on its way into place. The text goes to a temporary file
// of a fresh name in the destination's folder; commit() moves it over the
// destination in one step, so a reader sees the old file or the whole new
// one, never part of either. Until then the destination is untouched.
struct Output {
    std::string path;   // as the user named it, for messages
    std::string target; // the file that gets replaced (a link's target)
    std::string temp;   // the temporary, empty when there is none
    std::FILE *file = nullptr;
};

// Checks that path may be written and opens its temporary. Refused, with a
// message: an empty name, a folder, a device, a pipe or any other file that
// is not a regular file, a symbolic link that leads nowhere, and a file that
// is one of inputs however named ("-" among inputs is standard input).
bool open_output(const std::string &path, const std::vector<std::string> &inputs, Output &out,
                 std::string &error);

// Flushes the temporary to the disk and moves it over the destination,
// replacing the file there. On failure the temporary is removed and the
// destination is as it was.
bool commit(Output &out, std::string &error);

// Closes and removes the temporary, if any; the destination stays as it was.
void discard(Output &out);

// Whether standard output is one of inputs, as with "prog in.csv >>in.csv".
bool stdout_is_one_of(const std::vector<std::string> &inputs);

// Full path of the running program's file, empty if the system will not say.
std::string program_path();

// The system's words for the last failed call (errno, or GetLastError on
// Windows for its own calls).
std::string last_error();

// What each system's file supplies to commit() and discard(), which are
// written once (os_files.cpp).
namespace sys {
// The file's data on the disk.
bool sync(std::FILE *file);
// Moves temp over target in one step; last_error() says why not.
bool move_over(const std::string &temp, const std::string &target);
// Removes the temporary and stops watching for it.
void remove_temp(const std::string &temp);
// The temporary is in place: nothing to remove any more.
void forget_temp();
} // namespace sys

} // namespace os_files

#endif
