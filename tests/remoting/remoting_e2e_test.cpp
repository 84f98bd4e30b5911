// Remoting across processes: this test program is the client of a real
// server process (remoting_e2e_server) and of helper clients
// (remoting_e2e_client), on a fresh TAVRIK_ROOT where the test's type
// library is registered as a server's registration would register it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/remoting_testing.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"
#include "platform/rpc/wire.h"
#include "tests/remoting/e2e_testing.h"
#include "tests/remoting/remoting_e2e.h"

namespace {

using e2e_testing::Child;
using tavrik_testing::BinDir;

// An event sink of this process: records the depths it is called with and
// calls back into the server from inside the event.
class Sink final : public IDispatch {
 public:
  explicit Sink(IRemoteServer* server) : server_(server) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, DIID__IRemoteEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    if (id != 1 || dp->cArgs != 1 || dp->rgvarg[0].vt != VT_I4) return DISP_E_MEMBERNOTFOUND;
    const LONG depth = dp->rgvarg[0].lVal;
    depths.push_back(depth);
    if (quitOnPing) {
      results.push_back(server_->PostQuit());
      LONG pid = 0;
      results.push_back(server_->get_Pid(&pid));  // still served after WM_QUIT was posted
    } else if (depth > 0) {
      results.push_back(server_->Fire(depth - 1));  // into the server while it waits on us
    }
    return S_OK;
  }

  std::vector<LONG> depths;
  std::vector<HRESULT> results;
  bool quitOnPing = false;
  ULONG refs() const { return refs_; }

 private:
  IRemoteServer* server_;
  ULONG refs_ = 0;
};

class RemotingE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(u"" E2E_TLB_U, &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, u"" E2E_TLB_U, nullptr), S_OK);
    lib->Release();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) CoUninitialize();
  }

  // Starts a server process and connects to its root object.
  IRemoteServer* StartServer(Child& child, const std::string& name = "server") {
    objref_ = root_.path() + "/" + name + ".objref";
    serverErr_ = root_.path() + "/" + name + ".err";
    EXPECT_TRUE(child.Start({BinDir() + "/remoting_e2e_server", objref_}, serverErr_));
    const std::vector<uint8_t> bytes = e2e_testing::WaitForFile(objref_);
    IRemoteServer* server = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(bytes.data(), bytes.size(), IID_IRemoteServer, reinterpret_cast<void**>(&server)),
              S_OK)
        << std::string(bytes.begin(), bytes.end());
    return server;
  }
  static DWORD Advise(IRemoteServer* server, IUnknown* sink) {
    IConnectionPointContainer* cpc = nullptr;
    IConnectionPoint* cp = nullptr;
    DWORD cookie = 0;
    EXPECT_EQ(server->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IRemoteEvents, &cp), S_OK);
    EXPECT_EQ(cp->Advise(sink, &cookie), S_OK);
    cp->Release();
    cpc->Release();
    return cookie;
  }
  static LONG LockCount(IRemoteServer* server) {
    LONG n = -1;
    EXPECT_EQ(server->get_LockCount(&n), S_OK);
    return n;
  }

  remoting_testing::FreshRoot root_;
  bool initialized_ = false;
  std::string objref_;
  std::string serverErr_;
};

