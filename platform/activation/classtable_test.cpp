#include "internal/classtable.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/activation/activation.h"
#include "platform/automation/oaidl.h"
#include "platform/base/machine_paths.h"
#include "platform/rpc/objbase.h"
#include "platform/rpc/wire.h"
#include "testing/activation_testing.h"

namespace tavrik::com::classtable {
namespace {

using activation_testing::FreshRoot;
using activation_testing::ChildProcess;
using activation_testing::StartSleeper;

constexpr CLSID kClass = {0x1f2e3d4c, 0x5b6a, 0x4978, {0x86, 0x95, 0xa4, 0xb3, 0xc2, 0xd1, 0xe0, 0xf1}};

ClassEntry OwnEntry(uint32_t cookie, size_t objrefSize = 40) {
  ClassEntry e;
  e.pid = static_cast<uint32_t>(getpid());
  e.startTime = OwnStartTime();
  e.cookie = cookie;
  e.flags = 1;
  for (size_t i = 0; i < objrefSize; ++i) e.objref.push_back(static_cast<uint8_t>(i * 7 + cookie));
  return e;
}

ClassEntry EntryOf(pid_t pid, uint32_t cookie) {
  ClassEntry e = OwnEntry(cookie);
  e.pid = static_cast<uint32_t>(pid);
  e.startTime = ProcessStartTime(pid);
  return e;
}

void ExpectSame(const ClassEntry& a, const ClassEntry& b) {
  EXPECT_EQ(a.pid, b.pid);
  EXPECT_EQ(a.startTime, b.startTime);
  EXPECT_EQ(a.cookie, b.cookie);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.objref, b.objref);
}

std::string EntryPath(const ClassFolder& f) { return f.path() + "/" + GuidToString(kClass); }

class ClassTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, ClassFolder::OpenOwn(&own_)); }
  FreshRoot root_;
  ClassFolder own_;
};

TEST(ClassEntryCodec, RoundTripAndRefusals) {
  const ClassEntry e = OwnEntry(9);
  const std::vector<uint8_t> good = EncodeEntry(e);
  ClassEntry back;
  ASSERT_TRUE(DecodeEntry(good.data(), good.size(), &back));
  ExpectSame(e, back);

  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"bad magic", [](Bytes& b) { b[0] = 'X'; }},
      {"unknown version", [](Bytes& b) { b[4] = 2; }},
      {"reserved byte set", [](Bytes& b) { b[6] = 1; }},
      {"pid zero", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 12, 0); }},
      {"length larger than the bytes", [](Bytes& b) { b[28] += 1; }},
      {"length smaller than the bytes", [](Bytes& b) { b[28] -= 1; }},
      {"cut inside the header", [](Bytes& b) { b.resize(10); }},
      {"one trailing byte", [](Bytes& b) { b.push_back(0); }},
      {"empty", [](Bytes& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.spoil(bad);
    ClassEntry out = OwnEntry(77);
    EXPECT_FALSE(DecodeEntry(bad.data(), bad.size(), &out));
    EXPECT_EQ(77u, out.cookie) << "out parameter touched";
  }
  ClassEntry huge = OwnEntry(1, kMaxObjRef + 1);
  const std::vector<uint8_t> tooLong = EncodeEntry(huge);
  EXPECT_FALSE(DecodeEntry(tooLong.data(), tooLong.size(), &back));
}

TEST(ProcessStartTimeTest, TellsLiveFromEndedAndZombie) {
  EXPECT_NE(0u, OwnStartTime());
  ChildProcess sleeper;
  ASSERT_TRUE(StartSleeper(&sleeper)) << sleeper.error();
  const pid_t child = sleeper.pid();
  EXPECT_NE(0u, ProcessStartTime(child));
  // Killed but not yet reaped: a zombie serves nobody.
  kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
  EXPECT_EQ(0u, ProcessStartTime(child));
  sleeper.Kill();
  EXPECT_EQ(0u, ProcessStartTime(child));
}

