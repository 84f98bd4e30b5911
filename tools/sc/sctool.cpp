// The `sc` command (sctool.h).

#include "tools/sc/sctool.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/kernel.h"
#include "platform/service/service.h"

namespace tavrik::sctool {

namespace {

// Turns one command line into service-manager calls and prints the result. Run checks the command
// word, the argument count and the control code before it opens anything; it then chooses the
// access right, opens the manager and the service, and branches by command. A failure that ends
// the command goes through Failed, which prints the call's name and full code and gets the exit
// status from ExitStatus; a bad command line goes through Usage. The handles are owned by scope,
// so each return in Run closes them.
const char kUsage[] =
    "Usage: sc <command> <service name> [arguments]\n"
    "Talks to the service manager of the machine root ($TAVRIK_ROOT, else /var/lib/tavrik).\n"
    "\n"
    "Commands:\n"
    "  query NAME          the service's status\n"
    "  qc NAME             the service's configuration\n"
    "  start NAME [ARG...] start the service with these start arguments\n"
    "  stop NAME           send it SERVICE_CONTROL_STOP\n"
    "  control NAME CODE   send a control: a number (1-255) or stop, pause,\n"
    "                      continue, interrogate, paramchange\n"
    "  interrogate NAME    ask it to report its status\n"
    "  delete NAME         delete its entry (a running service's goes when it stops)\n"
    "\n"
    "Only root (or the owner of the machine root) may start, stop, control,\n"
    "delete; anyone may query and interrogate.\n"
    "\n"
    "Exit status: 0 on success; otherwise the failing call's Win32 error code,\n"
    "which is printed in full (\"[SC] OpenService FAILED 1060:\"); the status is\n"
    "that code's low byte, or 1 when the low byte is 0. Bad usage exits with 87\n"
    "(ERROR_INVALID_PARAMETER).\n";

// Lets unique_ptr own an SC_HANDLE. Run declares the service handle after the manager's, so the
// service is closed first.
struct Closer {
  void operator()(SC_HANDLE h) const {
    if (h) CloseServiceHandle(h);
  }
};
using Handle = std::unique_ptr<SC_HANDLE__, Closer>;

std::string Hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

// "[SC] <call> FAILED <code>:" and the system's text; the exit status.
int Failed(std::ostream& err, const char* call, DWORD code) {
  // Trailing line breaks are cut so that the output ends in exactly one blank line, whether or not
  // the system's text brings its own.
  std::string text = Win32Message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  err << "[SC] " << call << " FAILED " << code << ":\n\n" << text << "\n\n";
  return ExitStatus(code);
}

// PrintStatus writes the number before this name, so a state that is not listed still shows its
// value, with nothing after it.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "";
  }
}

// The number is hex without a prefix: 0x10 gives "10  WIN32_OWN_PROCESS", and with the interactive
// bit 0x110 gives "110  WIN32_OWN_PROCESS (interactive)".
std::string TypeText(DWORD type) {
  char num[16];
  std::snprintf(num, sizeof num, "%x", type);
  std::string name;
  // The interactive bit is a modifier on top of the type. It is masked out here because 0x110
  // would otherwise match no case.
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_WIN32_OWN_PROCESS: name = "WIN32_OWN_PROCESS"; break;
    case SERVICE_WIN32_SHARE_PROCESS: name = "WIN32_SHARE_PROCESS"; break;
    case SERVICE_KERNEL_DRIVER: name = "KERNEL_DRIVER"; break;
    case SERVICE_FILE_SYSTEM_DRIVER: name = "FILE_SYSTEM_DRIVER"; break;
    default: break;
  }
  if (type & SERVICE_INTERACTIVE_PROCESS) name += " (interactive)";
  return std::string(num) + "  " + name;
}

// pid is null when the caller has only a SERVICE_STATUS, which holds no process id; the PID and
// FLAGS lines are then left out. The closing blank line is the caller's job.
void PrintStatus(std::ostream& out, const std::string& name, const SERVICE_STATUS& s, const DWORD* pid) {
  if (!name.empty()) out << "\nSERVICE_NAME: " << name << "\n";
  out << "        TYPE               : " << TypeText(s.dwServiceType) << "\n";
  out << "        STATE              : " << s.dwCurrentState << "  " << StateName(s.dwCurrentState) << "\n";
  // Each bit is tested on its own and a clear one prints its opposite, so the brackets hold three
  // words whatever the service accepts.
  out << "                                (" << (s.dwControlsAccepted & SERVICE_ACCEPT_STOP ? "STOPPABLE" : "NOT_STOPPABLE")
      << ", " << (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE ? "PAUSABLE" : "NOT_PAUSABLE") << ", "
      << (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN") << ")\n";
  out << "        WIN32_EXIT_CODE    : " << s.dwWin32ExitCode << "  (" << Hex(s.dwWin32ExitCode) << ")\n";
  out << "        SERVICE_EXIT_CODE  : " << s.dwServiceSpecificExitCode << "  (" << Hex(s.dwServiceSpecificExitCode)
      << ")\n";
  out << "        CHECKPOINT         : " << Hex(s.dwCheckPoint) << "\n";
  out << "        WAIT_HINT          : " << Hex(s.dwWaitHint) << "\n";
  if (pid) {
    out << "        PID                : " << *pid << "\n";
    out << "        FLAGS              :\n";
  }
}

