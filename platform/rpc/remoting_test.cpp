// Remoting between two apartments of this process (each test's server runs
// on a thread of its own and is reached through its socket, exactly as
// another process would reach it): early- and late-bound calls, interface
// pointers both ways, identity of objects coming home, re-entrant calls,
// reference accounting, CoDisconnectObject, unregistered interfaces,
// proxies used on the wrong thread, bad peers, caller identity and call
// security.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "internal/call_context.h"
#include "internal/remoting.h"
#include "platform/base/utf.h"
#include "testing/remoting_testing.h"
#include "platform/rpc/wire.h"

namespace {

using namespace remoting_testing;

// Bound of a wait for another thread's work (not a measurement).
constexpr std::chrono::seconds kPatience(60);

class RemotingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = Thing::Live().load();
    RegisterTestThingLibrary(root_.path());
  }
  void TearDown() override {
    // Every object the test made is gone once its apartments are.
    EXPECT_EQ(Thing::Live().load(), baseline_);
  }
  // A proxy on the server's object for this thread (an apartment already).
  static ITestThing* Connect(const ServerThread& server) {
    ITestThing* p = nullptr;
    EXPECT_EQ(server.marshalResult(), S_OK);
    EXPECT_EQ(CoUnmarshalInterface(server.objref().data(), server.objref().size(), IID_ITestThing,
                                   reinterpret_cast<void**>(&p)),
              S_OK);
    return p;
  }
  FreshRoot root_;
  int baseline_ = 0;
};

TEST_F(RemotingTest, EarlyBoundCalls) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, static_cast<ITestThing*>(server.object()));  // a proxy

  const char16_t withZero[] = {u'a', 0, u'b'};
  BSTR in = SysAllocStringLen(withZero, 3);
  BSTR out = nullptr;
  ASSERT_EQ(p->Echo(in, &out), S_OK);
  EXPECT_EQ(BstrView(out), std::u16string_view(u"a\0b!", 4));
  SysFreeString(out);
  SysFreeString(in);
  ASSERT_EQ(p->Echo(nullptr, &out), S_OK);  // a null BSTR reads as empty
  EXPECT_EQ(BstrView(out), u"!");
  SysFreeString(out);

  LONG sum = 0;
  ASSERT_EQ(p->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"ab");
  ASSERT_EQ(p->Twice(&v), S_OK);  // [in, out]: the old string is replaced
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(BstrView(v.bstrVal), u"abab");
  VariantClear(&v);
  v.vt = VT_R8;
  EXPECT_EQ(p->Twice(&v), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_R8);  // a failed call leaves an [in, out] value alone

  // A VARIANT by value after narrow arguments (it travels in memory).
  VARIANT n;
  VariantInit(&n);
  n.vt = VT_I4;
  n.lVal = 5;
  double total = 0;
  BSTR text = nullptr;
  ASSERT_EQ(p->Mix(-3, 0.5, VARIANT_TRUE, n, &total, &text), S_OK);
  EXPECT_DOUBLE_EQ(total, 1002.5);
  EXPECT_EQ(BstrView(text), u"3");
  SysFreeString(text);

  // A failure comes back as it is, and the [out] value is cleared.
  BSTR never = reinterpret_cast<BSTR>(uintptr_t{1});
  EXPECT_EQ(p->Fail(E_ACCESSDENIED, &never), E_ACCESSDENIED);
  EXPECT_EQ(never, nullptr);

  // The server sees this process as the caller; outside a call there is none.
  LONG pid = 0;
  ASSERT_EQ(p->Caller(&pid), S_OK);
  EXPECT_EQ(pid, getpid());
  CALLER_IDENTITY id;
  EXPECT_EQ(CoGetCallerIdentity(&id), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(id.pid, 0u);
  p->Release();
}

