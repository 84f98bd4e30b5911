#include "platform/base/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/utf.h"

namespace {

// ---- building and reading variants

VARIANT Empty() { VARIANT v; VariantInit(&v); return v; }
VARIANT Null() { VARIANT v = Empty(); v.vt = VT_NULL; return v; }
VARIANT I2(SHORT x) { VARIANT v = Empty(); v.vt = VT_I2; v.iVal = x; return v; }
VARIANT I4(LONG x) { VARIANT v = Empty(); v.vt = VT_I4; v.lVal = x; return v; }
VARIANT R4(FLOAT x) { VARIANT v = Empty(); v.vt = VT_R4; v.fltVal = x; return v; }
VARIANT R8(DOUBLE x) { VARIANT v = Empty(); v.vt = VT_R8; v.dblVal = x; return v; }
VARIANT Bool(bool x) { VARIANT v = Empty(); v.vt = VT_BOOL; v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; }
VARIANT Err(SCODE x) { VARIANT v = Empty(); v.vt = VT_ERROR; v.scode = x; return v; }
VARIANT Str(std::u16string_view s) { VARIANT v = Empty(); v.vt = VT_BSTR; v.bstrVal = SysAllocStringView(s); return v; }
VARIANT Typed(VARTYPE vt) { VARIANT v = Empty(); v.vt = vt; v.llVal = 0; return v; }

std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I2: return "I2 " + std::to_string(v.iVal);
    case VT_I4: return "I4 " + std::to_string(v.lVal);
    case VT_R4: return "R4 " + std::to_string(v.fltVal);
    case VT_R8: return "R8 " + std::to_string(v.dblVal);
    case VT_BOOL: return "BOOL " + std::to_string(v.boolVal);
    case VT_ERROR: return "ERROR " + std::to_string(v.scode);
    case VT_BSTR: return v.bstrVal ? "BSTR \"" + BstrToUtf8(v.bstrVal) + "\"" : "BSTR null";
    case VT_DISPATCH: return "DISPATCH";
    case VT_UNKNOWN: return "UNKNOWN";
    default: return "vt " + std::to_string(v.vt);
  }
}

// Same type and value; BSTRs by content (embedded zeros included), reals
// bit-for-bit except that any NaN equals any NaN.
bool SameValue(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    case VT_I2: return a.iVal == b.iVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_R4: return a.fltVal == b.fltVal;
    case VT_R8: return a.dblVal == b.dblVal || (std::isnan(a.dblVal) && std::isnan(b.dblVal));
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_ERROR: return a.scode == b.scode;
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    case VT_DISPATCH: case VT_UNKNOWN: return a.punkVal == b.punkVal;
    default: return false;
  }
}

// ---- a counting object

// An IDispatch whose default value (DISPID_VALUE, property get) is `value`;
// counts references and calls so tests can show balance.
class FakeDispatch : public IDispatch {
 public:
  explicit FakeDispatch(VARIANT value = Empty(), HRESULT invoke_hr = S_OK, bool has_dispatch = true)
      : value_(value), invoke_hr_(invoke_hr), has_dispatch_(has_dispatch) {}
  ~FakeDispatch() { VariantClear(&value_); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (has_dispatch_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT*) override {
    ++invokes;
    EXPECT_EQ(id, DISPID_VALUE);
    EXPECT_EQ(flags, DISPATCH_PROPERTYGET);
    EXPECT_NE(params, nullptr);
    if (params != nullptr) {
      EXPECT_EQ(params->cArgs, 0u);
    }
    if (FAILED(invoke_hr_)) {
      // Exception details belong to the caller, who must free them.
      if (excep != nullptr) excep->bstrDescription = SysAllocString(u"no default value");
      return invoke_hr_;
    }
    return VariantCopy(result, &value_);
  }

  ULONG refs = 1;  // the test's own reference
  int invokes = 0;

 private:
  VARIANT value_;
  HRESULT invoke_hr_;
  bool has_dispatch_;
};

VARIANT Disp(IDispatch* d) { VARIANT v = Empty(); v.vt = VT_DISPATCH; v.pdispVal = d; return v; }
VARIANT Unk(IUnknown* u) { VARIANT v = Empty(); v.vt = VT_UNKNOWN; v.punkVal = u; return v; }

// Every test ends with as many live BSTRs as it started with.
class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = BstrLiveCount(); }
  void TearDown() override { EXPECT_EQ(BstrLiveCount(), live_at_start_); }
  long live_at_start_ = 0;
};

