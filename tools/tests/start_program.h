// Starting the runner from its test: the one piece of the test that
// differs between the build machine's shell and Windows.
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

#endif
