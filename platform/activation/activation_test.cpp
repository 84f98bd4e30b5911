#include "platform/activation/activation.h"
#include "platform/activation/ole_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/debug.h"
#include "platform/base/utf.h"
#include "internal/server_command.h"
#include "testing/activation_testing.h"
#include "internal/classtable.h"
#include "platform/automation/oaidl.h"
#include "platform/rpc/objbase.h"
#include "platform/rpc/wire.h"

namespace {

using activation_testing::FreshRoot;
using activation_testing::ProcessGuard;
using activation_testing::ReadLines;
using activation_testing::RegisterLocalServer;
using activation_testing::ScopedEnv;
using activation_testing::SetClassesText;
using tavrik::com::activation_internal::ExpandEnvironmentText;
using tavrik::com::activation_internal::SplitServerCommandLine;

constexpr CLSID kClass = {0x6b1d2c3e, 0x4f50, 0x4a61, {0x92, 0x83, 0x74, 0x65, 0x56, 0x47, 0x38, 0x29}};
constexpr CLSID kVersion2 = {0x6b1d2c3e, 0x4f50, 0x4a61, {0x92, 0x83, 0x74, 0x65, 0x56, 0x47, 0x38, 0x2a}};
constexpr GUID kAppId = {0x0a1b2c3d, 0x4e5f, 0x4061, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

// A class object that counts its references and hands itself out as the
// "instance", so tests can see which pointer reached them.
class TestFactory : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    lastOuter = outer;
    return QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

  std::atomic<ULONG> refs{1};  // the test's own
  IUnknown* lastOuter = nullptr;
};

// Waits (bounded) until a server script has written its pid.
pid_t WaitForPid(const std::string& pidFile) {
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> lines = ReadLines(pidFile);
    if (!lines.empty() && !lines[0].empty()) return static_cast<pid_t>(std::stol(lines[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no pid in " << pidFile;
  return 0;
}

// Collects the activation's debug trace.
class TraceCapture {
 public:
  TraceCapture() {
    SetDebugOutputHook([this](const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    });
  }
  ~TraceCapture() { SetDebugOutputHook(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(S_OK, CoInitialize(nullptr)); }
  void TearDown() override { CoUninitialize(); }

  // A LocalServer32 that appends its pid to a file and then does `then`
  // (never publishing anything).
  std::string ScriptServer(const std::string& then) {
    pidFile_ = root_.path() + "/server.pids";
    return "/bin/sh -c \"echo $$ >> '" + pidFile_ + "'; " + then + "\"";
  }

  FreshRoot root_;
  std::string pidFile_;
};

// ---- the server's command line

TEST(ServerCommandLine, SplitsAsWindowsDoes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavrik act " + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "my apps");
  const std::string spaced = (dir / "my apps" / "server").string();
  std::ofstream(spaced) << "#!/bin/sh\n";
  ASSERT_EQ(0, chmod(spaced.c_str(), 0755));

  struct Case {
    std::string line;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/usr/bin/zandro", "/usr/bin/zandro", {}},
      {"  /usr/bin/zandro  -a   b ", "/usr/bin/zandro", {"-a", "b"}},
      {"\"/opt/my apps/zandro\" -x", "/opt/my apps/zandro", {"-x"}},
      {R"(/bin/p a "b c" d\"e "f""g" h\\\"i j\\k\ "")", "/bin/p", {"a", "b c", "d\"e", "f\"g", "h\\\"i", "j\\\\k\\", ""}},
      {R"(/bin/p "x\\" y)", "/bin/p", {"x\\", "y"}},
      // An unquoted path with blanks: the prefix that names a program.
      {spaced + " -Service", spaced, {"-Service"}},
      {spaced, spaced, {}},
      // No prefix names a program: the first word.
      {"/nonexistent dir/x -y", "/nonexistent", {"dir/x", "-y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string program;
    std::vector<std::string> args;
    ASSERT_TRUE(SplitServerCommandLine(c.line, &program, &args));
    EXPECT_EQ(c.program, program);
    EXPECT_EQ(c.args, args);
  }
  std::string program;
  std::vector<std::string> args;
  EXPECT_FALSE(SplitServerCommandLine("  \t ", &program, &args));
  EXPECT_FALSE(SplitServerCommandLine("\"\" -x", &program, &args));
  std::filesystem::remove_all(dir);
}

TEST(ServerCommandLine, ExpandsEnvironmentNames) {
  ScopedEnv set("TAVRIK_ACT_TEST_DIR", "/opt/t");
  unsetenv("TAVRIK_ACT_TEST_UNSET");
  const std::pair<std::string, std::string> cases[] = {
      {"%TAVRIK_ACT_TEST_DIR%/bin/zandro", "/opt/t/bin/zandro"},
      {"%TAVRIK_ACT_TEST_UNSET%/x", "%TAVRIK_ACT_TEST_UNSET%/x"},
      // An unknown name's closing mark may open the next name.
      {"100% %TAVRIK_ACT_TEST_DIR%", "100% /opt/t"},
      {"a%%b", "a%%b"},
      {"%TAVRIK_ACT_TEST_DIR%%TAVRIK_ACT_TEST_DIR%", "/opt/t/opt/t"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(out, ExpandEnvironmentText(in));
  }
}

// ---- ProgIDs

TEST_F(ActivationTest, ProgIdLookups) {
  SetClassesText("ZANDRO.Thing.1", nullptr, "Thing Class");
  SetClassesText("ZANDRO.Thing.1\\CLSID", nullptr, GuidToString(kClass));
  SetClassesText("ZANDRO.Thing.2\\CLSID", nullptr, GuidToString(kVersion2));
  // The version-independent ProgID keeps an old CLSID of its own; CurVer wins.
  SetClassesText("ZANDRO.Thing\\CLSID", nullptr, GuidToString(kClass));
  SetClassesText("ZANDRO.Thing\\CurVer", nullptr, "ZANDRO.Thing.2");
  SetClassesText("ZANDRO.Dangling\\CLSID", nullptr, GuidToString(kClass));
  SetClassesText("ZANDRO.Dangling\\CurVer", nullptr, "ZANDRO.Missing.9");
  SetClassesText("ZANDRO.Broken\\CLSID", nullptr, "not a guid");
  SetClassesText("ZANDRO.Bare\\CLSID", nullptr, GuidToString(kClass, false));

  struct Case {
    std::u16string progId;
    HRESULT hr;
    CLSID clsid;
  };
  const Case cases[] = {
      {u"ZANDRO.Thing.1", S_OK, kClass},
      {u"zandro.thing.1", S_OK, kClass},  // names match without regard to case
      {u"ZANDRO.Thing", S_OK, kVersion2},
      {u"ZANDRO.Dangling", S_OK, kClass},
      {u"ZANDRO.Unknown", CO_E_CLASSSTRING, CLSID_NULL},
      {u"ZANDRO.Broken", CO_E_CLASSSTRING, CLSID_NULL},
      {u"ZANDRO.Bare", CO_E_CLASSSTRING, CLSID_NULL},
      {u"", CO_E_CLASSSTRING, CLSID_NULL},
      {u"CLSID\\" + Utf8ToUtf16(GuidToString(kClass)), CO_E_CLASSSTRING, CLSID_NULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.progId));
    CLSID got = kAppId;
    EXPECT_EQ(c.hr, CLSIDFromProgID(c.progId.c_str(), &got));
    EXPECT_EQ(GuidToString(c.clsid), GuidToString(got));
    got = kAppId;
    EXPECT_EQ(c.hr, CLSIDFromProgIDEx(c.progId.c_str(), &got));
    EXPECT_EQ(GuidToString(c.clsid), GuidToString(got));
  }
  CLSID got;
  EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(nullptr, &got));
  EXPECT_EQ(E_INVALIDARG, CLSIDFromProgID(u"ZANDRO.Thing", nullptr));

  SetClassesText("CLSID\\" + GuidToString(kClass) + "\\ProgID", nullptr, "ZANDRO.Thing.1");
  SetClassesText("CLSID\\" + GuidToString(kVersion2), nullptr, "no ProgID");
  LPOLESTR progId = nullptr;
  ASSERT_EQ(S_OK, ProgIDFromCLSID(kClass, &progId));
  EXPECT_EQ(u"ZANDRO.Thing.1", std::u16string(progId));
  CoTaskMemFree(progId);
  for (REFCLSID clsid : {kVersion2, kAppId}) {
    progId = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(clsid, &progId));
    EXPECT_EQ(nullptr, progId);
  }
  EXPECT_EQ(E_INVALIDARG, ProgIDFromCLSID(kClass, nullptr));
}

// ---- failures before anything runs

TEST_F(ActivationTest, RefusalsAndUnknownClasses) {
  TestFactory factory;
  struct Case {
    const char* what;
    std::function<void()> setup;
    DWORD ctx;
    LPVOID reserved;
    HRESULT hr;
  };
  const Case cases[] = {
      {"unknown class", [] {}, CLSCTX_LOCAL_SERVER, nullptr, REGDB_E_CLASSNOTREG},
      {"unknown class, every context", [] {}, CLSCTX_ALL, nullptr, REGDB_E_CLASSNOTREG},
      {"class without LocalServer32",
       [] { SetClassesText("CLSID\\" + GuidToString(kClass), nullptr, "Thing"); }, CLSCTX_LOCAL_SERVER, nullptr,
       REGDB_E_CLASSNOTREG},
      {"a local server asked for in process",
       [] { RegisterLocalServer(kClass, "/bin/true"); }, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, nullptr,
       REGDB_E_CLASSNOTREG},
      {"no context", [] {}, 0, nullptr, E_INVALIDARG},
      {"unknown context bits", [] {}, CLSCTX_LOCAL_SERVER | 0x8, nullptr, E_INVALIDARG},
      {"a server info", [] {}, CLSCTX_LOCAL_SERVER, &factory, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    void* out = &factory;
    EXPECT_EQ(c.hr, CoGetClassObject(kClass, c.ctx, c.reserved, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    if (c.reserved) continue;
    out = &factory;
    EXPECT_EQ(c.hr, CoCreateInstance(kClass, nullptr, c.ctx, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
  }
  EXPECT_EQ(E_POINTER, CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, nullptr));
  EXPECT_EQ(E_POINTER, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, nullptr));
  EXPECT_EQ(1u, factory.refs.load());
}

TEST_F(ActivationTest, NothingWithoutCoInitialize) {
  RegisterLocalServer(kClass, "/bin/true");
  TestFactory factory;
  // A thread of its own that never called CoInitialize.
  std::thread([&] {
    void* out = &factory;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    out = &factory;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    DWORD cookie = 5;
    EXPECT_EQ(CO_E_NOTINITIALIZED, CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER,
                                                         REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(0u, cookie);
  }).join();
  EXPECT_EQ(1u, factory.refs.load());
}

// ---- starting servers

TEST_F(ActivationTest, LocalServiceCannotBeStartedYet) {
  // The AppID's LocalService wins over LocalServer32, as on Windows.
  RegisterLocalServer(kClass, ScriptServer("exit 0"));
  SetClassesText("CLSID\\" + GuidToString(kClass), "AppID", GuidToString(kAppId));
  SetClassesText("AppID\\" + GuidToString(kAppId), "LocalService", "ZANDRO 6");
  SetClassesText("AppID\\" + GuidToString(kAppId), "ServiceParameters", "-Service");
  void* out = nullptr;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_FALSE(std::filesystem::exists(pidFile_)) << "LocalServer32 ran";
}

TEST_F(ActivationTest, WithoutAClassFolderOnlyAServiceCanBeAskedFor) {
  // Something that is not a folder where this user's class folder belongs.
  const std::string classes = tavrik::com::classtable::ClassesDir();
  std::filesystem::create_directories(classes);
  std::ofstream(classes + "/" + std::to_string(geteuid())) << "in the way";
  RegisterLocalServer(kClass, ScriptServer("exit 0"));
  RegisterLocalServer(kVersion2, ScriptServer("exit 0"));
  SetClassesText("CLSID\\" + GuidToString(kVersion2), "AppID", GuidToString(kAppId));
  SetClassesText("AppID\\" + GuidToString(kAppId), "LocalService", "ZANDRO 6");
  for (REFCLSID clsid : {kClass, kVersion2}) {
    TraceCapture trace;
    void* out = nullptr;
    EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
    EXPECT_THAT(trace.Text(), testing::HasSubstr(IsEqualCLSID(clsid, kClass) ? "no class folder" : "service ZANDRO 6"));
  }
  EXPECT_FALSE(std::filesystem::exists(pidFile_)) << "a server ran that could not publish";
}

// An entry whose server cannot be reached is removed only when that server
// is gone: while its process runs (here: this one) the entry stays, no
// second server is started, and the caller hears the server is unavailable.
TEST_F(ActivationTest, UnreachableServerKeepsItsEntryWhileItRuns) {
  using namespace tavrik::com::classtable;
  RegisterLocalServer(kClass, ScriptServer("exit 0"));
  ClassFolder folder;
  ASSERT_EQ(ClassFolder::OpenOwn(&folder), S_OK);
  tavrik::wire::ObjRefBytes ref;
  ref.iid = IID_IClassFactory;
  ref.oid = 1;
  ref.token = 1;
  ref.endpoint = root_.path() + "/run/nobody-listens-here";
  ClassEntry entry;
  entry.pid = static_cast<uint32_t>(getpid());
  entry.startTime = OwnStartTime();
  entry.cookie = 1;
  entry.flags = REGCLS_MULTIPLEUSE;
  entry.objref = tavrik::wire::EncodeObjRefBytes(ref);
  ASSERT_EQ(folder.Publish(kClass, entry), S_OK);

  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out),
            HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
  EXPECT_EQ(out, nullptr);
  ClassEntry found;
  EXPECT_EQ(folder.Find(kClass, &found), S_OK) << "the live server's entry was removed";
  EXPECT_FALSE(std::filesystem::exists(pidFile_)) << "a second server was started";

  // The same entry naming a process that has ended is removed, and a server
  // is started in its place.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  entry.pid = static_cast<uint32_t>(child);
  ASSERT_EQ(folder.Publish(kClass, entry), S_OK);
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out), CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(folder.Find(kClass, &found), S_FALSE);
  EXPECT_TRUE(std::filesystem::exists(pidFile_)) << "no server was started";
}

TEST_F(ActivationTest, ServerThatEndsAtOnceFailsAndIsReaped) {
  // Bound far beyond the test's patience: only noticing the end returns.
  ScopedEnv bound("TAVRIK_ACTIVATION_TIMEOUT_MS", "600000");
  TraceCapture trace;
  RegisterLocalServer(kClass, ScriptServer("exit 3"));
  void* out = nullptr;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_THAT(trace.Text(), testing::HasSubstr("ended before it published"));
  const pid_t server = WaitForPid(pidFile_);
  ASSERT_GT(server, 0);
  // Reaped: no zombie is left, and it is no longer this process's child.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(server)));
  int status = 0;
  EXPECT_EQ(-1, waitpid(server, &status, WNOHANG));
}

TEST_F(ActivationTest, ProgramThatCannotRunFails) {
  RegisterLocalServer(kClass, root_.path() + "/no-such-server -x");
  void* out = nullptr;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
}

TEST_F(ActivationTest, ServerGetsEmbeddingItsOwnSessionAndNoStreams) {
  ScopedEnv bound("TAVRIK_ACTIVATION_TIMEOUT_MS", "600000");
  const std::string report = root_.path() + "/report";
  // $0 is the first argument after the script: the appended -Embedding.
  RegisterLocalServer(kClass, "/bin/sh -c \"echo \\\"$0 $1\\\" > '" + report +
                                  "'; cut -d' ' -f6 /proc/$$/stat >> '" + report + "'; echo $$ >> '" + report +
                                  "'; readlink /proc/$$/fd/0 /proc/$$/fd/2 >> '" + report + "'; pwd >> '" + report + "'\" \"a b\"");
  void* out = nullptr;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  const std::vector<std::string> lines = ReadLines(report);
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("a b -Embedding", lines[0]);
  EXPECT_EQ(lines[2], lines[1]) << "not a session leader";
  EXPECT_EQ("/dev/null", lines[3]);
  EXPECT_EQ("/dev/null", lines[4]);
  EXPECT_EQ("/", lines[5]);
}

TEST_F(ActivationTest, SlowServerIsWaitedForNotStartedTwice) {
  ScopedEnv bound("TAVRIK_ACTIVATION_TIMEOUT_MS", "300");
  TraceCapture trace;
  RegisterLocalServer(kClass, ScriptServer("exec sleep 600"));
  void* out = nullptr;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  EXPECT_THAT(trace.Text(), testing::HasSubstr("did not publish the class in time"));
  // Not killed: it may still come up.
  ProcessGuard server(WaitForPid(pidFile_));
  ASSERT_GT(server.pid(), 0);
  EXPECT_NE(0u, tavrik::com::classtable::ProcessStartTime(server.pid()));

  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  EXPECT_EQ(1u, ReadLines(pidFile_).size()) << "a second server was started";

  // Once it has gone, the next activation starts a server again.
  server.Kill();
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out));
  std::vector<std::string> lines;
  for (int i = 0; i < 3000 && (lines = ReadLines(pidFile_)).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(2u, lines.size());
  ProcessGuard second(static_cast<pid_t>(std::stol(lines[1])));
}

TEST_F(ActivationTest, ConcurrentActivationsStartOneServer) {
  ScopedEnv bound("TAVRIK_ACTIVATION_TIMEOUT_MS", "1500");
  RegisterLocalServer(kClass, ScriptServer("exec sleep 600"));
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (FAILED(CoInitialize(nullptr))) return;
      void* out = nullptr;
      if (CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out) == CO_E_SERVER_EXEC_FAILURE) {
        ++failures;
      }
      CoUninitialize();
    });
  }
  for (auto& t : clients) t.join();
  ProcessGuard server(WaitForPid(pidFile_));
  EXPECT_EQ(4, failures.load());
  EXPECT_EQ(1u, ReadLines(pidFile_).size());
}

// ---- class objects of this process

TEST_F(ActivationTest, ClassObjectOfThisProcessIsTheObjectItself) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
  EXPECT_NE(0u, cookie);
  EXPECT_EQ(2u, factory.refs.load()) << "registration holds one reference";

  void* out = nullptr;
  ASSERT_EQ(S_OK, CoGetClassObject(kClass, CLSCTX_ALL, nullptr, IID_IClassFactory, &out));
  EXPECT_EQ(static_cast<IClassFactory*>(&factory), out);
  static_cast<IUnknown*>(out)->Release();

  // Same process: the outer object reaches the factory, which decides.
  TestFactory outer;
  ASSERT_EQ(S_OK, CoCreateInstance(kClass, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &out));
  EXPECT_EQ(&outer, factory.lastOuter);
  static_cast<IUnknown*>(out)->Release();

  out = &factory;
  EXPECT_EQ(E_NOINTERFACE, CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IDispatch, &out));
  EXPECT_EQ(nullptr, out);

