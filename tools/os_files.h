// The runner's few dealings with the operating system's files: writing an
// output so that no file is ever lost, and finding the running program.
//
// The rule for an output is decided on the file the name leads to, never
// on its spelling: links, ".", ".." and doubled separators are resolved
// first. Then the output is refused unless it is a regular file or a new
// name in an existing folder, refused if it is an input, standard input,
// standard output or standard error (or, on POSIX, any file this process
// was started with open), refused if its owner made it read-only, and
// refused if a link on the way leads into /proc or /dev (a name for an
// open stream). The table goes to a temporary of a short fixed form in the
// output's folder, is synced and renamed over the output in one step.
//
// The policy is written once (os_files.cpp) over std::filesystem; each
// system's file supplies what differs (sys below): telling files apart,
// looking at a file past links std::filesystem does not see (wine's),
// permissions, creating a new file exclusively, syncing, moving over an
// existing file.
#ifndef ZANTREL_TOOLS_OS_FILES_H
#define ZANTREL_TOOLS_OS_FILES_H

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace os_files {

// An output file on its way into place. The text goes to a temporary file
// of a fresh name in the destination's folder; commit() moves it over the
// destination in one step, so a reader sees the old file or the whole new
// one, never part of either. Until then the destination is untouched.
struct Output {
    std::string path;             // as the user named it, for messages
    std::filesystem::path target; // the file that gets replaced (a link's target)
    std::filesystem::path temp;   // the temporary, empty when there is none
    std::FILE *file = nullptr;
};

// Checks that path may be written and opens its temporary; first removes,
// in that folder, temporaries of this program left by a run that was
// killed (their name's form, an hour old, and on POSIX this user's).
bool open_output(const std::string &path, const std::vector<std::string> &inputs, Output &out,
                 std::string &error);

// Before anything is written: a write past the size limit fails with the
// system's reason ("File too large") instead of ending the run unannounced.
void prepare();

// Flushes the temporary to the disk and moves it over the destination,
// replacing the file there. On failure the temporary is removed and the
// destination is as it was.
bool commit(Output &out, std::string &error);

// Closes and removes the temporary, if any; the destination stays as it was.
void discard(Output &out);

// Whether standard output is one of inputs, as with "prog in.csv >>in.csv"
// or "prog - <in.csv >>in.csv".
bool stdout_is_one_of(const std::vector<std::string> &inputs);

// Full path of the running program's file, empty if the system will not say.
std::string program_path();

// The system's words for the last failed call (errno, or GetLastError on
// Windows for its own calls).
std::string last_error();

// The form of a temporary's name: the prefix, 6 letters or digits, the
// suffix. Short, so that it fits wherever the output's name fits.
constexpr char kTempPrefix[] = ".zantrel-run-";
constexpr char kTempSuffix[] = ".tmp";

namespace sys {

// A file's identity: device and inode on POSIX; volume serial number and
// file index on Windows. Under wine a standard stream started from a Unix
// shell tells its index but not its volume; then size and time of the last
// change stand in for the volume.
struct Id {
    unsigned long long volume = 0, index = 0, index_high = 0, size = 0;
    long long mtime = 0;
    bool volume_known = true;
};
bool same(const Id &a, const Id &b);

enum class Kind { absent, regular, folder, device, pipe, socket, other };

// What a name leads to.
struct Found {
    Kind kind = Kind::absent;
    std::filesystem::path file; // the file itself, past every link; absolute
    Id id;                      // when kind is not absent
    bool linked = false;        // a link on the way was followed
};

// A name as the user gave it (in the ANSI code page on Windows).
std::filesystem::path path_of(const std::string &name);
// What found.file is (kind, id), past links std::filesystem cannot see
// (wine's); false with a message for a link that leads to no file.
bool look(Found &found, std::string &refusal);

// The file an input names ("-": standard input).
bool id_of_input(const std::string &input, Id &id);
// The files the process has open as its standard streams (and, on POSIX,
// every other descriptor it was started with).
std::vector<Id> open_streams();
// Whether the standard output is a file, and which.
bool id_of_stdout(Id &id);

// Whether this user may replace the existing file (its permissions).
bool may_replace(const Found &target);
// Whether a stale temporary is this user's to remove.
bool is_mine(const std::filesystem::path &file);

// Creates the new file p for writing, with the permissions of the file it
// will replace (or those a new file gets); null if it cannot, with taken
// set when something has the name already.
std::FILE *create_new(const std::filesystem::path &p, const Found &target, bool &taken);
// The file's data on the disk.
bool sync(std::FILE *file);
// Moves temp over target in one step; last_error() says why not.
bool move_over(const std::filesystem::path &temp, const std::filesystem::path &target);
// Removes a file; safe in a signal handler.
void remove_now(const std::filesystem::path::value_type *name);
// A name in the system's spelling, for messages.
std::string display(const std::filesystem::path &p);

} // namespace sys

} // namespace os_files

#endif
