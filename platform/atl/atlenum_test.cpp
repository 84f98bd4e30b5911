// The copying VARIANT enumerator: snapshot, Next/Skip/Reset/Clone rules, and
// ownership of the copies.

#include "platform/atl/atlenum.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/atl_testing.h"

namespace {

using namespace atl_testing;

class EnumTest : public AtlTest {
 protected:
  // An enumerator over copies of items; the caller's array may change
  // afterwards.
  CComPtr<IEnumVARIANT> Make(std::vector<CComVariant>& items) {
    CComObject<CComEnumVARIANT>* e = nullptr;
    EXPECT_EQ(CComObject<CComEnumVARIANT>::CreateInstance(&e), S_OK);
    CComPtr<IEnumVARIANT> en;
    EXPECT_EQ(e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&en)), S_OK);
    VARIANT* begin = items.empty() ? nullptr : static_cast<VARIANT*>(&items[0]);
    EXPECT_EQ(e->Init(begin, begin ? begin + items.size() : nullptr, nullptr, AtlFlagCopy), S_OK);
    return en;
  }
};

TEST_F(EnumTest, IsASnapshotThatOwnsItsCopies) {
  auto a = MakeObject<CCalc>();
  auto b = MakeObject<CCalc>();
  std::vector<CComVariant> items;
  items.emplace_back(static_cast<IDispatch*>(a.p));
  items.emplace_back(static_cast<IDispatch*>(b.p));
  items.emplace_back(u"third");
  CComPtr<IEnumVARIANT> en = Make(items);
  EXPECT_EQ(Locks(), 3) << "two objects and the enumerator";
  EXPECT_EQ(RefsOf(a.p), 3) << "ours, the array's, the enumerator's";

  items.clear();  // later changes do not reach the snapshot
  EXPECT_EQ(RefsOf(a.p), 2);

  CComVariant got[4];
  ULONG n = 0;
  ASSERT_EQ(en->Next(4, got, &n), S_FALSE);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(got[0].vt, VT_DISPATCH);
  EXPECT_EQ(got[0].pdispVal, static_cast<IDispatch*>(a.p));
  EXPECT_EQ(got[1].pdispVal, static_cast<IDispatch*>(b.p));
  ASSERT_EQ(got[2].vt, VT_BSTR);
  EXPECT_EQ(BstrView(got[2].bstrVal), u"third");
  EXPECT_EQ(got[3].vt, VT_EMPTY);
  EXPECT_EQ(RefsOf(a.p), 3) << "what Next hands out belongs to the caller";
  for (auto& v : got) v.Clear();

  en.Release();
  EXPECT_EQ(RefsOf(a.p), 1) << "the enumerator gave back its copies";
  EXPECT_EQ(Locks(), 2);
}

TEST_F(EnumTest, NextSkipResetFollowTheEnumeratorRules) {
  std::vector<CComVariant> items;
  for (LONG i = 0; i < 5; ++i) items.emplace_back(i);
  CComPtr<IEnumVARIANT> en = Make(items);

  struct Step {
    const char* name;
    enum { kNext, kSkip, kReset } op;
    ULONG count;
    HRESULT want;
    std::vector<LONG> values;  // what Next hands out
  } steps[] = {
      {"next two", Step::kNext, 2, S_OK, {0, 1}},
      {"skip one", Step::kSkip, 1, S_OK, {}},
      {"next one", Step::kNext, 1, S_OK, {3}},
      {"skip past the end", Step::kSkip, 5, S_FALSE, {}},
      {"next at the end", Step::kNext, 1, S_FALSE, {}},
      {"reset", Step::kReset, 0, S_OK, {}},
      {"next more than there are", Step::kNext, 9, S_FALSE, {0, 1, 2, 3, 4}},
      {"next none", Step::kNext, 0, S_OK, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.op == Step::kSkip) {
      EXPECT_EQ(en->Skip(s.count), s.want);
    } else if (s.op == Step::kReset) {
      EXPECT_EQ(en->Reset(), s.want);
    } else {
      std::vector<CComVariant> out(s.count + 1);
      ULONG n = 99;
      EXPECT_EQ(en->Next(s.count, out.data(), &n), s.want);
      ASSERT_EQ(n, s.values.size());
      for (size_t i = 0; i < s.values.size(); ++i) EXPECT_EQ(out[i].lVal, s.values[i]);
    }
  }

  en->Reset();
  CComVariant one;
  EXPECT_EQ(en->Next(1, &one, nullptr), S_OK) << "the count may be left out when one is asked for";
  EXPECT_EQ(one.lVal, 0);
  CComVariant two[2];
  EXPECT_EQ(en->Next(2, two, nullptr), E_POINTER) << "but not for more";
  EXPECT_EQ(two[0].vt, VT_EMPTY);
  ULONG n = 0;
  EXPECT_EQ(en->Next(1, nullptr, &n), E_POINTER);
}

TEST_F(EnumTest, CloneSharesTheSnapshotFromTheSamePosition) {
  auto a = MakeObject<CCalc>();
  std::vector<CComVariant> items;
  items.emplace_back(LONG(10));
  items.emplace_back(static_cast<IDispatch*>(a.p));
  CComPtr<IEnumVARIANT> en = Make(items);
  items.clear();
  ASSERT_EQ(en->Skip(1), S_OK);

  CComPtr<IEnumVARIANT> copy;
  ASSERT_EQ(en->Clone(&copy), S_OK);
  EXPECT_EQ(Locks(), 3) << "the object and two enumerators";
  EXPECT_EQ(RefsOf(a.p), 2) << "one snapshot, one copy of each element";
  EXPECT_EQ(en->Clone(nullptr), E_POINTER);

  en.Release();  // the clone keeps the snapshot
  CComVariant v;
  ULONG n = 0;
  ASSERT_EQ(copy->Next(1, &v, &n), S_OK);
  EXPECT_EQ(v.pdispVal, static_cast<IDispatch*>(a.p));
  v.Clear();
  copy.Release();
  EXPECT_EQ(RefsOf(a.p), 1);
}

TEST_F(EnumTest, EmptyEnumeratorHasNothingToGive) {
  std::vector<CComVariant> none;
  CComPtr<IEnumVARIANT> en = Make(none);
  CComVariant v;
  ULONG n = 7;
  EXPECT_EQ(en->Next(1, &v, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(en->Skip(1), S_FALSE);
}

}  // namespace
