// The idlc command: exit codes, diagnostics on stderr, and outputs that are
// either all written or all left alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace {

namespace fs = std::filesystem;

class IdlcCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("TAVRIK_BIN");
    ASSERT_TRUE(bin) << "TAVRIK_BIN is not set";
    idlc_ = fs::path(bin) / "idlc";
  }

  // Runs idlc with `args` (words separated by spaces); stderr goes to err_.
  // Returns the exit status.
  int Run(const std::string& args) {
    tavrik_testing::ChildProcess::Options options;
    options.argv = tavrik_testing::Words(args);
    options.argv.insert(options.argv.begin(), idlc_.string());
    options.stdoutPath = "/dev/null";
    const tavrik_testing::Finished f = tavrik_testing::Run(options);
    EXPECT_EQ(f.error, "");
    err_ = f.err;
    return f.code;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string Outputs() {
    return "--header " + (dir_ / "x.h").string() + " --client " + (dir_ / "x_client.h").string() + " --tlb " +
           (dir_ / "x.tlb").string();
  }
  size_t FilesInDir() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  tavrik_testing::TempDir tmp_{{.prefix = "idlc_test"}};
  fs::path idlc_, dir_ = tmp_.path();
  std::string err_;
};

TEST_F(IdlcCommandTest, WritesEveryOutput) {
  ASSERT_EQ(Run(Outputs() + " " + ZANDRO_IDL), 0) << err_;
  EXPECT_EQ(err_, "");
  for (const char* name : {"x.h", "x_client.h", "x.tlb"}) {
    SCOPED_TRACE(name);
    EXPECT_GT(fs::file_size(dir_ / name), 0u);
  }
  EXPECT_NE(Read(dir_ / "x.h").find("DO NOT EDIT"), std::string::npos);
  EXPECT_NE(Read(dir_ / "x_client.h").find("#include \"x.h\""), std::string::npos);
  EXPECT_EQ(FilesInDir(), 3u) << "temporaries left behind";
}

TEST_F(IdlcCommandTest, BadInputTouchesNoOutput) {
  Write(dir_ / "bad.idl", "import \"oaidl.idl\";\nlibrary L {};\n");
  Write(dir_ / "x.h", "old");
  EXPECT_EQ(Run(Outputs() + " " + (dir_ / "bad.idl").string()), 1);
  EXPECT_EQ(err_, (dir_ / "bad.idl").string() + ":2:9: error: library 'L' has no uuid\n");
  EXPECT_EQ(Read(dir_ / "x.h"), "old");
  EXPECT_EQ(FilesInDir(), 2u);  // bad.idl and the old x.h
}

TEST_F(IdlcCommandTest, UnwritableOutputFailsCleanly) {
  EXPECT_EQ(Run("--header " + (dir_ / "x.h").string() + " --tlb " + (dir_ / "missing" / "x.tlb").string() + " " +
                ZANDRO_IDL),
            1);
  EXPECT_NE(err_.find("idlc: error: cannot create"), std::string::npos) << err_;
  EXPECT_EQ(FilesInDir(), 0u) << "x.h must not be written when x.tlb cannot be";
}

TEST_F(IdlcCommandTest, CommandLine) {
  struct Case {
    std::string args;
    int status;
    std::string stderrStart;
  };
  const Case cases[] = {
      {"--help", 0, ""},
      {"", 2, "idlc: no input file\nusage: idlc"},
      {"--frob x.idl", 2, "idlc: unknown option '--frob'\nusage: idlc"},
      {"x.idl --header", 2, "idlc: --header needs a file name\nusage: idlc"},
      {"--tlb a --tlb b x.idl", 2, "idlc: --tlb given twice\nusage: idlc"},
      {"a.idl b.idl", 2, "idlc: one input file only\nusage: idlc"},
      {"--header x.h --client x.h x.idl", 2, "idlc: two outputs name the same file\nusage: idlc"},
      {(dir_ / "absent.idl").string(), 1, "idlc: error: cannot read '" + (dir_ / "absent.idl").string() + "': No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(err_.substr(0, c.stderrStart.size()), c.stderrStart);
  }
}

}  // namespace
