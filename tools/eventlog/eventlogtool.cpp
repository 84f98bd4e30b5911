// The `eventlog` command (eventlogtool.h).

#include "tools/eventlog/eventlogtool.h"

#include <strings.h>
#include <time.h>

#include <cstdio>

#include "platform/base/errors.h"

namespace tavrik::eventlogtool {

namespace {

const char kUsage[] =
    "Usage: eventlog [--source NAME] [--follow]\n"
    "Prints the entries of the machine's Application log ($TAVRIK_ROOT/eventlog/,\n"
    "else /var/lib/tavrik/eventlog/), oldest first, one line each:\n"
    "  time  type  source  event-id  strings\n"
    "  --source NAME  only the entries of this event source (any case)\n"
    "  --follow, -f   then wait for new entries and print them as they come\n"
    "Exit status: 0; 1 when the log cannot be read; 2 for bad usage.\n";

const char* TypeName(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "Audit Success";
    case EVENTLOG_AUDIT_FAILURE: return "Audit Failure";
    default: return "Success";
  }
}

}  // namespace

std::string FormatEntry(const tavrik::eventlog::Entry& e) {
  const time_t seconds = static_cast<time_t>(e.timeMicros / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char when[64];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(when) + "  " + TypeName(e.type) + "  " + e.source + "  " + std::to_string(e.eventId) +
                     " ";
  for (const std::string& s : e.strings) {
    line += ' ';
    for (char c : s) {
      if (c == '\n') {
        line += "\\n";
      } else if (c == '\t') {
        line += "\\t";
      } else if (c == '\r') {
        line += "\\r";
      } else {
        line.push_back(c);
      }
    }
  }
  return line;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string source;
  bool haveSource = false;
  bool follow = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if (a == "--follow" || a == "-f") {
      follow = true;
    } else if (a == "--source" && i + 1 < args.size()) {
      source = args[++i];
      haveSource = true;
    } else if (a.rfind("--source=", 0) == 0) {
      source = a.substr(9);
      haveSource = true;
    } else {
      err << "eventlog: unknown argument: " << a << "\n" << kUsage;
      return 2;
    }
  }
  auto sink = [&](const tavrik::eventlog::Entry& e) {
    if (haveSource && strcasecmp(e.source.c_str(), source.c_str()) != 0) return true;
    out << FormatEntry(e) << "\n";
    out.flush();
    return static_cast<bool>(out);
  };
  const std::string path = tavrik::eventlog::ApplicationLogPath();
  const HRESULT hr = follow ? tavrik::eventlog::FollowLog(path, sink) : tavrik::eventlog::ReadLog(path, sink);
  if (FAILED(hr)) {
    err << "eventlog: " << path << ": " << DescribeHResult(hr) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tavrik::eventlogtool
