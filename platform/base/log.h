// Diagnostics of the platform layer: what went wrong (or, for whoever
// debugs, what happened), one line on standard error per message.
//
// Every line starts with the running program's short name
// (program_invocation_short_name), so that lines of the server, the tools and
// the tests that share a terminal or a log file say who wrote them:
//
//   zandro: error: mkdir /var/lib/tavrik/registry: Permission denied
//   zandro: warning: remoting: dropped the connection to pid 41 (uid 1000): bad frame
//
// A line is written with one write(2), so lines of concurrent threads and
// processes do not interleave. Writing never fails the caller: a line that
// cannot be written is dropped. Debug lines, and the text of
// OutputDebugStringA (platform/base/debug.h), appear only while the
// environment variable TAVRIK_DEBUG_OUTPUT is set (to anything, empty
// included).
#pragma once

#include <string_view>

#include "platform/base/hresult.h"

namespace tavrik::log {

// ---- messages
// The level's word follows the program name ("debug: ", "warning: ",
// "error: "); kInfo has none. A format without a final line break gets one.
enum class Level { kDebug, kInfo, kWarning, kError };
void Write(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- failing system calls
// Logs "error: <call> <path>: <errno's text>" (no path part when `path` is
// empty) and answers HResultFromErrno(err), for code that turns the
// failure into an HRESULT: the caller sees the code, the log says which
// call on which file failed.
HRESULT SystemError(const char* call, std::string_view path, int err);

// ---- the debug switch and raw text
// Whether TAVRIK_DEBUG_OUTPUT is set.
bool DebugEnabled();
// Writes `text` exactly as given (no prefix, no added line break) with one
// write(2): for OutputDebugStringA and the windowless MessageBox, whose
// callers format their own text.
void WriteText(std::string_view text);

}  // namespace tavrik::log
