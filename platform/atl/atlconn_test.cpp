// Connection points: the container, Advise/Unadvise over the sink slots,
// enumeration, and delivery while sinks come and go.

#include "platform/atl/atlconn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/rpc/objbase.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"
#include "testing/atl_testing.h"
#include "testing/root_testing.h"

namespace {

using namespace atl_testing;

class ConnectionTest : public AtlTest {
 protected:
  void SetUp() override {
    AtlTest::SetUp();
    calc_ = MakeObject<CCalc>();
    ASSERT_EQ(calc_->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc_)), S_OK);
    ASSERT_EQ(cpc_->FindConnectionPoint(DIID_ITestEvents, &cp_), S_OK);
  }
  void TearDown() override {
    cp_.Release();
    cpc_.Release();
    EXPECT_EQ(RefsOf(calc_.p), 1);
    calc_.Release();
    AtlTest::TearDown();
  }
  int Slots() { return calc_->m_vec.GetSize(); }
  IUnknown* SinkAt(int i) { return calc_->m_vec.GetAt(i); }

  CComPtr<CComObject<CCalc>> calc_;
  CComPtr<IConnectionPointContainer> cpc_;
  CComPtr<IConnectionPoint> cp_;
};

TEST_F(ConnectionTest, ContainerAnswersItsOnePoint) {
  IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(cpc_->FindConnectionPoint(IID_ITestCalc, &other), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(cpc_->FindConnectionPoint(DIID_ITestEvents, nullptr), E_POINTER);

  IID iid = IID_NULL;
  ASSERT_EQ(cp_->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, DIID_ITestEvents);
  CComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(cp_->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back.p, cpc_.p);

  // The point is its own identity; its references are the owner's.
  CComPtr<IUnknown> unk;
  ASSERT_EQ(cp_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  EXPECT_EQ(static_cast<void*>(unk.p), static_cast<void*>(cp_.p));
  void* p = nullptr;
  EXPECT_EQ(cp_->QueryInterface(IID_IConnectionPointContainer, &p), E_NOINTERFACE);
  EXPECT_EQ(RefsOf(calc_.p), 5);  // ours, cpc_, cp_, back, unk

  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(cpc_->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* got[2] = {};
  ULONG n = 0;
  EXPECT_EQ(points->Next(2, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(got[0], cp_.p);
  got[0]->Release();
}

TEST_F(ConnectionTest, AdviseKeepsTheSinksAnswerAndUnadviseReleasesIt) {
  auto sink = MakeObject<CSink>();
  DWORD cookie = 0;
  ASSERT_EQ(cp_->Advise(sink->GetUnknown(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(RefsOf(sink.p), 2);
  ASSERT_EQ(Slots(), 1);

  struct Case {
    const char* name;
    DWORD cookie;
  } stale[] = {{"unknown cookie", cookie + 100}, {"cookie 0", 0}};
  for (const Case& c : stale) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cp_->Unadvise(c.cookie), CONNECT_E_NOCONNECTION);
  }
  EXPECT_EQ(RefsOf(sink.p), 2);

  ASSERT_EQ(cp_->Unadvise(cookie), S_OK);
  EXPECT_EQ(RefsOf(sink.p), 1);
  EXPECT_EQ(cp_->Unadvise(cookie), CONNECT_E_NOCONNECTION) << "a connection ends once";
}

TEST_F(ConnectionTest, AdviseRefusals) {
  auto dispatchOnly = MakeObject<CDispatchOnly>();
  auto sink = MakeObject<CSink>();
  DWORD cookie = 77;
  EXPECT_EQ(cp_->Advise(dispatchOnly->GetUnknown(), &cookie), CONNECT_E_CANNOTCONNECT)
      << "IDispatch alone is not the event interface";
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(RefsOf(dispatchOnly.p), 1);
  cookie = 77;
  EXPECT_EQ(cp_->Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(cp_->Advise(sink->GetUnknown(), nullptr), E_POINTER);
  EXPECT_EQ(RefsOf(sink.p), 1);
  EXPECT_EQ(Slots(), 0);
}

TEST_F(ConnectionTest, NewSinksTakeTheFirstEmptySlot) {
  std::vector<CComPtr<CComObject<CSink>>> sinks;
  std::vector<DWORD> cookies;
  for (int i = 0; i < 4; ++i) {
    sinks.push_back(MakeObject<CSink>());
    DWORD c = 0;
    ASSERT_EQ(cp_->Advise(sinks.back()->GetUnknown(), &c), S_OK);
    cookies.push_back(c);
  }
  ASSERT_EQ(Slots(), 4);
  ASSERT_EQ(cp_->Unadvise(cookies[1]), S_OK);
  ASSERT_EQ(cp_->Unadvise(cookies[2]), S_OK);
  EXPECT_EQ(Slots(), 4) << "an unadvised slot stays, empty";
  EXPECT_EQ(SinkAt(1), nullptr);
  EXPECT_EQ(SinkAt(2), nullptr);
  EXPECT_EQ(SinkAt(4), nullptr) << "past the end is empty too";

  auto late = MakeObject<CSink>();
  DWORD lateCookie = 0;
  ASSERT_EQ(cp_->Advise(late->GetUnknown(), &lateCookie), S_OK);
  EXPECT_EQ(Slots(), 4);
  EXPECT_EQ(SinkAt(1), late->GetUnknown()) << "the first empty slot";
  EXPECT_EQ(cp_->Unadvise(cookies[1]), CONNECT_E_NOCONNECTION) << "the old cookie does not name the new sink";
  EXPECT_EQ(SinkAt(1), late->GetUnknown());

  CComPtr<IEnumConnections> en;
  ASSERT_EQ(cp_->EnumConnections(&en), S_OK);
  CONNECTDATA cd[5] = {};
  ULONG n = 0;
  EXPECT_EQ(en->Next(5, cd, &n), S_FALSE);
  ASSERT_EQ(n, 3u);
  std::vector<DWORD> listed;
  for (ULONG i = 0; i < n; ++i) {
    listed.push_back(cd[i].dwCookie);
    cd[i].pUnk->Release();
  }
  EXPECT_EQ(listed, (std::vector<DWORD>{cookies[0], lateCookie, cookies[3]}));
  en.Release();

  // The owner gives back the sinks still connected when it goes.
  cp_.Release();
  cpc_.Release();
  calc_.Release();
  for (auto& s : sinks) EXPECT_EQ(RefsOf(s.p), 1);
  EXPECT_EQ(RefsOf(late.p), 1);
  calc_ = MakeObject<CCalc>();  // for TearDown
}

TEST_F(ConnectionTest, DeliveryWhileASinkUnadvisesItself) {
  auto first = MakeObject<CSink>();
  auto second = MakeObject<CSink>();
  DWORD c1 = 0, c2 = 0;
  ASSERT_EQ(cp_->Advise(first->GetUnknown(), &c1), S_OK);
  ASSERT_EQ(cp_->Advise(second->GetUnknown(), &c2), S_OK);
  first->unadviseFrom = cp_;
  first->cookie = c1;
  first->failWith = E_FAIL;  // a failing sink does not stop the delivery
  // Only the slot holds the first sink now: it must survive its own Unadvise.
  first.Detach()->Release();

  calc_->Fire(1);
  EXPECT_EQ(second->calls, 1) << "the next slot is still served";
  EXPECT_EQ(second->lastId, 1);
  EXPECT_EQ(SinkAt(0), nullptr);
  // The first sink was destroyed once Fire gave back its reference; ASan
  // would report a use after that.

  calc_->Fire(2);
  EXPECT_EQ(second->calls, 2);
  EXPECT_EQ(second->lastId, 2);
  ASSERT_EQ(cp_->Unadvise(c2), S_OK);
}

TEST_F(ConnectionTest, UnadviseDuringDeliveryReportsSuccessAndStopsLaterEvents) {
  auto sink = MakeObject<CSink>();
  DWORD c = 0;
  ASSERT_EQ(cp_->Advise(sink->GetUnknown(), &c), S_OK);
  sink->unadviseFrom = cp_;
  sink->cookie = c;
  calc_->Fire(1);
  EXPECT_EQ(sink->unadviseResult, S_OK);
  EXPECT_EQ(sink->calls, 1);
  EXPECT_EQ(sink->callsCompleted, 1);
  calc_->Fire(1);
  EXPECT_EQ(sink->calls, 1) << "nothing more after the sink left";
  EXPECT_EQ(RefsOf(sink.p), 1);
}

// A sink in an apartment of its own thread, reached through a proxy. The
// event interface is registered in a fresh root, as a server's
// registration would, so that the proxy answers it.
class RemoteSink {
 public:
  explicit RemoteSink(const tavrik_testing::FreshRoot& root) {
    const std::string path = root.File("dispatch_test.tlb");
    std::error_code ec;
    std::filesystem::copy_file(TestLibraryPath(), path, std::filesystem::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    const std::u16string wpath(path.begin(), path.end());
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(wpath.c_str(), &lib), S_OK);
    if (lib) {
      EXPECT_EQ(RegisterTypeLib(lib, wpath.c_str(), nullptr), S_OK);
      lib->Release();
    }
    std::promise<std::vector<BYTE>> objref;
    thread_ = std::thread([this, &objref] {
      CoInitialize(nullptr);
      tid_ = GetCurrentThreadId();
      auto sink = MakeObject<CSink>();
      std::vector<BYTE> bytes;
      CoMarshalInterface(&bytes, IID_IDispatch, sink->GetUnknown(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_NORMAL);
      objref.set_value(bytes);
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
      calls_ = sink->calls;
      sink.Release();
      CoUninitialize();
    });
    const std::vector<BYTE> bytes = objref.get_future().get();
    EXPECT_EQ(CoUnmarshalInterface(bytes.data(), bytes.size(), IID_IUnknown, reinterpret_cast<void**>(&proxy_)),
              S_OK);
  }
  ~RemoteSink() { End(); }
  IUnknown* proxy() const { return proxy_; }
  // Ends the sink's apartment (its connection closes); the events it got.
  int End() {
    if (thread_.joinable()) {
      PostThreadMessageA(tid_, WM_QUIT, 0, 0);
      thread_.join();
    }
    return calls_;
  }
  void ReleaseProxy() {
    if (proxy_) proxy_->Release();
    proxy_ = nullptr;
  }

 private:
  std::thread thread_;
  DWORD tid_ = 0;
  int calls_ = 0;
  IUnknown* proxy_ = nullptr;
};

// A point holding sinks in another apartment releases those that can no
// longer be reached once that apartment has ended (nobody unadvised them),
// keeps serving the others, and refuses such a sink at Advise.
TEST_F(ConnectionTest, SinksInAnApartmentThatEndedAreReleased) {
  tavrik_testing::FreshRoot root("tavrik-atlconn");
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    RemoteSink remote(root);
    ASSERT_NE(remote.proxy(), nullptr);
    auto local = MakeObject<CSink>();
    DWORD localCookie = 0, remoteCookie = 0;
    ASSERT_EQ(cp_->Advise(remote.proxy(), &remoteCookie), S_OK);
    ASSERT_EQ(cp_->Advise(local->GetUnknown(), &localCookie), S_OK);
    calc_->Fire(7);
    EXPECT_EQ(local->calls, 1);
    EXPECT_EQ(remote.End(), 1) << "the remote sink heard the event";

    // The point hears of the loss from the apartment's loop.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (SinkAt(0) != nullptr && std::chrono::steady_clock::now() < giveUp) {
      int fd = -1;
      ASSERT_EQ(CoGetApartmentFd(&fd), S_OK);
      pollfd ready{fd, POLLIN, 0};
      poll(&ready, 1, 100);
      ASSERT_EQ(CoPumpApartment(), S_OK);
    }
    EXPECT_EQ(SinkAt(0), nullptr) << "the remote sink's slot is emptied";
    EXPECT_EQ(cp_->Unadvise(remoteCookie), CONNECT_E_NOCONNECTION);
    DWORD again = 0;
    EXPECT_EQ(cp_->Advise(remote.proxy(), &again), CONNECT_E_CANNOTCONNECT) << "a sink that cannot be reached";
    EXPECT_EQ(again, 0u);
    remote.ReleaseProxy();
    calc_->Fire(8);
    EXPECT_EQ(local->calls, 2);
    EXPECT_EQ(cp_->Unadvise(localCookie), S_OK);
  }
  CoUninitialize();
}

}  // namespace
