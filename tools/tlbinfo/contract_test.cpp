// The compiled contract as administrators see it: tlbinfo on the built
// zandro.tlb must print exactly the reviewed text kept beside the IDL. Any
// drift in slots, DISPIDs, flags, parameter names or help strings shows here
// as a one-line diff.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ContractLibrary, PrintsAsReviewed) {
  const char* bin = std::getenv("TAVRIK_BIN");
  ASSERT_NE(bin, nullptr);
  char out[] = "/tmp/contract_test.XXXXXX";
  int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string cmd = std::string(bin) + "/tlbinfo " ZANDRO_TLB " >" + out;
  const int status = std::system(cmd.c_str());
  const std::string printed = Slurp(out);
  std::remove(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  EXPECT_EQ(printed, Slurp(ZANDRO_TLBINFO_GOLDEN));
}

}  // namespace
