// Server command lines as the registry holds them, and the bound on waiting
// for a started server (internal/server_command.h).
#include "internal/server_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrik::com {

namespace activation_internal {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads one argument starting at text[i] (not a blank) by the rules in the
// header; leaves i after it.
std::string ReadArgument(std::string_view text, size_t& i) {
  std::string arg;
  bool quoted = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && IsBlank(c)) break;
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
        // An even count leaves the quotation mark to the next round.
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        arg.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  return arg;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    args.push_back(ReadArgument(text, i));
  }
  return args;
}

bool SplitServerCommandLine(std::string_view commandLine, std::string* program, std::vector<std::string>* args) {
  size_t i = 0;
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  if (i >= commandLine.size()) return false;
  std::string prog;
  size_t rest;
  if (commandLine[i] == '"') {
    const size_t close = commandLine.find('"', i + 1);
    const size_t end = close == std::string_view::npos ? commandLine.size() : close;
    prog.assign(commandLine.substr(i + 1, end - i - 1));
    rest = close == std::string_view::npos ? commandLine.size() : close + 1;
  } else {
    // The first word, unless the text has blanks in an unquoted path: then
    // the shortest prefix, ending before a blank or at the end, that names
    // a program (as Windows finds "C:\Program Files\x.exe").
    size_t firstEnd = i;
    while (firstEnd < commandLine.size() && !IsBlank(commandLine[firstEnd])) ++firstEnd;
    rest = firstEnd;
    if (firstEnd < commandLine.size()) {
      for (size_t cut = firstEnd; cut <= commandLine.size(); ++cut) {
        const bool boundary = cut == commandLine.size() ? !IsBlank(commandLine[cut - 1])
                                                         : IsBlank(commandLine[cut]) && !IsBlank(commandLine[cut - 1]);
        if (boundary && IsExecutableFile(std::string(commandLine.substr(i, cut - i)))) {
          rest = cut;
          break;
        }
      }
    }
    prog.assign(commandLine.substr(i, rest - i));
  }
  if (prog.empty()) return false;
  *program = std::move(prog);
  *args = SplitArguments(commandLine.substr(std::min(rest, commandLine.size())));
  return true;
}

std::string ExpandEnvironmentText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      // Left as it is; its closing mark may open the next name.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

int ActivationTimeoutMs() {
  constexpr int kDefault = 30000;
  const char* text = getenv("TAVRIK_ACTIVATION_TIMEOUT_MS");
  if (!text || !*text) return kDefault;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0 || v > 24L * 3600 * 1000) return kDefault;
  return static_cast<int>(v);
}

}  // namespace activation_internal

}  // namespace tavrik::com
