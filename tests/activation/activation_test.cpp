// Activation across processes: the test server started through LocalServer32,
// found again while it runs, started once for concurrent clients, started
// anew after it revoked its class or died, and a class object registered in
// the test's own process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/variant.h"
#include "platform/activation/activation.h"
#include "platform/activation/ole_run.h"
#include "testing/activation_testing.h"
#include "platform/rpc/objbase.h"
#include "platform/automation/oaidl.h"
#include "tests/activation/test_class.h"
#include "tests/activation/test_object.h"

namespace {

using activation_testing::ChildProcess;
using activation_testing::FreshRoot;
using activation_testing::ProcessGuard;
using activation_testing::RegisterLocalServer;
using activation_testing::ScopedEnv;
using namespace activation_test;

// An owned interface pointer (this folder links no client runtime).
template <class I>
struct Ref {
  I* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
};

LONG CallPid(IDispatch* object) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(S_OK, object->Invoke(kDispPid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
  EXPECT_EQ(VT_I4, result.vt);
  return result.vt == VT_I4 ? result.lVal : 0;
}

HRESULT CallRevoke(IDispatch* object) {
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = object->Invoke(kDispRevoke, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
  return FAILED(hr) ? hr : result.lVal;
}

// Starts a client process whose standard output the test reads.
bool StartClient(ChildProcess* client, const std::string& program) {
  ChildProcess::Options options;
  options.argv = {program};
  const bool started = client->Start(options);
  EXPECT_TRUE(started) << client->error();
  return started;
}

// What the client printed, once it has ended (reaped here): only what it
// wrote before its end, not up to the pipe's end, for a server it started
// may hold the pipe (with TAVRIK_ACTIVATION_STDIO=inherit).
std::string FinishClient(ChildProcess* client) {
  if (!client->Wait()) ADD_FAILURE() << "the client did not end; stderr: " << client->Stderr();
  std::string text = client->Stdout();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class ActivationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = getenv("TAVRIK_BIN");
    ASSERT_NE(nullptr, bin) << "TAVRIK_BIN names the folder of the built programs";
    bin_ = bin;
    RegisterLocalServer(kTestClass, bin_ + "/activation_server");
    ASSERT_EQ(S_OK, CoInitialize(nullptr));
  }
  void TearDown() override { CoUninitialize(); }

  // The servers started so far, as they logged themselves ("pid args"); each
  // is ended when the test ends.
  std::vector<std::string> Servers() {
    std::vector<std::string> lines = activation_testing::ReadLines(log_);
    for (const std::string& line : lines) {
      const pid_t pid = static_cast<pid_t>(std::stol(line));
      if (guarded_.insert(pid).second) guards_.push_back(std::make_unique<ProcessGuard>(pid));
    }
    return lines;
  }

  FreshRoot root_;
  std::string log_ = root_.path() + "/servers.log";
  ScopedEnv logEnv_{kServerLogEnv, log_};
  ScopedEnv bound_{"TAVRIK_ACTIVATION_TIMEOUT_MS", "60000"};
  std::string bin_;
  std::set<pid_t> guarded_;
  std::vector<std::unique_ptr<ProcessGuard>> guards_;
};

TEST_F(ActivationE2E, StartsTheServerWithEmbeddingAndCallsIt) {
  Ref<IUnknown> unknown;
  // What the console asks for: in-process contexts too, then OleRun.
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER |
                                   CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.out()));
  EXPECT_EQ(S_OK, OleRun(unknown.p));
  Ref<IDispatch> object;
  ASSERT_EQ(S_OK, unknown.p->QueryInterface(IID_IDispatch, object.out()));
  const LONG server = CallPid(object.p);
  std::vector<std::string> servers = Servers();
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(std::to_string(server) + " -Embedding", servers[0]);
  EXPECT_NE(getpid(), server);

  // The running server is found again; nothing else is started.
  Ref<IDispatch> second;
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, second.out()));
  EXPECT_EQ(server, CallPid(second.p));
  Ref<IClassFactory> factory;
  ASSERT_EQ(S_OK, CoGetClassObject(kTestClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.out()));
  Ref<IUnknown> aggregated;
  EXPECT_EQ(CLASS_E_NOAGGREGATION,
            CoCreateInstance(kTestClass, unknown.p, CLSCTX_LOCAL_SERVER, IID_IUnknown, aggregated.out()));
  EXPECT_EQ(nullptr, aggregated.p);
  EXPECT_EQ(1u, Servers().size());
}

