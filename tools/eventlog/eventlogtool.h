// The `eventlog` command: prints the machine's Application log, oldest
// entry first (newest last), optionally only one source's entries, and with
// --follow keeps printing entries as they are written.
//
// One line per entry: the local time it was written, its type, its source,
// its event id, and its strings separated by one blank, e.g.
//   2024-05-01 12:34:56  Information  ZANDRO 6  0  Service started
// A line feed or tab inside a string is printed as "\n" or "\t" so that an
// entry stays one line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/service/eventlog.h"

namespace tavrik::eventlogtool {

// One entry as the line described above (without its line feed).
std::string FormatEntry(const tavrik::eventlog::Entry& e);

// Runs the command (args without the program name); the exit status: 0, 1 when
// the log cannot be read, 2 for bad usage.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tavrik::eventlogtool