// ---- VariantChangeType: the conversion table

struct ConversionCase {
  const char* name;
  VARIANT src;
  USHORT flags;
  VARTYPE vt;
  HRESULT hr;
  VARIANT expected;  // checked only when hr succeeds
};

TEST_F(VariantTest, ChangeTypeTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ConversionCase> cases = {
      // EMPTY is zero, false and "" everywhere; NULL is only NULL (or EMPTY).
      {"empty->i2", Empty(), 0, VT_I2, S_OK, I2(0)},
      {"empty->i4", Empty(), 0, VT_I4, S_OK, I4(0)},
      {"empty->r8", Empty(), 0, VT_R8, S_OK, R8(0)},
      {"empty->bool", Empty(), 0, VT_BOOL, S_OK, Bool(false)},
      {"empty->bstr", Empty(), 0, VT_BSTR, S_OK, Str(u"")},
      {"empty->null", Empty(), 0, VT_NULL, S_OK, Null()},
      {"empty->error", Empty(), 0, VT_ERROR, DISP_E_TYPEMISMATCH, {}},
      {"null->i4", Null(), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null->bstr", Null(), 0, VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"null->bool", Null(), 0, VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"null->dispatch", Null(), 0, VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},
      {"null->null", Null(), 0, VT_NULL, S_OK, Null()},
      {"null->empty", Null(), 0, VT_EMPTY, S_OK, Empty()},
      {"i4->null", I4(1), 0, VT_NULL, DISP_E_TYPEMISMATCH, {}},
      {"i4->empty", I4(1), 0, VT_EMPTY, S_OK, Empty()},

      // Integers: range checks both ends.
      {"i4 32767->i2", I4(32767), 0, VT_I2, S_OK, I2(32767)},
      {"i4 32768->i2", I4(32768), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"i4 -32768->i2", I4(-32768), 0, VT_I2, S_OK, I2(-32768)},
      {"i4 -32769->i2", I4(-32769), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"i2->i4", I2(-5), 0, VT_I4, S_OK, I4(-5)},
      {"i4->r8", I4(INT32_MIN), 0, VT_R8, S_OK, R8(-2147483648.0)},
      {"i4->bstr", I4(-12), 0, VT_BSTR, S_OK, Str(u"-12")},
      {"i2->bstr", I2(32767), 0, VT_BSTR, S_OK, Str(u"32767")},
      {"i4 0->bool", I4(0), 0, VT_BOOL, S_OK, Bool(false)},
      {"i4 5->bool", I4(5), 0, VT_BOOL, S_OK, Bool(true)},
      {"i4->dispatch", I4(1), 0, VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},

      // Reals to integers round half to even; out of range overflows.
      {"2.5->i4", R8(2.5), 0, VT_I4, S_OK, I4(2)},
      {"3.5->i4", R8(3.5), 0, VT_I4, S_OK, I4(4)},
      {"-2.5->i4", R8(-2.5), 0, VT_I4, S_OK, I4(-2)},
      {"-3.5->i4", R8(-3.5), 0, VT_I4, S_OK, I4(-4)},
      {"2.4999->i4", R8(2.4999), 0, VT_I4, S_OK, I4(2)},
      {"2.5001->i2", R8(2.5001), 0, VT_I2, S_OK, I2(3)},
      {"0.5->i2", R8(0.5), 0, VT_I2, S_OK, I2(0)},
      {"32767.5->i2", R8(32767.5), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"-32768.5->i2", R8(-32768.5), 0, VT_I2, S_OK, I2(-32768)},
      {"2147483647.4->i4", R8(2147483647.4), 0, VT_I4, S_OK, I4(INT32_MAX)},
      {"2147483647.5->i4", R8(2147483647.5), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"-2147483648.5->i4", R8(-2147483648.5), 0, VT_I4, S_OK, I4(INT32_MIN)},
      {"-2147483649->i4", R8(-2147483649.0), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"1e300->i4", R8(1e300), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"nan->i4", R8(nan), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"0.5->bool", R8(0.5), 0, VT_BOOL, S_OK, Bool(true)},
      {"1e39->r4", R8(1e39), 0, VT_R4, DISP_E_OVERFLOW, {}},
      {"r4->r8", R4(0.5f), 0, VT_R8, S_OK, R8(0.5)},

      // Reals to text: 15 significant digits, general form, '.' always.
      {"1.5->bstr", R8(1.5), 0, VT_BSTR, S_OK, Str(u"1.5")},
      {"-0.1->bstr", R8(-0.1), 0, VT_BSTR, S_OK, Str(u"-0.1")},
      {"1/3->bstr", R8(1.0 / 3), 0, VT_BSTR, S_OK, Str(u"0.333333333333333")},
      {"1e20->bstr", R8(1e20), 0, VT_BSTR, S_OK, Str(u"1E+20")},
      {"1e-5->bstr", R8(1e-5), 0, VT_BSTR, S_OK, Str(u"1E-05")},
      {"15 digits->bstr", R8(123456789012345.0), 0, VT_BSTR, S_OK, Str(u"123456789012345")},
      {"1e15->bstr", R8(1e15), 0, VT_BSTR, S_OK, Str(u"1E+15")},
      {"-0->bstr", R8(-0.0), 0, VT_BSTR, S_OK, Str(u"0")},
      {"r4->bstr", R4(0.1f), 0, VT_BSTR, S_OK, Str(u"0.1")},

      // BOOL is -1/0 as a number; as text "-1"/"0" unless asked for words.
      {"true->i2", Bool(true), 0, VT_I2, S_OK, I2(-1)},
      {"true->i4", Bool(true), 0, VT_I4, S_OK, I4(-1)},
      {"true->r8", Bool(true), 0, VT_R8, S_OK, R8(-1)},
      {"false->i4", Bool(false), 0, VT_I4, S_OK, I4(0)},
      {"true->bstr", Bool(true), 0, VT_BSTR, S_OK, Str(u"-1")},
      {"false->bstr", Bool(false), 0, VT_BSTR, S_OK, Str(u"0")},
      {"true->bstr alpha", Bool(true), VARIANT_ALPHABOOL, VT_BSTR, S_OK, Str(u"True")},
      {"false->bstr alpha", Bool(false), VARIANT_ALPHABOOL, VT_BSTR, S_OK, Str(u"False")},
      {"true->error", Bool(true), 0, VT_ERROR, DISP_E_TYPEMISMATCH, {}},

      // Text to numbers: decimal only, blanks around allowed.
      {"' 42 '->i4", Str(u" 42 "), 0, VT_I4, S_OK, I4(42)},
      {"'\\t-7'->i2", Str(u"\t-7"), 0, VT_I2, S_OK, I2(-7)},
      {"'+7'->i4", Str(u"+7"), 0, VT_I4, S_OK, I4(7)},
      {"'2.5'->i4", Str(u"2.5"), 0, VT_I4, S_OK, I4(2)},
      {"'1e3'->i4", Str(u"1e3"), 0, VT_I4, S_OK, I4(1000)},
      {"'.5'->r8", Str(u".5"), 0, VT_R8, S_OK, R8(0.5)},
      {"'1.5E-1'->r8", Str(u"1.5E-1"), 0, VT_R8, S_OK, R8(0.15)},
      {"'-2147483648'->i4", Str(u"-2147483648"), 0, VT_I4, S_OK, I4(INT32_MIN)},
      {"'2147483648'->i4", Str(u"2147483648"), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"'40000'->i2", Str(u"40000"), 0, VT_I2, DISP_E_OVERFLOW, {}},
      {"'99999999999999999999'->i4", Str(u"99999999999999999999"), 0, VT_I4, DISP_E_OVERFLOW, {}},
      {"'1e400'->r8", Str(u"1e400"), 0, VT_R8, DISP_E_OVERFLOW, {}},
      {"'1e-400'->r8", Str(u"1e-400"), 0, VT_R8, S_OK, R8(0)},
      {"''->i4", Str(u""), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null bstr->i4", Str({}), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'  '->i4", Str(u"  "), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'abc'->i4", Str(u"abc"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'12abc'->i4", Str(u"12abc"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'1 2'->i4", Str(u"1 2"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'0x10'->i4", Str(u"0x10"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'&H10'->i4", Str(u"&H10"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'1,000'->i4", Str(u"1,000"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'1,5'->r8", Str(u"1,5"), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"'.'->r8", Str(u"."), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"'1e'->r8", Str(u"1e"), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"'--1'->i4", Str(u"--1"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'inf'->r8", Str(u"inf"), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"'nan'->r8", Str(u"nan"), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"'1\\0'->i4", Str(std::u16string_view(u"1\0", 2)), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"'True'->i4", Str(u"True"), 0, VT_I4, DISP_E_TYPEMISMATCH, {}},

      // Text to BOOL: the words in any case, or a number.
      {"'True'->bool", Str(u"True"), 0, VT_BOOL, S_OK, Bool(true)},
      {"'fALSE'->bool", Str(u"fALSE"), 0, VT_BOOL, S_OK, Bool(false)},
      {"' true '->bool", Str(u" true "), 0, VT_BOOL, S_OK, Bool(true)},
      {"'0'->bool", Str(u"0"), 0, VT_BOOL, S_OK, Bool(false)},
      {"'-1'->bool", Str(u"-1"), 0, VT_BOOL, S_OK, Bool(true)},
      {"'0.25'->bool", Str(u"0.25"), 0, VT_BOOL, S_OK, Bool(true)},
      {"'yes'->bool", Str(u"yes"), 0, VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"'truely'->bool", Str(u"truely"), 0, VT_BOOL, DISP_E_TYPEMISMATCH, {}},

      // Text to text copies the whole string.
      {"bstr->bstr", Str(std::u16string_view(u"a\0b", 3)), 0, VT_BSTR, S_OK, Str(std::u16string_view(u"a\0b", 3))},
      {"bstr->error", Str(u"1"), 0, VT_ERROR, DISP_E_TYPEMISMATCH, {}},
      {"bstr->dispatch", Str(u"x"), 0, VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},
      {"bstr->null", Str(u"x"), 0, VT_NULL, DISP_E_TYPEMISMATCH, {}},

      // An SCODE is an I4 and nothing else.
      {"error->i4", Err(DISP_E_PARAMNOTFOUND), 0, VT_I4, S_OK, I4(DISP_E_PARAMNOTFOUND)},
      {"i4->error", I4(E_FAIL), 0, VT_ERROR, S_OK, Err(E_FAIL)},
      {"error->error", Err(E_FAIL), 0, VT_ERROR, S_OK, Err(E_FAIL)},
      {"error->i2", Err(1), 0, VT_I2, DISP_E_TYPEMISMATCH, {}},
      {"error->r8", Err(1), 0, VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"error->bool", Err(1), 0, VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"error->bstr", Err(1), 0, VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"i2->error", I2(1), 0, VT_ERROR, DISP_E_TYPEMISMATCH, {}},

      // Types outside the supported set, and malformed types.
      {"i4->cy", I4(1), 0, VT_CY, DISP_E_BADVARTYPE, {}},
      {"i4->date", I4(1), 0, VT_DATE, DISP_E_BADVARTYPE, {}},
      {"i4->variant", I4(1), 0, VT_VARIANT, DISP_E_BADVARTYPE, {}},
      {"i4->15", I4(1), 0, 15, DISP_E_BADVARTYPE, {}},
      {"i4->array", I4(1), 0, VT_ARRAY | VT_I4, DISP_E_BADVARTYPE, {}},
      {"i4->byref i4", I4(1), 0, VT_BYREF | VT_I4, E_INVALIDARG, {}},
      {"cy->i4", Typed(VT_CY), 0, VT_I4, DISP_E_BADVARTYPE, {}},
      {"15->i4", Typed(15), 0, VT_I4, DISP_E_BADVARTYPE, {}},
      {"variant by value->i4", Typed(VT_VARIANT), 0, VT_I4, DISP_E_BADVARTYPE, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dest starts out owning a BSTR: success must free it (the fixture's live
    // count shows a leak), failure must leave it exactly as it was.
    VARIANT dest = Str(u"previous");
    const BSTR previous = dest.bstrVal;
    const HRESULT hr = VariantChangeType(&dest, &c.src, c.flags, c.vt);
    EXPECT_EQ(hr, c.hr) << "got " << Describe(dest);
    if (SUCCEEDED(c.hr) && SUCCEEDED(hr)) {
      EXPECT_TRUE(SameValue(dest, c.expected)) << "got " << Describe(dest) << ", want " << Describe(c.expected);
    } else if (FAILED(hr)) {
      EXPECT_EQ(dest.vt, VT_BSTR);
      EXPECT_EQ(dest.bstrVal, previous);
    }
    VariantClear(&dest);
    if (c.src.vt == VT_BSTR) VariantClear(&c.src);
    if (c.expected.vt == VT_BSTR) VariantClear(&c.expected);
  }
}

// A by-reference source converts what it points at and leaves the referent
// (and its ownership) alone.
TEST_F(VariantTest, ChangeTypeReadsThroughReferences) {
  LONG l = 1234;
  BSTR text = SysAllocString(u" 77 ");
  VARIANT inner = R8(2.5);
  SHORT s = -3;
  VARIANT inner_ref = Empty();
  inner_ref.vt = VT_BYREF | VT_I2;
  inner_ref.piVal = &s;

  struct Case {
    const char* name;
    VARTYPE src_vt;
    void* ref;
    VARTYPE vt;
    HRESULT hr;
    VARIANT expected;
  } const cases[] = {
      {"i4 ref->bstr", VT_BYREF | VT_I4, &l, VT_BSTR, S_OK, Str(u"1234")},
      {"bstr ref->i4", VT_BYREF | VT_BSTR, &text, VT_I4, S_OK, I4(77)},
      {"bstr ref->bstr", VT_BYREF | VT_BSTR, &text, VT_BSTR, S_OK, Str(u" 77 ")},
      {"variant ref->i2", VT_BYREF | VT_VARIANT, &inner, VT_I2, S_OK, I2(2)},
      {"variant ref to ref->i4", VT_BYREF | VT_VARIANT, &inner_ref, VT_I4, S_OK, I4(-3)},
      {"null ref", VT_BYREF | VT_I4, nullptr, VT_I4, E_INVALIDARG, {}},
      {"empty ref", VT_BYREF | VT_EMPTY, &l, VT_I4, DISP_E_BADVARTYPE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT src = Empty();
    src.vt = c.src_vt;
    src.byref = c.ref;
    VARIANT dest = Empty();
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, c.vt), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_TRUE(SameValue(dest, c.expected)) << Describe(dest);
      // The destination's BSTR is its own, not the referent's.
      if (dest.vt == VT_BSTR) {
        EXPECT_NE(dest.bstrVal, text);
      }
    }
    VariantClear(&dest);
    VARIANT expected = c.expected;
    VariantClear(&expected);
  }
  EXPECT_EQ(BstrView(text), u" 77 ");
  EXPECT_EQ(l, 1234);
  SysFreeString(text);

  // In place: the reference becomes the value.
  VARIANT v = Empty();
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &l;
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_R8), S_OK);
  EXPECT_TRUE(SameValue(v, R8(1234)));
}

TEST_F(VariantTest, ChangeTypeInPlace) {
  VARIANT v = Str(u"  12 ");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the text
  EXPECT_TRUE(SameValue(v, I4(12)));
  v = Str(u"same");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(v.bstrVal), u"same");
  VariantClear(&v);
  v = Str(u"bad");
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(BstrView(v.bstrVal), u"bad");  // untouched on failure
  VariantClear(&v);
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_I4), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_I4), E_INVALIDARG);
}

