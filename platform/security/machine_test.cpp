#include "platform/security/machine.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/security/account.h"
#include "platform/security/test_support.h"

namespace {

using security_testing::FreshRoot;
using security_testing::SecurityTest;

std::string Text(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string s = text;
  LocalFree(text);
  return s;
}

// The machine SID as text, "" on failure.
std::string MachineSid() {
  PSID sid = nullptr;
  if (FAILED(GetMachineSid(&sid))) return "";
  const UniqueSid owner(sid);
  return Text(sid);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MachineTest : public SecurityTest {
 protected:
  std::string FilePath() const { return root_.path() + "/machine-sid"; }
};

TEST_F(MachineTest, CreatedOnceThenStable) {
  const std::string first = MachineSid();
  ASSERT_EQ(first.rfind("S-1-5-21-", 0), 0u) << first;
  PSID sid = nullptr;
  ASSERT_EQ(GetMachineSid(&sid), S_OK);
  const UniqueSid owner(sid);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 4);
  EXPECT_EQ(Text(sid), first);
  EXPECT_EQ(ReadFile(FilePath()), first + "\n");

  // A different machine state makes a different machine.
  FreshRoot other;
  const std::string second = MachineSid();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

// Forked processes race to create the SID on a fresh root; all of them, and
// the parent afterwards, see one value.
TEST_F(MachineTest, ConcurrentFirstCreationEndsWithOneValue) {
  constexpr int kChildren = 4;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  struct Child {
    pid_t pid = -1;
    int result = -1;
  };
  std::vector<Child> children(kChildren);
  // Reaps every child, also when an assertion leaves the test early.
  struct Reaper {
    std::vector<Child>& children;
    ~Reaper() {
      for (Child& c : children) {
        if (c.result >= 0) close(c.result);
        if (c.pid > 0) {
          kill(c.pid, SIGKILL);
          waitpid(c.pid, nullptr, 0);
        }
      }
    }
  } reaper{children};

  for (Child& c : children) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    c.pid = fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      close(go[1]);
      close(out[0]);
      char byte;
      (void)!read(go[0], &byte, 1);  // returns 0 when the parent lets go
      const std::string sid = MachineSid();
      (void)!write(out[1], sid.data(), sid.size());
      _exit(sid.empty() ? 1 : 0);
    }
    close(out[1]);
    c.result = out[0];
  }
  close(go[0]);
  close(go[1]);  // all children start at once

  std::vector<std::string> seen;
  for (Child& c : children) {
    std::string text;
    char buf[128];
    ssize_t n;
    while ((n = read(c.result, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(c.result);
    c.result = -1;
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    seen.push_back(text);
  }
  const std::string mine = MachineSid();
  ASSERT_FALSE(mine.empty());
  for (const std::string& s : seen) EXPECT_EQ(s, mine);
  EXPECT_EQ(ReadFile(FilePath()), mine + "\n");
}

TEST_F(MachineTest, DamagedValueIsReportedAndKept) {
  for (const char* content : {"hello\n", "S-1-5-21-1-2\n", "S-1-5-32-544\n", ""}) {
    SCOPED_TRACE(content);
    std::ofstream(FilePath()) << content;
    PSID sid = reinterpret_cast<PSID>(1);
    EXPECT_EQ(GetMachineSid(&sid), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(sid, nullptr);
    EXPECT_EQ(ReadFile(FilePath()), content) << "a machine SID is never silently replaced";

    // Lookups of local accounts report the same failure instead of guessing.
    PSID account = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-21-1-2-3-500", &account));
    const UniqueLocalSid owner(account);
    WCHAR name[64], domain[64];
    DWORD cchName = 64, cchDomain = 64;
    SID_NAME_USE use;
    EXPECT_FALSE(LookupAccountSidW(nullptr, account, name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
}

TEST_F(MachineTest, UnusableRootReportsTheOsError) {
  std::ofstream(root_.path() + "/plain-file") << "x";
  setenv("TAVRIK_ROOT", (root_.path() + "/plain-file/state").c_str(), 1);
  PSID sid = reinterpret_cast<PSID>(1);
  EXPECT_EQ(GetMachineSid(&sid), HResultFromErrno(ENOTDIR));
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(GetMachineSid(nullptr), E_POINTER);
}

TEST_F(MachineTest, RootDefaultsWhenUnset) {
  unsetenv("TAVRIK_ROOT");
  EXPECT_EQ(MachineStateRoot(), "/var/lib/tavrik");
  setenv("TAVRIK_ROOT", "", 1);
  EXPECT_EQ(MachineStateRoot(), "/var/lib/tavrik");
  setenv("TAVRIK_ROOT", root_.path().c_str(), 1);
  EXPECT_EQ(MachineStateRoot(), root_.path());
}

TEST_F(MachineTest, MissingRootDirectoriesAreCreated) {
  const std::string nested = root_.path() + "/a/b";
  setenv("TAVRIK_ROOT", nested.c_str(), 1);
  const std::string sid = MachineSid();
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(ReadFile(nested + "/machine-sid"), sid + "\n");
}

}  // namespace