TEST_F(ActivationE2E, TwoClientProcessesAtOnceStartOneServer) {
  ChildProcess a, b;
  ASSERT_TRUE(StartClient(&a, bin_ + "/activation_client"));
  ASSERT_TRUE(StartClient(&b, bin_ + "/activation_client"));
  const std::string pidA = FinishClient(&a);
  const std::string pidB = FinishClient(&b);
  const std::vector<std::string> servers = Servers();
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(pidA, pidB);
  EXPECT_EQ(servers[0], pidA + " -Embedding");
}

TEST_F(ActivationE2E, RevokedOrDeadServerIsReplacedByANewOne) {
  Ref<IDispatch> first;
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, first.out()));
  const LONG firstServer = CallPid(first.p);
  EXPECT_EQ(S_OK, CallRevoke(first.p));

  // The revoked server still serves the objects it made, but new
  // activations start another server.
  Ref<IDispatch> second;
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, second.out()));
  const LONG secondServer = CallPid(second.p);
  EXPECT_NE(firstServer, secondServer);
  EXPECT_EQ(firstServer, CallPid(first.p));
  ASSERT_EQ(2u, Servers().size());

  // A server killed without revoking leaves its entry behind; the next
  // activation treats it as absent and starts a third server.
  kill(secondServer, SIGKILL);
  Ref<IDispatch> third;
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, third.out()));
  const LONG thirdServer = CallPid(third.p);
  EXPECT_NE(secondServer, thirdServer);
  EXPECT_NE(firstServer, thirdServer);
  EXPECT_EQ(3u, Servers().size());
}

TEST_F(ActivationE2E, SingleUseClassStartsAServerPerActivation) {
  ScopedEnv single(kSingleUseEnv, "1");
  Ref<IDispatch> a;
  Ref<IDispatch> b;
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, a.out()));
  ASSERT_EQ(S_OK, CoCreateInstance(kTestClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, b.out()));
  EXPECT_NE(CallPid(a.p), CallPid(b.p));
  EXPECT_EQ(2u, Servers().size());
}

TEST_F(ActivationE2E, ClassObjectOfThisProcessServesItAndOthers) {
  DWORD cookie = 0;
  TestFactory* factory = new TestFactory(&cookie);
  ASSERT_EQ(S_OK, CoRegisterClassObject(kTestClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));

  // This thread gets the object itself.
  Ref<IClassFactory> direct;
  ASSERT_EQ(S_OK, CoGetClassObject(kTestClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, direct.out()));
  EXPECT_EQ(static_cast<IClassFactory*>(factory), direct.p);
  direct.p->Release();
  direct.p = nullptr;

  // Another apartment of this process and another process reach it through
  // this thread's message loop; no server is started.
  const DWORD home = GetCurrentThreadId();
  std::atomic<LONG> threadSaw{0};
  std::atomic<bool> threadGotProxy{false};
  std::thread other([&] {
    if (SUCCEEDED(CoInitialize(nullptr))) {
      {
        Ref<IClassFactory> cf;
        if (CoGetClassObject(kTestClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, cf.out()) == S_OK) {
          threadGotProxy = cf.p != static_cast<IClassFactory*>(factory);
          Ref<IDispatch> object;
          if (cf.p->CreateInstance(nullptr, IID_IDispatch, object.out()) == S_OK) threadSaw = CallPid(object.p);
        }
      }
      CoUninitialize();
    }
    PostThreadMessageA(home, WM_USER, 0, 0);
  });
  ChildProcess client;
  StartClient(&client, bin_ + "/activation_client");
  std::string clientSaw;
  std::thread waiter([&] {
    clientSaw = FinishClient(&client);
    PostThreadMessageA(home, WM_USER, 0, 0);
  });
  MSG msg;
  for (int done = 0; done < 2 && GetMessageA(&msg, nullptr, 0, 0) > 0;) {
    if (msg.message == WM_USER) {
      ++done;
    } else {
      DispatchMessageA(&msg);
    }
  }
  other.join();
  waiter.join();
  EXPECT_TRUE(threadGotProxy.load());
  EXPECT_EQ(getpid(), threadSaw.load());
  EXPECT_EQ(std::to_string(getpid()), clientSaw);
  EXPECT_TRUE(Servers().empty());

  EXPECT_EQ(S_OK, CoRevokeClassObject(cookie));
  factory->Release();
}

}  // namespace
