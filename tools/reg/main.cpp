// reg: read and edit the registry from a shell (see regtool.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/reg/regtool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavrik::regtool::Console console{std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0};
  return tavrik::regtool::RunReg(args, console);
}