TEST_F(ClassTableTest, PublishedEntryIsFoundAndReadableByEveryone) {
  const ClassEntry e = OwnEntry(3);
  ASSERT_EQ(S_OK, own_.Publish(kClass, e));

  ClassFolder reader;
  ASSERT_EQ(S_OK, ClassFolder::OpenTrusted(geteuid(), &reader));
  ClassEntry found;
  ASSERT_EQ(S_OK, reader.Find(kClass, &found));
  ExpectSame(e, found);

  struct stat st{};
  ASSERT_EQ(0, stat(ClassesDir().c_str(), &st));
  EXPECT_EQ(01777u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(own_.path().c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(EntryPath(own_).c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);

  constexpr CLSID kOther = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(S_FALSE, reader.Find(kOther, &found));
}

TEST_F(ClassTableTest, RevokeRemovesOnlyItsOwnEntry) {
  ASSERT_EQ(S_OK, own_.Publish(kClass, OwnEntry(5)));
  // Another registration's cookie is not ours to remove.
  EXPECT_EQ(S_FALSE, own_.Revoke(kClass, 6));
  ClassEntry found;
  EXPECT_EQ(S_OK, own_.Find(kClass, &found));

  // A newer publisher (another live process) replaced our entry.
  ChildProcess sleeper;
  ASSERT_TRUE(StartSleeper(&sleeper)) << sleeper.error();
  const pid_t other = sleeper.pid();
  const ClassEntry newer = EntryOf(other, 5);
  ASSERT_EQ(S_OK, own_.Publish(kClass, newer));
  EXPECT_EQ(S_FALSE, own_.Revoke(kClass, 5));
  ASSERT_EQ(S_OK, own_.Find(kClass, &found));
  ExpectSame(newer, found);

  ASSERT_EQ(S_OK, own_.Publish(kClass, OwnEntry(8)));
  EXPECT_EQ(S_OK, own_.Revoke(kClass, 8));
  EXPECT_FALSE(std::filesystem::exists(EntryPath(own_)));
  EXPECT_EQ(S_FALSE, own_.Revoke(kClass, 8));
}

TEST_F(ClassTableTest, EntriesOfEndedPublishersCountAsAbsentAndAreRemoved) {
  struct Case {
    const char* what;
    bool reap;
    bool otherStart;
  };
  const Case cases[] = {
      {"publisher ended and reaped", true, false},
      {"publisher ended, not yet reaped", false, false},
      {"pid now belongs to a later process", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess sleeper;
    ASSERT_TRUE(StartSleeper(&sleeper)) << sleeper.error();
    const pid_t child = sleeper.pid();
    ClassEntry stale = EntryOf(child, 1);
    if (c.otherStart) {
      stale.startTime -= 1;  // same pid, but not the process that published
    } else if (c.reap) {
      ASSERT_EQ(sleeper.Kill(), 128 + SIGKILL);
    } else {
      kill(child, SIGKILL);
      siginfo_t info{};
      ASSERT_EQ(0, waitid(P_PID, child, &info, WEXITED | WNOWAIT));
    }
    ASSERT_EQ(S_OK, own_.Publish(kClass, stale));
    ClassEntry found = OwnEntry(99);
    EXPECT_EQ(S_FALSE, own_.Find(kClass, &found));
    EXPECT_EQ(99u, found.cookie) << "out parameter touched";
    EXPECT_FALSE(std::filesystem::exists(EntryPath(own_)));
  }
}

TEST_F(ClassTableTest, RemoveIfSameLeavesAReplacedEntry) {
  const ClassEntry first = OwnEntry(1);
  ASSERT_EQ(S_OK, own_.Publish(kClass, first));
  ASSERT_EQ(S_OK, own_.Publish(kClass, OwnEntry(2)));
  EXPECT_EQ(S_FALSE, own_.RemoveIfSame(kClass, first));
  EXPECT_TRUE(std::filesystem::exists(EntryPath(own_)));
  EXPECT_EQ(S_OK, own_.RemoveIfSame(kClass, OwnEntry(2)));
  EXPECT_FALSE(std::filesystem::exists(EntryPath(own_)));
}

TEST_F(ClassTableTest, ReadersNeverSeeAHalfWrittenEntry) {
  // Large entries written over and over by two threads while a third reads:
  // every read is one whole entry, and no temporary file stays behind.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    ClassFolder f;
    if (ClassFolder::OpenTrusted(geteuid(), &f) != S_OK) {
      torn = -1000;
      return;
    }
    while (!stop) {
      std::ifstream in(EntryPath(f), std::ios::binary);
      if (!in) continue;
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ClassEntry e;
      if (!DecodeEntry(bytes.data(), bytes.size(), &e)) ++torn;
      ++reads;
    }
  });
  std::thread writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = std::thread([&, w] {
      for (uint32_t i = 0; i < 150; ++i) {
        if (own_.Publish(kClass, OwnEntry(i * 2 + static_cast<uint32_t>(w), 48 * 1024 + i)) != S_OK) ++torn;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_GT(reads.load(), 0);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(own_.path())) {
    ++files;
    EXPECT_EQ(GuidToString(kClass), entry.path().filename().string());
  }
  EXPECT_EQ(1, files);
}

TEST_F(ClassTableTest, FoldersOthersCanWriteAreNotTrusted) {
  ASSERT_EQ(0, chmod(own_.path().c_str(), 0777));
  ClassFolder f;
  EXPECT_EQ(S_FALSE, ClassFolder::OpenTrusted(geteuid(), &f));
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(E_ACCESSDENIED, ClassFolder::OpenOwn(&f));

  // A link in place of the folder is not followed.
  ASSERT_EQ(0, chmod(own_.path().c_str(), 0755));
  const std::string real = own_.path() + ".real";
  ASSERT_EQ(0, rename(own_.path().c_str(), real.c_str()));
  ASSERT_EQ(0, symlink(real.c_str(), own_.path().c_str()));
  EXPECT_EQ(S_FALSE, ClassFolder::OpenTrusted(geteuid(), &f));
  EXPECT_EQ(E_ACCESSDENIED, ClassFolder::OpenOwn(&f));
  // Someone else's folder (root's, when the test does not run as root) is
  // absent until it exists.
  if (geteuid() != 0) {
    EXPECT_EQ(S_FALSE, ClassFolder::OpenTrusted(0, &f));
  }
}

TEST_F(ClassTableTest, StartLockIsExclusiveAndRemembersTheStartedServer) {
  // Started first: a forked child would share the lock's descriptor.
  ChildProcess sleeper;
  ASSERT_TRUE(StartSleeper(&sleeper)) << sleeper.error();
  const pid_t server = sleeper.pid();

  StartLock first;
  StartLock second;
  ASSERT_EQ(S_OK, first.TryAcquire(own_, kClass));
  EXPECT_EQ(S_FALSE, second.TryAcquire(own_, kClass));
  EXPECT_FALSE(second.Held());
  pid_t seen = -1;
  EXPECT_EQ(S_FALSE, first.StartedServer(&seen));
  EXPECT_EQ(0, seen);
  ASSERT_EQ(S_OK, first.SetStartedServer(server));
  first.Release();

  ASSERT_EQ(S_OK, second.TryAcquire(own_, kClass));
  EXPECT_EQ(S_OK, second.StartedServer(&seen));
  EXPECT_EQ(server, seen);
  sleeper.Kill();
  EXPECT_EQ(S_FALSE, second.StartedServer(&seen));
  ASSERT_EQ(S_OK, second.SetStartedServer(0));
}

// ---- other users

constexpr uid_t kNobody = 65534;

// Another user's folder or link where this user's class folder belongs
// keeps nobody from publishing: the user's folder is the next name, and
// readers find it there.
TEST(ClassFoldersOfOthers, ANameTakenFirstLocksNobodyOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::function<int(const std::string& name)> squat;  // run as nobody
  };
  const Case cases[] = {
      {"a folder", [](const std::string& name) { return mkdir(name.c_str(), 0777) == 0 ? 0 : 1; }},
      {"a link to /etc", [](const std::string& name) { return symlink("/etc", name.c_str()) == 0 ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRoot root;
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(paths::EnsureFolder(ClassesDir(), paths::FolderRule{01777, paths::kMachineOwner, false, 0}), S_OK);
    const std::string mine = ClassesDir() + "/" + std::to_string(geteuid());
    ChildProcess squatter;
    ChildProcess::Options as;
    as.uid = kNobody;
    as.gid = kNobody;
    ASSERT_TRUE(squatter.Fork([&] { return c.squat(mine); }, as)) << squatter.error();
    ASSERT_EQ(squatter.Wait(), 0) << squatter.Stderr();

    ClassFolder own;
    ASSERT_EQ(ClassFolder::OpenOwn(&own), S_OK);
    EXPECT_EQ(own.path(), mine + ".1");
    ASSERT_EQ(own.Publish(kClass, OwnEntry(5)), S_OK);
    ClassFolder reader;
    ASSERT_EQ(ClassFolder::OpenTrusted(geteuid(), &reader), S_OK);
    EXPECT_EQ(reader.path(), own.path());
    ClassEntry found;
    EXPECT_EQ(reader.Find(kClass, &found), S_OK);
    EXPECT_FALSE(std::filesystem::exists("/etc/" + GuidToString(kClass)));
  }
}

// A client hands nothing (no token, no call) to a process at a class
// entry's endpoint that does not run as the owner of the folder the entry
// is in. The listener, a forked copy of this test, counts what it receives.
TEST(ClassFoldersOfOthers, AForeignProcessAtThePublishersEndpointGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    std::optional<uid_t> listenerUid;
    bool refused;
  };
  const Case cases[] = {
      {"another user listens there", kNobody, true},
      {"the folder's owner listens there (the check lets it through)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreshRoot root;
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
    const std::string endpoint = "@tavrik-test-foreign-" + std::to_string(getpid()) + "-" + std::to_string(&c - cases);
    ChildProcess listener;
    ChildProcess::Options as;
    as.uid = c.listenerUid;
    as.gid = c.listenerUid;
    ASSERT_TRUE(listener.Fork(
        [&] {
          const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::memcpy(addr.sun_path + 1, endpoint.data() + 1, endpoint.size() - 1);
          const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + endpoint.size());
          if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 4) != 0) return 90;
          std::printf("listening\n");
          std::fflush(stdout);
          const int conn = accept(s, nullptr, nullptr);
          if (conn < 0) return 91;
          char buf[256];
          ssize_t n;
          do {
            n = read(conn, buf, sizeof buf);
          } while (n < 0 && errno == EINTR);
          close(conn);
          return n > 0 ? 1 : 0;  // 1: it was sent something
        },
        as))
        << listener.error();
    ASSERT_TRUE(listener.WaitForLine("listening")) << listener.Stderr();

    wire::ObjRefBytes ref;
    ref.iid = IID_IClassFactory;
    ref.oid = 1;
    ref.token = 0x5ec2e7;
    ref.endpoint = endpoint;
    ClassEntry entry = EntryOf(listener.pid(), 3);
    entry.flags = REGCLS_MULTIPLEUSE;
    entry.objref = wire::EncodeObjRefBytes(ref);
    ClassFolder own;
    ASSERT_EQ(ClassFolder::OpenOwn(&own), S_OK);
    ASSERT_EQ(own.Publish(kClass, entry), S_OK);

    void* out = nullptr;
    testing::internal::CaptureStderr();
    const HRESULT hr = CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    if (c.refused) {
      EXPECT_EQ(hr, E_ACCESSDENIED);
      EXPECT_NE(lines.find("refused " + endpoint + ": the process there runs as uid 65534, not as uid 0"),
                std::string::npos)
          << lines;
      EXPECT_EQ(listener.Wait(), 0) << "the foreign process received nothing";
    } else {
      EXPECT_NE(hr, E_ACCESSDENIED);
      EXPECT_EQ(listener.Wait(), 1) << "the owner's process was sent the claim";
    }
    CoUninitialize();
  }
}

}  // namespace
}  // namespace tavrik::com::classtable
