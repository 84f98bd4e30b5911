#include "platform/base/log.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/errors.h"

namespace tavrik::log {
namespace {

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug: ";
    case Level::kInfo:
      return "";
    case Level::kWarning:
      return "warning: ";
    case Level::kError:
      return "error: ";
  }
  return "";
}

void WriteLine(Level level, const char* format, va_list args) {
  if (level == Level::kDebug && !DebugEnabled()) return;
  // errno is the caller's: a failing call it is about to report may be
  // read after the log line.
  const int saved = errno;
  std::string line = program_invocation_short_name;
  line += ": ";
  line += LevelWord(level);
  const size_t head = line.size();
  char small[256];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    line.append(small, static_cast<size_t>(n));
  } else if (n > 0) {
    line.resize(head + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + head, static_cast<size_t>(n) + 1, format, again);
    line.resize(head + static_cast<size_t>(n));
  }
  va_end(again);
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteText(line);
  errno = saved;
}

}  // namespace

void Write(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(level, format, args);
  va_end(args);
}

void Debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(Level::kDebug, format, args);
  va_end(args);
}

void Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(Level::kInfo, format, args);
  va_end(args);
}

void Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(Level::kWarning, format, args);
  va_end(args);
}

void Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(Level::kError, format, args);
  va_end(args);
}

HRESULT SystemError(const char* call, std::string_view path, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // the GNU form: answers the text
  const int width = static_cast<int>(path.size());
  if (path.empty()) {
    Error("%s: %s", call, text);
  } else {
    Error("%s %.*s: %s", call, width, path.data(), text);
  }
  return HResultFromErrno(err);
}

bool DebugEnabled() { return std::getenv("TAVRIK_DEBUG_OUTPUT") != nullptr; }

void WriteText(std::string_view text) {
  const int saved = errno;
  const char* p = text.data();
  size_t left = text.size();
  // A short write (a signal, a full pipe) continues with the rest; any other
  // failure drops it.
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  errno = saved;
}

}  // namespace tavrik::log
