// Test support for apartments and remoting (tests only): a fresh machine
// root per test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/root_testing.h"

namespace remoting_testing {

using tavrik_testing::FreshRoot;

}  // namespace remoting_testing

// ---- a test interface, its library and an object serving it
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/base/bstr.h"
#include "platform/base/variant.h"
#include "platform/automation/dispatch.h"
#include "platform/rpc/objbase.h"
#include "platform/typelib/stdole.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_registry.h"
#include "platform/typelib/typelib_writer.h"

// The interface is global, as generated interfaces are: a proxy's run-time
// type_info is named after it.
inline constexpr GUID LIBID_RemotingTest = {0x3D7E51A0, 0x6F2B, 0x4B8C, {0x8E, 0x21, 0x5A, 0x90, 0x11, 0x7C, 0x40, 0x01}};
inline constexpr IID IID_ITestThing = {0x3D7E51A0, 0x6F2B, 0x4B8C, {0x8E, 0x21, 0x5A, 0x90, 0x11, 0x7C, 0x40, 0x02}};
// An interface no library describes.
inline constexpr IID IID_INowhere = {0x3D7E51A0, 0x6F2B, 0x4B8C, {0x8E, 0x21, 0x5A, 0x90, 0x11, 0x7C, 0x40, 0x03}};

// Slots 7.. after IDispatch's, in the order of the library below.
struct ITestThing : IDispatch {
  virtual HRESULT Echo(BSTR text, BSTR* result) = 0;
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT Twice(VARIANT* value) = 0;
  virtual HRESULT Mix(SHORT s, DOUBLE d, VARIANT_BOOL b, VARIANT v, DOUBLE* total, BSTR* text) = 0;
  virtual HRESULT Child(ITestThing** child) = 0;
  virtual HRESULT Same(IUnknown* other, VARIANT_BOOL* same) = 0;
  virtual HRESULT CallBack(ITestThing* other, LONG depth, LONG* reached) = 0;
  virtual HRESULT Fail(LONG hr, BSTR* never) = 0;
  virtual HRESULT Caller(LONG* pid) = 0;

 protected:
  ~ITestThing() = default;
};
TAVRIK_INTERFACE_ID(ITestThing, IID_ITestThing);

