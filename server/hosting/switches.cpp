// The command-line scan of zandro's process entry.

#include "platform/base/strings.h"
#include "server/hosting/service_module.h"

LPCSTR FindNextSwitch(LPCSTR p1, LPCSTR p2) {
  if (!p1) return nullptr;
  while (*p1) {
    for (LPCSTR p = p2; *p; p = CharNextA(p)) {
      // A separator is a single ASCII character, so one byte decides.
      if (*p1 == *p) return CharNextA(p1);
    }
    p1 = CharNextA(p1);
  }
  return nullptr;
}

ServerSwitch FindServerSwitch(LPCSTR commandLine) {
  static constexpr char kSeparators[] = "-/";
  for (LPCSTR p = FindNextSwitch(commandLine, kSeparators); p; p = FindNextSwitch(p, kSeparators)) {
    // The whole rest of the line, not only the word: a switch counts only
    // as the last text.
    if (lstrcmpiA(p, "UnregServer") == 0) return ServerSwitch::kUnregServer;
    if (lstrcmpiA(p, "RegServer") == 0) return ServerSwitch::kRegServer;
    if (lstrcmpiA(p, "Service") == 0) return ServerSwitch::kService;
  }
  return ServerSwitch::kNone;
}
