// DispCallFunc against hand-written vtables, and TypeInfoInvoke against the
// dual interface of a small type library.

#include "platform/automation/dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/dispatch_testing.h"

namespace {

using namespace dispatch_testing;

// ---- DispCallFunc

// An interface whose members take more arguments than there are registers
// for, of every class the System V ABI tells apart.
struct ICallTarget : IUnknown {
  virtual HRESULT Mix(SHORT s, LONG l, DOUBLE d, BSTR b, VARIANT v, VARIANT_BOOL f, LONG* out) = 0;  // slot 3
  virtual LONG Sum(LONG a, LONG b) = 0;                                                               // slot 4
  virtual DOUBLE Half(DOUBLE x) = 0;                                                                  // slot 5
  virtual void Poke(LONG x) = 0;                                                                      // slot 6
  // Seven integer-class and nine SSE-class arguments, then a VARIANT: the
  // last of each class and the VARIANT travel on the stack.
  virtual HRESULT Spill(LONG i1, LONG i2, LONG i3, LONG i4, LONG i5, LONG i6, LONG i7, DOUBLE d1, DOUBLE d2,
                        DOUBLE d3, DOUBLE d4, DOUBLE d5, DOUBLE d6, DOUBLE d7, DOUBLE d8, DOUBLE d9, VARIANT v) = 0;  // 7
  virtual SHORT Neg(SHORT x) = 0;  // slot 8

 protected:
  ~ICallTarget() = default;
};

class CallTarget final : public ICallTarget {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Mix(SHORT s, LONG l, DOUBLE d, BSTR b, VARIANT v, VARIANT_BOOL f, LONG* out) override {
    seen = "s=" + std::to_string(s) + " l=" + std::to_string(l) + " d=" + std::to_string(d) + " b=" +
           BstrToUtf8(b) + " v.vt=" + std::to_string(v.vt) + " v.l=" + std::to_string(v.lVal) +
           " f=" + std::to_string(f);
    *out = 77;
    return S_FALSE;
  }
  LONG Sum(LONG a, LONG b) override { return a + b; }
  DOUBLE Half(DOUBLE x) override { return x / 2; }
  void Poke(LONG x) override { poked = x; }
  HRESULT Spill(LONG i1, LONG i2, LONG i3, LONG i4, LONG i5, LONG i6, LONG i7, DOUBLE d1, DOUBLE d2, DOUBLE d3,
                DOUBLE d4, DOUBLE d5, DOUBLE d6, DOUBLE d7, DOUBLE d8, DOUBLE d9, VARIANT v) override {
    spillInts = i1 + 10 * i2 + 100 * i3 + 1000 * i4 + 10000 * i5 + 100000 * i6 + 1000000 * i7;
    spillDoubles = d1 + d2 + d3 + d4 + d5 + d6 + d7 + d8 + d9;
    spillVariant = v;
    return E_ABORT;
  }
  SHORT Neg(SHORT x) override { return static_cast<SHORT>(-x); }

  std::string seen;
  LONG poked = 0;
  LONG spillInts = 0;
  DOUBLE spillDoubles = 0;
  VARIANT spillVariant{};
};

constexpr ULONG_PTR Slot(int n) { return static_cast<ULONG_PTR>(n) * sizeof(void*); }

VARIANT I4(LONG v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I4;
  r.lVal = v;
  return r;
}
VARIANT I2(SHORT v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_I2;
  r.iVal = v;
  return r;
}
VARIANT R8(DOUBLE v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_R8;
  r.dblVal = v;
  return r;
}
VARIANT Bool(bool v) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BOOL;
  r.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}
// The caller frees it (VariantClear).
VARIANT Str(std::u16string_view s) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BSTR;
  r.bstrVal = SysAllocStringView(s);
  return r;
}
VARIANT Missing() {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_ERROR;
  r.scode = DISP_E_PARAMNOTFOUND;
  return r;
}
VARIANT Ref(VARTYPE vt, void* p) {
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | vt;
  r.byref = p;
  return r;
}

