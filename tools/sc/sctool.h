// The `sc` command: query, configure view, start, stop, control,
// interrogate and delete services through the service-manager calls.
//
// Compatibility: the output layout of the familiar tool ("SERVICE_NAME:",
// the indented "KEY : value" lines, "[SC] <Call> FAILED <code>:" with the
// system's message text) so that scripts reading it keep working. The exit
// status carries the Win32 code of a failure: its low byte, or 1 when that
// byte is 0 (a process's status has 8 bits); the full code is printed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tavrik::sctool {

// Runs one command (args without the program name); the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The exit status for a Win32 code (0 for success).
int ExitStatus(unsigned long code);

}  // namespace tavrik::sctool
