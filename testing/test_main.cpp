// The main() of every unit-test program. Before any test runs it gives the
// process a fresh, private TAVRIK_ROOT when none is set, and removes it
// afterwards: CTest runs each test in its own process, so every test starts
// on empty machine state, and no test, even one that forgets to make its own
// root, ever touches the machine's real state under /var/lib/tavrik.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string root;
  if (getenv("TAVRIK_ROOT") == nullptr) {
    char tmpl[] = "/tmp/tavrik-test-root.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp for TAVRIK_ROOT");
      return 1;
    }
    root = tmpl;
    setenv("TAVRIK_ROOT", root.c_str(), 1);
  }
  const int rc = RUN_ALL_TESTS();
  if (!root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