TEST(DispCallFunc, PassesEveryArgumentClassAndReturnsTheMembersValue) {
  CallTarget t;
  BSTR b = SysAllocString(u"text");
  LONG out = 0;
  VARIANT a[] = {I2(-3), I4(100000), R8(2.5), {}, I4(0), Bool(true), Ref(VT_I4, &out)};
  a[3].vt = VT_BSTR;
  a[3].bstrVal = b;
  a[4].lVal = 4242;
  VARTYPE vts[] = {VT_I2, VT_I4, VT_R8, VT_BSTR, VT_VARIANT, VT_BOOL, VT_BYREF | VT_I4};
  VARIANTARG* ptrs[] = {&a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]};
  VARIANT r;
  ASSERT_EQ(DispCallFunc(static_cast<ICallTarget*>(&t), Slot(3), CC_STDCALL, VT_HRESULT, 7, vts, ptrs, &r), S_OK);
  EXPECT_EQ(r.vt, VT_HRESULT);
  EXPECT_EQ(r.scode, S_FALSE);
  EXPECT_EQ(t.seen, "s=-3 l=100000 d=2.500000 b=text v.vt=3 v.l=4242 f=-1");
  EXPECT_EQ(out, 77);
  SysFreeString(b);
}

TEST(DispCallFunc, StackArgumentsAndReturnTypes) {
  CallTarget t;
  ICallTarget* itf = &t;
  {
    SCOPED_TRACE("spilled integers, doubles and a VARIANT");
    std::vector<VARIANT> a;
    for (LONG i = 1; i <= 7; ++i) a.push_back(I4(i));
    for (int i = 1; i <= 9; ++i) a.push_back(R8(i * 0.5));
    VARIANT v = I4(0);
    v.vt = VT_I8;
    v.llVal = 0x1122334455667788;
    a.push_back(v);
    std::vector<VARTYPE> vts(7, VT_I4);
    vts.insert(vts.end(), 9, VT_R8);
    vts.push_back(VT_VARIANT);
    std::vector<VARIANTARG*> ptrs;
    for (auto& x : a) ptrs.push_back(&x);
    VARIANT r;
    ASSERT_EQ(DispCallFunc(itf, Slot(7), CC_CDECL, VT_ERROR, 17, vts.data(), ptrs.data(), &r), S_OK);
    EXPECT_EQ(r.scode, E_ABORT);
    EXPECT_EQ(t.spillInts, 7654321);
    EXPECT_DOUBLE_EQ(t.spillDoubles, 22.5);
    EXPECT_EQ(t.spillVariant.vt, VT_I8);
    EXPECT_EQ(t.spillVariant.llVal, 0x1122334455667788);
  }
  {
    SCOPED_TRACE("long, double, short and void results");
    VARIANT a = I4(40), b = I4(2);
    VARTYPE vts[] = {VT_I4, VT_I4};
    VARIANTARG* ptrs[] = {&a, &b};
    VARIANT r;
    ASSERT_EQ(DispCallFunc(itf, Slot(4), CC_STDCALL, VT_I4, 2, vts, ptrs, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
    VARIANT d = R8(5);
    VARTYPE dvt = VT_R8;
    VARIANTARG* dp = &d;
    ASSERT_EQ(DispCallFunc(itf, Slot(5), CC_STDCALL, VT_R8, 1, &dvt, &dp, &r), S_OK);
    EXPECT_EQ(r.vt, VT_R8);
    EXPECT_DOUBLE_EQ(r.dblVal, 2.5);
    VARIANT s = I2(7);
    VARTYPE svt = VT_I2;
    VARIANTARG* sp = &s;
    ASSERT_EQ(DispCallFunc(itf, Slot(8), CC_STDCALL, VT_I2, 1, &svt, &sp, &r), S_OK);
    EXPECT_EQ(r.iVal, -7);
    VARIANT p = I4(9);
    VARTYPE pvt = VT_I4;
    VARIANTARG* pp = &p;
    ASSERT_EQ(DispCallFunc(itf, Slot(6), CC_STDCALL, VT_EMPTY, 1, &pvt, &pp, &r), S_OK);
    EXPECT_EQ(r.vt, VT_EMPTY);
    EXPECT_EQ(t.poked, 9);
  }
}

TEST(DispCallFunc, RefusesWhatItCannotCall) {
  CallTarget t;
  VARIANT a = I4(1);
  VARIANTARG* ptrs[] = {&a};
  VARTYPE good[] = {VT_I4};
  VARTYPE decimal[] = {VT_DECIMAL};
  struct Case {
    const char* name;
    void* instance;
    ULONG_PTR oVft;
    CALLCONV cc;
    VARTYPE ret;
    VARTYPE* vts;
    HRESULT want;
  } cases[] = {
      {"null instance", nullptr, Slot(6), CC_STDCALL, VT_EMPTY, good, E_INVALIDARG},
      {"offset inside a slot", static_cast<ICallTarget*>(&t), Slot(6) + 2, CC_STDCALL, VT_EMPTY, good, E_INVALIDARG},
      {"fastcall", static_cast<ICallTarget*>(&t), Slot(6), CC_FASTCALL, VT_EMPTY, good, E_INVALIDARG},
      {"argument type", static_cast<ICallTarget*>(&t), Slot(6), CC_STDCALL, VT_EMPTY, decimal, DISP_E_BADVARTYPE},
      {"VARIANT result", static_cast<ICallTarget*>(&t), Slot(6), CC_STDCALL, VT_VARIANT, good, DISP_E_BADVARTYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT r = I4(5);
    EXPECT_EQ(DispCallFunc(c.instance, c.oVft, c.cc, c.ret, 1, c.vts, ptrs, &r), c.want);
    EXPECT_EQ(r.vt, VT_EMPTY);
  }
  EXPECT_EQ(t.poked, 0);
}

// ---- TypeInfoInvoke

// ITestCalc written by hand, without the server helpers: counts references
// and records what its members received.
class Calc final : public ITestCalc {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_ITestCalc)) {
      *ppv = static_cast<ITestCalc*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  HRESULT get_Value(LONG* r) override {
    *r = value;
    return S_OK;
  }
  HRESULT Add(LONG a, LONG b, LONG* r) override {
    *r = a + b;
    return S_OK;
  }
  HRESULT get_Name(BSTR* r) override {
    *r = SysAllocStringView(name);
    return S_OK;
  }
  HRESULT put_Name(BSTR v) override {
    name = BstrView(v);
    return S_OK;
  }
  HRESULT Echo(VARIANT v, VARIANT* r) override {
    echoed = v.vt;
    return VariantCopy(r, &v);
  }
  HRESULT Fail(LONG code) override { return code; }
  HRESULT Opt(LONG a, VARIANT b, LONG* r) override {
    optSecond = b;
    *r = a + (b.vt == VT_I4 ? 100 * b.lVal : 0);
    return S_OK;
  }
  HRESULT Twice(LONG* x) override {
    *x *= 2;
    return S_OK;
  }
  HRESULT Concat(BSTR a, BSTR b, BSTR* r) override {
    *r = SysAllocStringView(std::u16string(BstrView(a)) + std::u16string(BstrView(b)));
    return S_OK;
  }
  HRESULT get_Self(IDispatch** r) override {
    *r = this;
    AddRef();
    return S_OK;
  }
  HRESULT Peer(ITestCalc* other, LONG* r) override { return other ? other->get_Value(r) : E_POINTER; }
  HRESULT Mixed(SHORT s, DOUBLE d, VARIANT_BOOL f, LONG l, DOUBLE* r) override {
    *r = s + d + (f == VARIANT_TRUE ? 1000 : 0) + l;
    return S_OK;
  }

  long refs = 1;
  LONG value = 42;
  std::u16string name = u"calc";
  VARTYPE echoed = VT_EMPTY;
  VARIANT optSecond{};
};

// Answers IDispatch only, and records the one Invoke it receives.
class Recorder final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IDispatch)) return E_NOINTERFACE;
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    memid = id;
    iidNull = IsEqualIID(riid, IID_NULL);
    wFlags = flags;
    params = dp;
    if (result) *result = I4(id * 10);
    return S_OK;
  }
  long refs = 1;
  DISPID memid = DISPID_UNKNOWN;
  bool iidNull = false;
  WORD wFlags = 0;
  DISPPARAMS* params = nullptr;
};

class TypeInfoInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TestTypeInfo(IID_ITestCalc, &ti_), S_OK);
    bstrs_ = BstrLiveCount();
  }
  void TearDown() override {
    if (ti_) ti_->Release();
    EXPECT_EQ(calc_.refs, 1) << "references on the object are balanced";
    EXPECT_EQ(BstrLiveCount(), bstrs_) << "every BSTR made for a call was freed";
  }

  // Calls memid with args given in declaration order (reversed into rgvarg
  // here) and named arguments after them.
  HRESULT Call(DISPID memid, WORD flags, std::vector<VARIANT> args, VARIANT* result = nullptr,
               std::vector<DISPID> named = {}, std::vector<VARIANT> namedArgs = {}) {
    std::vector<VARIANT> rg(namedArgs.begin(), namedArgs.end());
    rg.insert(rg.end(), args.rbegin(), args.rend());
    DISPPARAMS dp{rg.empty() ? nullptr : rg.data(), named.empty() ? nullptr : named.data(),
                  static_cast<UINT>(rg.size()), static_cast<UINT>(named.size())};
    argErr_ = 12345;
    std::memset(&excep_, 0, sizeof(excep_));
    HRESULT hr = TypeInfoInvoke(ti_, static_cast<ITestCalc*>(&calc_), memid, flags, &dp, result, &excep_, &argErr_);
    for (auto& v : rg) VariantClear(&v);
    return hr;
  }

  ITypeInfo* ti_ = nullptr;
  Calc calc_;
  long bstrs_ = 0;
  UINT argErr_ = 0;
  EXCEPINFO excep_{};
};

