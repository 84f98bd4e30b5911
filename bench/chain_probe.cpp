// The cold service activation's floor: what two processes started one by
// the other cost when each, like the supervisor and the service, is linked
// with the system's SQLite and reads a value from the machine hive before
// it goes on. A stage opens the hive file given as the first argument
// (read-write, as the registry opens it), reads one value and closes it;
// then, when more stages are asked for, starts the next one (this program
// again, through posix_spawn), waits for it and ends with its status;
// the last one connects to the Unix socket given as the third argument and
// writes one byte. Exit status 1 when a step fails.
//
//   chain_probe <hive file> <stages> <socket path>

#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "hive_value.h"

extern char** environ;

namespace {

int Connect(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return 1;
  strcpy(addr.sun_path, path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const char byte = 1;
  return write(fd, &byte, 1) == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 1;
  // One stage or two: two are what an activation through a service starts.
  const int stages = atoi(argv[2]);
  if (stages < 1 || stages > 2 || !bench::ReadOneHiveValue(argv[1])) return 1;
  if (stages == 1) return Connect(argv[3]);
  char last[] = "1";
  char* nextArgv[] = {argv[0], argv[1], last, argv[3], nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, nextArgv, environ) != 0) return 1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
