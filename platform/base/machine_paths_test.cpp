// The machine's paths: the root and runtime folder from TAVRIK_ROOT, and
// folders made and opened without following links, with their owner and
// mode checked.

#include "platform/base/machine_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace {

using tavrik::paths::FolderError;
using tavrik::paths::FolderRule;
using tavrik::paths::kAnyOwner;

constexpr uid_t kNobody = 65534;

// Sets or unsets TAVRIK_ROOT for one scope.
class ScopedRootEnv {
 public:
  explicit ScopedRootEnv(const char* value) {
    if (const char* old = getenv("TAVRIK_ROOT")) saved_ = old;
    if (value) {
      setenv("TAVRIK_ROOT", value, 1);
    } else {
      unsetenv("TAVRIK_ROOT");
    }
  }
  ~ScopedRootEnv() {
    if (saved_) {
      setenv("TAVRIK_ROOT", saved_->c_str(), 1);
    } else {
      unsetenv("TAVRIK_ROOT");
    }
  }
  ScopedRootEnv(const ScopedRootEnv&) = delete;
  ScopedRootEnv& operator=(const ScopedRootEnv&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(MachinePathsTest, RootAndRuntimeFolderFollowTavrikRoot) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* root;
    const char* runtime;
  };
  const Case cases[] = {
      {nullptr, "/var/lib/tavrik", "/run/tavrik"},
      {"", "/var/lib/tavrik", "/run/tavrik"},
      {"/srv/m", "/srv/m", "/srv/m/run"},
      {"/srv/m//", "/srv/m", "/srv/m/run"},
      {"/", "/", "/run"},
      {"//", "/", "/run"},
      // Answered as configured; the folder calls refuse it.
      {"state/", "state", "state/run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? std::string("TAVRIK_ROOT=") + c.env : std::string("unset"));
    ScopedRootEnv env(c.env);
    EXPECT_EQ(tavrik::paths::MachineRoot(), c.root);
    EXPECT_EQ(tavrik::paths::RuntimeDir(), c.runtime);
  }
}

struct Found {
  bool exists = false;
  bool isLink = false;
  mode_t mode = 0;
  uid_t uid = 0;
};

Found Look(const std::string& path) {
  Found f;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.isLink = S_ISLNK(st.st_mode);
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  return f;
}

class FolderTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return root_.path() + "/" + rel; }
  void MakeDir(const std::string& rel, mode_t mode) {
    ASSERT_EQ(mkdir(P(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod(P(rel).c_str(), mode), 0) << rel;
  }
  tavrik_testing::FreshRoot root_{"tavrik-paths"};
};

TEST_F(FolderTest, CasesOfPathOwnerAndMode) {
  const bool asRoot = geteuid() == 0;
  const FolderRule kAny{0755, kAnyOwner, false, 0};
  const FolderRule kMine{0755, geteuid(), false, 022};
  const FolderRule kNobodysOrRoot{0700, kNobody, true, 022};
  const FolderRule kSticky{01777, kAnyOwner, false, 0};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;  // relative to the fresh root unless it starts with '/' or is "rel..."
    FolderRule rule;
    bool create;
    HRESULT want;
    FolderError::Kind kind;
    const char* at;              // where the fault is, relative to the root ("" when none)
    std::vector<std::string> textHas;  // in the error's text
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"relative path", [] {}, "rel/ative", kAny, true, E_INVALIDARG, FolderError::kRelative, "", {"rel/ative"}},
      {"dot-dot component", [] {}, "@a/../b", kAny, true, E_INVALIDARG, FolderError::kRelative, "", {"../b"}},
      {"fresh creation, parents too", [] {}, "@new/deeper", kSticky, true, S_OK, FolderError::kNone, "", {}},
      {"trailing and doubled slashes", [this] { MakeDir("t", 0755); }, "@t//u/", kAny, true, S_OK,
       FolderError::kNone, "", {}},
      {"existing folder keeps its mode", [this] { MakeDir("keep", 0711); }, "@keep", kAny, true, S_OK,
       FolderError::kNone, "", {}},
      {"missing, not created", [] {}, "@absent/x", kAny, false, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       FolderError::kMissing, "absent", {}},
      {"symlinked folder refused", [this] {
         MakeDir("real", 0755);
         ASSERT_EQ(symlink(P("real").c_str(), P("link").c_str()), 0);
       },
       "@link", kAny, true, E_ACCESSDENIED, FolderError::kUnsafe, "link", {"symbolic link"}},
      {"symlinked parent refused, nothing made behind it", [this] {
         MakeDir("real2", 0755);
         ASSERT_EQ(symlink(P("real2").c_str(), P("link2").c_str()), 0);
       },
       "@link2/inner", kAny, true, E_ACCESSDENIED, FolderError::kUnsafe, "link2", {"symbolic link"}},
      {"dangling link not created through", [this] {
         ASSERT_EQ(symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
       },
       "@dangling", kAny, true, E_ACCESSDENIED, FolderError::kUnsafe, "dangling", {"symbolic link"}},
      {"file in the way", [this] { std::ofstream(P("file")) << "x"; }, "@file/below", kAny, true,
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), FolderError::kNotFolder, "file", {"not a folder"}},
      {"wrong owner refused", [this] {
         MakeDir("theirs", 0755);
         ASSERT_EQ(chown(P("theirs").c_str(), kNobody, kNobody), 0);
       },
       "@theirs", kMine, false, E_ACCESSDENIED, FolderError::kUnsafe, "theirs",
       {"owned by uid 65534", "not by uid " + std::to_string(geteuid())}, true},
      {"root may own it when the rule says so", [this] { MakeDir("roots", 0755); }, "@roots", kNobodysOrRoot,
       false, S_OK, FolderError::kNone, "", {}, true},
      {"writable by others refused", [this] { MakeDir("open", 0777); }, "@open", kMine, false, E_ACCESSDENIED,
       FolderError::kUnsafe, "open", {"mode 0777", "0022"}},
      {"a system call fails", [] {}, "@" + std::string(300, 'n'), kAny, true, HResultFromErrno(ENAMETOOLONG),
       FolderError::kSystem, "", {"open ", "File name too long"}},
      {"writable by group refused", [this] { MakeDir("group", 0775); }, "@group", kMine, true, E_ACCESSDENIED,
       FolderError::kUnsafe, "group", {"mode 0775"}},
  };
  const mode_t oldMask = umask(077);  // modes made here must not depend on it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !asRoot) continue;  // only root can give a folder away
    c.setup();
    const std::string path = c.path[0] == '@' ? P(c.path.substr(1)) : c.path;
    FolderError e;
    int fd = 12345;
    EXPECT_EQ(tavrik::paths::OpenFolder(path, c.rule, c.create, &fd, &e), c.want) << e.text;
    EXPECT_EQ(e.kind, c.kind) << e.text;
    if (c.want == S_OK) {
      ASSERT_GE(fd, 0);
      // The descriptor is the folder the path names, and open for reading.
      struct stat byFd{}, byPath{};
      EXPECT_EQ(fstat(fd, &byFd), 0);
      EXPECT_EQ(stat(path.c_str(), &byPath), 0);
      EXPECT_EQ(byFd.st_ino, byPath.st_ino);
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
      close(fd);
      EXPECT_TRUE(e.text.empty());
    } else {
      EXPECT_EQ(fd, -1);
      if (*c.at) {
        EXPECT_EQ(e.at, P(c.at));
      }
      for (const std::string& part : c.textHas) EXPECT_NE(e.text.find(part), std::string::npos) << e.text;
      if (c.kind == FolderError::kSystem) {
        EXPECT_STREQ(e.call, "open");
        EXPECT_EQ(e.err, ENAMETOOLONG);
      }
    }
  }
  umask(oldMask);

  // What the cases left behind: new folders with their exact modes, the
  // parents made 0755; nothing made behind links or when not asked to.
  EXPECT_EQ(Look(P("new")).mode, 0755u);
  EXPECT_EQ(Look(P("new/deeper")).mode, 01777u);
  EXPECT_EQ(Look(P("new/deeper")).uid, geteuid());
  EXPECT_EQ(Look(P("t/u")).mode, 0755u);
  EXPECT_EQ(Look(P("keep")).mode, 0711u);
  EXPECT_FALSE(Look(P("absent")).exists);
  EXPECT_FALSE(Look(P("real2/inner")).exists);
  EXPECT_FALSE(Look(P("nowhere")).exists);
  EXPECT_TRUE(Look(P("dangling")).isLink);
}

