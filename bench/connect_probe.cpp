// The activation benchmark's limit: the least a started program can do to
// tell its starter it is there. Connects to the Unix socket named by its
// one argument, writes one byte and ends. Exit status 1 when it cannot.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof addr.sun_path) return 1;
  strcpy(addr.sun_path, argv[1]);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const char byte = 1;
  return write(fd, &byte, 1) == 1 ? 0 : 1;
}