const char* StartName(DWORD start) {
  switch (start) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "";
  }
}

const char* ErrorControlName(DWORD e) {
  switch (e) {
    case SERVICE_ERROR_IGNORE: return "IGNORE";
    case SERVICE_ERROR_NORMAL: return "NORMAL";
    case SERVICE_ERROR_SEVERE: return "SEVERE";
    case SERVICE_ERROR_CRITICAL: return "CRITICAL";
    default: return "";
  }
}

// The control code a word names, or 0.
DWORD ControlCode(const std::string& word) {
  if (word == "stop") return SERVICE_CONTROL_STOP;
  if (word == "pause") return SERVICE_CONTROL_PAUSE;
  if (word == "continue") return SERVICE_CONTROL_CONTINUE;
  if (word == "interrogate") return SERVICE_CONTROL_INTERROGATE;
  if (word == "paramchange") return SERVICE_CONTROL_PARAMCHANGE;
  char* end = nullptr;
  const unsigned long v = std::strtoul(word.c_str(), &end, 10);
  // strtoul stops at the first character it cannot use, so "12x" leaves end at the x and is
  // refused; with no digits end stays at the start of the word. An empty word needs its own test
  // because *end is already NUL there. The upper bound keeps the cast to DWORD from dropping bits
  // when unsigned long has 64.
  if (word.empty() || *end != '\0' || v == 0 || v > 0xFFFFFFFFul) return 0;
  return static_cast<DWORD>(v);
}

int Usage(std::ostream& err, const std::string& why) {
  err << "sc: " << why << "\n" << kUsage;
  return ExitStatus(ERROR_INVALID_PARAMETER);
}

}  // namespace