TEST_F(FolderTest, RefusalsAreLoggedUnlessTheCallerTakesThem) {
  MakeDir("open", 0777);
  const FolderRule rule{0755, geteuid(), false, 022};
  struct Case {
    const char* name;
    std::string path;
    bool create;
    bool takeError;
    bool logged;
  };
  const Case cases[] = {
      {"refusal, logged", P("open"), false, false, true},
      {"refusal, handed to the caller", P("open"), false, true, false},
      {"missing is no failure", P("absent"), false, false, false},
      {"relative, logged", "relative", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderError e;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(FAILED(tavrik::paths::OpenFolder(c.path, rule, c.create, nullptr, c.takeError ? &e : nullptr)));
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.logged) {
      EXPECT_NE(err.find(std::string(program_invocation_short_name) + ": error: "), std::string::npos) << err;
      EXPECT_NE(err.find(c.path), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// Processes that make the same folders at once all succeed and find them
// as the rule says.
TEST_F(FolderTest, ConcurrentCreatorsAllSucceed) {
  constexpr int kRounds = 10, kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string path = P("race" + std::to_string(round) + "/a/b");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<tavrik_testing::ChildProcess> children(kProcesses);
    for (tavrik_testing::ChildProcess& c : children) {
      const bool started = c.Fork([&go, &path] {
        close(go[1]);
        char ch;
        if (read(go[0], &ch, 1) != 0) return 90;
        const FolderRule rule{01777, geteuid(), false, 0};
        return tavrik::paths::EnsureFolder(path, rule) == S_OK ? 0 : 1;
      });
      if (!started) {
        ADD_FAILURE() << c.error();
        break;
      }
    }
    close(go[0]);
    close(go[1]);  // all start at once
    for (tavrik_testing::ChildProcess& c : children) {
      if (!c.Running()) continue;  // never started
      EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    }
    EXPECT_EQ(Look(path).mode, 01777u);
  }
}

}  // namespace

namespace {

// Machine state is trusted only when nobody but root (or, in a process that
// is not root, this process's user) could have made or changed it: every
// folder on the way is checked, not only the last, and so are files.
TEST_F(FolderTest, StateOthersCouldChangeIsRefusedNamingTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const FolderRule kMachine{0755, tavrik::paths::kMachineOwner, false, 022};
  const FolderRule kShared{01777, tavrik::paths::kMachineOwner, false, 0};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;
    FolderRule rule;
    bool create;
    HRESULT want;
    const char* at;  // where the fault is found
    std::vector<std::string> textHas;
  };
  const Case cases[] = {
      {"a root another user made", [this] {
         MakeDir("theirs", 0755);
         ASSERT_EQ(chown(P("theirs").c_str(), kNobody, kNobody), 0);
       },
       "theirs/registry", kMachine, true, E_ACCESSDENIED, "theirs",
       {"is owned by uid 65534", "not by root"}},
      {"a folder further up another user owns, whatever the rule below", [this] {
         MakeDir("up", 0755);
         MakeDir("up/mid", 0755);
         ASSERT_EQ(chown(P("up").c_str(), kNobody, kNobody), 0);
       },
       "up/mid/leaf", FolderRule{0755, kAnyOwner, false, 0}, true, E_ACCESSDENIED, "up", {"uid 65534"}},
      {"a folder on the way anyone may change", [this] { MakeDir("open", 0777); }, "open/registry", kMachine,
       true, E_ACCESSDENIED, "open", {"mode 0777", "not sticky"}},
      {"a shared folder anyone may change, not sticky", [this] { MakeDir("shared", 0777); }, "shared", kShared,
       false, E_ACCESSDENIED, "shared", {"not sticky"}},
      {"a shared folder another user made", [this] {
         MakeDir("shared2", 01777);
         ASSERT_EQ(chown(P("shared2").c_str(), kNobody, kNobody), 0);
       },
       "shared2", kShared, false, E_ACCESSDENIED, "shared2", {"uid 65534", "not by root"}},
      {"sticky folders on the way are fine", [this] { MakeDir("sticky", 01777); }, "sticky/registry", kMachine,
       true, S_OK, "", {}},
      {"root's own folders are fine", [this] { MakeDir("mine", 0755); }, "mine/registry", kMachine, true, S_OK, "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    FolderError e;
    EXPECT_EQ(tavrik::paths::OpenFolder(P(c.path), c.rule, c.create, nullptr, &e), c.want) << e.text;
    if (c.want == S_OK) continue;
    EXPECT_EQ(e.kind, FolderError::kUnsafe);
    EXPECT_EQ(e.at, P(c.at));
    for (const std::string& part : c.textHas) EXPECT_NE(e.text.find(part), std::string::npos) << e.text;
    EXPECT_FALSE(Look(P(c.path)).exists && c.create) << "nothing made under it";
  }
}

TEST_F(FolderTest, FilesOfMachineStateAreChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    uid_t rule;
    HRESULT want;
    const char* textHas;
  };
  const Case cases[] = {
      {"root's, 0644", 0644, 0, tavrik::paths::kMachineOwner, S_OK, ""},
      {"another user's", 0644, kNobody, tavrik::paths::kMachineOwner, E_ACCESSDENIED, "owned by uid 65534"},
      {"writable by others", 0666, 0, tavrik::paths::kMachineOwner, E_ACCESSDENIED, "mode 0666"},
      {"the user's own hive", 0600, kNobody, kNobody, S_OK, ""},
      {"a user's hive someone else owns", 0600, 0, kNobody, E_ACCESSDENIED, "not by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = P("f");
    unlink(file.c_str());
    std::ofstream(file) << "x";
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FolderError e;
    EXPECT_EQ(tavrik::paths::CheckFile(fd, file, c.rule, 022, &e), c.want) << e.text;
    close(fd);
    EXPECT_NE(e.text.find(c.textHas), std::string::npos) << e.text;
  }
}

// A user's folder in a shared sticky folder: nobody else can take it away by
// taking its name first. The folder used is the lowest name that is the
// user's own, and lookups agree with what creation made.
TEST_F(FolderTest, AUsersFolderCannotBeTakenByAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act for other users";
  const uid_t me = geteuid();
  const FolderRule kOwn{0700, me, false, 022};
  const std::string u = std::to_string(me);
  struct Case {
    const char* name;
    std::function<void(const std::string& shared)> squat;  // as another user (lchown)
    std::string want;  // the name used; empty: refused
  };
  auto theirs = [](const std::string& path) { ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0); };
  const Case cases[] = {
      {"nothing in the way", [](const std::string&) {}, u},
      {"a folder of another user's", [&](const std::string& s) {
         ASSERT_EQ(mkdir((s + "/" + u).c_str(), 0755), 0);
         theirs(s + "/" + u);
       },
       u + ".1"},
      {"another user's link to /etc", [&](const std::string& s) {
         ASSERT_EQ(symlink("/etc", (s + "/" + u).c_str()), 0);
         theirs(s + "/" + u);
       },
       u + ".1"},
      {"another user's file, and the next name taken too", [&](const std::string& s) {
         std::ofstream(s + "/" + u) << "x";
         theirs(s + "/" + u);
         ASSERT_EQ(mkdir((s + "/" + u + ".1").c_str(), 0777), 0);
         theirs(s + "/" + u + ".1");
       },
       u + ".2"},
      {"a link of the user's own is refused, not passed over", [&](const std::string& s) {
         ASSERT_EQ(symlink("/etc", (s + "/" + u).c_str()), 0);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shared = P(std::string("shared-") + std::to_string(&c - cases));
    MakeDir(shared.substr(root_.path().size() + 1), 01777);
    c.squat(shared);
    std::string path;
    int fd = -1;
    FolderError e;
    const HRESULT made = tavrik::paths::OpenUserFolder(shared, me, kOwn, true, &fd, &path, &e);
    if (c.want.empty()) {
      EXPECT_EQ(made, E_ACCESSDENIED);
      EXPECT_NE(e.text.find("symbolic link"), std::string::npos) << e.text;
      continue;
    }
    ASSERT_EQ(made, S_OK) << e.text;
    EXPECT_EQ(path, shared + "/" + c.want);
    EXPECT_EQ(Look(path).uid, me);
    EXPECT_EQ(Look(path).mode, 0700u);
    ASSERT_GE(fd, 0);
    close(fd);
    // Found again without creating; still so once the squatter's name goes.
    std::string found;
    EXPECT_EQ(tavrik::paths::OpenUserFolder(shared, me, kOwn, false, nullptr, &found), S_OK);
    EXPECT_EQ(found, path);
    if (c.want != u) {
      std::filesystem::remove(shared + "/" + u);
      EXPECT_EQ(tavrik::paths::OpenUserFolder(shared, me, kOwn, true, nullptr, &found), S_OK);
      EXPECT_EQ(found, path) << "the user's folder stays where it is";
    }
    EXPECT_FALSE(Look("/etc/" + u + ".1").exists);
  }
  // Someone with no folder: missing, and nothing made.
  std::string none;
  EXPECT_EQ(tavrik::paths::OpenUserFolder(P("shared-0"), kNobody, FolderRule{0700, kNobody, false, 022}, false,
                                          nullptr, &none),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST(UserFolderNames, OnlyUidAndNumberedAlternates) {
  struct Case {
    const char* name;
    bool ok;
    uid_t uid;
  };
  const Case cases[] = {
      {"0", true, 0},        {"1000", true, 1000}, {"1000.1", true, 1000}, {"1000.42", true, 1000},
      {"1000.0", false, 0},  {"1000.", false, 0},  {".1", false, 0},       {"01000", false, 0},
      {"1000.01", false, 0}, {"abc", false, 0},    {"1000.1.1", false, 0}, {"4294967295", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uid_t uid = 12345;
    EXPECT_EQ(tavrik::paths::ParseUserFolderName(c.name, &uid), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(uid, c.uid) << c.name;
    }
  }
}

}  // namespace
