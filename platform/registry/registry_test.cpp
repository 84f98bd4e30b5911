// Registry calls against fresh hives: results and error codes as Windows
// gives them, A/W conversions, transactions, several processes on one hive,
// a writer killed mid-transaction, damaged hive files and read-only hives.
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/utf.h"
#include "internal/hive.h"
#include "testing/root_testing.h"

namespace {

namespace fs = std::filesystem;

// Every test runs on its own machine state under a fresh TAVRIK_ROOT.
class RegistryTest : public ::testing::Test {
 protected:
  // The hive is a single SQLite file; tests that open it with sqlite3 directly, check its mode or
  // damage it start from this path, and its log files are found by appending "-wal" and "-shm".
  std::string MachineHiveFile() const { return root_ + "/registry/machine.db"; }

  // Members are initialised in the order they are declared, so fresh_ has to stand before root_,
  // which takes its path from it.
  tavrik_testing::FreshRoot fresh_{"tavrik-reg"};
  const std::string root_ = fresh_.path();
};

// A child process that runs `body` and exits with its result; always reaped.
class Child {
 public:
  // The child leaves through _exit, so the parent's destructors, exit handlers and the test
  // runner's own shutdown do not run a second time. An exception out of `body` ends as exit code
  // 1. A failed gtest check in the child would be recorded only in the child's memory, so bodies
  // report through their return value. If fork fails, pid_ holds -1 and started() is false.
  explicit Child(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      int rc = 1;
      try {
        rc = body();
      } catch (...) {
      }
      _exit(rc);
    }
  }
  ~Child() {
    // A test that leaves early through an ASSERT would otherwise leave a running child or a zombie
    // behind. The check for a positive pid matters: kill with -1 would signal every process this
    // user may signal.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit code, or 128 + signal.
  int Wait() {
    int status = 0;
    // waitpid can be cut short by a signal, which says nothing about the child, so it is tried
    // again. Wait is meant to be called once per child, because a reaped child has no status left
    // to collect.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // An ordinary exit gives its own code, and a death by SIGKILL (9) gives 137, so a test can
    // tell a killed child from one that returned an error.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Actions run in a fresh process image (this test binary executed again),
// for the cases where this process keeps the hive open meanwhile: a forked
// child may not use a hive its parent has open.
int RunChildAction(const std::string& action) {
  // An action is a verb and its argument, split at the first colon: "set-v:Software\\Seq=4" gives
  // the verb "set-v" and the argument "Software\\Seq=4". The verbs that take a number split the
  // argument again at the first equals sign.
  const size_t colon = action.find(':');
  const std::string verb = action.substr(0, colon), path = action.substr(colon + 1);
  if (verb == "delete-tree") return static_cast<int>(RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()));
  if (verb == "open") {
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h);
    RegCloseKey(h);
    return static_cast<int>(st);
  }
  if (verb == "add-values") {  // PATH=N: DWORDs "x0".."x<N-1>" in one transaction
    const size_t eq = path.find('=');
    HTRANSACTION t = nullptr;
    LSTATUS st = RegCreateTransaction(&t);
    HKEY h = nullptr;
    if (st == ERROR_SUCCESS) {
      st = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path.substr(0, eq).c_str(), 0, KEY_SET_VALUE, &h, t, nullptr);
    }
    const int n = std::stoi(path.substr(eq + 1));
    // The loop stops at the first failure, so `st` keeps the code of the call that went wrong. The
    // commit is then skipped and closing the transaction drops the values already set, so other
    // processes see either all N new values or none.
    for (int i = 0; st == ERROR_SUCCESS && i < n; ++i) {
      const DWORD v = static_cast<DWORD>(i);
      st = RegSetValueExA(h, ("x" + std::to_string(i)).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                          sizeof v);
    }
    if (st == ERROR_SUCCESS) st = RegCommitTransaction(t);
    RegCloseKey(h);
    RegCloseTransaction(t);
    return static_cast<int>(st);
  }
  if (verb == "set-v") {  // PATH=NUMBER: the DWORD "v" of the key
    const size_t eq = path.find('=');
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.substr(0, eq).c_str(), 0, KEY_SET_VALUE, &h);
    const DWORD v = static_cast<DWORD>(std::stoul(path.substr(eq + 1)));
    if (st == ERROR_SUCCESS) st = RegSetValueExA(h, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
    return static_cast<int>(st);
  }
  // An unknown verb gets a code that differs from 98, a failed execv, and from the 0 and 2 that
  // the callers here expect, so a misspelt action does not pass for a registry answer.
  return 99;
}

// The initialiser runs before main, so a copy of this binary started with the variable set
// performs its action and exits before a single test begins. The registry code it calls must
// therefore work during static initialisation. In an ordinary run the variable is unset and the
// constant is simply false.
const bool kChildActionRan = [] {
  const char* action = getenv("TAVRIK_REGISTRY_TEST_ACTION");
  if (action != nullptr) _exit(RunChildAction(action));
  return false;
}();

// Runs `action` in a new process; returns its exit code (the LSTATUS, capped).
int RunInNewProcess(const std::string& action) {
  // Fork followed by exec gives a process that shares no handles or hive state with this one, yet
  // inherits the environment and with it the machine root of the running test. The parent blocks
  // until the action is over, so its effect is in place when this function returns.
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the action reaches the new image without staying in the parent's
    // environment, where later children would inherit it and act on it.
    setenv("TAVRIK_REGISTRY_TEST_ACTION", action.c_str(), 1);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    execv(self, argv);
    // Reached only if execv failed, since a successful call does not return.
    _exit(98);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status carries 8 bits: ERROR_FILE_NOT_FOUND (2) arrives intact, while
  // ERROR_KEY_DELETED (1018) would arrive as 250. Actions are best compared with small codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

LSTATUS SetDword(HKEY k, const char* name, DWORD v) {
  return RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LSTATUS SetSz(HKEY k, const char* name, const std::string& v) {
  // The size counts the terminating zero, as the registry expects for text: "dflt" is written with
  // 5 bytes.
  return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        static_cast<DWORD>(v.size() + 1));
}

LSTATUS GetDword(HKEY k, const char* name, DWORD* v) {
  // The buffer is offered as exactly 4 bytes, so a longer value answers ERROR_MORE_DATA instead of
  // overrunning `v`. The type is not asked for, so a caller that cares about it has to query it
  // separately. A null name reads the key's default value.
  DWORD cb = sizeof *v;
  return RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(v), &cb);
}

UniqueHKEY Create(HKEY parent, const char* path, DWORD options = REG_OPTION_NON_VOLATILE) {
  // An existing key is opened rather than refused, so this also serves to get a second handle to a
  // key. A failure is recorded with EXPECT and the test goes on, so callers that depend on the
  // handle assert on it or on their next call. Callers that drop the result just want the key to
  // exist.
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS)
      << path;
  return UniqueHKEY(h);
}

// Every key and value below `k`, in enumeration order, as text.
std::string Dump(HKEY k, const std::string& indent = "") {
  // Two dumps can be compared as strings to show that a tree did not change. The values of a key
  // come first, as name=type:data with the raw bytes, then each subkey in brackets with its
  // content indented by two more spaces. An error ends the walk of that key with a marker
  // containing the word "error", which the damaged-file test looks for.
  std::string out;
  for (DWORD i = 0;; ++i) {
    char name[300];
    // Both sizes are read as the room available and overwritten with the length found, so they are
    // set afresh in every round; otherwise a short name would shrink the buffer offered for the
    // next one.
    DWORD cch = sizeof name;
    BYTE data[4096];
    DWORD cb = sizeof data, type = 0;
    LSTATUS st = RegEnumValueA(k, i, name, &cch, nullptr, &type, data, &cb);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return out + "<enum value error " + std::to_string(st) + ">";
    out += indent + name + "=" + std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), cb) + "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD cch = sizeof name;
    LSTATUS st = RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return out + "<enum key error " + std::to_string(st) + ">";
    HKEY sub = nullptr;
    if (RegOpenKeyExA(k, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) return out + "<open error>";
    out += indent + "[" + name + "]\n" + Dump(sub, indent + "  ");
    RegCloseKey(sub);
  }
  return out;
}

// The operation is stored and not yet run when a list of steps is built. Steps can therefore share
// variables by reference, and one step can check what the step before it left behind.
struct Step {
  const char* what;
  std::function<LSTATUS()> op;
  LSTATUS want;
};

// Steps run in list order, and a failed one is recorded under its label without stopping the rest.
// Because later steps may build on earlier ones, the first failure reported is the one to look at.
void RunSteps(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.op(), s.want);
  }
}

// ---- keys and values: the calls and their Win32 codes

