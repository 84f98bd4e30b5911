// Paths of the service manager and its rule of who manages services
// (internal/runtime.h).

#include "internal/runtime.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine_paths.h"

namespace tavrik::service::runtime {

namespace {

bool IsExecutable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string MachineRoot() { return paths::MachineRoot(); }
std::string RuntimeDir() { return paths::RuntimeDir(); }

std::string ServiceDir() { return RuntimeDir() + "/service"; }
std::string SocketPath() { return ServiceDir() + "/supervisor.sock"; }
std::string SupervisorLockPath() { return ServiceDir() + "/supervisor.lock"; }
std::string StartLockPath() { return ServiceDir() + "/start.lock"; }

paths::FolderRule ServiceDirRule() {
  // Only the machine's owner (or root) may place the supervisor's socket.
  return paths::FolderRule{0755, MachineOwner(), true, 022};
}

HRESULT EnsureServiceDir() { return paths::EnsureFolder(ServiceDir(), ServiceDirRule()); }

HRESULT CheckServiceDir() { return paths::OpenFolder(ServiceDir(), ServiceDirRule(), false, nullptr); }

uid_t MachineOwner() {
  struct stat st{};
  if (stat(MachineRoot().c_str(), &st) != 0) return 0;
  return st.st_uid;
}

bool MayManage(uid_t uid) { return uid == 0 || uid == MachineOwner(); }

namespace {

std::string StoppedPath() { return ServiceDir() + "/stopped"; }

struct StopLine {
  DWORD win32 = 0;
  DWORD specific = 0;
  std::string name;
};

std::vector<StopLine> ReadStops() {
  std::vector<StopLine> lines;
  std::ifstream in(StoppedPath());
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    StopLine l;
    if (!(fields >> l.win32 >> l.specific) || fields.get() != ' ') continue;
    std::getline(fields, l.name);
    if (!l.name.empty()) lines.push_back(std::move(l));
  }
  return lines;
}

}  // namespace

bool LastStop(const std::string& name, DWORD* win32, DWORD* specific) {
  for (const StopLine& l : ReadStops()) {
    if (strcasecmp(l.name.c_str(), name.c_str()) == 0) {
      *win32 = l.win32;
      *specific = l.specific;
      return true;
    }
  }
  return false;
}

void RecordStop(const std::string& name, DWORD win32, DWORD specific, bool forget) {
  std::vector<StopLine> lines = ReadStops();
  std::erase_if(lines, [&name](const StopLine& l) { return strcasecmp(l.name.c_str(), name.c_str()) == 0; });
  if (!forget) lines.push_back(StopLine{win32, specific, name});
  const std::string tmp = StoppedPath() + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const StopLine& l : lines) out << l.win32 << ' ' << l.specific << ' ' << l.name << '\n';
    if (!out) return;  // the record is a courtesy: a stop is never held up by it
  }
  std::rename(tmp.c_str(), StoppedPath().c_str());
}

std::string SupervisorProgram() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos) {
      const std::string beside = self.substr(0, slash) + "/tavrik-scm";
      if (IsExecutable(beside)) return beside;
    }
  }
  const std::string installed = "/usr/libexec/tavrik/tavrik-scm";
  return IsExecutable(installed) ? installed : std::string();
}

}  // namespace tavrik::service::runtime