// ---- objects

TEST_F(VariantTest, DispatchToScalarReadsTheDefaultValue) {
  struct Case {
    const char* name;
    VARIANT value;
    HRESULT invoke_hr;
    USHORT flags;
    VARTYPE vt;
    HRESULT hr;
    VARIANT expected;
    int invokes;
  } cases[] = {
      {"bstr value->i4", Str(u"17"), S_OK, 0, VT_I4, S_OK, I4(17), 1},
      {"i4 value->bstr", I4(5), S_OK, 0, VT_BSTR, S_OK, Str(u"5"), 1},
      {"bool value->bstr alpha", Bool(true), S_OK, VARIANT_ALPHABOOL, VT_BSTR, S_OK, Str(u"True"), 1},
      {"value overflows", I4(70000), S_OK, 0, VT_I2, DISP_E_OVERFLOW, {}, 1},
      {"no value property", Empty(), DISP_E_MEMBERNOTFOUND, 0, VT_I4, DISP_E_MEMBERNOTFOUND, {}, 1},
      {"NOVALUEPROP", I4(5), S_OK, VARIANT_NOVALUEPROP, VT_I4, DISP_E_TYPEMISMATCH, {}, 0},
      {"to empty reads nothing", I4(5), S_OK, 0, VT_EMPTY, S_OK, Empty(), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FakeDispatch obj(c.value, c.invoke_hr);
      VARIANT src = Disp(&obj);
      VARIANT dest = I4(-99);
      EXPECT_EQ(VariantChangeType(&dest, &src, c.flags, c.vt), c.hr);
      if (SUCCEEDED(c.hr)) {
        EXPECT_TRUE(SameValue(dest, c.expected)) << Describe(dest);
      } else {
        EXPECT_TRUE(SameValue(dest, I4(-99)));
      }
      EXPECT_EQ(obj.invokes, c.invokes);
      EXPECT_EQ(obj.refs, 1u);  // conversion holds no reference afterwards
      VariantClear(&dest);
    }
    VariantClear(&c.expected);
  }
}