// IDispatch's members reached through an interface derived from it are
// marshalled like any member of that interface: the typed proxy answers as
// the object's IDispatch proxy does.
TEST_F(RemotingTest, IDispatchMembersThroughTheTypedProxy) {
  ServerThread server;
  Apartment apt;
  ITestThing* typed = Connect(server);
  ASSERT_NE(typed, nullptr);
  IDispatch* late = nullptr;
  ASSERT_EQ(typed->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&late)), S_OK);
  ASSERT_NE(static_cast<IDispatch*>(typed), late) << "two proxies";

  for (IDispatch* d : {static_cast<IDispatch*>(typed), late}) {
    SCOPED_TRACE(d == late ? "IDispatch proxy" : "typed proxy");
    UINT count = 0;
    EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualIID(attr->guid, IID_ITestThing));
    ti->ReleaseTypeAttr(attr);
    ti->Release();
    ti = reinterpret_cast<ITypeInfo*>(uintptr_t{1});
    EXPECT_EQ(d->GetTypeInfo(1, 0, &ti), DISP_E_BADINDEX) << "the object's own answer";
    EXPECT_EQ(ti, nullptr);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ADD")};
    DISPID id = 0;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 2);
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_I4;  // the last argument comes first
    args[0].lVal = 2;
    args[1].vt = VT_I4;
    args[1].lVal = 40;
    DISPPARAMS dp{args, nullptr, 2, 0};
    VARIANT result;
    ASSERT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
  }
  late->Release();
  typed->Release();
}

// A VARIANT [in] argument holding a reference reaches the server with the
// same by-reference type (Mix answers the type it saw, and adds only a
// plain long); one that would come back ([in, out]) is refused here, and
// the caller's values are left alone either way.
TEST_F(RemotingTest, ByReferenceVariantsGoInAsTheirValue) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  LONG number = 5;
  BSTR text = SysAllocString(u"abc");
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_I4;
  inner.lVal = 5;
  struct Case {
    const char* what;
    VARTYPE vt;
    void* pointer;
  };
  const Case cases[] = {
      {"long", VT_BYREF | VT_I4, &number},
      {"string", VT_BYREF | VT_BSTR, &text},
      {"variant", VT_BYREF | VT_VARIANT, &inner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.byref = c.pointer;
    double total = 0;
    BSTR seen = nullptr;
    ASSERT_EQ(p->Mix(1, 0.5, VARIANT_FALSE, v, &total, &seen), S_OK);
    EXPECT_EQ(BstrView(seen), Utf8ToUtf16(std::to_string(c.vt)));
    EXPECT_DOUBLE_EQ(total, 1.5);
    SysFreeString(seen);

    VARIANT twice = v;
    EXPECT_EQ(p->Twice(&twice), DISP_E_BADVARTYPE);
    EXPECT_EQ(twice.vt, c.vt);
    EXPECT_EQ(twice.byref, c.pointer);
  }
  EXPECT_EQ(number, 5);
  EXPECT_EQ(BstrView(text), u"abc");
  EXPECT_EQ(inner.lVal, 5);
  SysFreeString(text);
  p->Release();
}

TEST_F(RemotingTest, LateBoundCalls) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  IDispatch* d = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);

  UINT count = 0;
  ASSERT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(d->GetTypeInfo(0, 0, &ti), S_OK);  // loaded here, from the registered library
  ti->Release();

  LPOLESTR names[] = {const_cast<LPOLESTR>(u"echo"), const_cast<LPOLESTR>(u"nosuch")};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);

  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"hi");
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  ASSERT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(BstrView(result.bstrVal), u"hi!");
  VariantClear(&result);
  VariantClear(&arg);

  // By-reference arguments come back changed.
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_I4;
  inner.lVal = 21;
  arg.vt = VT_BYREF | VT_VARIANT;
  arg.pvarVal = &inner;
  ASSERT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(inner.lVal, 42);

  // The member's failure arrives as DISP_E_EXCEPTION with its code.
  VARIANT code;
  VariantInit(&code);
  code.vt = VT_I4;
  code.lVal = E_ACCESSDENIED;
  DISPPARAMS fail{&code, nullptr, 1, 0};
  EXCEPINFO ei;
  UINT argErr = 77;
  EXPECT_EQ(d->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &fail, &result, &ei, &argErr), DISP_E_EXCEPTION);
  EXPECT_EQ(ei.scode, E_ACCESSDENIED);
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &fail, &result, nullptr, &argErr), DISP_E_BADPARAMCOUNT);
  d->Release();
  p->Release();
}