namespace remoting_testing {

inline tlb::TypeLibModel TestThingModel() {
  using namespace tlb;
  TypeLibModel m;
  m.libid = LIBID_RemotingTest;
  m.verMajor = 1;
  m.name = u"RemotingTestLib";
  m.imports.push_back(ImportLibModel{LIBID_STDOLE2, 2, 0, u"stdole2.tlb"});
  m.importedTypes.push_back(ImportedTypeModel{0, IID_IDispatch, u"IDispatch"});
  TypeModel t;
  t.kind = TKIND_INTERFACE;
  t.guid = IID_ITestThing;
  t.name = u"ITestThing";
  t.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  t.cbSizeVft = 16 * sizeof(void*);
  t.impls.push_back(ImplTypeModel{kImportedHref | 0, 0});
  auto ref = [](std::vector<VARTYPE> chain, HREFTYPE href = 0) { return TypeRef{std::move(chain), href}; };
  auto in = [](const char16_t* n, TypeRef r) { return ParamModel{std::u16string(n), PARAMFLAG_FIN, std::move(r)}; };
  auto out = [](const char16_t* n, TypeRef r) { return ParamModel{std::u16string(n), PARAMFLAG_FOUT, std::move(r)}; };
  auto retval = [](const char16_t* n, TypeRef r) {
    return ParamModel{std::u16string(n), PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, std::move(r)};
  };
  auto fn = [&](MEMBERID id, int16_t slot, const char16_t* name, std::vector<ParamModel> params) {
    FuncModel f;
    f.memid = id;
    f.invkind = INVOKE_FUNC;
    f.funckind = FUNC_PUREVIRTUAL;
    f.vtableSlot = slot;
    f.name = name;
    f.ret = TypeRef{{VT_HRESULT}, 0};
    f.params = std::move(params);
    t.funcs.push_back(std::move(f));
  };
  fn(1, 7, u"Echo", {in(u"text", ref({VT_BSTR})), retval(u"result", ref({VT_PTR, VT_BSTR}))});
  fn(2, 8, u"Add", {in(u"a", ref({VT_I4})), in(u"b", ref({VT_I4})), retval(u"sum", ref({VT_PTR, VT_I4}))});
  fn(3, 9, u"Twice",
     {ParamModel{u"value", PARAMFLAG_FIN | PARAMFLAG_FOUT, ref({VT_PTR, VT_VARIANT})}});
  fn(4, 10, u"Mix",
     {in(u"s", ref({VT_I2})), in(u"d", ref({VT_R8})), in(u"b", ref({VT_BOOL})), in(u"v", ref({VT_VARIANT})),
      out(u"total", ref({VT_PTR, VT_R8})), retval(u"text", ref({VT_PTR, VT_BSTR}))});
  fn(5, 11, u"Child", {retval(u"child", ref({VT_PTR, VT_PTR, VT_USERDEFINED}, 0))});
  fn(6, 12, u"Same", {in(u"other", ref({VT_UNKNOWN})), retval(u"same", ref({VT_PTR, VT_BOOL}))});
  fn(7, 13, u"CallBack",
     {in(u"other", ref({VT_PTR, VT_USERDEFINED}, 0)), in(u"depth", ref({VT_I4})),
      retval(u"reached", ref({VT_PTR, VT_I4}))});
  fn(8, 14, u"Fail", {in(u"hr", ref({VT_I4})), retval(u"never", ref({VT_PTR, VT_BSTR}))});
  fn(9, 15, u"Caller", {retval(u"pid", ref({VT_PTR, VT_I4}))});
  m.types.push_back(std::move(t));
  return m;
}

// Writes the library into the current root and registers it there
// (HKCR\TypeLib and HKCR\Interface), as a server's registration does.
inline void RegisterTestThingLibrary(const std::string& root) {
  const std::vector<uint8_t> image = tlb::WriteTypeLib(TestThingModel());
  const std::string path = root + "/remoting_test.tlb";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
  fclose(f);
  ITypeLib* lib = nullptr;
  const std::u16string wpath(path.begin(), path.end());
  ASSERT_EQ(LoadTypeLib(wpath.c_str(), &lib), S_OK);
  ASSERT_EQ(RegisterTypeLib(lib, wpath.c_str(), nullptr), S_OK);
  lib->Release();
}

// An object serving ITestThing (and IDispatch from the library). Counts the
// live objects, so tests can see that every reference came back.
class Thing final : public ITestThing {
 public:
  static std::atomic<int>& Live() {
    static std::atomic<int> live{0};
    return live;
  }
  Thing() { ++Live(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_ITestThing)) {
      *ppv = static_cast<ITestThing*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT i, LCID, ITypeInfo** pp) override {
    *pp = nullptr;
    if (i != 0) return DISP_E_BADINDEX;
    HRESULT hr = LoadInfo();
    if (SUCCEEDED(hr)) {
      info_->AddRef();
      *pp = info_;
    }
    return hr;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT n, LCID, DISPID* ids) override {
    HRESULT hr = LoadInfo();
    return FAILED(hr) ? hr : DispGetIDsOfNames(info_, names, n, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                 UINT* argErr) override {
    HRESULT hr = LoadInfo();
    return FAILED(hr) ? hr : DispInvoke(static_cast<ITestThing*>(this), info_, id, flags, dp, result, ei, argErr);
  }

  HRESULT Echo(BSTR text, BSTR* result) override {
    std::u16string s(BstrView(text));
    s += u"!";
    *result = SysAllocStringView(s);
    return S_OK;
  }
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT Twice(VARIANT* value) override {
    if (value->vt == VT_I4) {
      value->lVal *= 2;
      return S_OK;
    }
    if (value->vt == VT_BSTR) {
      std::u16string s(BstrView(value->bstrVal));
      SysFreeString(value->bstrVal);
      value->bstrVal = SysAllocStringView(s + s);
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  HRESULT Mix(SHORT s, DOUBLE d, VARIANT_BOOL b, VARIANT v, DOUBLE* total, BSTR* text) override {
    *total = s + d + (b ? 1000 : 0) + (v.vt == VT_I4 ? v.lVal : 0);
    *text = SysAllocStringUtf8(v.vt == VT_BSTR ? BstrToUtf8(v.bstrVal) : std::to_string(v.vt));
    return S_OK;
  }
  HRESULT Child(ITestThing** child) override {
    *child = new Thing;  // one reference, the caller's
    return S_OK;
  }
  HRESULT Same(IUnknown* other, VARIANT_BOOL* same) override {
    IUnknown* mine = nullptr;
    QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&mine));
    *same = other == mine ? VARIANT_TRUE : VARIANT_FALSE;
    mine->Release();
    return S_OK;
  }
  // Calls other->CallBack(this, depth - 1) until depth reaches 0; answers
  // the deepest depth reached (0 when the chain went all the way down).
  HRESULT CallBack(ITestThing* other, LONG depth, LONG* reached) override {
    depthsSeen.push_back(depth);
    if (depth <= 0 || !other) {
      *reached = depth;
      return S_OK;
    }
    return other->CallBack(this, depth - 1, reached);
  }
  HRESULT Fail(LONG hr, BSTR* never) override {
    *never = nullptr;
    return static_cast<HRESULT>(hr);
  }
  HRESULT Caller(LONG* pid) override {
    CALLER_IDENTITY id;
    HRESULT hr = CoGetCallerIdentity(&id);
    *pid = static_cast<LONG>(id.pid);
    return hr;
  }

  std::vector<LONG> depthsSeen;

 private:
  ~Thing() {
    if (info_) info_->Release();
    --Live();
  }
  HRESULT LoadInfo() {
    if (info_) return S_OK;
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadRegTypeLib(LIBID_RemotingTest, 1, 0, 0, &lib);
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(IID_ITestThing, &info_);
    lib->Release();
    return hr;
  }
  std::atomic<ULONG> refs_{1};
  ITypeInfo* info_ = nullptr;
};

// A thread that is an apartment serving `object` through its message loop,
// marshalled into `objref` (a table reference) before the loop starts. Run
// hands it work to do on that thread (posted as a task).
class ServerThread {
 public:
  explicit ServerThread(DWORD mshlflags = MSHLFLAGS_TABLESTRONG) {
    std::promise<void> ready;
    thread_ = std::thread([this, mshlflags, &ready] {
      CoInitialize(nullptr);
      object_ = new Thing;
      marshalResult_ = CoMarshalInterface(&objref_, IID_ITestThing, object_, MSHCTX_LOCAL, nullptr, mshlflags);
      tid_ = GetCurrentThreadId();
      ready.set_value();
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        if (m.message == WM_USER) {
          auto* work = reinterpret_cast<std::function<void()>*>(m.lParam);
          (*work)();
          continue;
        }
        DispatchMessageA(&m);
      }
      object_->Release();
      CoUninitialize();
    });
    ready.get_future().wait();
  }
  ~ServerThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessageA(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  // Runs fn on the server's thread, between two messages, and waits for it.
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    std::function<void()> work = [&] {
      fn();
      done.set_value();
    };
    PostThreadMessageA(tid_, WM_USER, 0, reinterpret_cast<LPARAM>(&work));
    done.get_future().wait();
  }
  const std::vector<BYTE>& objref() const { return objref_; }
  HRESULT marshalResult() const { return marshalResult_; }
  Thing* object() const { return object_; }
  DWORD tid() const { return tid_; }

 private:
  std::thread thread_;
  std::vector<BYTE> objref_;
  HRESULT marshalResult_ = E_FAIL;
  Thing* object_ = nullptr;
  DWORD tid_ = 0;
};

// CoInitialize for a scope.
class Apartment {
 public:
  Apartment() { EXPECT_EQ(CoInitialize(nullptr), S_OK); }
  ~Apartment() { CoUninitialize(); }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
};

}  // namespace remoting_testing