TEST_F(RegistryTest, KeyAndValueOperationsAnswerWindowsCodes) {
  // This handle stays open throughout, and most of the steps below work relative to it.
  UniqueHKEY app = Create(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\App");
  ASSERT_TRUE(app);
  ASSERT_EQ(SetDword(app.get(), "Count", 7), ERROR_SUCCESS);
  // One handle, one disposition and one number are shared by the steps. The disposition and
  // "leaves null" steps make no registry call; they look at what the step before them wrote here.
  HKEY h = nullptr;
  DWORD disp = 0, v = 0;
  // The two names sit on either side of the limit for one path component: 255 characters are
  // accepted, 256 are not, wherever in the path they stand.
  const std::string c255(255, 'k'), c256(256, 'k');
  // Closing and clearing `h` first keeps one handle open at a time and makes the null check after
  // a failed open meaningful, as no older handle can be left in it.
  auto open = [&](HKEY base, const char* path, REGSAM sam = KEY_READ) {
    RegCloseKey(h);
    h = nullptr;
    return RegOpenKeyExA(base, path, 0, sam, &h);
  };
  auto create = [&](HKEY base, const std::string& path, DWORD options = REG_OPTION_NON_VOLATILE) {
    RegCloseKey(h);
    h = nullptr;
    return RegCreateKeyExA(base, path.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &h, &disp);
  };
  // Order matters here. "Sub" is created before it is reopened as "SUB", and its tree is deleted
  // once successfully and once as a missing key. The 255-character key is created, opened, deleted
  // and then looked for again. Deleting the parent of the app key is refused because a plain
  // delete takes keys without subkeys, while the tree delete takes what lies below as well.
  RunSteps({
      {"open existing", [&] { return open(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\App"); }, ERROR_SUCCESS},
      {"open in another case", [&] { return open(HKEY_LOCAL_MACHINE, "SOFTWARE\\kestrane\\aPP"); }, ERROR_SUCCESS},
      {"open with trailing backslash", [&] { return open(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\"); },
       ERROR_SUCCESS},
      {"open missing", [&] { return open(HKEY_LOCAL_MACHINE, "Software\\Nope"); }, ERROR_FILE_NOT_FOUND},
      {"open missing leaves null", [&] { return h == nullptr ? ERROR_SUCCESS : ERROR_GEN_FAILURE; },
       ERROR_SUCCESS},
      {"open with leading backslash", [&] { return open(HKEY_LOCAL_MACHINE, "\\Software"); }, ERROR_BAD_PATHNAME},
      {"create with leading backslash", [&] { return create(HKEY_LOCAL_MACHINE, "\\Software\\X"); },
       ERROR_BAD_PATHNAME},
      {"create new", [&] { return create(app.get(), "Sub"); }, ERROR_SUCCESS},
      {"disposition new", [&] { return disp == REG_CREATED_NEW_KEY ? 0 : 1; }, 0},
      {"create existing, other case", [&] { return create(app.get(), "SUB"); }, ERROR_SUCCESS},
      {"disposition existing", [&] { return disp == REG_OPENED_EXISTING_KEY ? 0 : 1; }, 0},
      {"255-character name", [&] { return create(app.get(), c255); }, ERROR_SUCCESS},
      {"256-character name", [&] { return create(app.get(), c256); }, ERROR_INVALID_PARAMETER},
      {"256 characters in a middle component", [&] { return create(app.get(), c256 + "\\x"); },
       ERROR_INVALID_PARAMETER},
      {"open 255-character name", [&] { return open(app.get(), c255.c_str()); }, ERROR_SUCCESS},
      {"empty subkey opens the same key", [&] { return open(app.get(), ""); }, ERROR_SUCCESS},
      {"... which holds the value", [&] { return GetDword(h, "count", &v); }, ERROR_SUCCESS},
      {"value name case-insensitive", [&] { return v == 7 ? 0 : 1; }, 0},
      {"query missing value", [&] { return GetDword(app.get(), "nothing", &v); }, ERROR_FILE_NOT_FOUND},
      {"delete missing value", [&] { return RegDeleteValueA(app.get(), "nothing"); }, ERROR_FILE_NOT_FOUND},
      {"default value absent", [&] { return GetDword(app.get(), nullptr, &v); }, ERROR_FILE_NOT_FOUND},
      {"set default value", [&] { return SetSz(app.get(), "", "dflt"); }, ERROR_SUCCESS},
      {"default value by null name", [&] {
         DWORD cb = 0;
         // A size query without a buffer: "dflt" and its terminating zero make 5 bytes. The `||`
         // turns either an error code or a wrong size into 1, so a single comparison with 0 covers
         // both.
         return RegQueryValueExA(app.get(), nullptr, nullptr, nullptr, nullptr, &cb) || cb != 5;
       }, 0},
      {"delete key with subkeys", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Kestrane"); },
       ERROR_ACCESS_DENIED},
      {"delete missing key", [&] { return RegDeleteKeyA(app.get(), "Nope"); }, ERROR_FILE_NOT_FOUND},
      {"delete leaf key", [&] { return RegDeleteKeyA(app.get(), c255.c_str()); }, ERROR_SUCCESS},
      {"deleted key is gone", [&] { return open(app.get(), c255.c_str()); }, ERROR_FILE_NOT_FOUND},
      {"delete tree", [&] { return RegDeleteTreeA(app.get(), "Sub"); }, ERROR_SUCCESS},
      {"delete tree of missing key", [&] { return RegDeleteTreeA(app.get(), "Sub"); }, ERROR_FILE_NOT_FOUND},
      {"volatile parent", [&] { return create(app.get(), "Vol", REG_OPTION_VOLATILE); }, ERROR_SUCCESS},
      {"non-volatile under volatile", [&] { return create(app.get(), "Vol\\Kid"); }, ERROR_CHILD_MUST_BE_VOLATILE},
      {"volatile under volatile", [&] { return create(app.get(), "Vol\\Kid", REG_OPTION_VOLATILE); },
       ERROR_SUCCESS},
      {"symbolic links refused", [&] { return create(app.get(), "Link", REG_OPTION_CREATE_LINK); },
       ERROR_INVALID_PARAMETER},
      {"delete the hive root", [&] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""); }, ERROR_ACCESS_DENIED},
      {"create through a null handle", [&] { return create(nullptr, "X"); }, ERROR_INVALID_HANDLE},
      {"query through a bogus handle",
       [&] { return GetDword(reinterpret_cast<HKEY>(uintptr_t{0x4242}), "x", &v); }, ERROR_INVALID_HANDLE},
  });
  RegCloseKey(h);
}

TEST_F(RegistryTest, ClosedHandleIsInvalidAndPredefinedKeysCloseQuietly) {
  // The raw handle is taken from its owner because the test closes it by hand, and the owner would
  // otherwise close it again.
  HKEY h = Create(HKEY_CURRENT_USER, "Software\\T").release();
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  DWORD v;
  EXPECT_EQ(GetDword(h, "x", &v), ERROR_INVALID_HANDLE);
  // A second close is reported rather than ignored, and the predefined key in the next line
  // differs: closing it succeeds and it goes on working, as the calls after it show.
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // The predefined keys also answer in their zero-extended 32-bit form.
  HKEY hklm32 = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
  // Writing through one form and reading through the other shows that both name the same key, not
  // merely that both are accepted.
  EXPECT_EQ(SetDword(hklm32, "v", 1), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, "v", &v), ERROR_SUCCESS);
}

// A handle whose key was deleted, here or by another process, answers
// ERROR_KEY_DELETED to everything but closing.
TEST_F(RegistryTest, HandleOfDeletedKeyAnswersKeyDeleted) {
  // Both rounds use the same path. The second one creates the key anew after the first deleted it,
  // then runs the same list of calls, so both ways of deletion are held to the same answers.
  for (bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "deleted by another process" : "deleted through another handle");
    UniqueHKEY victim = Create(HKEY_LOCAL_MACHINE, "Software\\Victim");
    ASSERT_EQ(SetDword(victim.get(), "v", 1), ERROR_SUCCESS);
    if (other_process) {
      // This has to be a new process image rather than a fork, because `victim` keeps the hive
      // open here.
      ASSERT_EQ(RunInNewProcess("delete-tree:Software\\Victim"), 0);
    } else {
      ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Victim"), ERROR_SUCCESS);
    }
    // The raw handle is used below while `victim` still owns it. `out` starts as null so that the
    // check after the steps can tell whether a failed open or create stored something.
    HKEY k = victim.get(), out = nullptr;
    DWORD v = 0, n = 0;
    char name[32];
    DWORD cch = sizeof name;
    RunSteps({
        {"query value", [&] { return GetDword(k, "v", &v); }, ERROR_KEY_DELETED},
        {"set value", [&] { return SetDword(k, "v", 2); }, ERROR_KEY_DELETED},
        {"delete value", [&] { return RegDeleteValueA(k, "v"); }, ERROR_KEY_DELETED},
        {"enumerate values", [&] { return RegEnumValueA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); },
         ERROR_KEY_DELETED},
        {"enumerate keys", [&] { return RegEnumKeyExA(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); },
         ERROR_KEY_DELETED},
        {"visit values", [&] { return RegVisitValues(k, [](const RegValueView&) { return true; }); },
         ERROR_KEY_DELETED},
        {"query info", [&] {
           return RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr);
         }, ERROR_KEY_DELETED},
        {"open itself", [&] { return RegOpenKeyExA(k, "", 0, KEY_READ, &out); }, ERROR_KEY_DELETED},
        {"open a subkey", [&] { return RegOpenKeyExA(k, "Sub", 0, KEY_READ, &out); }, ERROR_KEY_DELETED},
        {"create a subkey", [&] {
           return RegCreateKeyExA(k, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr);
         }, ERROR_KEY_DELETED},
        {"flush", [&] { return RegFlushKey(k); }, ERROR_KEY_DELETED},
    });
    EXPECT_EQ(out, nullptr);
    // Closing is the one call that still succeeds, so callers can release handles without first
    // asking whether the key is still there.
    EXPECT_EQ(RegCloseKey(victim.release()), ERROR_SUCCESS);
  }
}

// A key deleted while a second handle is open can be made anew; the old handle
// still refers to the deleted one.
TEST_F(RegistryTest, RecreatedKeyIsNotTheDeletedOne) {
  // Both handles are opened by the path "K", but they behave as handles to two different keys: the
  // first keeps answering for the deleted key even though a key of that name exists again. Code
  // that holds a handle cannot recover by someone recreating the path.
  UniqueHKEY old = Create(HKEY_CURRENT_USER, "K");
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "K"), ERROR_SUCCESS);
  UniqueHKEY fresh = Create(HKEY_CURRENT_USER, "K");
  EXPECT_EQ(SetDword(fresh.get(), "v", 1), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(old.get(), "v", 1), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, HandleRightsLimitValueAccess) {
  UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\R");
  ASSERT_EQ(SetDword(k.get(), "v", 1), ERROR_SUCCESS);
  // Three handles to one key with different rights. What a handle may do follows from the rights
  // asked for when it was opened, not from what the process could obtain.
  HKEY ro = nullptr, wo = nullptr, sub = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\R", 0, KEY_READ, &ro), ERROR_SUCCESS);
  // KEY_SET_VALUE on its own includes neither reading values nor listing subkeys, which is why
  // reads through this handle are refused below.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\R", 0, KEY_SET_VALUE, &wo), ERROR_SUCCESS);
  DWORD v = 0;
  char name[16];
  DWORD cch = sizeof name;
  RunSteps({
      {"read through read handle", [&] { return GetDword(ro, "v", &v); }, ERROR_SUCCESS},
      {"write through read handle", [&] { return SetDword(ro, "v", 2); }, ERROR_ACCESS_DENIED},
      {"delete value through read handle", [&] { return RegDeleteValueA(ro, "v"); }, ERROR_ACCESS_DENIED},
      {"clear tree through read handle", [&] { return RegDeleteTreeA(ro, nullptr); }, ERROR_ACCESS_DENIED},
      {"read through write-only handle", [&] { return GetDword(wo, "v", &v); }, ERROR_ACCESS_DENIED},
      {"enumerate keys without the right",
       [&] { return RegEnumKeyExA(wo, 0, name, &cch, nullptr, nullptr, nullptr, nullptr); }, ERROR_ACCESS_DENIED},
      {"visit values through write-only handle",
       [&] { return RegVisitValues(wo, [](const RegValueView&) { return true; }); }, ERROR_ACCESS_DENIED},
      {"write through write-only handle", [&] { return SetDword(wo, "v", 3); }, ERROR_SUCCESS},
      // As on Windows, creating a subkey is checked against the key, not the handle.
      {"create subkey through read handle",
       [&] { return RegCreateKeyExA(ro, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr); }, ERROR_SUCCESS},
  });
  EXPECT_EQ(GetDword(ro, "v", &v), ERROR_SUCCESS);
  // The 3 comes from the write-only handle. A 2 would mean that the write refused on the read
  // handle had reached the key after all.
  EXPECT_EQ(v, 3u);
  RegCloseKey(sub);
  RegCloseKey(ro);
  RegCloseKey(wo);
}