// An interface pointer out of the server is a proxy here; one of the
// server's objects passed back arrives there as the original pointer.
TEST_F(RemotingTest, ObjectsComeHomeAsThemselves) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  ITestThing* child = nullptr;
  ASSERT_EQ(p->Child(&child), S_OK);
  ASSERT_NE(child, nullptr);
  VARIANT_BOOL same = VARIANT_TRUE;
  ASSERT_EQ(p->Same(child, &same), S_OK);
  EXPECT_EQ(same, VARIANT_FALSE);
  ASSERT_EQ(p->Same(p, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);

  // One identity per remote object: every interface answers the same
  // IUnknown, and a second reference to it reuses the proxy.
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
  ITestThing* again = nullptr;
  ASSERT_EQ(CoUnmarshalInterface(server.objref().data(), server.objref().size(), IID_ITestThing,
                                 reinterpret_cast<void**>(&again)),
            S_OK);
  ASSERT_EQ(again->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
  EXPECT_EQ(u1, u2);
  EXPECT_EQ(again, p);
  u1->Release();
  u2->Release();
  again->Release();

  // The server's object, unmarshalled on its own thread, is itself.
  server.Run([&] {
    ITestThing* local = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(server.objref().data(), server.objref().size(), IID_ITestThing,
                                   reinterpret_cast<void**>(&local)),
              S_OK);
    EXPECT_EQ(local, static_cast<ITestThing*>(server.object()));
    if (local) local->Release();
  });
  child->Release();
  p->Release();
}

// A call that calls back into its caller, which calls back again: each side
// serves the other's call while it waits for its own answer.
TEST_F(RemotingTest, ReentrantCallsNestDeep) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  Thing* mine = new Thing;
  LONG reached = -1;
  ASSERT_EQ(p->CallBack(mine, 6, &reached), S_OK);
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(mine->depthsSeen, (std::vector<LONG>{5, 3, 1}));
  mine->Release();
  p->Release();
}

// References the client held come back when its proxies go, and the server
// drops everything a vanished client held.
TEST_F(RemotingTest, ReferencesComeBack) {
  ServerThread server(MSHLFLAGS_NORMAL);
  ITestThing* p = nullptr;
  ITestThing* kept = nullptr;
  {
    Apartment apt;
    p = Connect(server);
    ASSERT_NE(p, nullptr);
    std::vector<ITestThing*> children(5);
    for (auto& c : children) ASSERT_EQ(p->Child(&c), S_OK);
    EXPECT_EQ(Thing::Live().load(), baseline_ + 6);
    for (auto* c : children) c->Release();
    LONG sum = 0;
    ASSERT_EQ(p->Add(1, 1, &sum), S_OK);  // the releases arrived before this call
    EXPECT_EQ(Thing::Live().load(), baseline_ + 1);
    // Still held when the apartment closes: the connection's end releases
    // them at the server.
    ASSERT_EQ(p->Child(&kept), S_OK);
    EXPECT_EQ(Thing::Live().load(), baseline_ + 2);
  }
  // Proxies outliving their apartment only free themselves.
  LONG sum = 0;
  EXPECT_EQ(p->Add(1, 1, &sum), RPC_E_DISCONNECTED);
  kept->Release();
  p->Release();
  // A normal reference is taken once.
  Apartment apt;
  ITestThing* again = nullptr;
  EXPECT_EQ(CoUnmarshalInterface(server.objref().data(), server.objref().size(), IID_ITestThing,
                                 reinterpret_cast<void**>(&again)),
            CO_E_OBJNOTCONNECTED);
  EXPECT_EQ(again, nullptr);
  server.Run([] {});  // the server has taken in the end of the first connection
  EXPECT_EQ(Thing::Live().load(), baseline_ + 1);
}

