// dispcall: call automation objects late-bound from a shell (see cli.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/dispcall/cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavrik::dispcall::DispcallMain(args, STDIN_FILENO, std::cout, std::cerr);
}