// 1060 is 0x424 and gives 0x24, or 36; 256 is 0x100 and gives 1. Different codes can share one
// status, so a caller that needs the exact code must read the printed one.
int ExitStatus(unsigned long code) {
  if (code == 0) return 0;
  const int low = static_cast<int>(code & 0xFF);
  return low == 0 ? 1 : low;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help that was asked for goes to out with status 0; the same text after a mistake goes to err
  // with 87.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kUsage;
    return 0;
  }
  if (args.empty()) return Usage(err, "no command");
  const std::string& command = args[0];
  const bool known = command == "query" || command == "qc" || command == "start" || command == "stop" ||
                     command == "control" || command == "interrogate" || command == "delete";
  if (!known) return Usage(err, "unknown command: " + command);
  if (args.size() < 2) return Usage(err, command + ": no service name");
  const std::string& name = args[1];
  DWORD control = 0;
  if (command == "control") {
    // ControlCode runs only when the count is 3, so args[2] exists when it is read. A word that
    // names no code leaves control at 0 and gets the same message as a missing one.
    if (args.size() != 3 || (control = ControlCode(args[2])) == 0) return Usage(err, "control: a code is needed");
  } else if (command != "start" && args.size() != 2) {
    return Usage(err, command + ": too many arguments");
  }

  // Only the rights the command's own calls need are requested, so a caller who may not change a
  // service can still query it. start adds to the query right because it reads the status back
  // afterwards; the other commands replace it.
  DWORD access = SERVICE_QUERY_STATUS;
  if (command == "qc") access = SERVICE_QUERY_CONFIG;
  if (command == "start") access |= SERVICE_START;
  if (command == "stop") access = SERVICE_STOP;
  if (command == "interrogate") access = SERVICE_INTERROGATE;
  if (command == "delete") access = DELETE;
  if (command == "control") {
    // The right follows the code, so "control NAME stop" needs the same right as "stop NAME".
    // Codes 128 to 255 are the user-defined ones; what remains, such as pause, continue and
    // paramchange, falls to SERVICE_PAUSE_CONTINUE.
    access = control == SERVICE_CONTROL_STOP                                ? SERVICE_STOP
             : control == SERVICE_CONTROL_INTERROGATE                       ? SERVICE_INTERROGATE
             : control >= 128 && control <= 255                             ? SERVICE_USER_DEFINED_CONTROL
                                                                            : SERVICE_PAUSE_CONTINUE;
  }

  Handle scm(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  // GetLastError is evaluated as an argument, before Failed makes calls of its own that could
  // change the value.
  if (!scm) return Failed(err, "OpenSCManager", GetLastError());
  Handle svc(OpenServiceA(scm.get(), name.c_str(), access));
  if (!svc) return Failed(err, "OpenService", GetLastError());

  if (command == "query") {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(svc.get(), &s)) return Failed(err, "QueryServiceStatus", GetLastError());
    PrintStatus(out, name, s, nullptr);
    out << "\n";
    return 0;
  }
  if (command == "qc") {
    DWORD needed = 0;
    // This call has no buffer and is expected to fail; it is made to learn the size, which covers
    // the struct and the strings behind it. Its result is ignored because the second call reports
    // a real failure. If needed stays 0, the buffer still has room for the bare struct.
    QueryServiceConfigA(svc.get(), nullptr, 0, &needed);
    std::vector<char> buf(needed > 0 ? needed : sizeof(QUERY_SERVICE_CONFIGA));
    // The strings lie in buf behind the struct, so the pointers in qc hold only while buf is alive
    // and not resized.
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
    if (!QueryServiceConfigA(svc.get(), qc, static_cast<DWORD>(buf.size()), &needed)) {
      return Failed(err, "QueryServiceConfig", GetLastError());
    }
    out << "[SC] QueryServiceConfig SUCCESS\n\n";
    out << "SERVICE_NAME: " << name << "\n";
    out << "        TYPE               : " << TypeText(qc->dwServiceType) << "\n";
    out << "        START_TYPE         : " << qc->dwStartType << "   " << StartName(qc->dwStartType) << "\n";
    out << "        ERROR_CONTROL      : " << qc->dwErrorControl << "   " << ErrorControlName(qc->dwErrorControl)
        << "\n";
    out << "        BINARY_PATH_NAME   : " << qc->lpBinaryPathName << "\n";
    out << "        LOAD_ORDER_GROUP   : " << qc->lpLoadOrderGroup << "\n";
    out << "        TAG                : " << qc->dwTagId << "\n";
    out << "        DISPLAY_NAME       : " << qc->lpDisplayName << "\n";
    const char* dep = qc->lpDependencies;
    out << "        DEPENDENCIES       : " << (dep && *dep ? dep : "") << "\n";
    // For an empty list only the label is printed. Stepping over an empty first name would move
    // past the end mark.
    if (dep && *dep) {
      // The first name is already on the label's line, so the loop steps before it prints. Length
      // plus 1 skips a name and its NUL: in "RPCSS\0Other\0\0" 6 bytes lead to "Other" and 6 more
      // to the final NUL, which ends the loop.
      for (dep += std::char_traits<char>::length(dep) + 1; *dep; dep += std::char_traits<char>::length(dep) + 1) {
        out << "                           : " << dep << "\n";
      }
    }
    out << "        SERVICE_START_NAME : " << qc->lpServiceStartName << "\n";
    return 0;
  }
  if (command == "start") {
    std::vector<LPCSTR> argv;
    // The pointers borrow from args, which must stay unchanged until StartServiceA returns. With
    // no start arguments the count is 0 and null is passed.
    for (size_t i = 2; i < args.size(); ++i) argv.push_back(args[i].c_str());
    if (!StartServiceA(svc.get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data())) {
      return Failed(err, "StartService", GetLastError());
    }
    SERVICE_STATUS_PROCESS sp{};
    DWORD needed = 0;
    // The start has already succeeded, so a failure here only leaves out the status block; the
    // exit status stays 0.
    if (QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed)) {
      // The seven values are matched by position to the fields of SERVICE_STATUS. They are all
      // DWORDs, so a wrong order would compile and print values under the wrong labels.
      const SERVICE_STATUS s{sp.dwServiceType,   sp.dwCurrentState,           sp.dwControlsAccepted,
                             sp.dwWin32ExitCode, sp.dwServiceSpecificExitCode, sp.dwCheckPoint,
                             sp.dwWaitHint};
      PrintStatus(out, name, s, &sp.dwProcessId);
      out << "\n";
    }
    return 0;
  }
  if (command == "delete") {
    if (!DeleteService(svc.get())) return Failed(err, "DeleteService", GetLastError());
    out << "[SC] DeleteService SUCCESS\n";
    return 0;
  }
  // stop, interrogate, control
  if (command == "stop") control = SERVICE_CONTROL_STOP;
  // For "control" the code was parsed during the argument checks; setting it here for the other
  // two lets all three share one ControlService call.
  if (command == "interrogate") control = SERVICE_CONTROL_INTERROGATE;
  SERVICE_STATUS s{};
  // The status printed is the one this call returns. Nothing waits for the service, so a stop may
  // show STOP_PENDING.
  if (!ControlService(svc.get(), control, &s)) return Failed(err, "ControlService", GetLastError());
  PrintStatus(out, name, s, nullptr);
  out << "\n";
  return 0;
}

}  // namespace tavrik::sctool