TEST_F(RemotingE2E, EarlyBoundCalls) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  LONG pid = 0;
  ASSERT_EQ(s->get_Pid(&pid), S_OK);
  EXPECT_EQ(pid, child.pid());

  BSTR text = SysAllocString(u"gr\u00FC\u00DF \U0001F600");
  BSTR echoed = nullptr;
  ASSERT_EQ(s->Echo(text, &echoed), S_OK);
  EXPECT_EQ(BstrView(echoed), u"echo: gr\u00FC\u00DF \U0001F600");
  SysFreeString(echoed);

  LONG number = 1234;
  ASSERT_EQ(s->Swap(&text, &number), S_OK);  // [in, out] both ways
  EXPECT_EQ(BstrView(text), u"1234");
  EXPECT_EQ(number, 7);  // UTF-16 code units, the emoji taking two
  SysFreeString(text);

  struct Case {
    VARTYPE vt;
    LONG number;
    const char16_t* text;
  };
  for (const Case& c : {Case{VT_I4, -7, nullptr}, Case{VT_BSTR, 0, u"stored"}, Case{VT_EMPTY, 0, nullptr}}) {
    SCOPED_TRACE(c.vt);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    if (c.vt == VT_I4) v.lVal = c.number;
    if (c.vt == VT_BSTR) v.bstrVal = SysAllocString(c.text);
    ASSERT_EQ(s->put_Stored(v), S_OK);
    VariantClear(&v);
    VARIANT got;
    ASSERT_EQ(s->get_Stored(&got), S_OK);
    EXPECT_EQ(got.vt, c.vt);
    if (c.vt == VT_I4) {
      EXPECT_EQ(got.lVal, c.number);
    } else if (c.vt == VT_BSTR) {
      EXPECT_EQ(BstrView(got.bstrVal), c.text);
    }
    VariantClear(&got);
  }

  // Interface pointers out, and home again as the server's own object.
  IRemoteItem* item = nullptr;
  BSTR name = SysAllocString(u"first");
  ASSERT_EQ(s->CreateItem(name, &item), S_OK);
  SysFreeString(name);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->get_Name(&name), S_OK);
  EXPECT_EQ(BstrView(name), u"first");
  SysFreeString(name);
  VARIANT_BOOL mine = VARIANT_FALSE;
  ASSERT_EQ(s->IsMine(item, &mine), S_OK);
  EXPECT_EQ(mine, VARIANT_TRUE);
  ASSERT_EQ(s->IsMine(nullptr, &mine), S_OK);
  EXPECT_EQ(mine, VARIANT_FALSE);
  // Inside a VARIANT too.
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = item;
  ASSERT_EQ(s->put_Stored(v), S_OK);
  VARIANT back;
  ASSERT_EQ(s->get_Stored(&back), S_OK);
  ASSERT_EQ(back.vt, VT_DISPATCH);
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  ASSERT_EQ(back.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(item->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
  EXPECT_EQ(a, b);  // one proxy identity per remote object
  a->Release();
  b->Release();
  VariantClear(&back);
  VariantInit(&v);
  ASSERT_EQ(s->put_Stored(v), S_OK);
  item->Release();
  s->Release();
}

TEST_F(RemotingE2E, LateBoundCalls) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  IDispatch* d = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"ECHO")};
  DISPID id = 0;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 1);

  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;  // converted by the server's dispatch
  arg.lVal = 42;
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT result;
  ASSERT_EQ(d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, nullptr, nullptr), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(BstrView(result.bstrVal), u"echo: 42");
  VariantClear(&result);

  // A property put names its value; a get reads it back.
  DISPID put = DISPID_PROPERTYPUT;
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"late");
  DISPPARAMS putParams{&arg, &put, 1, 1};
  ASSERT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYPUT, &putParams, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&arg);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(d->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(BstrView(result.bstrVal), u"late");
  VariantClear(&result);

  // By-reference arguments of a late-bound call travel both ways.
  BSTR text = SysAllocString(u"abc");
  LONG number = 9;
  VARIANT refs[2];
  refs[1].vt = VT_BYREF | VT_BSTR;  // arguments go last first
  refs[1].pbstrVal = &text;
  refs[0].vt = VT_BYREF | VT_I4;
  refs[0].plVal = &number;
  DISPPARAMS swap{refs, nullptr, 2, 0};
  ASSERT_EQ(d->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &swap, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(BstrView(text), u"9");
  EXPECT_EQ(number, 3);
  SysFreeString(text);

  UINT argErr = 99;
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, &argErr), DISP_E_BADPARAMCOUNT);
  d->Release();
  s->Release();
}