TEST_F(TypeInfoInvokeTest, MethodsAndPropertyGetsWithRetval) {
  struct Case {
    const char* name;
    DISPID memid;
    WORD flags;
    std::vector<VARIANT> args;
    LONG want;
  };
  const WORD either = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
  std::vector<Case> cases = {
      {"method", kIdAdd, DISPATCH_METHOD, {I4(2), I4(3)}, 5},
      {"method reached with METHOD|PROPERTYGET", kIdAdd, either, {I4(2), I4(3)}, 5},
      {"property get", kIdValue, DISPATCH_PROPERTYGET, {}, 42},
      {"property reached with METHOD|PROPERTYGET", kIdValue, either, {}, 42},
      {"short converted for a long", kIdAdd, DISPATCH_METHOD, {I2(-7), I4(10)}, 3},
      {"text converted for a long", kIdAdd, DISPATCH_METHOD, {Str(u"40"), I4(2)}, 42},
      {"by-reference argument read for [in]", kIdAdd, DISPATCH_METHOD, {Ref(VT_I4, &calc_.value), I4(1)}, 43},
      {"optional VARIANT omitted", kIdOpt, DISPATCH_METHOD, {I4(5)}, 5},
      {"optional VARIANT passed as missing", kIdOpt, DISPATCH_METHOD, {I4(5), Missing()}, 5},
      {"optional VARIANT given", kIdOpt, DISPATCH_METHOD, {I4(5), I4(2)}, 205},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT r = I4(-1);
    ASSERT_EQ(Call(c.memid, c.flags, c.args, &r), S_OK);
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, c.want);
  }
  EXPECT_EQ(calc_.optSecond.vt, VT_I4);
}

TEST_F(TypeInfoInvokeTest, VariantParameterPassesThroughUnconverted) {
  LONG referent = 9;
  struct Case {
    const char* name;
    VARIANT arg;
  } cases[] = {{"short", I2(3)}, {"by reference", Ref(VT_I4, &referent)}, {"text", Str(u"x")}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT r;
    ASSERT_EQ(Call(kIdEcho, DISPATCH_METHOD, {c.arg}, &r), S_OK);
    EXPECT_EQ(calc_.echoed, c.arg.vt);
    EXPECT_EQ(r.vt, c.arg.vt);
    VariantClear(&r);
  }
}

