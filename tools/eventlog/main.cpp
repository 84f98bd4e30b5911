// eventlog: prints the machine's Application log (eventlogtool.h).
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/eventlog/eventlogtool.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a reader that went away ends --follow through the failed write
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrik::eventlogtool::Run(args, std::cout, std::cerr);
}