// An object whose default value is another object does not become a scalar
// (and is not asked again and again).
TEST_F(VariantTest, DefaultValueThatIsAnObjectIsAMismatch) {
  FakeDispatch inner(I4(1));
  FakeDispatch outer(Disp(&inner));
  inner.AddRef();  // owned by outer's value, released when outer goes
  VARIANT src = Disp(&outer);
  VARIANT dest = Empty();
  EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(outer.invokes, 1);
  EXPECT_EQ(inner.invokes, 0);
  EXPECT_EQ(inner.refs, 2u);
  EXPECT_EQ(outer.refs, 1u);
}

TEST_F(VariantTest, ObjectsConvertThroughQueryInterface) {
  FakeDispatch obj;
  FakeDispatch unknown_only(Empty(), S_OK, /*has_dispatch=*/false);
  {
    VARIANT src = Disp(&obj);
    VARIANT dest = Empty();
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(dest.vt, VT_UNKNOWN);
    EXPECT_EQ(obj.refs, 2u);
    ASSERT_EQ(VariantChangeType(&dest, &dest, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(dest.vt, VT_DISPATCH);
    EXPECT_EQ(dest.pdispVal, static_cast<IDispatch*>(&obj));
    EXPECT_EQ(obj.refs, 2u);  // one reference taken, the unknown one released
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(obj.refs, 2u);
    VariantClear(&dest);
    EXPECT_EQ(obj.refs, 1u);
  }
  {
    VARIANT src = Unk(&unknown_only);
    VARIANT dest = Empty();
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_DISPATCH), E_NOINTERFACE);
    EXPECT_EQ(dest.vt, VT_EMPTY);
    EXPECT_EQ(unknown_only.refs, 1u);
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
  }
  {
    // A null object stays a null object; EMPTY becomes one.
    VARIANT src = Disp(nullptr);
    VARIANT dest = Empty();
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(dest.vt, VT_UNKNOWN);
    EXPECT_EQ(dest.punkVal, nullptr);
    EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
    src = Empty();
    ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(dest.vt, VT_DISPATCH);
    EXPECT_EQ(dest.pdispVal, nullptr);
  }
}

