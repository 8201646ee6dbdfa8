// The runner's few dealings with the operating system's files: writing an
// output so that no file is ever lost, and finding the running program.
// The Python package writes its files through the same code
// (python/native/files_bind.cpp).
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
// in the destination's folder; commit() moves it over the destination in
// one step, so a reader sees the old file or the whole new one, never part
// of either. Until then the destination is untouched. Where the system
// can (Linux), the temporary has no name until commit() gives it one just
// before the move, so a run killed outright leaves nothing.
struct Output {
    std::string path;             // as the user named it, for messages
    std::filesystem::path target; // the file that gets replaced (a link's target)
    std::filesystem::path folder; // the target's folder
    std::filesystem::path temp;   // the named temporary, empty while it has no name
    std::FILE *file = nullptr;
    bool unnamed = false;         // the temporary has no name (yet)
};

// Checks that path may be written and opens its temporary. loaded: files
// the process will load or run later (a library named on the command
// line), refused as those it has mapped already are. Nothing in the
// folder is removed: no file is judged a leftover by its name.
bool open_output(const std::string &path, const std::vector<std::string> &inputs,
                 const std::vector<std::string> &loaded, Output &out, std::string &error);

// The checks of open_output alone, before the work that makes the data;
// target: the file that would be replaced.
bool check_output(const std::string &path, const std::vector<std::string> &inputs,
                  const std::vector<std::string> &loaded, std::filesystem::path &target,
                  std::string &error);

// First thing in a program: on POSIX, standard input, output and error
// that are closed are opened on /dev/null, so that no file opened later
// takes their descriptor (and a message to standard error lands in an
// output); a write past the size limit fails with the system's reason
// ("File too large") instead of ending the run unannounced.
void prepare();

// For a program of its own (not a host that has its own handlers): a
// signal that ends the run (Ctrl-C, SIGTERM, SIGHUP, ...) removes a named
// temporary first. A signal ignored when the run began stays ignored.
void remove_temporary_on_signals();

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
// suffix. Short, so that it fits wherever the output's name fits. The
// package writes with its own prefix (set_temp_prefix).
constexpr char kTempPrefix[] = ".zantrel-run-";
void set_temp_prefix(const std::string &prefix);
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
// The regular files the process has open: its standard streams and every
// other descriptor (on POSIX and under wine all of them, however high; on
// Windows the standard handles).
std::vector<Id> open_streams();
// The files mapped into the process: its program and loaded libraries.
std::vector<Id> mapped_files();
// The name as the host system spells it: under wine the Unix name of a
// Windows one, so that /proc and /dev are seen; elsewhere the name itself.
std::string host_name(const std::filesystem::path &p);
// The folder, every link in it followed, "." and ".." resolved through
// links (a link's ".." is its target's parent, as the shell and the
// kernel resolve it); false if it is not there.
bool real_folder(const std::filesystem::path &folder, std::filesystem::path &real);
// Whether the standard output is a file, and which.
bool id_of_stdout(Id &id);

// Whether this user may replace the existing file (its permissions).
bool may_replace(const Found &target);
// Creates an unnamed temporary in folder (Linux: O_TMPFILE), with the
// permissions of the file it will replace or those a new file gets
// (the umask's); null with unsupported set if the system or the file
// system has no such files.
std::FILE *create_unnamed(const std::filesystem::path &folder, const Found &target,
                          bool &unsupported);
// Gives an unnamed temporary the name p; false with taken set when
// something has the name already.
bool name_unnamed(std::FILE *file, const std::filesystem::path &p, bool &taken);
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
