// dispcall's command line: options, where the statements come from, and the
// exit code.
//
// Compatibility: the command line and exit codes are a user interface that
// scripts depend on: 0 when every statement ran, 1 when a call failed (the
// statements after it do not run), 2 for a usage or syntax mistake (no
// statement runs). kUsage is the text of --help.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tavrik::dispcall {

extern const char kUsage[];

// Runs dispcall with `args` (without the program name). Statements come
// from the arguments (each argument one or more statements, as if on lines
// of their own), from a file (-f FILE), or from `inputFd` (-f - or -), where
// each line runs as soon as it has been read, so that another program can
// drive dispcall through a pipe. While it waits for input it keeps serving
// its apartment. Makes the calling thread an apartment for the run.
int DispcallMain(const std::vector<std::string>& args, int inputFd, std::ostream& out, std::ostream& err);

}  // namespace tavrik::dispcall