// ---- clear and copy

TEST_F(VariantTest, ClearFreesWhatItOwnsAndNothingElse) {
  FakeDispatch obj;
  obj.AddRef();
  VARIANT owned = Disp(&obj);
  ASSERT_EQ(VariantClear(&owned), S_OK);
  EXPECT_EQ(owned.vt, VT_EMPTY);
  EXPECT_EQ(obj.refs, 1u);

  VARIANT text = Str(u"x");
  ASSERT_EQ(VariantClear(&text), S_OK);  // the fixture sees the BSTR freed

  IDispatch* p = &obj;
  VARIANT ref = Empty();
  ref.vt = VT_BYREF | VT_DISPATCH;
  ref.ppdispVal = &p;
  ASSERT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(ref.vt, VT_EMPTY);
  EXPECT_EQ(obj.refs, 1u);

  for (VARTYPE bad : {VARTYPE(15), VARTYPE(VT_VARIANT), VARTYPE(VT_VOID), VARTYPE(VT_BYREF | VT_EMPTY),
                      VARTYPE(VT_ARRAY | VT_I4), VARTYPE(0x1000 | VT_I4), VARTYPE(0xFFFF)}) {
    SCOPED_TRACE(bad);
    VARIANT v = Empty();
    v.vt = bad;
    v.llVal = 0x1234;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(v.vt, bad);
    EXPECT_EQ(v.llVal, 0x1234);
  }
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST_F(VariantTest, CopyIsDeep) {
  VARIANT src = Str(std::u16string_view(u"a\0b\0", 4));
  VARIANT dest = Str(u"old");  // freed by the copy (the fixture counts)
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(BstrView(dest.bstrVal), std::u16string_view(u"a\0b\0", 4));
  // dest == src does nothing.
  ASSERT_EQ(VariantCopy(&src, &src), S_OK);
  EXPECT_EQ(BstrView(src.bstrVal), std::u16string_view(u"a\0b\0", 4));
  VariantClear(&src);
  VariantClear(&dest);

  // A null BSTR copies as null.
  src = Str({});
  src.bstrVal = (SysFreeString(src.bstrVal), nullptr);
  dest = Empty();
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(dest.bstrVal, nullptr);

  FakeDispatch obj;
  src = Disp(&obj);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(obj.refs, 2u);
  // Copying an object over the variant that holds it keeps it alive.
  VARIANT again = dest;
  ASSERT_EQ(VariantCopy(&dest, &again), S_OK);
  EXPECT_EQ(obj.refs, 2u);
  VariantClear(&dest);
  EXPECT_EQ(obj.refs, 1u);

  // A by-reference copy shares the referent and owns nothing.
  LONG l = 5;
  VARIANT ref = Empty();
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &l;
  ASSERT_EQ(VariantCopy(&dest, &ref), S_OK);
  EXPECT_EQ(dest.vt, VT_BYREF | VT_I4);
  EXPECT_EQ(dest.plVal, &l);
}

TEST_F(VariantTest, CopyRefusesBadTypesAndLeavesDestAlone) {
  VARIANT bad = Typed(15);
  VARIANT dest = Str(u"keep");
  EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(BstrView(dest.bstrVal), u"keep");
  VariantClear(&dest);

  // A destination that cannot be cleared is reported, and the copy made for
  // it is not leaked.
  VARIANT src = Str(u"new");
  VARIANT garbage = Typed(15);
  EXPECT_EQ(VariantCopy(&garbage, &src), DISP_E_BADVARTYPE);
  EXPECT_EQ(garbage.vt, 15);
  VariantClear(&src);
  EXPECT_EQ(VariantCopy(nullptr, &src), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&src, nullptr), E_INVALIDARG);
}

