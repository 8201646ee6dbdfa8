// Starting the runner from its test, and making and following symbolic
// links: the pieces of the test that differ between the build machine's
// shell and Windows.
#ifndef ZANTREL_TOOLS_TESTS_START_PROGRAM_H
#define ZANTREL_TOOLS_TESTS_START_PROGRAM_H

#include <string>
#include <vector>

// Runs command (program, then its arguments, each passed on unchanged) in
// folder dir, its standard output and standard error written to the files
// out and err, its standard input read from the file in (none if empty).
// Returns 0 when the program exited with status 0, else non-zero.
int start_program(const std::string &dir, const std::vector<std::string> &command,
                  const std::string &out, const std::string &err, const std::string &in = "");

// Makes, in folder dir, a symbolic link named name that leads to target.
// False if the system will not make one (Windows without the privilege).
bool make_symlink(const std::string &dir, const std::string &target, const std::string &name);

// Removes the symbolic link named name in folder dir, not the file it
// leads to (under wine, deleting a Unix link deletes its target).
bool remove_link(const std::string &dir, const std::string &name);

// The last part of the name of the file path leads to, past every link;
// empty if it leads to no file.
std::string final_name(const std::string &path);

#endif