// A proxy's final release sends nothing while another proxy on the same
// peer is held: it travels with the next frame on that connection, or goes
// on its own when the apartment waits, or, for a loop that only pumps the
// apartment (a GUI loop), once the flush delay has run out. The exporter's
// counts end exact either way; the last proxy on a peer goes at once.
TEST_F(RemotingTest, FinalReleasesTravelWithTheNextFrameOrAtTheNextWait) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  auto framesSent = [] {
    CO_REMOTING_COUNTS counts{};
    EXPECT_EQ(CoGetRemotingCounts(&counts), S_OK);
    return counts.framesSent;
  };
  auto liveReaches = [&](int n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Thing::Live().load() != baseline_ + n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Thing::Live().load() == baseline_ + n;
  };
  struct Case {
    const char* flush;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"the next call",
       [&] {
         LONG sum = 0;
         const uint64_t before = framesSent();
         ASSERT_EQ(p->Add(1, 1, &sum), S_OK);
         EXPECT_EQ(framesSent() - before, 3u) << "releases and request in one write, then the answer";
         EXPECT_EQ(Thing::Live().load(), baseline_ + 1) << "the releases ran before the call";
       }},
      {"a wait of the apartment",
       [&] {
         ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
         MSG msg;
         ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
         EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
       }},
      {"a loop that only pumps",
       [&] {
         const auto deadline = std::chrono::steady_clock::now() + kPatience;
         while (Thing::Live().load() != baseline_ + 1 && std::chrono::steady_clock::now() < deadline) {
           int fd = -1;
           ASSERT_EQ(CoGetApartmentFd(&fd), S_OK);
           pollfd ready{fd, POLLIN, 0};
           poll(&ready, 1, 100);  // the flush timer makes the descriptor readable
           ASSERT_EQ(CoPumpApartment(), S_OK);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flush);
    std::vector<ITestThing*> children(3);
    for (auto& child : children) ASSERT_EQ(p->Child(&child), S_OK);
    ASSERT_EQ(Thing::Live().load(), baseline_ + 4);
    const uint64_t before = framesSent();
    for (auto* child : children) child->Release();
    EXPECT_EQ(framesSent(), before) << "nothing sent for the releases yet";
    EXPECT_EQ(Thing::Live().load(), baseline_ + 4);
    c.run();
    EXPECT_TRUE(liveReaches(1)) << Thing::Live().load() - baseline_ << " objects live";
  }
  // The last proxy on the peer: its release goes at once.
  const uint64_t before = framesSent();
  p->Release();
  EXPECT_EQ(framesSent() - before, 1u);
  server.Run([] {});
}

