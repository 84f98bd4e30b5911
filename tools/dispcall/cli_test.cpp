// dispcall's command line: where statements come from, and the exit codes
// scripts test (0 ran, 1 a call failed and the rest did not run, 2 a usage
// or syntax mistake and nothing ran).
#include "tools/dispcall/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrik::dispcall {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

Result Dispcall(const std::vector<std::string>& args, int inputFd = -1) {
  std::ostringstream out, err;
  Result r;
  r.code = DispcallMain(args, inputFd, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(DispcallCliTest, UsageMistakesExitTwoAndRunNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{}, "no statements"},
      {{"-x"}, "unknown option '-x'"},
      {{"-f"}, "-f needs a file name"},
      {{"echo a", "-f", "/dev/null"}, "not both"},
      {{"-f", "/nonexistent/script"}, "cannot read /nonexistent/script"},
      // A syntax mistake anywhere refuses the whole script.
      {{"echo first", "get nothing_set"}, "line 2, column 5: no variable 'nothing_set'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Result r = Dispcall(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST(DispcallCliTest, HelpDescribesTheLanguage) {
  const Result r = Dispcall({"--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Usage: dispcall"));
  for (const char* word : {"set V = create PROGID", "listen PATH", "each PATH", "&VALUE", "Exit status"}) {
    EXPECT_THAT(r.out, HasSubstr(word));
  }
}

TEST(DispcallCliTest, EachArgumentHoldsStatementsAndAFailureStopsTheRest) {
  Result r = Dispcall({"set n = 5; echo one", "get n", "-t", "get n"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "one\n5:i4\n5:i4\n") << "-t applies to the whole run";

  r = Dispcall({"echo before", "set n = 5", "get n.Member", "echo after"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_THAT(r.err, HasSubstr("dispcall: line 3: get n.Member: n is 5:i4, not an object"));
}

TEST(DispcallCliTest, StatementsFromAFile) {
  const std::string path = (std::filesystem::temp_directory_path() / ("dispcall-test-" + std::to_string(getpid()))).string();
  {
    std::ofstream f(path);
    f << "# a script\nset n = 0x10\n\nget n ; echo done\n";
  }
  const Result r = Dispcall({"-f", path});
  std::filesystem::remove(path);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "16\ndone\n");
}

// From standard input each line runs once read: the answer to a line comes
// before the next line is written, and a mistake on a later line stops the
// run after the earlier lines ran.
TEST(DispcallCliTest, StandardInputRunsEachLineAsItArrives) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int outFds[2];
  ASSERT_EQ(pipe(outFds), 0);
  Result r;
  std::thread dispcall([&] {
    std::ostringstream err;
    // Standard output through a pipe of its own, so that the test can wait
    // for each answer.
    struct FdBuf : std::streambuf {
      explicit FdBuf(int fd) : fd(fd) {}
      int overflow(int c) override {
        if (c == EOF) return 0;
        const char ch = static_cast<char>(c);
        return write(fd, &ch, 1) == 1 ? c : EOF;
      }
      int fd;
    } buf(outFds[1]);
    std::ostream out(&buf);
    r.code = DispcallMain({"-"}, fds[0], out, err);
    r.err = err.str();
    close(outFds[1]);
  });
  auto readLine = [&] {
    std::string line;
    char c;
    while (read(outFds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  };
  auto writeLine = [&](const std::string& s) {
    const std::string text = s + "\n";
    return write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(writeLine("set n = 7"));
  ASSERT_TRUE(writeLine("get n"));
  EXPECT_EQ(readLine(), "7");
  ASSERT_TRUE(writeLine("echo still here"));
  EXPECT_EQ(readLine(), "still here");
  ASSERT_TRUE(writeLine("get m"));
  dispcall.join();
  close(fds[0]);
  close(fds[1]);
  close(outFds[0]);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("line 4, column 5: no variable 'm'"));
}

}  // namespace
}  // namespace tavrik::dispcall
