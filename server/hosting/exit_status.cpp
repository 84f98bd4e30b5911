// zandro's exit status, the line that names a failed result, and --help.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "server/hosting/service_module.h"

const char kZandroUsage[] =
    "Usage: zandro [-RegServer | -Service | -UnregServer]\n"
    "The server of the register of terminal-server users (machine root:\n"
    "$TAVRIK_ROOT, else /var/lib/tavrik).\n"
    "\n"
    "  -Service      register as the service \"ZANDRO 6\", which activation starts\n"
    "                on demand: the AppID, the classes, the type library and the\n"
    "                service entry\n"
    "  -RegServer    register as a plain local server (no service entry; a\n"
    "                process started by activation then ends at once)\n"
    "  -UnregServer  remove all of that\n"
    "A switch may be written with '-' or '/', in any case, and counts only as\n"
    "the last text on the command line. Without one, zandro serves when\n"
    "HKCR\\AppID\\{04E650CE-1841-405B-8858-5DB27C757223} has a LocalService value:\n"
    "as that service when the service manager started it, else as a local server\n"
    "until its last client has gone (or SIGTERM).\n"
    "\n"
    "Exit status: 0 on success. Otherwise the result is an HRESULT or a Win32\n"
    "error code (2: the AppID is not registered), printed in full on standard\n"
    "error; the status is its low byte, or 1 when the low byte is 0.\n";

int ExitStatusOf(DWORD result) {
  if (result == 0) return 0;
  const int low = static_cast<int>(result & 0xFF);
  return low != 0 ? low : 1;
}

std::string DescribeResult(DWORD result) {
  if (result & 0x80000000u) return DescribeHResult(static_cast<HRESULT>(result));
  std::string text = Win32Message(result);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "Unknown error.";
  return "Win32 error " + std::to_string(result) + ": " + text;
}

bool AsksForHelp(int argc, char** argv) {
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}
