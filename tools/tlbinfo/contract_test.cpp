// The compiled contract as administrators see it: tlbinfo on the built
// zandro.tlb must print exactly the reviewed text kept beside the IDL. Any
// drift in slots, DISPIDs, flags, parameter names or help strings shows here
// as a one-line diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/process_testing.h"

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
  tavrik_testing::ChildProcess::Options options;
  options.argv = {std::string(bin) + "/tlbinfo", ZANDRO_TLB};
  const tavrik_testing::Finished printed = tavrik_testing::Run(options);
  ASSERT_EQ(printed.code, 0) << printed.error << printed.err;
  EXPECT_EQ(printed.out, Slurp(ZANDRO_TLBINFO_GOLDEN));
}

}  // namespace
