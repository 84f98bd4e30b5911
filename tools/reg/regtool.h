// The `reg` command: query, add, delete, export and import registry keys
// and values from a shell.
//
// Compatibility: the Windows tool's command line (operations and switches
// case-insensitive, "/" or "-" before a switch), its output layout (the key
// path, then "    NAME    REG_TYPE    DATA" lines) and exit codes (0 success,
// 1 failure, with the message on standard error). Destructive actions without
// /f (or /y for export) ask on a terminal and are refused when standard input
// is not one.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tavrik::regtool {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  bool interactive;  // standard input is a terminal: questions may be asked
};

// Runs one command; `args` excludes the program name. Returns the exit code.
int RunReg(const std::vector<std::string>& args, Console& console);

}  // namespace tavrik::regtool