// ---- buffers and sizes

TEST_F(RegistryTest, QueryValueSizesFollowTheBufferContract) {
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Sizes");
  const BYTE blob[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(RegSetValueExA(k.get(), "b", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // `cb_in` is the room offered and `cb_out` the size reported back. The full 10 bytes are
  // reported in every case, so a caller can size its buffer from a failed call.
  struct Case {
    const char* what;
    bool with_buffer;
    DWORD cb_in;
    LSTATUS want;
    DWORD cb_out;
    bool copied;
  } cases[] = {
      {"size query", false, 0, ERROR_SUCCESS, 10, false},
      {"short buffer", true, 9, ERROR_MORE_DATA, 10, false},
      {"empty buffer", true, 0, ERROR_MORE_DATA, 10, false},
      {"exact buffer", true, 10, ERROR_SUCCESS, 10, true},
      {"large buffer", true, 64, ERROR_SUCCESS, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE buf[64];
    // The filler differs from every byte of the blob, so the comparison below succeeds only when
    // all 10 bytes were copied. With 9 bytes offered, the tenth position still holds filler.
    memset(buf, 0xEE, sizeof buf);
    // The type starts at a value the call is not expected to give back, so the later check proves
    // that it is filled in also when the data does not fit.
    DWORD cb = c.cb_in, type = 99;
    EXPECT_EQ(RegQueryValueExA(k.get(), "b", nullptr, &type, c.with_buffer ? buf : nullptr, &cb), c.want);
    EXPECT_EQ(cb, c.cb_out);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(memcmp(buf, blob, sizeof blob) == 0, c.copied);
  }
  // Missing value: outputs cleared. Data without a size: a caller's error.
  DWORD cb = 64, type = 99;
  BYTE buf[4];
  EXPECT_EQ(RegQueryValueExA(k.get(), "none", nullptr, &type, buf, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(type, REG_NONE);
  // A buffer without a size is refused because the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExA(k.get(), "b", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
  // No data with a size of 4 is an error, whereas no data with a size of 0, in the next line,
  // stores a value that exists and is empty. Reading that one succeeds with size 0, which sets it
  // apart from a missing value.
  EXPECT_EQ(RegSetValueExA(k.get(), "b", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  EXPECT_EQ(RegSetValueExA(k.get(), "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  cb = 64;
  EXPECT_EQ(RegQueryValueExA(k.get(), "empty", nullptr, &type, buf, &cb), ERROR_SUCCESS);
  EXPECT_EQ(cb, 0u);
}

TEST_F(RegistryTest, EnumerationOrderShortNamesAndEnd) {
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Enum");
  // The names are given out of order and in mixed case, to show that subkeys come back sorted
  // while values come back in the order they were first set.
  for (const char* sub : {"beta", "Alpha", "gamma", "ALPHA2"}) Create(k.get(), sub);
  for (const char* v : {"zeta", "count", "0", "1"}) ASSERT_EQ(SetDword(k.get(), v, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), "ZETA", 2), ERROR_SUCCESS);  // rewriting keeps the original place and case

  std::vector<std::string> keys, values;
  char name[64];
  DWORD cch;
  for (DWORD i = 0;; ++i) {
    // The length goes in as the room including the terminating zero and comes out as the length
    // without it, so it has to be set again before each call.
    cch = sizeof name;
    LSTATUS st = RegEnumKeyExA(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    EXPECT_EQ(cch, strlen(name));
    keys.push_back(name);
  }
  for (DWORD i = 0;; ++i) {
    cch = sizeof name;
    LSTATUS st = RegEnumValueA(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    values.push_back(name);
  }
  // The order ignores case: "Alpha" comes before "ALPHA2" as its prefix. A byte-wise order would
  // put "ALPHA2" first, since a capital L sorts before a small one, and "ALPHA2" would only be
  // right there by accident.
  EXPECT_THAT(keys, ::testing::ElementsAre("Alpha", "ALPHA2", "beta", "gamma"));
  EXPECT_THAT(values, ::testing::ElementsAre("zeta", "count", "0", "1"));

  // Names need room for their terminating zero; data sizes work as for a query.
  cch = 5;  // "Alpha" needs 6
  // Filling the buffer shows that a call without enough room writes no part of the name.
  memset(name, 'X', sizeof name);
  EXPECT_EQ(RegEnumKeyExA(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(name[0], 'X');
  cch = 6;
  EXPECT_EQ(RegEnumKeyExA(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(cch, 5u);
  cch = 4;  // "zeta"
  EXPECT_EQ(RegEnumValueA(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof name;
  BYTE data[4];
  // The name fits this time and the data does not: 2 bytes are offered for a DWORD, and the call
  // reports the 4 it needs. The next call offers exactly that.
  DWORD cb = 2, type = 0;
  EXPECT_EQ(RegEnumValueA(k.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);
  cb = 4;
  cch = sizeof name;
  EXPECT_EQ(RegEnumValueA(k.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
  DWORD v;
  memcpy(&v, data, 4);
  // The 2 was written under the name "ZETA", so the rewrite replaced the data of the value first
  // set as "zeta".
  EXPECT_EQ(v, 2u);
  // The indexes run from 0 to 3 for four values, so 4 is the first one past the end.
  EXPECT_EQ(RegEnumValueA(k.get(), 4, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// ---- enumeration through a handle's cursor

// Value names, or subkey names, of `k` from index `from` on, as far as the
// enumeration goes (at most `bound` items, so a runaway cursor fails the
// test instead of hanging it).
std::vector<std::string> EnumerateFrom(HKEY k, bool subkeys, DWORD from, size_t bound = 5000) {
  // The walk ends at the end of the list, at `bound` items or at an unexpected error, which is
  // also recorded as a failure. Passing a small bound leaves the handle's cursor in the middle of
  // the key, and a later call with a higher `from` picks up there.
  std::vector<std::string> out;
  for (DWORD i = from; out.size() < bound; ++i) {
    char name[64];
    DWORD cch = sizeof name;
    const LSTATUS st = subkeys ? RegEnumKeyExA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr)
                               : RegEnumValueA(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(st, ERROR_SUCCESS) << "index " << i;
    if (st != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

std::string Numbered(const char* prefix, int i) {
  char buf[32];
  // Padding to four digits makes the sorted order of the names the same as their numeric order:
  // k0002 comes before k0010, where k2 would come after k10. Tests can thus work out which item
  // belongs at an index.
  snprintf(buf, sizeof buf, "%s%04d", prefix, i);
  return buf;
}

// Puts DWORDs "v0000".. and subkeys "k0000".. below HKEY_LOCAL_MACHINE\path
// in one transaction (one disk sync instead of hundreds).
void Fill(const std::string& path, int values, int subkeys) {
  // ASSERT returns from this function and not from the test that called it, so a caller that
  // relies on the content checks it again. On such an early return the transaction is closed
  // without a commit and nothing of the content stays.
  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  UniqueHTRANSACTION txn(t);
  HKEY in = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &in,
                                    nullptr, t, nullptr),
            ERROR_SUCCESS);
  UniqueHKEY key(in);
  for (int i = 0; i < values; ++i) ASSERT_EQ(SetDword(in, Numbered("v", i).c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
  // The subkeys are created through the transacted handle, which is enough to make them part of
  // the same transaction.
  for (int i = 0; i < subkeys; ++i) Create(in, Numbered("k", i).c_str());
  ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
}

// An enumeration that goes on after the key changed, through this handle,
// another one, a transaction or another process, neither crashes nor runs
// past the end; after a change made in this process it goes on exactly as a
// fresh enumeration would from the same index. A fresh enumeration always
// lists the key as it is. Keys of several batches (hundreds of items) so
// that the change falls inside a batch read ahead.
TEST_F(RegistryTest, EnumerationGoesOnAcrossChanges) {
  // The stopping point lies before the end of both lists, so values as well as subkeys are left to
  // read when the change comes.
  constexpr int kValues = 700, kSubkeys = 600;
  constexpr int kStop = 300;  // the index the enumeration reached when the change comes
  // `same` is the handle whose enumeration is under way and `other` a second handle to the same
  // key. The flag chooses between the exact comparison and the looser one used when another
  // process made the change.
  struct Case {
    const char* what;
    bool in_this_process;
    std::function<void(HKEY same, HKEY other)> change;
  };
  const std::string path = "Software\EnumChanges";
  const Case cases[] = {
      {"values deleted before and after the position, through this handle", true,
       [](HKEY same, HKEY) {
         // Two deletions lie before the position and three behind it. A fresh list then has v0303
         // at index 300, because v0000, v0010 and v0301 are gone from the 303 names before it.
         // Resuming at 300 must give v0303 too, even though v0300 and v0302 are passed over.
         for (int i : {0, 10, kStop + 1, kStop + 5, kValues - 1}) RegDeleteValueA(same, Numbered("v", i).c_str());
       }},
      {"values and subkeys added through another handle", true,
       [](HKEY, HKEY other) {
         // The new values go to the end of their list, but the new subkeys sort before every "k"
         // name. They push the old ones back by 20, so index 300 becomes k0280, which the
         // enumeration has already given once.
         for (int i = 0; i < 20; ++i) {
           SetDword(other, Numbered("w", i).c_str(), 1);
           Create(other, Numbered("a", i).c_str());
         }
       }},
      {"subkeys deleted, and the first value rewritten, in a committed transaction", true,
       [path](HKEY, HKEY) {
         HTRANSACTION t = nullptr;
         ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
         UniqueHTRANSACTION txn(t);
         HKEY in = nullptr;
         ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &in, t, nullptr),
                   ERROR_SUCCESS);
         UniqueHKEY in_key(in);
         // Every third subkey goes, 200 of 600. The remaining ones come in pairs such as k0001 and
         // k0002, so index 300 is now k0451. The rewrite of v0000 in the next line keeps its
         // place, so the list of values stays as it was.
         for (int i = 0; i < kSubkeys; i += 3) ASSERT_EQ(RegDeleteKeyA(in, Numbered("k", i).c_str()), ERROR_SUCCESS);
         ASSERT_EQ(SetDword(in, Numbered("v", 0).c_str(), 7), ERROR_SUCCESS);
         ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
       }},
      {"everything below the key deleted", true, [](HKEY same, HKEY) { RegDeleteTreeA(same, nullptr); }},
      {"values added by another process", false,
       [path](HKEY, HKEY) { ASSERT_EQ(RunInNewProcess("add-values:" + path + "=400"), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous round left. In the first round there may be nothing to delete, so
    // the result is not looked at.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    UniqueHKEY same = Create(HKEY_LOCAL_MACHINE, path.c_str());
    UniqueHKEY other = Create(HKEY_LOCAL_MACHINE, path.c_str());
    Fill(path, kValues, kSubkeys);
    const std::vector<std::string> values_before = EnumerateFrom(same.get(), false, 0);
    const std::vector<std::string> keys_before = EnumerateFrom(same.get(), true, 0);
    // The expected positions depend on these counts, so the round stops here if the key was not
    // filled as planned.
    ASSERT_EQ(values_before.size(), static_cast<size_t>(kValues));
    ASSERT_EQ(keys_before.size(), static_cast<size_t>(kSubkeys));
    // Part of the way (the cursor holds the next items), then the change.
    EnumerateFrom(same.get(), false, 0, kStop);
    // The values have been read up to the same point just before, so this handle now has two
    // unfinished enumerations, one for each kind of item.
    EnumerateFrom(same.get(), true, 0, kStop);
    c.change(same.get(), other.get());
    const std::vector<std::string> values_rest = EnumerateFrom(same.get(), false, DWORD{kStop});
    const std::vector<std::string> keys_rest = EnumerateFrom(same.get(), true, DWORD{kStop});

    // A fresh enumeration, through a new handle and through the old one.
    UniqueHKEY fresh;
    {
      HKEY h = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
      fresh.reset(h);
    }
    const std::vector<std::string> values_now = EnumerateFrom(fresh.get(), false, 0);
    const std::vector<std::string> keys_now = EnumerateFrom(fresh.get(), true, 0);
    // Starting again at index 0 must not serve items remembered from before the change: the old
    // handle has to list what the new one does.
    EXPECT_EQ(EnumerateFrom(same.get(), false, 0), values_now);
    EXPECT_EQ(EnumerateFrom(same.get(), true, 0), keys_now);
    auto tail = [](const std::vector<std::string>& all, size_t from) {
      // When everything was deleted the list is shorter than the starting index. Taking the
      // smaller of the two gives an empty tail instead of an iterator past the end.
      return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
    };
    if (c.in_this_process) {
      EXPECT_EQ(values_rest, tail(values_now, kStop));
      EXPECT_EQ(keys_rest, tail(keys_now, kStop));
    } else {
      // Another process's commit may show only from the next batch on:
      // items of the old or the new key, never more than both hold.
      std::set<std::string> either(values_before.begin(), values_before.end());
      either.insert(values_now.begin(), values_now.end());
      for (const std::string& v : values_rest) EXPECT_TRUE(either.count(v)) << v;
      // The 300 items already read and the rest together may not exceed the 700 old and 400 new
      // values, 1100 in all. An enumeration that gave items twice could break this limit.
      EXPECT_LE(values_rest.size() + kStop, either.size());
      // The other process added values and no subkeys, so here the exact comparison still holds.
      EXPECT_EQ(keys_rest, tail(keys_now, kStop));
    }
    // The values as the change left them: nothing lost, nothing doubled.
    EXPECT_EQ(std::set<std::string>(values_now.begin(), values_now.end()).size(), values_now.size());
  }
}

// Asking again for the same index with a larger buffer (ERROR_MORE_DATA)
// answers the same item, also deep inside a key of many values.
TEST_F(RegistryTest, EnumerationRetriesTheSameIndex) {
  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  UniqueHTRANSACTION txn(t);
  HKEY in = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_CURRENT_USER, "Retry", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &in, nullptr,
                                    t, nullptr),
            ERROR_SUCCESS);
  for (int i = 0; i < 600; ++i) {
    // Length and letter both change from one value to the next, so data taken from a neighbour
    // would be noticed. Value 57, for instance, holds 7 bytes of the letter f.
    const std::string data(static_cast<size_t>(i % 50), static_cast<char>('a' + i % 26));
    ASSERT_EQ(RegSetValueExA(in, Numbered("v", i).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  RegCloseKey(in);
  ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Retry");
  for (DWORD i = 0; i < 600; ++i) {
    char name[64];
    BYTE data[64];
    // The data buffer is offered as 0 bytes, so each value that holds data must first answer
    // ERROR_MORE_DATA. Every fiftieth value is empty, fits at once and needs no second call.
    DWORD cch = sizeof name, cb = 0, type = 0;
    LSTATUS st = RegEnumValueA(k.get(), i, name, &cch, nullptr, &type, data, &cb);
    const DWORD want = i % 50;
    if (want == 0) {
      ASSERT_EQ(st, ERROR_SUCCESS) << i;
    } else {
      ASSERT_EQ(st, ERROR_MORE_DATA) << i;
      ASSERT_EQ(cb, want) << i;
      // The name length is set again for the retry, while `cb` keeps the size the first call
      // reported, so the second call is made with exactly the room needed.
      cch = sizeof name;
      ASSERT_EQ(RegEnumValueA(k.get(), i, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS) << i;
    }
    EXPECT_EQ(std::string(name, cch), Numbered("v", static_cast<int>(i)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), cb), std::string(want, static_cast<char>('a' + i % 26)));
  }
  // Going backwards, and jumping, reads the right items too.
  for (DWORD i : {599u, 0u, 257u, 256u, 255u, 511u, 3u}) {
    char name[64];
    DWORD cch = sizeof name;
    // The values were set in the order of their numbers, so index i must be the value numbered i,
    // however far the request is from the one before it.
    ASSERT_EQ(RegEnumValueA(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << i;
    EXPECT_EQ(std::string(name, cch), Numbered("v", static_cast<int>(i)));
  }
}

// Reads in a transaction, before its first write, see the hive as it was at
// the first of them: a commit made meanwhile elsewhere shows only after the
// transaction ends. Its first write sees the hive as it is then.
TEST_F(RegistryTest, TransactionReadsShareOneSnapshot) {
  Fill("Software\\Snap", 600, 0);
  UniqueHKEY outside = Create(HKEY_LOCAL_MACHINE, "Software\\Snap");
  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  UniqueHTRANSACTION txn(t);
  HKEY in = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Snap", 0, KEY_ALL_ACCESS, &in, t, nullptr),
            ERROR_SUCCESS);
  UniqueHKEY in_key(in);
  // This read, not the creation of the transaction or the opening of the key, is what the test
  // relies on to fix the view: the three changes that follow are made after it.
  const std::vector<std::string> first = EnumerateFrom(in, false, 0, 10);
  ASSERT_EQ(RegDeleteValueA(outside.get(), Numbered("v", 500).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(outside.get(), "late", 1), ERROR_SUCCESS);
  // The third outside change comes from another process, so the snapshot has to hold against
  // commits made there as well as against those made through a handle here.
  ASSERT_EQ(RunInNewProcess("set-v:Software\\Snap=9"), 0);
  DWORD v = 0;
  EXPECT_EQ(GetDword(in, "late", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetDword(in, "v", &v), ERROR_FILE_NOT_FOUND);
  // The count includes v0500, which has already been deleted outside, and neither "late" nor "v",
  // which have been added.
  EXPECT_EQ(EnumerateFrom(in, false, 0).size(), 600u);
  // The first write takes the hive as it is now.
  ASSERT_EQ(SetDword(in, "mine", 1), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(in, "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 9u);
  EXPECT_EQ(EnumerateFrom(in, false, 0).size(), 600u + 2);  // less v0500, with late, v and mine
  ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
  // After the commit the outside handle sees the same 602 values, so the transaction's write was
  // added to the outside changes and did not undo them.
  EXPECT_EQ(EnumerateFrom(outside.get(), false, 0).size(), 602u);
}

// ---- every value at once

// A value as the W form hands it out.
struct WValue {
  // The data is kept as raw bytes in a string, which makes the comparison below exact for names,
  // types and contents, with no conversion of text.
  std::u16string name;
  DWORD type;
  std::string data;
  bool operator==(const WValue&) const = default;
};

std::vector<WValue> EnumerateW(HKEY k) {
  // Each index is asked for twice, first for the size and then for the data. An error on the first
  // call ends the list like its natural end would, so the caller notices it as a list that is too
  // short.
  std::vector<WValue> out;
  for (DWORD i = 0;; ++i) {
    char16_t name[300];
    DWORD cch = 300, type = 0, cb = 0;
    if (RegEnumValueW(k, i, name, &cch, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) break;
    std::string data(cb, '\0');
    // The first call replaced this with the length of the name, so the room is stated again.
    cch = 300;
    EXPECT_EQ(RegEnumValueW(k, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb),
              ERROR_SUCCESS);
    out.push_back(WValue{std::u16string(name, cch), type, data});
  }
  return out;
}

std::vector<WValue> Visit(HKEY k, LSTATUS* st, size_t stopAfter = SIZE_MAX) {
  // The items are copied out during the visit, and the result code goes to `st` because the list
  // is the return value.
  std::vector<WValue> out;
  *st = RegVisitValues(k, [&](const RegValueView& v) {
    // The terminating zero stands just behind the counted characters, so a visitor may use the
    // name either with its length or as a C string.
    EXPECT_EQ(v.name[v.cchName], u'\0');
    out.push_back(WValue{std::u16string(v.name, v.cchName), v.type,
                         std::string(reinterpret_cast<const char*>(v.data), v.cbData)});
    // Returning false ends the visit. With a limit of 1 the first item already makes the size 1,
    // so the visit ends after it; the default limit is never reached.
    return out.size() < stopAfter;
  });
  return out;
}

// What RegVisitValues hands out is what RegEnumValueW gives, index by index:
// names as stored (also past the first batch an enumeration reads ahead),
// text data unconverted, empty data; inside a transaction it reads the
// transaction's snapshot; a visitor can stop it.
TEST_F(RegistryTest, VisitValuesGivesWhatTheWFormEnumerates) {
  Fill("Software\\Visit", 600, 0);
  UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Visit");
  ASSERT_EQ(SetSz(k.get(), "text", "caf\xC3\xA9"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k.get(), u"\u00C9t\u00E9", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), "V0003", 7), ERROR_SUCCESS);  // rewritten in place, its first case kept
  ASSERT_EQ(RegDeleteValueA(k.get(), "v0100"), ERROR_SUCCESS);
  LSTATUS st = ERROR_GEN_FAILURE;
  const std::vector<WValue> visited = Visit(k.get(), &st);
  EXPECT_EQ(st, ERROR_SUCCESS);
  // The 600 values of the fill, "text" and the accented name, less v0100, make 601. The write to
  // "V0003" changed an existing value and adds nothing.
  EXPECT_EQ(visited.size(), 601u);
  // Comparing the whole lists covers the order too, and the position of the rewritten value within
  // it.
  EXPECT_TRUE(visited == EnumerateW(k.get()));

  DWORD n = 0;
  // The visitor asks to stop at its third value, and stopping early counts as success and not as
  // an error.
  EXPECT_EQ(RegVisitValues(k.get(), [&](const RegValueView&) { return ++n < 3; }, &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 3u);
  UniqueHKEY empty = Create(HKEY_LOCAL_MACHINE, "Software\\Visit\\Empty");
  EXPECT_TRUE(Visit(empty.get(), &st).empty());
  EXPECT_EQ(st, ERROR_SUCCESS);
  EXPECT_EQ(RegVisitValues(k.get(), nullptr, nullptr, &n), ERROR_INVALID_PARAMETER);
  // The count was 3 from the call before, so 0 shows that it is cleared even when the arguments
  // are refused.
  EXPECT_EQ(n, 0u);

  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  UniqueHTRANSACTION txn(t);
  HKEY in = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Visit", 0, KEY_READ, &in, t, nullptr),
            ERROR_SUCCESS);
  UniqueHKEY inKey(in);
  EXPECT_EQ(Visit(in, &st, 1).size(), 1u);  // the snapshot starts here
  ASSERT_EQ(SetDword(k.get(), "late", 1), ERROR_SUCCESS);
  // The outside write of "late" came after the transaction's first read, so the visit inside still
  // gives the earlier 601 values, while the one outside gives 602.
  EXPECT_TRUE(Visit(in, &st) == visited);
  EXPECT_EQ(Visit(k.get(), &st).size(), 602u);
}

TEST_F(RegistryTest, QueryInfoCountsAndLengthsInEachForm) {
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Info");
  Create(k.get(), "ab");
  Create(k.get(), "\xC3\xA9t\xC3\xA9");  // "été": 3 characters, 5 bytes of UTF-8
  ASSERT_EQ(SetSz(k.get(), "\xE2\x82\xAC", "x"), ERROR_SUCCESS);  // "€": 1 character, 3 bytes
  ASSERT_EQ(SetSz(k.get(), "n", "\xE2\x82\xAC\xE2\x82\xAC"), ERROR_SUCCESS);  // "€€": 6 bytes in UTF-16, 7 in UTF-8
  DWORD subkeys, max_sub, values, max_name, max_data;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // In the W form names are measured in UTF-16 characters without their terminating zero, whereas
  // the longest data is in bytes and includes it: two euro signs and a zero are 3 times 2, or 6
  // bytes.
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(max_sub, 3u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(max_name, 1u);
  EXPECT_EQ(max_data, 6u);
  ASSERT_EQ(RegQueryInfoKeyA(k.get(), nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                             &max_data, nullptr, nullptr),
            ERROR_SUCCESS);
  // The A form measures the converted text, so its maxima cannot be had by scaling the W figures:
  // the longest subkey name goes from 3 to 5, the longest value name from 1 to 3, and the longest
  // data from 6 to 7.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(max_name, 3u);
  EXPECT_EQ(max_data, 7u);
}

// ---- A and W forms

TEST_F(RegistryTest, TextWrittenInOneFormReadsBackInTheOther) {
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Text");
  // The same word takes 6 bytes in UTF-8 and 5 characters in UTF-16, so a size reported for the
  // wrong form cannot pass unnoticed.
  const std::string utf8 = "h\xC3\xA9llo";  // "héllo"
  const std::u16string utf16 = u"h\u00e9llo";
  struct Case {
    const char* what;
    DWORD type;
  } cases[] = {{"REG_SZ", REG_SZ}, {"REG_EXPAND_SZ", REG_EXPAND_SZ}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A in: stored as UTF-16 with its terminating zero, 2 bytes a character.
    ASSERT_EQ(RegSetValueExA(k.get(), "a", 0, c.type, reinterpret_cast<const BYTE*>(utf8.c_str()),
                             static_cast<DWORD>(utf8.size() + 1)),
              ERROR_SUCCESS);
    char16_t wbuf[32];
    // Data sizes are in bytes in the W form too, unlike the lengths of names, which are in
    // characters.
    DWORD cb = sizeof wbuf, type = 0;
    ASSERT_EQ(RegQueryValueExW(k.get(), u"A", nullptr, &type, reinterpret_cast<BYTE*>(wbuf), &cb), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    // Five characters and the terminating zero at 2 bytes each make 12.
    EXPECT_EQ(cb, (utf16.size() + 1) * 2);
    EXPECT_EQ(std::u16string(wbuf), utf16);
    // W in, A out: UTF-8 with its terminating zero.
    ASSERT_EQ(RegSetValueExW(k.get(), u"w", 0, c.type, reinterpret_cast<const BYTE*>(utf16.c_str()),
                             static_cast<DWORD>((utf16.size() + 1) * 2)),
              ERROR_SUCCESS);
    char abuf[32];
    cb = 0;
    ASSERT_EQ(RegQueryValueExA(k.get(), "w", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
    EXPECT_EQ(cb, utf8.size() + 1);
    // With 6 bytes there is room for the text but not for its zero, and the call refuses rather
    // than returning unterminated text. It sets `cb` to 7, which the next call then uses.
    cb = static_cast<DWORD>(utf8.size());  // one short
    EXPECT_EQ(RegQueryValueExA(k.get(), "w", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, utf8.size() + 1);
    ASSERT_EQ(RegQueryValueExA(k.get(), "w", nullptr, &type, reinterpret_cast<BYTE*>(abuf), &cb), ERROR_SUCCESS);
    EXPECT_EQ(std::string(abuf), utf8);
  }
  // REG_MULTI_SZ keeps its inner zeros; REG_BINARY is never converted.
  const char multi[] = "one\0tw\xC3\xB6\0";
  // The size takes in the zero that the compiler adds to the literal, so the list ends with the
  // two zeros that a REG_MULTI_SZ needs: 10 bytes in all.
  ASSERT_EQ(RegSetValueExA(k.get(), "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
            ERROR_SUCCESS);
  char16_t wbuf[32];
  DWORD cb = sizeof wbuf;
  ASSERT_EQ(RegQueryValueExW(k.get(), u"m", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &cb), ERROR_SUCCESS);
  // Ten bytes of UTF-8 become 9 characters, as the accented letter shrinks from 2 bytes to 1
  // character. The length is given explicitly because a plain literal would end at the first inner
  // zero.
  EXPECT_EQ(std::u16string(wbuf, cb / 2), std::u16string(u"one\0tw\u00f6\0\0", 9));
  ASSERT_EQ(RegSetValueExA(k.get(), "bin", 0, REG_BINARY, reinterpret_cast<const BYTE*>(utf8.c_str()), 6),
            ERROR_SUCCESS);
  cb = sizeof wbuf;
  ASSERT_EQ(RegQueryValueExW(k.get(), u"bin", nullptr, nullptr, reinterpret_cast<BYTE*>(wbuf), &cb), ERROR_SUCCESS);
  // Treated as text, these 6 bytes would have come back as 10, so an unchanged size shows that
  // they were left alone.
  EXPECT_EQ(cb, 6u);
  // Names: the A form's UTF-8 and the W form's UTF-16 name the same key, in any case.
  Create(k.get(), "\xC3\x84rger");  // "Ärger"
  HKEY h = nullptr;
  // The path differs from the stored name in the case of its accented first letter as well, so
  // ignoring case has to reach beyond ASCII.
  EXPECT_EQ(RegOpenKeyExW(k.get(), u"\u00e4RGER", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  char16_t name[16];
  DWORD cch = 16;
  ASSERT_EQ(RegEnumKeyExW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Enumeration gives the name in the case it was created with and not in the case it was last
  // opened with.
  EXPECT_EQ(std::u16string(name), u"\u00c4rger");
  EXPECT_EQ(cch, 5u);
}

// ---- views and other hives

TEST_F(RegistryTest, ClassesRootIsAViewOfTheMachineHive) {
  // The key is written under one root and looked up under the other, in another case, so the test
  // fails if the two roots kept separate data.
  UniqueHKEY k = Create(HKEY_CLASSES_ROOT, "ZANDRO.TavrikUser");
  ASSERT_EQ(SetSz(k.get(), "", "TavrikUser Class"), ERROR_SUCCESS);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\zandro.tavrikuser", 0, KEY_READ, &h),
            ERROR_SUCCESS);
  char buf[64];
  DWORD cb = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "TavrikUser Class");
  RegCloseKey(h);
  struct stat st{};
  ASSERT_EQ(stat(MachineHiveFile().c_str(), &st), 0);
  // The owner may write and everybody may read. The tests for a machine hive of another owner
  // depend on this mode.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RegistryTest, UsersRootListsTheCurrentUsersHive) {
  UniqueHKEY k = Create(HKEY_CURRENT_USER, "Software\\Mine");
  ASSERT_EQ(SetDword(k.get(), "v", 5), ERROR_SUCCESS);
  // The user's key below HKEY_USERS is named after the effective user id, so the test works for
  // whichever account runs it.
  const std::string sid = "S-1-22-1-" + std::to_string(geteuid());
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, (sid + "\\Software\\Mine").c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(GetDword(h, "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
  RegCloseKey(h);
  char name[64];
  DWORD cch = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(HKEY_USERS, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name, sid);
  cch = sizeof name;
  // The root lists a single user here, so index 1 is already past the end.
  EXPECT_EQ(RegEnumKeyExA(HKEY_USERS, 1, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // A user without a hive is reported as missing rather than being given one, and the root itself
  // takes no values, as the next line shows.
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, "S-1-22-1-4000000\\Software", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetDword(HKEY_USERS, "v", 1), ERROR_ACCESS_DENIED);
}

// Volatile keys last until the machine restarts; a new boot id stands for one.
TEST_F(RegistryTest, VolatileKeysDoNotOutliveTheBoot) {
  {
    // The block closes these handles before the file is opened and changed directly through
    // SQLite.
    Create(HKEY_LOCAL_MACHINE, "Software\\Kept");
    UniqueHKEY vol = Create(HKEY_LOCAL_MACHINE, "Software\\Vol", REG_OPTION_VOLATILE);
    Create(vol.get(), "Inner", REG_OPTION_VOLATILE);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(MachineHiveFile().c_str(), &db), SQLITE_OK);
  // The hive records the boot it was last used in. Once that record differs from the running
  // system, the next open treats the volatile keys as left over from earlier: "Vol" is gone while
  // "Kept", created in the same block, remains.
  EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value='an earlier boot' WHERE name='boot'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Vol", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
}

// ---- transactions

TEST_F(RegistryTest, TransactionWritesAppearTogetherAtCommit) {
  UniqueHKEY outside = Create(HKEY_LOCAL_MACHINE, "Software\\Store");
  ASSERT_EQ(SetDword(outside.get(), "count", 1), ERROR_SUCCESS);
  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  UniqueHTRANSACTION txn(t);
  HKEY in = nullptr;
  DWORD disp = 0;
  // The transaction is named once, when the key is created. The resulting handle carries it, so
  // the plain calls below take part without being given it again.
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Store\\Users", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &in, &disp, t, nullptr),
            ERROR_SUCCESS);
  UniqueHKEY in_key(in);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(SetDword(in, "count", 3), ERROR_SUCCESS);
  for (const char* n : {"0", "1", "2"}) ASSERT_EQ(SetSz(in, n, n), ERROR_SUCCESS);

  // Inside: own writes visible, also through a key opened below a transacted one.
  DWORD v = 0;
  EXPECT_EQ(GetDword(in, "count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  HKEY parent_in = nullptr;
  ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Store", 0, KEY_ALL_ACCESS, &parent_in, t, nullptr),
            ERROR_SUCCESS);
  HKEY child_in = nullptr;
  // A plain open relative to a transacted handle joins its transaction. Otherwise it would not
  // find "Users", which does not exist outside yet.
  EXPECT_EQ(RegOpenKeyExA(parent_in, "Users", 0, KEY_READ, &child_in), ERROR_SUCCESS);
  RegCloseKey(child_in);
  RegCloseKey(parent_in);
  // Outside, and in another process: nothing yet.
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExA(outside.get(), "Users", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  // The expected code is 2, small enough to come back whole as an exit status.
  EXPECT_EQ(RunInNewProcess("open:Software\\Store\\Users"), static_cast<int>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(outside.get(), "Users", 0, KEY_READ, &probe), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(probe, "count", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  RegCloseKey(probe);
  // The transaction is over: its keys no longer work, closing them does.
  EXPECT_EQ(SetDword(in, "count", 4), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(GetDword(in, "count", &v), ERROR_TRANSACTION_NOT_ACTIVE);
  // A transaction can be ended once. Neither a second commit nor a late rollback is quietly
  // accepted, so a caller learns that its call had no effect.
  EXPECT_EQ(RegCommitTransaction(t), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(RegRollbackTransaction(t), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(RegCloseKey(in_key.release()), ERROR_SUCCESS);
  // The transaction's own handle stays valid after the commit and has to be closed separately.
  // Only then does the number in `t` stop being a handle, and the answer changes from "not active"
  // to "invalid".
  EXPECT_EQ(RegCloseTransaction(txn.release()), ERROR_SUCCESS);
  EXPECT_EQ(RegCommitTransaction(t), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, RolledBackOrAbandonedTransactionChangesNothing) {
  UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\T");
  ASSERT_EQ(SetDword(k.get(), "v", 1), ERROR_SUCCESS);
  // The whole machine tree is recorded, so a stray key anywhere in it would show, not just a
  // change to "v".
  const std::string before = Dump(HKEY_LOCAL_MACHINE);
  // Once the transaction is rolled back before it is closed, and once it is closed while still
  // active; both have to discard the same work.
  for (bool explicit_rollback : {true, false}) {
    SCOPED_TRACE(explicit_rollback ? "rollback" : "closed while active");
    HTRANSACTION t = nullptr;
    ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
    HKEY in = nullptr;
    ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_ALL_ACCESS, &in, t, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(SetDword(in, "v", 2), ERROR_SUCCESS);
    // A call that fails inside a transaction does not end it: the create and the delete after it
    // still succeed.
    EXPECT_EQ(RegDeleteTreeA(in, "Nope"), ERROR_FILE_NOT_FOUND);
    HKEY made = nullptr;
    EXPECT_EQ(RegCreateKeyExA(in, "New\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
              ERROR_SUCCESS);
    // Just the inner key is deleted, so the parent "New" made along with it is still pending when
    // the transaction ends. The end has to undo a changed value as well as a new key.
    EXPECT_EQ(RegDeleteKeyTransactedA(in, "New\\Deep", 0, 0, t, nullptr), ERROR_SUCCESS);
    if (explicit_rollback) {
      EXPECT_EQ(RegRollbackTransaction(t), ERROR_SUCCESS);
    }
    EXPECT_EQ(RegCloseTransaction(t), ERROR_SUCCESS);
    // The key behind this handle was deleted and its transaction is over. The state of the
    // transaction is what gets reported, not ERROR_KEY_DELETED.
    EXPECT_EQ(SetDword(made, "x", 1), ERROR_TRANSACTION_NOT_ACTIVE);
    RegCloseKey(made);
    RegCloseKey(in);
    EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE), before);
  }
}

// Transactions one after another (which may share a connection) each see
// the hive as it is when they begin: writes made outside since, by this
// process or another, and nothing of one rolled back.
TEST_F(RegistryTest, EachTransactionSeesTheWritesMadeBeforeIt) {
  UniqueHKEY outside = Create(HKEY_LOCAL_MACHINE, "Software\\Seq");
  ASSERT_EQ(SetDword(outside.get(), "v", 1), ERROR_SUCCESS);
  // Runs one transaction on the key: returns the "v" it reads first, then
  // sets "v" (or "w") and commits or rolls back.
  auto run = [](const char* set, DWORD value, bool commit) {
    HTRANSACTION t = nullptr;
    EXPECT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
    UniqueHTRANSACTION txn(t);
    HKEY in = nullptr;
    EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Seq", 0, KEY_ALL_ACCESS, &in, t, nullptr),
              ERROR_SUCCESS);
    UniqueHKEY in_key(in);
    DWORD seen = 0, w = 0;
    EXPECT_EQ(GetDword(in, "v", &seen), ERROR_SUCCESS);
    // "w" is set in the second run alone and rolled back there, so finding it in the third would
    // mean that discarded work had leaked into a later transaction.
    EXPECT_EQ(GetDword(in, "w", &w), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(in, set, value), ERROR_SUCCESS);
    EXPECT_EQ(commit ? RegCommitTransaction(t) : RegRollbackTransaction(t), ERROR_SUCCESS);
    return seen;
  };
  // The value goes from 1 to 2 by a commit, to 3 from outside, stays 3 through the rolled-back
  // run, goes to 4 from another process and ends at 5. Each run must first read the latest of
  // these.
  EXPECT_EQ(run("v", 2, true), 1u);
  ASSERT_EQ(SetDword(outside.get(), "v", 3), ERROR_SUCCESS);
  EXPECT_EQ(run("w", 1, false), 3u);
  ASSERT_EQ(RunInNewProcess("set-v:Software\\Seq=4"), 0);
  EXPECT_EQ(run("v", 5, true), 4u);
  DWORD v = 0;
  EXPECT_EQ(GetDword(outside.get(), "v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 5u);
}

// ---- several processes

// Processes that are the first to use a machine at the same instant all get
// the hive: whoever creates it, the others wait for it rather than fail.
TEST_F(RegistryTest, ProcessesCreatingTheHiveTogetherAllSucceed) {
  // Whether the processes really collide is a matter of timing, so the race is repeated on a new,
  // empty machine each time.
  constexpr int kRounds = 12, kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string machine = root_ + "/m" + std::to_string(round);
    ASSERT_EQ(mkdir(machine.c_str(), 0755), 0);
    // The forked children inherit this root. The parent touches each round's hive only after that
    // round's children have ended, because a child cannot use a hive that its parent had open.
    setenv("TAVRIK_ROOT", machine.c_str(), 1);
    // The pipe serves as a starting gate. No byte is ever sent; the children block on it until its
    // last write end is closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<Child>([&go, i] {
        // Each child has to close its own copy of the write end, or the pipe would never come to
        // an end and the children would wait forever.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) return 97;  // released by the end of the pipe
        HKEY k = nullptr;
        LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Race", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     &k, nullptr);
        // Each child writes a value of its own, so a write lost in the race shows up as a missing
        // value in the count below.
        if (st == ERROR_SUCCESS) st = SetDword(k, std::to_string(i).c_str(), 1);
        RegCloseKey(k);
        return static_cast<int>(st);
      }));
    }
    close(go[0]);
    close(go[1]);  // all start at once
    // The children are waited for before the parent opens the hive and counts: six children, six
    // values.
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    DWORD values = 0;
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Race", 0, KEY_READ, &k), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(values, static_cast<DWORD>(kProcesses));
    RegCloseKey(k);
  }
}

TEST_F(RegistryTest, TwoProcessesWriteAndReadOneHiveWithoutLosingWrites) {
  // The handle is closed again at the end of this statement, since forked children could not use
  // the hive while their parent held it open.
  Create(HKEY_LOCAL_MACHINE, "Software\\Shared");  // the hive exists before the race
  constexpr int kWrites = 150;
  auto writer = [](char tag) {
    return [tag] {
      int errors = 0;
      HKEY k = nullptr;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                          nullptr) != ERROR_SUCCESS) {
        return 100;
      }
      for (int i = 0; i < kWrites; ++i) {
        std::string name = std::string(1, tag) + std::to_string(i);
        if (SetDword(k, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS) ++errors;
        // Read back something of the other writer and of our own.
        DWORD v = 0;
        if (GetDword(k, name.c_str(), &v) != ERROR_SUCCESS || v != static_cast<DWORD>(i)) ++errors;
        char other[16];
        // The name is one the other writer set about halfway through the same distance: at 100,
        // writer a looks for b50. The other writer may be behind, so a missing value is fine,
        // while any other code, such as one caused by locking, counts as an error.
        snprintf(other, sizeof other, "%c%d", tag == 'a' ? 'b' : 'a', i / 2);
        LSTATUS st = GetDword(k, other, &v);
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) ++errors;
        // This holds for 0, 25, 50, 75, 100 and 125, so each writer commits six transactions
        // between its plain writes.
        if (i % 25 == 0) {  // and a transaction now and then
          HTRANSACTION t = nullptr;
          HKEY in = nullptr;
          if (RegCreateTransaction(&t) != ERROR_SUCCESS ||
              RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_ALL_ACCESS, &in, t, nullptr) !=
                  ERROR_SUCCESS) {
            ++errors;
          } else {
            std::string tn = std::string("t") + tag + std::to_string(i);
            if (SetDword(in, tn.c_str(), 1) != ERROR_SUCCESS) ++errors;
            if (RegCommitTransaction(t) != ERROR_SUCCESS) ++errors;
          }
          RegCloseKey(in);
          RegCloseTransaction(t);
        }
      }
      RegCloseKey(k);
      // An exit status keeps 8 bits, so 256 errors would look like none. The cap prevents that and
      // leaves 100 free for a failed open.
      return errors > 99 ? 99 : errors;
    };
  };
  Child a(writer('a'));
  Child b(writer('b'));
  ASSERT_TRUE(a.started() && b.started());
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Two writers with 150 plain values and 6 from transactions each make 312. Fewer would mean that
  // a write reported as successful was lost.
  EXPECT_EQ(values, 2u * kWrites + 2u * (kWrites / 25));
  for (int i = 0; i < kWrites; ++i) {
    // The start value lies outside the range written, so a read that left `v` alone cannot pass
    // for the right number.
    DWORD v = 9999;
    EXPECT_EQ(GetDword(k, ("a" + std::to_string(i)).c_str(), &v), ERROR_SUCCESS);
    EXPECT_EQ(v, static_cast<DWORD>(i));
    EXPECT_EQ(GetDword(k, ("b" + std::to_string(i)).c_str(), &v), ERROR_SUCCESS);
  }
  RegCloseKey(k);
}

// A forked child cannot use its parent's handles nor the hives its parent
// had open (their SQLite locks stayed with the parent); other hives work.
TEST_F(RegistryTest, ForkedChildKeepsOffItsParentsHives) {
  UniqueHKEY held = Create(HKEY_LOCAL_MACHINE, "Software\\Held");
  Child c([&] {
    // Each check has a bit of its own, so the exit code tells which ones failed: 5, for example,
    // means the first and the third.
    int fails = 0;
    DWORD v = 0;
    // The child has a copy of the parent's memory, and with it the handle's value, but the handle
    // must not work there. The answer is an invalid handle and not a missing value, although "v"
    // has not been set at this point.
    if (GetDword(held.get(), "v", &v) != ERROR_INVALID_HANDLE) fails |= 1;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &h) != ERROR_REGISTRY_IO_FAILED) fails |= 2;
    // The parent has not opened the user's hive, so the child may open it and write to it.
    if (SetDword(HKEY_CURRENT_USER, "child", 1) != ERROR_SUCCESS) fails |= 4;
    return fails;
  });
  EXPECT_EQ(c.Wait(), 0);
  DWORD v = 0;
  EXPECT_EQ(GetDword(HKEY_CURRENT_USER, "child", &v), ERROR_SUCCESS);
  // The parent's handle still works after the child tried the hive and exited, so neither
  // disturbed the parent's connection.
  EXPECT_EQ(SetDword(held.get(), "v", 1), ERROR_SUCCESS);
}

// A writer killed in the middle of a long transaction (long enough for SQLite
// to spill uncommitted pages into the WAL) leaves the hive as it was.
TEST_F(RegistryTest, WriterKilledMidTransactionLeavesHiveUnchanged) {
  {
    // The block closes this handle before the fork further down, so the writer can open the hive
    // for itself.
    UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users");
    ASSERT_EQ(SetDword(k.get(), "count", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k.get(), "0", "S-1-5-21-1-2-3-1001"), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(k.get(), "1", "S-1-5-21-1-2-3-1002"), ERROR_SUCCESS);
  }
  const std::string before = Dump(HKEY_LOCAL_MACHINE);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  Child writer([&] {
    close(ready[0]);
    HTRANSACTION t = nullptr;
    HKEY k = nullptr;
    if (RegCreateTransaction(&t) != ERROR_SUCCESS) return 1;
    if (RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", 0, KEY_ALL_ACCESS, &k, t,
                              nullptr) != ERROR_SUCCESS) {
      return 2;
    }
    // Stored as UTF-16 with its zero, each value takes 802 bytes, so the 20001 values written
    // before the signal come to about 16 MB. The first two overwrite existing values, so old data
    // is at stake as well as new.
    const std::string filler(400, 'x');
    for (int i = 0;; ++i) {
      if (SetSz(k, std::to_string(i).c_str(), filler) != ERROR_SUCCESS) return 3;
      // One byte tells the parent that the transaction is now large. The loop then goes on until
      // the process is killed, so the kill falls in the middle of the transaction.
      if (i == 20000 && write(ready[1], "!", 1) != 1) return 4;  // well past SQLite's page cache
    }
  });
  // Without this the parent would hold a write end itself, and the read below would wait forever
  // if the writer ended early. As it is, the read returns 0 and the assertion reports it.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "writer failed early";
  close(ready[0]);
  kill(writer.pid(), SIGKILL);
  // Confirms that the writer was still at work when it was killed; an error of its own would show
  // as its return code.
  EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
  EXPECT_EQ(Dump(HKEY_LOCAL_MACHINE), before);
  // And the hive still takes writes.
  UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\After");
  EXPECT_EQ(SetDword(k.get(), "ok", 1), ERROR_SUCCESS);
}

// ---- injected write failures

// A VFS over the default one whose writes, truncations and syncs start
// failing (and keep failing, as a vanished disk would) after a countdown.
struct FaultyVfs {
  // SQLite hands out pointers to its own file type, which are cast to this struct. That works only
  // as long as `base` is the first member.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;  // lives right after this struct, in SQLite's allocation
  };
  // The state is static because SQLite's callbacks are plain functions without a context of their
  // own. The countdown is thus shared by every file opened through this VFS, the database and its
  // log alike.
  static inline sqlite3_vfs* real_vfs = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  static inline int countdown = -1;  // writes still allowed; -1: no faults
  static inline int fired = 0;

  // With a countdown of 2, two calls pass and bring it to 0, and the third and all later ones
  // fail. It stays at 0 until a test sets it again, and `fired` counts the failures.
  static bool Trip() {
    if (countdown < 0) return false;
    if (countdown == 0) {
      ++fired;
      return true;
    }
    --countdown;
    return false;
  }
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static void Register() {
    // The VFS stays registered for the life of the process, so a second call does nothing.
    if (real_vfs != nullptr) return;
    real_vfs = sqlite3_vfs_find(nullptr);
    // Starting from a copy of the default VFS means that what is not replaced here, such as
    // deleting files or finding paths, goes on working as usual.
    vfs = *real_vfs;
    vfs.zName = "tavrik-faulty";
    // SQLite allocates this many bytes for each file it opens, so the size has to cover this
    // wrapper and the real file object placed behind it.
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.pNext = nullptr;
    vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
      File* ff = reinterpret_cast<File*>(f);
      ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
      int rc = real_vfs->xOpen(real_vfs, name, ff->real, flags, out);
      // SQLite closes a file when its methods are set, even if opening it failed. Setting them
      // just when the real open did so keeps xClose from being passed on to a file without
      // methods.
      ff->base.pMethods = ff->real->pMethods != nullptr ? &methods : nullptr;
      return rc;
    };
    // The shared-memory methods used by WAL mode belong to version 2 of this table and the two
    // memory-mapping ones to version 3. With a lower number SQLite would not use them.
    methods.iVersion = 3;
    methods.xClose = [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); };
    methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), p, n, o); };
    // Writes, truncations and syncs ask Trip first and do not touch the real file once it says
    // yes. Reads and locks are passed on, so a connection can still look at the file and clean up
    // after a failure.
    methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      return Trip() ? SQLITE_IOERR_WRITE : R(f)->pMethods->xWrite(R(f), p, n, o);
    };
    methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return Trip() ? SQLITE_IOERR_TRUNCATE : R(f)->pMethods->xTruncate(R(f), n);
    };
    methods.xSync = [](sqlite3_file* f, int fl) { return Trip() ? SQLITE_IOERR_FSYNC : R(f)->pMethods->xSync(R(f), fl); };
    methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); };
    methods.xLock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); };
    methods.xUnlock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); };
    methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); };
    methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); };
    methods.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
    methods.xDeviceCharacteristics = [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); };
    methods.xShmMap = [](sqlite3_file* f, int i, int sz, int ext, void volatile** pp) {
      return R(f)->pMethods->xShmMap(R(f), i, sz, ext, pp);
    };
    methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); };
    methods.xShmBarrier = [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); };
    methods.xShmUnmap = [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); };
    methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
      *pp = nullptr;  // no memory-mapped reads: every page goes through xRead
      (void)f, (void)o, (void)n;
      return SQLITE_OK;
    };
    methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    // The 0 keeps the default VFS as it is, so just connections that ask for this one by name meet
    // the faults.
    sqlite3_vfs_register(&vfs, 0);
  }
};

// The store's save: "count" and N values in one transaction. Whatever write
// fails, the register afterwards is the old one or the new one, never a mix,
// and a save that reported success is the new one.
TEST_F(RegistryTest, FailingWritesLeaveTheOldOrTheNewRegister) {
  FaultyVfs::Register();
  auto save = [](DWORD n, const std::string& tag) -> LSTATUS {
    HTRANSACTION t = nullptr;
    LSTATUS st = RegCreateTransaction(&t);
    if (st != ERROR_SUCCESS) return st;
    // Each early return below closes the transaction without a commit, which discards whatever had
    // been written up to then.
    UniqueHTRANSACTION txn(t);
    HKEY k = nullptr;
    st = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Store\\Users", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &k, nullptr, t, nullptr);
    if (st != ERROR_SUCCESS) return st;
    UniqueHKEY users(k);
    if ((st = SetDword(k, "count", n)) != ERROR_SUCCESS) return st;
    for (DWORD i = 0; i < n; ++i) {
      if ((st = SetSz(k, std::to_string(i).c_str(), "S-1-5-21-" + tag + "-" + std::to_string(1000 + i))) !=
          ERROR_SUCCESS) {
        return st;
      }
    }
    return RegCommitTransaction(t);
  };
  auto state = [] {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Store", 0, KEY_READ, &k) != ERROR_SUCCESS) return std::string("none");
    std::string d = Dump(k);
    RegCloseKey(k);
    return d;
  };
  // The old register holds a count of 2 and two values. The tree is deleted first so that nothing
  // of a 40-value register from the previous round remains.
  auto reset = [&] {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Store");
    return save(2, "7-8-9");
  };
  ASSERT_EQ(reset(), ERROR_SUCCESS);
  const std::string old_state = state();
  ASSERT_EQ(save(40, "1-2-3"), ERROR_SUCCESS);
  const std::string new_state = state();
  // If the two states looked alike, the checks in the loop could not tell old from new.
  ASSERT_NE(old_state, new_state);
  int faults = 0;
  // Each round lets one more write through than the last, so the fault moves step by step through
  // the save until a round ends without meeting it.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE("writes allowed before the failure: " + std::to_string(allowed));
    ASSERT_EQ(reset(), ERROR_SUCCESS);
    ASSERT_EQ(state(), old_state);
    tavrik::registry::SetHiveVfsForTesting("tavrik-faulty");
    FaultyVfs::fired = 0;
    // The faults are armed after the reset, which ran on the default VFS, and disarmed before the
    // state is read. Just the save itself runs under them.
    FaultyVfs::countdown = allowed;
    LSTATUS st = save(40, "1-2-3");
    const bool fired = FaultyVfs::fired > 0;
    FaultyVfs::countdown = -1;
    tavrik::registry::SetHiveVfsForTesting(nullptr);
    const std::string now = state();  // a fresh connection, after the failing ones closed
    if (st == ERROR_SUCCESS) {
      // A save may report success although a fault fired during it. It is then held to its word:
      // the new register has to be there in full.
      EXPECT_EQ(now, new_state);
    } else {
      EXPECT_EQ(st, ERROR_REGISTRY_IO_FAILED);
      // After an error both outcomes are allowed, since the failure may come before or after the
      // commit took hold. What may not appear is, say, a count of 40 with just some of the values.
      EXPECT_TRUE(now == old_state || now == new_state) << now;
    }
    if (!fired) break;  // the save got through without meeting the fault
    ++faults;
    // Keeps the loop from running on without end if the fault fired in every round.
    ASSERT_LT(allowed, 200);
  }
  // If no fault fired at all, the hive was not using the faulty VFS and the rounds above proved
  // nothing.
  EXPECT_GT(faults, 0);
}

// ---- damaged and foreign hive files

TEST_F(RegistryTest, DamagedHiveFileAnswersAnErrorWithoutCrashing) {
  struct Damage {
    const char* what;
    std::function<void(const std::string&)> apply;
  } damages[] = {
      {"random bytes", [](const std::string& f) {
         std::string junk(8192, '\0');
         // The bytes come from a formula, so each run damages the file in the same way. The first
         // one is 13, so the file does not begin with SQLite's signature.
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
         FILE* fp = fopen(f.c_str(), "wb");
         fwrite(junk.data(), 1, junk.size(), fp);
         fclose(fp);
       }},
      {"pages overwritten after a valid header", [](const std::string& f) {
         int fd = open(f.c_str(), O_WRONLY);
         std::string junk(3000, '\xA5');
         // The first 100 bytes of a SQLite file are its header, so this leaves the header intact
         // and ruins what follows. The second write starts 50 bytes into the next 4096-byte block.
         pwrite(fd, junk.data(), junk.size(), 100);
         pwrite(fd, junk.data(), junk.size(), 4096 + 50);
         close(fd);
       }},
      {"truncated to its header", [](const std::string& f) { truncate(f.c_str(), 100); }},
      {"another program's database", [](const std::string& f) {
         // What replaces the hive is a sound database without the hive's tables, so opening it as
         // SQLite succeeds and the hive code has to notice the difference itself.
         unlink(f.c_str());
         sqlite3* db = nullptr;
         sqlite3_open(f.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    std::error_code ec;
    // Each kind of damage starts from a newly made hive and not from the one ruined in the round
    // before.
    fs::remove_all(root_ + "/registry", ec);
    {
      UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Data");
      // The values take about 40 KB as UTF-16, enough to spread over several pages, so that damage
      // to the first ones also hits what the reads need.
      for (int i = 0; i < 200; ++i) ASSERT_EQ(SetSz(k.get(), std::to_string(i).c_str(), std::string(100, 'v')), 0);
    }
    // Fold the WAL into the file, then damage the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(MachineHiveFile().c_str(), &db), SQLITE_OK);
    // Recent pages may still be in the WAL, from where SQLite would read them in place of the
    // damaged ones in the main file. The two files are removed afterwards for the same reason.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    unlink((MachineHiveFile() + "-wal").c_str());
    unlink((MachineHiveFile() + "-shm").c_str());
    d.apply(MachineHiveFile());

    HKEY h = nullptr;
    // Both outcomes are accepted: the open may already report the damage, or it succeeds and the
    // walk through the key has to run into it. Reading everything without an error would fail the
    // test.
    LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Data", 0, KEY_READ, &h);
    if (st == ERROR_SUCCESS) {
      // Damage the header check did not see shows up on the reads.
      std::string dump = Dump(h);
      RegCloseKey(h);
      EXPECT_THAT(dump, ::testing::HasSubstr("error"));
    } else {
      EXPECT_THAT(st, ::testing::AnyOf(ERROR_BADDB, ERROR_REGISTRY_IO_FAILED));
      EXPECT_EQ(h, nullptr);
    }
    // Whatever the open answered, a write to a damaged hive must not claim success.
    EXPECT_NE(SetDword(HKEY_LOCAL_MACHINE, "v", 1), ERROR_SUCCESS);
  }
}

// ---- a hive the process may not write

TEST_F(RegistryTest, MachineHiveOfAnotherOwnerIsReadOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  {
    // The block closes the handle before the fork, so the child can open the hive in its own
    // right.
    UniqueHKEY k = Create(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0");
    ASSERT_EQ(SetDword(k.get(), "v", 42), ERROR_SUCCESS);
  }
  // The other user needs to be able to pass through the root folder to reach the hive file below
  // it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  Child nobody([] {
    // The group has to be changed first, because the process may no longer do so once it has given
    // up root. The code 90 keeps a failed switch apart from the number of failed checks.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    int fails = 0;
    auto check = [&fails](LSTATUS got, LSTATUS want) {
      if (got != want) ++fails;
    };
    HKEY k = nullptr;
    DWORD v = 0;
    check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, KEY_READ, &k), ERROR_SUCCESS);
    check(GetDword(k, "v", &v), ERROR_SUCCESS);
    check(v == 42 ? ERROR_SUCCESS : ERROR_INVALID_DATA, ERROR_SUCCESS);
    RegCloseKey(k);
    HKEY w = nullptr;
    // Asking for write access is refused at the open already. The next open names no rights and
    // succeeds, and the refusal then comes with the write.
    check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", 0, KEY_WRITE, &w),
          ERROR_ACCESS_DENIED);
    check(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0", &w), ERROR_SUCCESS);
    check(SetDword(w, "v", 1), ERROR_ACCESS_DENIED);
    RegCloseKey(w);
    check(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0\\Users", 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &w, nullptr),
          ERROR_ACCESS_DENIED);
    check(SetDword(HKEY_LOCAL_MACHINE, "v", 1), ERROR_ACCESS_DENIED);
    check(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Kestrane\\Tavrik 6.0"), ERROR_ACCESS_DENIED);
    // A missing key is reported as missing even where deleting would not be allowed, so the lookup
    // comes before the check for write access.
    check(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Missing"), ERROR_FILE_NOT_FOUND);
    // The user's own hive is writable.
    check(SetDword(HKEY_CURRENT_USER, "mine", 1), ERROR_SUCCESS);
    check(GetDword(HKEY_CURRENT_USER, "mine", &v), ERROR_SUCCESS);
    return fails;
  });
  EXPECT_EQ(nobody.Wait(), 0);
  DWORD v = 0;
  // The child tried to set this value in the machine hive, so its absence shows that the refusal
  // was real.
  EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, "v", &v), ERROR_FILE_NOT_FOUND);
  // The other user's hive sits in a folder of its own that root reads through HKEY_USERS.
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/registry/users/65534").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Just the owner can enter the folder, so one user's hive stays closed to other ordinary users.
  // Root can still read it, which the lines below do.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "S-1-22-1-65534", 0, KEY_READ, &h), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(h, "mine", &v), ERROR_SUCCESS);
  RegCloseKey(h);
}

// Where the hive cannot even be created (a machine folder owned by root), a
// reader sees an empty hive and writes are refused.
TEST_F(RegistryTest, MissingMachineHiveReadsEmptyForOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Root owns this folder, so with this mode the child can enter it but cannot create a hive
  // there. This test makes no registry call before the fork, so no machine hive has been created
  // by then.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  Child nobody([] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kestrane", 0, KEY_READ, &k) != ERROR_FILE_NOT_FOUND) return 1;
    char name[16];
    DWORD cch = sizeof name;
    // The classes root also reads as an empty key here, rather than as a missing one.
    if (RegEnumKeyExA(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS) {
      return 2;
    }
    if (SetDword(HKEY_LOCAL_MACHINE, "v", 1) != ERROR_ACCESS_DENIED) return 3;
    // Creating a key is refused even though just read rights are asked for, because the key itself
    // would have to be written.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr) !=
        ERROR_ACCESS_DENIED) {
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(nobody.Wait(), 0);
}

}  // namespace