TEST_F(TypeInfoInvokeTest, ArgumentErrors) {
  struct Case {
    const char* name;
    DISPID memid;
    WORD flags;
    std::vector<VARIANT> args;
    HRESULT want;
    UINT argErr;  // 12345: left alone
  };
  std::vector<Case> cases = {
      {"too few", kIdAdd, DISPATCH_METHOD, {I4(1)}, DISP_E_BADPARAMCOUNT, 12345},
      {"too many", kIdAdd, DISPATCH_METHOD, {I4(1), I4(2), I4(3)}, DISP_E_BADPARAMCOUNT, 12345},
      {"too many for a property", kIdValue, DISPATCH_PROPERTYGET, {I4(1)}, DISP_E_BADPARAMCOUNT, 12345},
      // rgvarg is reversed: the first argument is at the highest index.
      {"first argument not a number", kIdAdd, DISPATCH_METHOD, {Str(u"x"), I4(2)}, DISP_E_TYPEMISMATCH, 1},
      {"second argument not a number", kIdAdd, DISPATCH_METHOD, {I4(2), Str(u"y")}, DISP_E_TYPEMISMATCH, 0},
      {"short overflows", kIdMixed, DISPATCH_METHOD, {I4(70000), R8(0), Bool(false), I4(0)}, DISP_E_OVERFLOW, 3},
      {"missing required argument", kIdAdd, DISPATCH_METHOD, {Missing(), I4(2)}, DISP_E_PARAMNOTOPTIONAL, 1},
      {"[in, out] needs a reference", kIdTwice, DISPATCH_METHOD, {I4(2)}, DISP_E_TYPEMISMATCH, 0},
      {"reference of another type", kIdTwice, DISPATCH_METHOD, {Ref(VT_I2, &calc_.value)}, DISP_E_TYPEMISMATCH, 0},
      {"no such member", 99, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 12345},
      {"read-only property put", kIdValue, DISPATCH_PROPERTYPUT, {I4(1)}, DISP_E_MEMBERNOTFOUND, 12345},
      {"property as method", kIdValue, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, 12345},
      {"put without its named value", kIdName, DISPATCH_PROPERTYPUT, {Str(u"n")}, DISP_E_PARAMNOTFOUND, 12345},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT r = I4(-1);
    EXPECT_EQ(Call(c.memid, c.flags, c.args, &r), c.want);
    EXPECT_EQ(argErr_, c.argErr);
    if (!(c.flags & DISPATCH_PROPERTYPUT)) {
      EXPECT_EQ(r.vt, VT_EMPTY) << "the result is cleared on failure";
    }
  }
  EXPECT_EQ(calc_.name, u"calc");
}