// A sink of this process gets the server's event and calls back into the
// server from inside it, which fires again: each process serves the other
// while it waits, three levels deep and more.
TEST_F(RemotingE2E, EventsReenterTheServer) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  Sink sink(s);
  const DWORD cookie = Advise(s, &sink);
  ASSERT_NE(cookie, 0u);
  ASSERT_EQ(s->Fire(4), S_OK);
  EXPECT_EQ(sink.depths, (std::vector<LONG>{4, 3, 2, 1, 0}));
  EXPECT_EQ(sink.results, (std::vector<HRESULT>(4, S_OK)));
  LONG depth = 0;
  ASSERT_EQ(s->get_MaxDepth(&depth), S_OK);
  EXPECT_EQ(depth, 5);

  IConnectionPointContainer* cpc = nullptr;
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(DIID__IRemoteEvents, &cp), S_OK);
  IID iid = IID_NULL;
  ASSERT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID__IRemoteEvents);
  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  CONNECTDATA cd[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(e->Next(2, cd, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(cd[0].dwCookie, cookie);
  EXPECT_EQ(cd[0].pUnk, static_cast<IUnknown*>(&sink));  // our own sink came home
  cd[0].pUnk->Release();
  e->Release();
  ASSERT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  cp->Release();
  cpc->Release();
  sink.depths.clear();
  ASSERT_EQ(s->Fire(1), S_OK);
  EXPECT_TRUE(sink.depths.empty());
  s->Release();
  // The server gave back every reference on the sink.
  CoUninitialize();
  initialized_ = false;
  EXPECT_EQ(sink.refs(), 0u);
}

// The standard interfaces the contract returns as IUnknown: a VARIANT
// enumerator, a class object, the connection-point enumerator.
TEST_F(RemotingE2E, StandardInterfaces) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  const LONG before = LockCount(s);

  IUnknown* unk = nullptr;
  ASSERT_EQ(s->Numbers(4, &unk), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  unk->Release();
  VARIANT v[3];
  ULONG fetched = 99;
  ASSERT_EQ(e->Next(3, v, &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  for (LONG i = 0; i < 3; ++i) {
    EXPECT_EQ(v[i].vt, VT_I4);
    EXPECT_EQ(v[i].lVal, i);
  }
  ASSERT_EQ(e->Skip(1), S_OK);
  IEnumVARIANT* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(e->Next(3, v, &fetched), S_FALSE);  // fewer than asked: only the text is left
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(v[0].vt, VT_BSTR);
  EXPECT_EQ(BstrView(v[0].bstrVal), u"end");
  VariantClear(&v[0]);
  ASSERT_EQ(clone->Next(1, v, nullptr), S_OK);  // a clone goes on from where it was made
  EXPECT_EQ(BstrView(v[0].bstrVal), u"end");
  VariantClear(&v[0]);
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(1, v, nullptr), S_OK);
  EXPECT_EQ(v[0].lVal, 0);
  clone->Release();
  e->Release();

  ASSERT_EQ(s->ItemFactory(&unk), S_OK);
  IClassFactory* f = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  unk->Release();
  IRemoteItem* item = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IRemoteItem, reinterpret_cast<void**>(&item)), S_OK);
  BSTR name = SysAllocString(u"made");
  ASSERT_EQ(item->put_Name(name), S_OK);
  SysFreeString(name);
  VARIANT_BOOL mine = VARIANT_FALSE;
  ASSERT_EQ(s->IsMine(item, &mine), S_OK);
  EXPECT_EQ(mine, VARIANT_TRUE);
  item->Release();
  // An outer object of another process cannot aggregate.
  void* out = &mine;
  EXPECT_EQ(f->CreateInstance(s, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IEnumVARIANT, &out), E_NOINTERFACE);
  ASSERT_EQ(f->LockServer(TRUE), S_OK);
  EXPECT_EQ(LockCount(s), before + 1);
  ASSERT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();

  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(s->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* cp[2] = {};
  ASSERT_EQ(points->Next(2, cp, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(cp[0]->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, cpc);  // the same remote object, the same proxy
  back->Release();
  cp[0]->Release();
  points->Release();
  cpc->Release();
  EXPECT_EQ(LockCount(s), before);  // every enumerator and item given back
  s->Release();
}

// The server sees who calls: this process (root, an administrator), and a
// client running as nobody (not one).
TEST_F(RemotingE2E, ServerSeesTheCaller) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  LONG uid = -1, pid = -1;
  VARIANT_BOOL admin = VARIANT_FALSE;
  ASSERT_EQ(s->Caller(&uid, &pid, &admin), S_OK);
  EXPECT_EQ(uid, static_cast<LONG>(geteuid()));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(admin, geteuid() == 0 ? VARIANT_TRUE : VARIANT_FALSE);
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";

  // Another user reaches the runtime folder, the socket and the registry.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::string out = root_.path() + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  const uid_t nobody = 65534;
  Child client;
  ASSERT_TRUE(client.Start({BinDir() + "/remoting_e2e_client", objref_, out + "/answer", "whoami"},
                           out + "/client.err", nobody));
  const std::vector<uint8_t> answer = e2e_testing::WaitForFile(out + "/answer");
  EXPECT_EQ(std::string(answer.begin(), answer.end()),
            std::to_string(nobody) + " " + std::to_string(client.pid()) + " user\n")
      << e2e_testing::ReadText(out + "/client.err");
  EXPECT_EQ(client.Wait(), 0);
  s->Release();
}

// WM_QUIT posted to the server while it waits inside a call ends its loop
// only after that call has returned.
TEST_F(RemotingE2E, QuitPostedDuringNestedWaitEndsTheLoopAfterTheCall) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  Sink sink(s);
  sink.quitOnPing = true;
  Advise(s, &sink);
  EXPECT_EQ(s->Fire(1), S_OK);
  EXPECT_EQ(sink.results, (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(child.Wait(), 0);  // the loop then ended, and the process with it
  s->Release();
}

// A client killed while it holds references: the server releases all of
// them and its lock count returns to where it was.
TEST_F(RemotingE2E, KilledClientLeavesNothingBehind) {
  Child server;
  IRemoteServer* s = StartServer(server);
  ASSERT_NE(s, nullptr);
  const LONG before = LockCount(s);
  Child client;
  const std::string ready = root_.path() + "/client.ready";
  ASSERT_TRUE(client.Start({BinDir() + "/remoting_e2e_client", objref_, ready, "5"}, root_.path() + "/client.err"));
  ASSERT_FALSE(e2e_testing::WaitForFile(ready).empty()) << e2e_testing::ReadText(root_.path() + "/client.err");
  EXPECT_EQ(LockCount(s), before + 5);
  client.Kill();
  LONG after = LockCount(s);
  const auto deadline = std::chrono::steady_clock::now() + e2e_testing::kPatience;
  while (after != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = LockCount(s);
  }
  EXPECT_EQ(after, before);
  s->Release();
}

TEST_F(RemotingE2E, DisconnectedObjectsRefuseCalls) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  const LONG before = LockCount(s);
  IRemoteItem* item = nullptr;
  ASSERT_EQ(s->CreateItem(nullptr, &item), S_OK);
  EXPECT_EQ(LockCount(s), before + 1);
  ASSERT_EQ(s->DisconnectItems(), S_OK);
  BSTR name = nullptr;
  EXPECT_EQ(item->get_Name(&name), RPC_E_DISCONNECTED);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(LockCount(s), before);  // the server dropped the item
  LONG pid = 0;
  EXPECT_EQ(s->get_Pid(&pid), S_OK);
  // The server's process ends: the item still says it was cut off, the
  // server's own proxy that its process is gone.
  child.Kill();
  EXPECT_EQ(item->get_Name(&name), RPC_E_DISCONNECTED);
  const HRESULT died = s->get_Pid(&pid);
  EXPECT_TRUE(died == RPC_E_SERVER_DIED || died == RPC_E_SERVER_DIED_DNE) << std::hex << died;
  item->Release();
  s->Release();
}

// A server that dies: the next call fails (and does not hang).
TEST_F(RemotingE2E, DeadServerFailsTheNextCall) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  IRemoteItem* item = nullptr;
  ASSERT_EQ(s->CreateItem(nullptr, &item), S_OK);
  e2e_testing::Watchdog dog;
  child.Kill();
  LONG pid = 0;
  const HRESULT hr = s->get_Pid(&pid);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(hr, RPC_E_SERVER_DIED_DNE);
  BSTR name = nullptr;
  EXPECT_EQ(item->get_Name(&name), RPC_E_SERVER_DIED_DNE);
  item->Release();
  s->Release();
}

// With the library no longer registered, the server cannot marshal its
// object.
TEST_F(RemotingE2E, UnregisteredLibraryBlocksMarshalling) {
  ASSERT_EQ(UnRegisterTypeLib(LIBID_RemotingE2ELib, 1, 0, 0, SYS_WIN32), S_OK);
  Child child;
  const std::string objref = root_.path() + "/unregistered.objref";
  ASSERT_TRUE(child.Start({BinDir() + "/remoting_e2e_server", objref}, root_.path() + "/unregistered.err"));
  const std::vector<uint8_t> bytes = e2e_testing::WaitForFile(objref);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "error 0x80040155");  // REGDB_E_IIDNOTREG
  EXPECT_EQ(child.Wait(), 1);
}

// Garbage, a frame claiming 4 GiB, a truncated frame, calls on objects it
// never got and releases it never held: such a peer loses its connection
// (one log line each, naming it), while the server goes on serving us.
TEST_F(RemotingE2E, BadPeersDoNotHurtTheServer) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> objref = e2e_testing::WaitForFile(objref_);
  tavrik::wire::ObjRefBytes ref;
  ASSERT_TRUE(tavrik::wire::DecodeObjRefBytes(objref.data(), objref.size(), &ref));

  using tavrik::wire::FrameKind;
  auto frame = [](FrameKind kind, uint32_t callId, std::vector<uint8_t> body) {
    tavrik::wire::Writer w;
    w.Bytes(body.data(), body.size());
    return w.Finish(kind, callId);
  };
  auto call = [&](uint64_t oid) {
    tavrik::wire::Writer w;
    w.Request({oid, IID_IRemoteServer, 17});  // get_Pid
    return w.Finish(FrameKind::kRequest, 1);
  };
  std::vector<uint8_t> huge = frame(FrameKind::kRequest, 1, {});
  const uint32_t fourGiB = 0xFFFFFFFF;
  std::memcpy(&huge[8], &fourGiB, 4);
  std::vector<uint8_t> release = frame(FrameKind::kRelease, 0, {1, 0, 0, 0});
  tavrik::wire::Writer rw;
  rw.U32(1);
  rw.U64(ref.oid);
  rw.U32(1000);
  release = rw.Finish(FrameKind::kRelease, 0);
  const std::vector<uint8_t> truncated = call(ref.oid);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool logged;
  };
  const Case cases[] = {
      {"garbage", std::vector<uint8_t>(1000, 0x5A), true},
      {"frame claiming 4 GiB", huge, true},
      {"truncated frame", std::vector<uint8_t>(truncated.begin(), truncated.begin() + 20), false},
      {"call on an unknown object", call(ref.oid + 1000), true},
      {"call on an object never received", call(ref.oid), true},
      {"release never held", release, true},
  };
  int logged = 0;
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
    char buf[16];
    EXPECT_EQ(read(fd, buf, sizeof buf), 0);  // the server closed its end
    close(fd);
    logged += c.logged;
    BSTR echoed = nullptr;
    ASSERT_EQ(s->Echo(nullptr, &echoed), S_OK);
    SysFreeString(echoed);
  }
  const std::string log = e2e_testing::ReadText(serverErr_);
  const std::string line = "dropped the connection to pid " + std::to_string(getpid());
  int lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, logged) << log;
  s->Release();
}