  // Only the registering thread revokes.
  std::thread([&] {
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
    EXPECT_EQ(RPC_E_WRONG_THREAD, CoRevokeClassObject(cookie));
    CoUninitialize();
  }).join();
  EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(1u, factory.refs.load());
  EXPECT_EQ(E_INVALIDARG, CoRevokeClassObject(cookie));
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &out));
}

// The cookie of the table's entry for kClass, or 0 when there is none.
DWORD PublishedCookie() {
  tavrik::com::classtable::ClassFolder folder;
  tavrik::com::classtable::ClassEntry entry;
  if (tavrik::com::classtable::ClassFolder::OpenTrusted(geteuid(), &folder) != S_OK) return 0;
  if (folder.Find(kClass, &entry) != S_OK) return 0;
  EXPECT_EQ(static_cast<uint32_t>(getpid()), entry.pid);
  return entry.cookie;
}

TEST_F(ActivationTest, LocalServerRegistrationsArePublishedNewestFirst) {
  TestFactory factory;
  DWORD older = 0;
  DWORD newer = 0;
  DWORD suspended = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &older));
  EXPECT_EQ(older, PublishedCookie());
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &newer));
  EXPECT_EQ(newer, PublishedCookie());
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &suspended));
  EXPECT_EQ(newer, PublishedCookie()) << "published while suspended";

  // Revoking the newest hands the entry back to the older registration.
  EXPECT_EQ(S_OK, CoRevokeClassObject(newer));
  EXPECT_EQ(older, PublishedCookie());
  EXPECT_EQ(S_OK, CoResumeClassObjects());
  EXPECT_EQ(suspended, PublishedCookie());
  EXPECT_EQ(S_OK, CoRevokeClassObject(suspended));
  EXPECT_EQ(older, PublishedCookie());
  EXPECT_EQ(S_OK, CoRevokeClassObject(older));
  EXPECT_EQ(0u, PublishedCookie());
}