// A proxy handed to a third apartment: its exporter puts a reference aside
// for it, which the third apartment claims there; calls then go straight to
// the exporter.
TEST_F(RemotingTest, ProxiesPassToThirdApartments) {
  ServerThread first;
  ServerThread second;
  Apartment apt;
  ITestThing* x = Connect(first);
  ITestThing* y = Connect(second);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  LONG reached = -1;
  ASSERT_EQ(y->CallBack(x, 3, &reached), S_OK);  // second calls first, which calls second
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(first.object()->depthsSeen, (std::vector<LONG>{2, 0}));
  EXPECT_EQ(second.object()->depthsSeen, (std::vector<LONG>{3, 1}));

  // Through object-reference bytes as well.
  std::vector<BYTE> objref;
  ASSERT_EQ(CoMarshalInterface(&objref, IID_ITestThing, x, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), S_OK);
  second.Run([&] {
    ITestThing* p = nullptr;
    ASSERT_EQ(CoUnmarshalInterface(objref.data(), objref.size(), IID_ITestThing, reinterpret_cast<void**>(&p)), S_OK);
    LONG sum = 0;
    EXPECT_EQ(p->Add(20, 22, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    p->Release();
  });
  x->Release();
  y->Release();
}

// A frame far larger than the socket buffers travels whole; one above the
// limit is refused before it is sent, and the connection goes on.
TEST_F(RemotingTest, LargeValuesAndTheFrameLimit) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  std::u16string big(3u << 20, u'x');  // 6 MiB of text each way
  BSTR in = SysAllocStringView(big);
  BSTR out = nullptr;
  ASSERT_EQ(p->Echo(in, &out), S_OK);
  EXPECT_EQ(SysStringLen(out), big.size() + 1);
  SysFreeString(out);
  SysFreeString(in);
  std::u16string huge((tavrik::wire::kMaxBody / 2) + 1, u'y');
  in = SysAllocStringView(huge);
  out = reinterpret_cast<BSTR>(uintptr_t{1});
  EXPECT_EQ(p->Echo(in, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  SysFreeString(in);
  LONG sum = 0;
  EXPECT_EQ(p->Add(1, 2, &sum), S_OK);
  p->Release();
}

TEST_F(RemotingTest, DisconnectedObjectRefusesCalls) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  ITestThing* child = nullptr;
  ASSERT_EQ(p->Child(&child), S_OK);
  LONG sum = 0;
  ASSERT_EQ(p->Add(1, 2, &sum), S_OK);
  server.Run([&] { EXPECT_EQ(CoDisconnectObject(server.object(), 0), S_OK); });
  EXPECT_EQ(p->Add(1, 2, &sum), RPC_E_DISCONNECTED);
  EXPECT_EQ(p->Add(1, 2, &sum), RPC_E_DISCONNECTED);
  ASSERT_EQ(child->Add(1, 2, &sum), S_OK);  // other objects go on
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(CoDisconnectObject(nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(CoDisconnectObject(child, 1), E_INVALIDARG);
  p->Release();  // its release is still accepted: the connection stays
  ASSERT_EQ(child->Add(2, 2, &sum), S_OK);
  child->Release();
}

// Serves this apartment's arrivals (bounded) until `done` answers true.
bool PumpUntil(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + kPatience;
  while (!done() && std::chrono::steady_clock::now() < giveUp) {
    int fd = -1;
    if (CoGetApartmentFd(&fd) != S_OK) return false;
    pollfd ready{fd, POLLIN, 0};
    poll(&ready, 1, 100);
    if (CoPumpApartment() != S_OK) return false;
  }
  return done();
}

// What a proxy's holder learns without a call: the proxy's state, and a
// notice, from a loop of its apartment, once the runtime has let go of the
// peer (its apartment ended) or the exporter cut the object off.
TEST_F(RemotingTest, ProxyStateAndRundownNotices) {
  Apartment apt;
  EXPECT_EQ(CoGetProxyState(nullptr), E_INVALIDARG);
  Thing* local = new Thing;
  EXPECT_EQ(CoGetProxyState(local), S_FALSE);
  EXPECT_EQ(CoSetProxyDeadline(local, 10), S_FALSE);
  local->Release();
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterRundownCallback(nullptr, nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterRundownCallback([](void*) {}, nullptr, nullptr), E_INVALIDARG);
  int notices = 0;
  ASSERT_EQ(CoRegisterRundownCallback([](void* n) { ++*static_cast<int*>(n); }, &notices, &cookie), S_OK);

  struct Case {
    const char* how;
    std::function<void(ServerThread&)> lose;
    HRESULT state;
  };
  const Case cases[] = {
      {"the exporter cuts the object off",
       [](ServerThread& s) { s.Run([&] { EXPECT_EQ(CoDisconnectObject(s.object(), 0), S_OK); }); },
       RPC_E_DISCONNECTED},
      {"the exporter's apartment ends", [](ServerThread& s) { s.Stop(); }, RPC_E_SERVER_DIED_DNE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ServerThread server;
    ITestThing* p = Connect(server);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CoGetProxyState(p), S_OK);
    std::thread([p] { EXPECT_EQ(CoGetProxyState(p), RPC_E_WRONG_THREAD); }).join();
    notices = 0;
    c.lose(server);
    EXPECT_TRUE(PumpUntil([&] { return notices > 0; }));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(CoGetProxyState(p), c.state);
    p->Release();
  }
  EXPECT_EQ(CoRevokeRundownCallback(cookie), S_OK);
  EXPECT_EQ(CoRevokeRundownCallback(cookie), E_INVALIDARG);
}

// A peer that does not answer a call under a deadline is given up: the call
// fails with RPC_E_TIMEOUT and the connection is dropped. A stop asked of the
// apartment (WM_QUIT posted) ends such a wait without waiting for the
// deadline. Answers that come in time, nested calls included, are not
// affected.
TEST_F(RemotingTest, ACallUnderADeadlineGivesUpOnAPeerThatDoesNotAnswer) {
  Apartment apt;
  struct Case {
    const char* how;
    DWORD deadline;
    bool quit;
    bool hook;  // a GUI's wait hook waits, for the descriptor only
  };
  const Case cases[] = {
      {"the deadline passes", 50, false, false},
      {"a stop is asked for", 3600000, true, false},
      {"the deadline passes while a wait hook waits", 50, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ServerThread server;
    ITestThing* p = Connect(server);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(CoSetProxyDeadline(p, c.deadline), S_OK);
    if (c.hook) {
      ASSERT_EQ(CoSetWaitHook(
                    [](void*, int fd) {
                      pollfd ready{fd, POLLIN, 0};
                      poll(&ready, 1, -1);
                    },
                    nullptr),
                S_OK);
    }
    LONG sum = 0;
    EXPECT_EQ(p->Add(1, 2, &sum), S_OK);
    Thing* mine = new Thing;
    LONG reached = -1;
    EXPECT_EQ(p->CallBack(mine, 4, &reached), S_OK) << "calls back into this apartment while it waits";
    EXPECT_EQ(reached, 0);
    mine->Release();

    // The server's thread stops taking anything in.
    std::promise<void> entered, resume;
    std::thread staller([&] {
      server.Run([&] {
        entered.set_value();
        resume.get_future().wait();
      });
    });
    entered.get_future().wait();
    if (c.quit) PostQuitMessage(0);
    EXPECT_EQ(p->Add(1, 2, &sum), RPC_E_TIMEOUT);
    EXPECT_EQ(CoGetProxyState(p), RPC_E_SERVER_DIED_DNE);
    EXPECT_EQ(p->Add(1, 2, &sum), RPC_E_SERVER_DIED_DNE);
    if (c.quit) {
      MSG msg;
      EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE) << "the stop is still there for the loop";
    }
    resume.set_value();
    staller.join();
    EXPECT_EQ(CoSetWaitHook(nullptr, nullptr), S_OK);
    p->Release();
  }
}

TEST_F(RemotingTest, UnregisteredInterfacesDoNotCross) {
  Apartment apt;
  Thing* local = new Thing;
  std::vector<BYTE> objref{1, 2, 3};
  EXPECT_EQ(CoMarshalInterface(&objref, IID_INowhere, local, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
            REGDB_E_IIDNOTREG);
  EXPECT_TRUE(objref.empty());
  EXPECT_EQ(CoMarshalInterface(&objref, IID_ITestThing, nullptr, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
            E_INVALIDARG);
  EXPECT_EQ(CoMarshalInterface(&objref, IID_ITestThing, local, MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLEWEAK),
            E_NOTIMPL);
  EXPECT_EQ(CoMarshalInterface(&objref, IID_IClassFactory, local, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL),
            E_NOINTERFACE);
  local->Release();

  ServerThread server;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  IUnknown* q = reinterpret_cast<IUnknown*>(uintptr_t{1});
  EXPECT_EQ(p->QueryInterface(IID_INowhere, reinterpret_cast<void**>(&q)), E_NOINTERFACE);
  EXPECT_EQ(q, nullptr);
  p->Release();

  // Bytes that are no object reference.
  const BYTE junk[] = {1, 2, 3, 4};
  EXPECT_EQ(CoUnmarshalInterface(junk, sizeof junk, IID_IUnknown, reinterpret_cast<void**>(&q)), RPC_E_INVALID_OBJREF);
}

TEST_F(RemotingTest, ProxyBelongsToItsApartment) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  std::thread other([&] {
    LONG sum = 0;
    EXPECT_EQ(p->Add(1, 2, &sum), RPC_E_WRONG_THREAD);
    p->AddRef();
    p->Release();  // counting works from any thread
  });
  other.join();
  p->Release();
  // A thread that is no apartment cannot unmarshal at all.
  std::thread plain([&] {
    ITestThing* q = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(server.objref().data(), server.objref().size(), IID_ITestThing,
                                   reinterpret_cast<void**>(&q)),
              CO_E_NOTINITIALIZED);
  });
  plain.join();
}

// A peer that writes garbage, truncated frames, a 4 GiB frame, calls on
// objects it never got or releases it never held loses its connection; the
// server and its other clients go on.
TEST_F(RemotingTest, BadPeersLoseOnlyTheirConnection) {
  ServerThread server;
  Apartment apt;
  ITestThing* p = Connect(server);
  ASSERT_NE(p, nullptr);
  tavrik::wire::ObjRefBytes ref;
  ASSERT_TRUE(tavrik::wire::DecodeObjRefBytes(server.objref().data(), server.objref().size(), &ref));

  auto frame = [](tavrik::wire::FrameKind kind, std::vector<uint8_t> body) {
    tavrik::wire::Writer w;
    w.Bytes(body.data(), body.size());
    return w.Finish(kind, 1);
  };
  auto request = [&](uint64_t oid, uint16_t method, std::vector<uint8_t> args) {
    tavrik::wire::Writer w;
    w.Request({oid, IID_ITestThing, method});
    w.Bytes(args.data(), args.size());
    return w.Finish(tavrik::wire::FrameKind::kRequest, 1);
  };
  auto release = [&](uint64_t oid, uint32_t refs) {
    tavrik::wire::Writer w;
    w.U32(1);
    w.U64(oid);
    w.U32(refs);
    return w.Finish(tavrik::wire::FrameKind::kRelease, 0);
  };
  std::vector<uint8_t> huge = frame(tavrik::wire::FrameKind::kRequest, {});
  const uint32_t fourGiB = 0xFFFFFFFF;
  std::memcpy(&huge[8], &fourGiB, 4);
  std::vector<uint8_t> truncated = request(ref.oid, 8, {1, 0, 0, 0});  // Add needs two longs

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"garbage", std::vector<uint8_t>(64, 0xEE)},
      {"frame claiming 4 GiB", huge},
      {"unknown kind", [&] { auto f = frame(tavrik::wire::FrameKind::kRelease, {}); f[5] = 9; return f; }()},
      {"call on an unknown object", request(999999, 8, {1, 0, 0, 0, 2, 0, 0, 0})},
      {"call without a reference", request(ref.oid, 8, {1, 0, 0, 0, 2, 0, 0, 0})},
      {"release never held", release(ref.oid, 1)},
      {"answer to no call", frame(tavrik::wire::FrameKind::kReply, {0, 0, 0, 0})},
      {"disconnect notice longer than its frame", frame(tavrik::wire::FrameKind::kDisconnect, {9, 0, 0, 0, 1})},
      {"truncated frame, then the end", std::vector<uint8_t>(truncated.begin(), truncated.end() - 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, ref.endpoint.data(), ref.endpoint.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    shutdown(fd, SHUT_WR);
    // The server closes its end: the read sees the end of the stream.
    char buf[64];
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);
    close(fd);
    LONG sum = 0;
    ASSERT_EQ(p->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
  }
  p->Release();
}

// Frames are handled in the order they arrive, the answer to a waiting call
// included: a peer that cuts the object off and answers the call in one
// write has the call return with the object already cut off, and a request
// sent ahead of an answer is served before the call returns.
TEST_F(RemotingTest, AnAnswerBehindOtherFramesWaitsItsTurn) {
  using tavrik::wire::FrameKind;
  constexpr uint64_t kOid = 7;
  struct Case {
    const char* what;
    bool disconnectFirst;  // else a call on an unknown object goes first, which ends the connection
  };
  const Case cases[] = {
      {"a disconnect notice ahead of the answer", true},
      {"a bad request ahead of the answer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string endpoint = "@tavrik-test-answer-order-" + std::to_string(getpid());
    int listener = -1;
    ASSERT_EQ(tavrik::transport::Listen(endpoint, &listener), S_OK);
    // Closed last; shut down before the peer is joined, so that a peer
    // still waiting for the connection (the test failed before it) ends.
    std::unique_ptr<int, void (*)(int*)> closer(&listener, [](int* fd) { close(*fd); });
    ASSERT_EQ(fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK), 0);
    // The peer: answers the claim, then sends the other frame and the
    // answer to the call in one write, then waits for the end.
    std::jthread peer([&, listener] {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto readFrame = [fd](tavrik::wire::FrameHeader* h) {
        uint8_t head[tavrik::wire::kHeaderSize];
        const char* why = nullptr;
        if (recv(fd, head, sizeof head, MSG_WAITALL) != static_cast<ssize_t>(sizeof head) ||
            !tavrik::wire::DecodeHeader(head, h, &why))
          return false;
        std::vector<uint8_t> body(h->length);
        return h->length == 0 || recv(fd, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(h->length);
      };
      tavrik::wire::FrameHeader h;
      if (readFrame(&h)) {  // the claim
        tavrik::wire::Writer ok;
        ok.I32(S_OK);
        const auto& f = ok.Finish(FrameKind::kReply, h.callId);
        EXPECT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
      }
      if (readFrame(&h)) {  // the call
        tavrik::wire::Writer first;
        FrameKind kind = FrameKind::kDisconnect;
        if (c.disconnectFirst) {
          first.U32(1);
          first.U64(kOid);
        } else {
          kind = FrameKind::kRequest;
          first.Request({999, IID_ITestThing, 8});
        }
        std::vector<uint8_t> both = first.Finish(kind, c.disconnectFirst ? 0 : 99);
        tavrik::wire::Writer answer;
        answer.I32(S_OK);
        answer.I32(5);
        const auto& a = answer.Finish(FrameKind::kReply, h.callId);
        both.insert(both.end(), a.begin(), a.end());
        EXPECT_EQ(write(fd, both.data(), both.size()), static_cast<ssize_t>(both.size()));
      }
      char rest[256];
      while (read(fd, rest, sizeof rest) > 0) {
      }
      close(fd);
    });
    std::unique_ptr<int, void (*)(int*)> waker(&listener, [](int* fd) { shutdown(*fd, SHUT_RDWR); });
    Apartment apt;  // ends before the peer is joined: the peer sees the end
    tavrik::wire::ObjRefBytes ref;
    ref.iid = IID_ITestThing;
    ref.oid = kOid;
    ref.token = 1;
    ref.endpoint = endpoint;
    const std::vector<uint8_t> bytes = tavrik::wire::EncodeObjRefBytes(ref);
    ITestThing* p = nullptr;
    ASSERT_EQ(CoUnmarshalInterface(bytes.data(), bytes.size(), IID_ITestThing, reinterpret_cast<void**>(&p)), S_OK);
    LONG sum = 0;
    const HRESULT hr = p->Add(2, 3, &sum);
    if (c.disconnectFirst) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(sum, 5);
      EXPECT_EQ(CoGetProxyState(p), RPC_E_DISCONNECTED) << "the notice was handled before the call returned";
    } else {
      // The bad request ended the connection before its answer was read.
      EXPECT_EQ(hr, RPC_E_SERVER_DIED);
      EXPECT_EQ(CoGetProxyState(p), RPC_E_SERVER_DIED_DNE);
    }
    p->Release();
  }
}

// Call security is set once, before anything is marshalled.
TEST_F(RemotingTest, CallSecurityIsSetOnce) {
  tavrik::com::ResetCallSecurityForTesting();
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 4, 3, nullptr, 0, nullptr), CO_E_NOTINITIALIZED);
  Apartment apt;
  int reserved = 0;
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, &reserved, 4, 3, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -2, nullptr, nullptr, 4, 3, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoInitializeSecurity(nullptr, 1, nullptr, nullptr, 4, 3, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 7, 3, nullptr, 0, nullptr), E_INVALIDARG);
  int descriptor = 0;
  EXPECT_EQ(CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
  const tavrik::com::RecordedSecurity s = tavrik::com::CallSecurity();
  EXPECT_TRUE(s.explicitly);
  EXPECT_TRUE(s.descriptor);
  EXPECT_EQ(s.cAuthSvc, -1);
  EXPECT_EQ(s.authnLevel, RPC_C_AUTHN_LEVEL_PKT);
  EXPECT_EQ(s.impLevel, RPC_C_IMP_LEVEL_IMPERSONATE);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 4, 3, nullptr, 0, nullptr), RPC_E_TOO_LATE);

  // A marshal fixes the defaults as well.
  tavrik::com::ResetCallSecurityForTesting();
  Thing* local = new Thing;
  std::vector<BYTE> objref;
  ASSERT_EQ(CoMarshalInterface(&objref, IID_ITestThing, local, MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL), S_OK);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 4, 3, nullptr, 0, nullptr), RPC_E_TOO_LATE);
  EXPECT_EQ(CoReleaseMarshalData(objref.data(), objref.size()), S_OK);
  EXPECT_EQ(CoReleaseMarshalData(objref.data(), objref.size()), CO_E_OBJNOTCONNECTED);
  local->Release();
}

}  // namespace