// A raw connection to the server's endpoint, for peers that do not play by
// the rules; -1 when it cannot be made.
int ConnectRaw(const std::string& endpoint) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, endpoint.data(), endpoint.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of bytes (blocking); false when the server ended the connection.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A peer that asks a lot and reads its answers only later: the server queues
// them instead of waiting on it, serves everyone else meanwhile, and the
// peer finds every answer, in order, when it reads.
TEST_F(RemotingE2E, APeerThatDoesNotReadItsAnswersDoesNotHoldUpTheServer) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> objref = e2e_testing::WaitForFile(objref_);
  tavrik::wire::ObjRefBytes ref;
  ASSERT_TRUE(tavrik::wire::DecodeObjRefBytes(objref.data(), objref.size(), &ref));
  e2e_testing::Watchdog watchdog({child.pid()});

  // Claims with a token that was never issued: each answered with a failure
  // of a few bytes, far more of them than the socket holds.
  const uint32_t count = 20000;
  std::vector<uint8_t> requests;
  for (uint32_t id = 1; id <= count; ++id) {
    tavrik::wire::Writer w;
    w.Request({ref.oid, IID_NULL, tavrik::wire::kMethodClaim});
    w.U64(0x5EED);
    const std::vector<uint8_t> f = w.Finish(tavrik::wire::FrameKind::kRequest, id);
    requests.insert(requests.end(), f.begin(), f.end());
  }
  const int fd = ConnectRaw(ref.endpoint);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WriteAll(fd, requests)) << "the server took every request while it could not answer";

  BSTR echoed = nullptr;
  EXPECT_EQ(s->Echo(nullptr, &echoed), S_OK) << "served while the other peer's answers wait";
  SysFreeString(echoed);

  // Every answer, in order (read until the last, or until the server ends
  // the connection).
  std::vector<uint8_t> in;
  uint8_t buf[65536];
  size_t at = 0;
  uint32_t answers = 0;
  while (answers < count) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    tavrik::wire::FrameHeader h;
    const char* bad = nullptr;
    while (at + tavrik::wire::kHeaderSize <= in.size()) {
      ASSERT_TRUE(tavrik::wire::DecodeHeader(in.data() + at, &h, &bad)) << bad;
      if (at + tavrik::wire::kHeaderSize + h.length > in.size()) break;
      ASSERT_EQ(h.kind, tavrik::wire::FrameKind::kReply);
      ASSERT_EQ(h.callId, answers + 1);
      ++answers;
      at += tavrik::wire::kHeaderSize + h.length;
    }
  }
  close(fd);
  EXPECT_EQ(answers, count);
  s->Release();
}

