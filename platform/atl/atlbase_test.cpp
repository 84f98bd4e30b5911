// The module's lock count, the recursive lock, and the owners of
// references, BSTRs and VARIANTs.

#include "platform/atl/atlbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/atl_testing.h"

namespace {

using namespace atl_testing;

using BaseTest = AtlTest;

TEST_F(BaseTest, LockCountIsInterlockedAndReturnsTheNewCount) {
  const LONG start = g_module.GetLockCount();
  EXPECT_EQ(g_module.Lock(), start + 1);
  EXPECT_EQ(g_module.Unlock(), start);

  constexpr int kThreads = 2, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) g_module.Lock();
      for (int i = 0; i < kRounds; ++i) g_module.Unlock();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_module.GetLockCount(), start);
}

TEST(ModuleTest, FirstModuleIsTheCurrentOne) {
  EXPECT_EQ(_pAtlModule, &g_module);
  {
    TestModule second;
    EXPECT_EQ(_pAtlModule, &g_module) << "a later module does not replace the current one";
  }
  EXPECT_EQ(_pAtlModule, &g_module);
}

TEST(LockTest, CriticalSectionIsRecursiveAndExclusive) {
  CComAutoCriticalSection cs;
  std::atomic<bool> entered{false};
  cs.Lock();
  cs.Lock();  // the same thread takes it again
  std::thread other([&] {
    CComCritSecLock<CComAutoCriticalSection> lock(cs);
    entered = true;
  });
  cs.Unlock();
  EXPECT_FALSE(entered) << "still held once: the other thread waits";
  cs.Unlock();
  other.join();
  EXPECT_TRUE(entered);
}

TEST_F(BaseTest, ComPtrHoldsOneReference) {
  auto obj = MakeObject<CCalc>();
  {
    CComPtr<ITestCalc> a(obj.p);
    EXPECT_EQ(RefsOf(obj.p), 2);
    CComPtr<ITestCalc> b = a;
    EXPECT_EQ(RefsOf(obj.p), 3);
    CComPtr<ITestCalc> c = std::move(b);
    EXPECT_EQ(RefsOf(obj.p), 3);
    EXPECT_FALSE(b);
    c = nullptr;
    EXPECT_EQ(RefsOf(obj.p), 2);
    ITestCalc* out = nullptr;
    ASSERT_EQ(a.CopyTo(&out), S_OK);
    EXPECT_EQ(RefsOf(obj.p), 3);
    c.Attach(out);
    EXPECT_EQ(RefsOf(obj.p), 3);
    EXPECT_TRUE(a.IsEqualObject(obj->GetUnknown()));

    CComPtr<IDispatch> d;
    ASSERT_EQ(a.QueryInterface(&d), S_OK);
    EXPECT_EQ(RefsOf(obj.p), 4);
    CComQIPtr<IConnectionPointContainer> cpc(a.p);
    EXPECT_TRUE(cpc);
    CComQIPtr<IEnumVARIANT> none(a.p);
    EXPECT_FALSE(none);
    EXPECT_EQ(RefsOf(obj.p), 5);
  }
  EXPECT_EQ(RefsOf(obj.p), 1);
}

TEST_F(BaseTest, BstrAndVariantOwnersFreeWhatTheyHold) {
  {
    CComBSTR s(u"abc");
    CComBSTR t = s;
    EXPECT_EQ(t.Length(), 3u);
    EXPECT_NE(static_cast<BSTR>(t), static_cast<BSTR>(s)) << "a copy is a new string";
    ASSERT_EQ(t.Append(u"def"), S_OK);
    EXPECT_EQ(t.View(), u"abcdef");
    BSTR out = nullptr;
    ASSERT_EQ(t.CopyTo(&out), S_OK);
    SysFreeString(out);
    CComBSTR u;
    EXPECT_EQ(u.Length(), 0u);
    u.Attach(s.Detach());
    EXPECT_EQ(u.View(), u"abc");
    EXPECT_TRUE(!s);
  }
  auto obj = MakeObject<CCalc>();
  {
    CComVariant v(u"text");
    CComVariant w = v;
    EXPECT_EQ(w.vt, VT_BSTR);
    EXPECT_NE(w.bstrVal, v.bstrVal);
    CComVariant d(static_cast<IDispatch*>(obj.p));
    EXPECT_EQ(RefsOf(obj.p), 2);
    CComVariant e(d);
    EXPECT_EQ(RefsOf(obj.p), 3);
    VARIANT raw;
    VariantInit(&raw);
    ASSERT_EQ(e.Detach(&raw), S_OK);
    EXPECT_EQ(e.vt, VT_EMPTY);
    ASSERT_EQ(v.Attach(&raw), S_OK);  // v's BSTR freed, the reference moves
    EXPECT_EQ(raw.vt, VT_EMPTY);
    EXPECT_EQ(RefsOf(obj.p), 3);
    CComVariant n(SHORT(12));
    ASSERT_EQ(n.ChangeType(VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(n.bstrVal), u"12");
  }
  EXPECT_EQ(RefsOf(obj.p), 1);
}

}  // namespace