TEST_F(TypeInfoInvokeTest, NamedArguments) {
  {
    SCOPED_TRACE("property put names its value DISPID_PROPERTYPUT");
    ASSERT_EQ(Call(kIdName, DISPATCH_PROPERTYPUT, {}, nullptr, {DISPID_PROPERTYPUT}, {Str(u"renamed")}), S_OK);
    EXPECT_EQ(calc_.name, u"renamed");
    VARIANT r;
    ASSERT_EQ(Call(kIdName, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(BstrView(r.bstrVal), u"renamed");
    VariantClear(&r);
  }
  {
    SCOPED_TRACE("a parameter named by its position");
    VARIANT r;
    // Mixed(s, d, f, l): s positional, l and f named.
    ASSERT_EQ(Call(kIdMixed, DISPATCH_METHOD, {I2(1), R8(0.5)}, &r, {3, 2}, {I4(20), Bool(true)}), S_OK);
    EXPECT_DOUBLE_EQ(r.dblVal, 1021.5);
  }
  struct Case {
    const char* name;
    std::vector<VARIANT> positional;
    std::vector<DISPID> named;
    std::vector<VARIANT> namedArgs;
    HRESULT want;
    UINT argErr;
  };
  std::vector<Case> cases = {
      {"unknown position", {I4(1)}, {7}, {I4(2)}, DISP_E_PARAMNOTFOUND, 0},
      {"names the retval", {I4(1)}, {2}, {I4(2)}, DISP_E_PARAMNOTFOUND, 0},
      {"names a positional one", {I4(1)}, {1, 0}, {I4(2), I4(3)}, DISP_E_PARAMNOTFOUND, 1},
      {"DISPID_PROPERTYPUT on a method", {I4(1)}, {DISPID_PROPERTYPUT}, {I4(2)}, DISP_E_PARAMNOTFOUND, 0},
      {"leaves a required one out", {}, {1}, {I4(2)}, DISP_E_PARAMNOTOPTIONAL, 12345},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT r;
    EXPECT_EQ(Call(kIdAdd, DISPATCH_METHOD, c.positional, &r, c.named, c.namedArgs), c.want);
    EXPECT_EQ(argErr_, c.argErr);
  }
}

TEST_F(TypeInfoInvokeTest, OutParametersAndOwnership) {
  {
    SCOPED_TRACE("[in, out] writes through the caller's reference");
    LONG x = 21;
    ASSERT_EQ(Call(kIdTwice, DISPATCH_METHOD, {Ref(VT_I4, &x)}), S_OK);
    EXPECT_EQ(x, 42);
  }
  {
    SCOPED_TRACE("BSTR arguments and result");
    VARIANT r;
    ASSERT_EQ(Call(kIdConcat, DISPATCH_METHOD, {Str(u"ab"), Str(u"cd")}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    EXPECT_EQ(BstrView(r.bstrVal), u"abcd");
    VariantClear(&r);
  }
  {
    SCOPED_TRACE("arguments converted to BSTR are freed");
    VARIANT r;
    ASSERT_EQ(Call(kIdConcat, DISPATCH_METHOD, {I4(12), I2(0)}, &r), S_OK);
    EXPECT_EQ(BstrView(r.bstrVal), u"120");
    VariantClear(&r);
  }
  {
    SCOPED_TRACE("a result nobody asked for is freed");
    ASSERT_EQ(Call(kIdConcat, DISPATCH_METHOD, {Str(u"ab"), Str(u"cd")}, nullptr), S_OK);
    ASSERT_EQ(Call(kIdSelf, DISPATCH_PROPERTYGET, {}, nullptr), S_OK);
  }
  {
    SCOPED_TRACE("an object result carries one reference");
    VARIANT r;
    ASSERT_EQ(Call(kIdSelf, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_DISPATCH);
    EXPECT_EQ(r.pdispVal, static_cast<IDispatch*>(&calc_));
    EXPECT_EQ(calc_.refs, 2);
    VariantClear(&r);
  }
}

TEST_F(TypeInfoInvokeTest, InterfaceParameterIsQueriedForItsInterface) {
  Calc other;
  other.value = 7;
  Recorder stranger;
  VARIANT r;
  VARIANT asDispatch;
  VariantInit(&asDispatch);
  asDispatch.vt = VT_DISPATCH;
  asDispatch.pdispVal = &other;
  VARIANT asUnknown = asDispatch;
  asUnknown.vt = VT_UNKNOWN;
  // Call() clears its arguments: give each its own reference.
  other.AddRef();
  ASSERT_EQ(Call(kIdPeer, DISPATCH_METHOD, {asDispatch}, &r), S_OK);
  EXPECT_EQ(r.lVal, 7);
  other.AddRef();
  ASSERT_EQ(Call(kIdPeer, DISPATCH_METHOD, {asUnknown}, &r), S_OK);
  EXPECT_EQ(r.lVal, 7);
  VARIANT wrong;
  VariantInit(&wrong);
  wrong.vt = VT_DISPATCH;
  wrong.pdispVal = &stranger;
  stranger.AddRef();
  EXPECT_EQ(Call(kIdPeer, DISPATCH_METHOD, {wrong}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr_, 0u);
  EXPECT_EQ(other.refs, 1);
  EXPECT_EQ(stranger.refs, 1);
}

TEST_F(TypeInfoInvokeTest, ConversionsToShortDoubleAndBool) {
  VARIANT r;
  ASSERT_EQ(Call(kIdMixed, DISPATCH_METHOD, {I4(3), Str(u"0.25"), I4(1), I2(-4)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_R8);
  EXPECT_DOUBLE_EQ(r.dblVal, 3 + 0.25 + 1000 - 4);
}

TEST_F(TypeInfoInvokeTest, FailingMemberGivesExceptionWithItsCode) {
  VARIANT r = I4(1);
  EXPECT_EQ(Call(kIdFail, DISPATCH_METHOD, {I4(E_INVALIDARG)}, &r), DISP_E_EXCEPTION);
  EXPECT_EQ(excep_.scode, E_INVALIDARG);
  EXPECT_EQ(excep_.bstrDescription, nullptr);
  EXPECT_EQ(r.vt, VT_EMPTY);
  // Without an EXCEPINFO the answer is the same.
  VARIANT arg = I4(E_FAIL);
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  UINT argErr = 0;
  EXPECT_EQ(TypeInfoInvoke(ti_, static_cast<ITestCalc*>(&calc_), kIdFail, DISPATCH_METHOD, &dp, nullptr, nullptr,
                           &argErr),
            DISP_E_EXCEPTION);
  // A success code other than S_OK is success.
  EXPECT_EQ(Call(kIdFail, DISPATCH_METHOD, {I4(S_FALSE)}, &r), S_OK);
}

TEST_F(TypeInfoInvokeTest, MalformedCallsAreRefused) {
  VARIANT arg = I4(1);
  DISPID named = 0;
  DISPPARAMS noArray{nullptr, nullptr, 1, 0};
  DISPPARAMS tooManyNamed{&arg, &named, 1, 2};
  DISPPARAMS good{&arg, nullptr, 0, 0};
  UINT e = 0;
  EXPECT_EQ(TypeInfoInvoke(ti_, &calc_, kIdValue, DISPATCH_PROPERTYGET, &noArray, nullptr, nullptr, &e),
            E_INVALIDARG);
  EXPECT_EQ(TypeInfoInvoke(ti_, &calc_, kIdValue, DISPATCH_PROPERTYGET, &tooManyNamed, nullptr, nullptr, &e),
            E_INVALIDARG);
  EXPECT_EQ(TypeInfoInvoke(ti_, nullptr, kIdValue, DISPATCH_PROPERTYGET, &good, nullptr, nullptr, &e), E_INVALIDARG);
  EXPECT_EQ(TypeInfoInvoke(nullptr, &calc_, kIdValue, DISPATCH_PROPERTYGET, &good, nullptr, nullptr, &e),
            E_INVALIDARG);
  EXPECT_EQ(TypeInfoInvoke(ti_, &calc_, kIdValue, DISPATCH_PROPERTYGET, nullptr, nullptr, nullptr, &e), E_INVALIDARG);
}

TEST(TypeInfoInvokeDispinterface, ForwardsToTheInstancesInvoke) {
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(TestTypeInfo(DIID_ITestEvents, &ti), S_OK);
  Recorder sink;
  VARIANT arg = I4(5);
  DISPPARAMS dp{&arg, nullptr, 1, 0};
  VARIANT r;
  UINT e = 0;
  EXPECT_EQ(TypeInfoInvoke(ti, static_cast<IDispatch*>(&sink), 2, DISPATCH_METHOD, &dp, &r, nullptr, &e), S_OK);
  EXPECT_EQ(sink.memid, 2);
  EXPECT_TRUE(sink.iidNull);
  EXPECT_EQ(sink.wFlags, DISPATCH_METHOD);
  EXPECT_EQ(sink.params, &dp);
  EXPECT_EQ(r.lVal, 20);
  ti->Release();
}

TEST(DispInvoke, IsTypeInfoInvokeAndNamesResolveWithoutCase) {
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(TestTypeInfo(IID_ITestCalc, &ti), S_OK);
  Calc calc;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  UINT e = 0;
  ASSERT_EQ(DispInvoke(static_cast<ITestCalc*>(&calc), ti, kIdValue, DISPATCH_PROPERTYGET, &none, &r, nullptr, &e),
            S_OK);
  EXPECT_EQ(r.lVal, 42);
  OLECHAR name[] = u"cONCAT";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(DispGetIDsOfNames(ti, names, 1, &id), S_OK);
  EXPECT_EQ(id, kIdConcat);
  ti->Release();
}

}  // namespace