// Connections of one user announcing large frames and sending most of each:
// the server holds no more than its bound for that user, drops the
// connections that would take it past (one log line each), and serves on.
TEST_F(RemotingE2E, FramesInPartAreBoundedPerUser) {
  Child child;
  IRemoteServer* s = StartServer(child);
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> objref = e2e_testing::WaitForFile(objref_);
  tavrik::wire::ObjRefBytes ref;
  ASSERT_TRUE(tavrik::wire::DecodeObjRefBytes(objref.data(), objref.size(), &ref));
  e2e_testing::Watchdog watchdog({child.pid()});

  tavrik::wire::Writer w;
  w.Request({ref.oid, IID_IRemoteServer, 17});
  std::vector<uint8_t> part = w.Finish(tavrik::wire::FrameKind::kRequest, 1);
  const uint32_t announced = tavrik::wire::kMaxBody;
  std::memcpy(&part[8], &announced, 4);
  part.resize(15u << 20);
  const int connections = 8;  // 120 MiB in part, against a bound of 64 MiB
  std::vector<int> fds;
  int cut = 0;
  for (int i = 0; i < connections; ++i) {
    const int fd = ConnectRaw(ref.endpoint);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (!WriteAll(fd, part)) ++cut;
  }
  BSTR echoed = nullptr;
  EXPECT_EQ(s->Echo(nullptr, &echoed), S_OK);
  SysFreeString(echoed);
  for (int fd : fds) close(fd);

  const std::string log = e2e_testing::ReadText(serverErr_);
  const std::string line = "dropped the connection to pid " + std::to_string(getpid());
  int lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_GE(lines, connections - 4) << log;
  EXPECT_GE(cut, 1) << "a connection past the bound was ended while it sent";
  s->Release();
}

