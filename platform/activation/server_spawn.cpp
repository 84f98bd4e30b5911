#include "platform/activation/server_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/errors.h"

extern char** environ;

namespace tavrik::activation {

HRESULT SpawnDetached(const std::vector<std::string>& args, pid_t* pid) {
  if (args.empty()) return E_INVALIDARG;
  std::string program = args.front();
  if (program.find('/') != std::string::npos && program.front() != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return HResultFromErrno(errno);
    program = std::string(cwd) + "/" + program;
    free(cwd);
  }
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return HResultFromErrno(rc);
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    posix_spawnattr_destroy(&attr);
    return HResultFromErrno(rc);
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  const char* stdio = getenv("TAVRIK_ACTIVATION_STDIO");
  if (rc == 0 && !(stdio && std::strcmp(stdio, "inherit") == 0)) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions, "/");
  if (rc == 0) {
    rc = program.find('/') != std::string::npos ? posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ)
                                                 : posix_spawnp(pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? S_OK : HResultFromErrno(rc);
}

}  // namespace tavrik::activation