TEST_F(VariantTest, CopyIndCopiesTheReferent) {
  FakeDispatch obj;
  IDispatch* p = &obj;
  BSTR text = SysAllocString(u"referent");
  VARIANT inner = I4(9);
  LONG l = 3;
  VARIANT inner_ref = Empty();
  inner_ref.vt = VT_BYREF | VT_I4;
  inner_ref.plVal = &l;
  VARIANT nested_variant_ref = Empty();
  nested_variant_ref.vt = VT_BYREF | VT_VARIANT;
  nested_variant_ref.pvarVal = &inner;

  VARIANT src = Empty();
  VARIANT dest = Empty();

  src.vt = VT_BYREF | VT_DISPATCH;
  src.ppdispVal = &p;
  ASSERT_EQ(VariantCopyInd(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_DISPATCH);
  EXPECT_EQ(obj.refs, 2u);  // the copy holds its own reference
  VariantClear(&dest);
  EXPECT_EQ(obj.refs, 1u);

  src.vt = VT_BYREF | VT_BSTR;
  src.pbstrVal = &text;
  ASSERT_EQ(VariantCopyInd(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_NE(dest.bstrVal, text);
  EXPECT_EQ(BstrView(dest.bstrVal), u"referent");
  VariantClear(&dest);

  src.vt = VT_BYREF | VT_VARIANT;
  src.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(&dest, &src), S_OK);
  EXPECT_TRUE(SameValue(dest, I4(9)));

  // A referenced variant that is itself a reference is followed too.
  src.pvarVal = &inner_ref;
  ASSERT_EQ(VariantCopyInd(&dest, &src), S_OK);
  EXPECT_TRUE(SameValue(dest, I4(3)));

  // ...but a reference to a reference to a variant is malformed.
  src.pvarVal = &nested_variant_ref;
  dest = I4(-1);
  EXPECT_EQ(VariantCopyInd(&dest, &src), E_INVALIDARG);
  EXPECT_TRUE(SameValue(dest, I4(-1)));

  // In place: the reference is replaced by a copy of its referent.
  VARIANT v = Empty();
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &text;
  ASSERT_EQ(VariantCopyInd(&v, &v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_NE(v.bstrVal, text);
  VariantClear(&v);

  // By-value sources are plain copies.
  v = I2(4);
  ASSERT_EQ(VariantCopyInd(&dest, &v), S_OK);
  EXPECT_TRUE(SameValue(dest, I2(4)));

  // A DECIMAL referent is 16 bytes, less than a VARIANT: only those are read
  // (a heap block of exactly that size lets the address sanitizer check).
  auto decimal = std::make_unique<unsigned char[]>(16);
  for (int i = 0; i < 16; ++i) decimal[i] = static_cast<unsigned char>(i + 1);
  src.vt = VT_BYREF | VT_DECIMAL;
  src.byref = decimal.get();
  ASSERT_EQ(VariantCopyInd(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_DECIMAL);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char*>(&dest) + 2, decimal.get() + 2, 14), 0);

  SysFreeString(text);
}

}  // namespace