// The soft limit on the server's descriptors, and the hard one, as the
// kernel reports them; false when they cannot be read.
bool DescriptorLimits(pid_t pid, std::string* soft, std::string* hard) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    return static_cast<bool>(fields >> *soft >> *hard);
  }
  return false;
}

// Another user's connections beyond its limit are closed as soon as they are
// accepted (one log line for the run of them), so that no user takes the
// descriptors everyone needs; and a server takes all the descriptors it may
// (its soft limit raised to the hard one).
TEST_F(RemotingE2E, ConnectionsOfAnotherUserAreLimited) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Child child;
  IRemoteServer* s = StartServer(child);  // inherits the low soft limit
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_NE(s, nullptr);
  std::string soft, hard;
  ASSERT_TRUE(DescriptorLimits(child.pid(), &soft, &hard));
  EXPECT_EQ(soft, hard);

  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::vector<uint8_t> objref = e2e_testing::WaitForFile(objref_);
  tavrik::wire::ObjRefBytes ref;
  ASSERT_TRUE(tavrik::wire::DecodeObjRefBytes(objref.data(), objref.size(), &ref));
  int connected[2], go[2];
  ASSERT_EQ(pipe2(connected, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const int kConnectionsPerUser = 256;  // the remoting layer's limit per other user
  const int tries = kConnectionsPerUser + 44;
  Child user;
  tavrik_testing::ChildProcess::Options options;
  options.uid = 65534;
  options.gid = 65534;
  // Exit status: how many of its connections the server has closed.
  ASSERT_TRUE(user.Fork(
      [&] {
        std::vector<int> fds;
        for (int i = 0; i < tries; ++i) {
          const int fd = ConnectRaw(ref.endpoint);
          if (fd < 0) return 255;
          fds.push_back(fd);
        }
        char c = 1;
        if (write(connected[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 254;
        int closed = 0;
        for (int fd : fds) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0) ++closed;
        }
        return closed;
      },
      options));
  char c = 0;
  ASSERT_EQ(read(connected[0], &c, 1), 1);
  // Served after the server has taken in every pending connection.
  BSTR echoed = nullptr;
  EXPECT_EQ(s->Echo(nullptr, &echoed), S_OK);
  SysFreeString(echoed);
  ASSERT_EQ(write(go[1], &c, 1), 1);
  EXPECT_EQ(user.Wait(), tries - kConnectionsPerUser);
  for (int fd : {connected[0], connected[1], go[0], go[1]}) close(fd);

  const std::string log = e2e_testing::ReadText(serverErr_);
  const std::string line = "refused connections of uid 65534";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line for the run of refusals";
  s->Release();
}

}  // namespace