TEST_F(ActivationTest, InProcessLookupsFollowTheRegisteredContext) {
  struct Case {
    const char* what;
    DWORD ctx;
    DWORD flags;
    DWORD asked;
    HRESULT hr;
  };
  // No LocalServer32 is registered, so a miss is REGDB_E_CLASSNOTREG.
  const Case cases[] = {
      {"multiple use: local server is in process too", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, CLSCTX_INPROC_SERVER,
       S_OK},
      {"multi separate: local server only", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER,
       REGDB_E_CLASSNOTREG},
      {"multi separate: in process only", CLSCTX_INPROC_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_INPROC_SERVER, S_OK},
      {"in process registration asked as local server", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
       CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
      {"local server asked as local server", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE, CLSCTX_LOCAL_SERVER, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, c.ctx, c.flags, &cookie));
    void* out = nullptr;
    EXPECT_EQ(c.hr, CoGetClassObject(kClass, c.asked, nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(SUCCEEDED(c.hr) ? static_cast<IClassFactory*>(&factory) : nullptr, out);
    if (out) static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
    EXPECT_EQ(1u, factory.refs.load());
  }
}

TEST_F(ActivationTest, SuspendedClassObjectWaitsForResume) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(S_OK, CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie));
  void* out = nullptr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &out));
  ASSERT_EQ(S_OK, CoResumeClassObjects());
  ASSERT_EQ(S_OK, CoGetClassObject(kClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &out));
  static_cast<IUnknown*>(out)->Release();
  EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  EXPECT_EQ(1u, factory.refs.load());
}

