// sc: the service-manager command (sctool.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/sc/sctool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavrik::sctool::Run(args, std::cout, std::cerr);
}
