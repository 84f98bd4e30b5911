#include "platform/security/machine.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/security/account.h"
#include "testing/process_testing.h"
#include "testing/security_testing.h"

namespace {

using security_testing::FreshRoot;
using tavrik_testing::ChildProcess;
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

constexpr char kMachineKey[] = "SYSTEM\\Tavrik\\Machine";
constexpr char kSidValue[] = "MachineSid";

// What the registry holds for the machine SID: "<type>:<text>", or "" when
// there is no value.
std::string Stored() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  const UniqueHKEY owner(key);
  char text[256] = {};
  DWORD type = 0, size = sizeof text - 1;
  if (RegQueryValueExA(key, kSidValue, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS) {
    return "";
  }
  return std::to_string(type) + ":" + std::string(text, strnlen(text, size));
}

void Store(DWORD type, const std::string& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const UniqueHKEY owner(key);
  ASSERT_EQ(RegSetValueExA(key, kSidValue, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

class MachineTest : public SecurityTest {
 protected:
  std::string LegacyFilePath() const { return root_.path() + "/machine-sid"; }
};

TEST_F(MachineTest, CreatedOnceThenStable) {
  const std::string first = MachineSid();
  ASSERT_EQ(first.rfind("S-1-5-21-", 0), 0u) << first;
  PSID sid = nullptr;
  ASSERT_EQ(GetMachineSid(&sid), S_OK);
  const UniqueSid owner(sid);
  EXPECT_EQ(*GetSidSubAuthorityCount(sid), 4);
  EXPECT_EQ(Text(sid), first);
  EXPECT_EQ(Stored(), "1:" + first) << "REG_SZ in HKLM";

  // A different machine state makes a different machine.
  FreshRoot other;
  const std::string second = MachineSid();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
}

// Forked processes race to create the SID in a machine hive that does not
// hold one yet; all of them, and the parent afterwards, see one value.
TEST_F(MachineTest, ConcurrentFirstCreationEndsWithOneValue) {
  constexpr int kChildren = 4;
  // The hive itself exists: this is about the SID's creation. (The handle
  // is closed again before the fork, so the children open the hive afresh.)
  HKEY system = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &system), ERROR_SUCCESS);
  RegCloseKey(system);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Each child reports the SID it saw on its standard output.
  std::vector<ChildProcess> children(kChildren);
  for (ChildProcess& c : children) {
    const bool started = c.Fork([&go] {
      close(go[1]);
      char byte;
      (void)!read(go[0], &byte, 1);  // returns 0 when the parent lets go
      const std::string sid = MachineSid();
      (void)!write(STDOUT_FILENO, sid.data(), sid.size());
      return sid.empty() ? 1 : 0;
    });
    if (!started) {
      close(go[0]);
      close(go[1]);
      FAIL() << c.error();
    }
  }
  close(go[0]);
  close(go[1]);  // all children start at once

  std::vector<std::string> seen;
  for (ChildProcess& c : children) {
    EXPECT_EQ(c.Wait(), 0);
    seen.push_back(c.Stdout());
  }
  const std::string mine = MachineSid();
  ASSERT_FALSE(mine.empty());
  for (const std::string& s : seen) EXPECT_EQ(s, mine);
  EXPECT_EQ(Stored(), "1:" + mine);
}

TEST_F(MachineTest, DamagedValueIsReportedAndKept) {
  struct Case {
    DWORD type;
    std::string data;
  };
  const Case cases[] = {
      {REG_SZ, std::string("hello", 6)},
      {REG_SZ, std::string("S-1-5-21-1-2", 13)},
      {REG_SZ, std::string("S-1-5-32-544", 13)},
      {REG_SZ, std::string("", 1)},
      {REG_SZ, std::string(300, '1')},
      {REG_BINARY, std::string("S-1-5-21-1-2-3", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20) + " type " + std::to_string(c.type));
    Store(c.type, c.data);
    const std::string before = Stored();
    PSID sid = reinterpret_cast<PSID>(1);
    EXPECT_EQ(GetMachineSid(&sid), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(sid, nullptr);
    EXPECT_EQ(Stored(), before) << "a machine SID is never silently replaced";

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

  // The key without its value: damage too, not a missing SID to create.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMachineKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(key, kSidValue), ERROR_SUCCESS);
  RegCloseKey(key);
  PSID sid = nullptr;
  EXPECT_EQ(GetMachineSid(&sid), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(Stored(), "");
}

// A machine whose SID an earlier version kept in a file keeps it; a file
// that holds no machine SID is passed over.
TEST_F(MachineTest, SidOfTheFormerFileIsKept) {
  std::ofstream(LegacyFilePath()) << "S-1-5-21-11-22-33\n";
  EXPECT_EQ(MachineSid(), "S-1-5-21-11-22-33");
  EXPECT_EQ(Stored(), "1:S-1-5-21-11-22-33");

  FreshRoot other;
  std::ofstream(other.path() + "/machine-sid") << "S-1-5-32-544\n";
  const std::string made = MachineSid();
  EXPECT_EQ(made.rfind("S-1-5-21-", 0), 0u) << made;
  EXPECT_EQ(Stored(), "1:" + made);
}

// A process that may not write the machine hive (not root) reads the SID
// root made, and without one gets access denied and creates nothing.
TEST_F(MachineTest, ReaderThatCannotWriteTheHive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  constexpr uid_t kNobody = 65534;

  // Runs GetMachineSid as nobody; answers "<hresult> <text>".
  auto asNobody = [&]() -> std::string {
    ChildProcess child;
    ChildProcess::Options options;
    options.uid = kNobody;
    options.gid = kNobody;
    const bool started = child.Fork(
        [] {
          PSID sid = nullptr;
          const HRESULT hr = GetMachineSid(&sid);
          const std::string text = std::to_string(hr) + " " + (sid ? Text(sid) : "");
          (void)!write(STDOUT_FILENO, text.data(), text.size());
          return 0;
        },
        options);
    EXPECT_TRUE(started) << child.error();
    EXPECT_EQ(child.Wait(), 0);
    return child.Stdout();
  };

  // The hive exists but holds no SID yet.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(asNobody(), std::to_string(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) + " ");
  EXPECT_EQ(Stored(), "");

  const std::string mine = MachineSid();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(asNobody(), "0 " + mine);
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
  EXPECT_EQ(Stored(), "1:" + sid);
}

}  // namespace