TEST_F(ActivationTest, RegistrationRefusals) {
  TestFactory factory;
  struct Case {
    const char* what;
    IUnknown* object;
    DWORD ctx;
    DWORD flags;
  };
  const Case cases[] = {
      {"null object", nullptr, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE},
      {"no context", &factory, 0, REGCLS_MULTIPLEUSE},
      {"unknown context bits", &factory, CLSCTX_INPROC_SERVER | 0x400, REGCLS_MULTIPLEUSE},
      {"unknown flags", &factory, CLSCTX_INPROC_SERVER, 0x8},
      {"multiple use and multi separate", &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DWORD cookie = 7;
    EXPECT_EQ(E_INVALIDARG, CoRegisterClassObject(kClass, c.object, c.ctx, c.flags, &cookie));
    EXPECT_EQ(0u, cookie);
  }
  EXPECT_EQ(E_POINTER, CoRegisterClassObject(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, nullptr));
  EXPECT_EQ(1u, factory.refs.load());
}

// ---- OleRun

class Runnable : public IRunnableObject {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRunnableObject)) {
      *ppv = static_cast<IRunnableObject*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetRunningClass(LPCLSID) override { return E_NOTIMPL; }
  HRESULT Run(IBindCtx*) override {
    ++runs;
    return result;
  }
  BOOL IsRunning() override { return runs > 0; }
  HRESULT LockRunning(BOOL, BOOL) override { return S_OK; }
  HRESULT SetContainedObject(BOOL) override { return S_OK; }
  int runs = 0;
  HRESULT result = S_OK;
};

TEST(OleRunTest, RunsWhatCanRunAndAcceptsTheRest) {
  TestFactory plain;
  EXPECT_EQ(S_OK, OleRun(&plain));
  Runnable runnable;
  runnable.result = E_FAIL;
  EXPECT_EQ(E_FAIL, OleRun(&runnable));
  EXPECT_EQ(1, runnable.runs);
  EXPECT_EQ(E_INVALIDARG, OleRun(nullptr));
}

}  // namespace
