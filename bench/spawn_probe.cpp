// The cold-activation benchmark's limit, measured by a small process of its
// own rather than by the benchmark (whose size a start from it would pay
// for): on each line "go" read from standard input, starts connect_probe
// through activation's spawn call (server_spawn.h), accepts its connection
// on the Unix socket given as the second argument, reads its byte, reaps it
// and prints the nanoseconds from the spawn to the byte (or -1 on a
// failure). Ends at the end of its input.
//
//   spawn_probe <connect_probe> <socket path>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/activation/server_spawn.h"

namespace {

constexpr int kBoundMs = 10000;

long long OneStart(const std::string& probe, const std::string& path, int listenFd) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (FAILED(tavrik::activation::SpawnDetached({probe, path}, &pid))) return -1;
  bool ok = false;
  int fd = -1;
  pollfd p{listenFd, POLLIN, 0};
  if (poll(&p, 1, kBoundMs) == 1) {
    char byte = 0;
    fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    ok = fd >= 0 && read(fd, &byte, 1) == 1;
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (fd >= 0) close(fd);
  if (!ok) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: spawn_probe <connect_probe> <socket path>\n");
    return 2;
  }
  const std::string probe = argv[1];
  const std::string path = argv[2];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::strcpy(addr.sun_path, path.c_str());
  unlink(path.c_str());
  const int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 8) != 0) {
    std::perror("spawn_probe: socket");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "go") continue;
    std::printf("%lld\n", OneStart(probe, path, listenFd));
    std::fflush(stdout);
  }
  close(listenFd);
  unlink(path.c_str());
  return 0;
}
