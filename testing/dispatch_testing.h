// Test support for dispatch and the server helpers: a small type library
// (one dual interface, one dispinterface) built as a model, the C++
// declaration of its dual interface, and its registration for this process.
// Used by the unit tests of platform/automation and platform/atl only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_writer.h"

namespace dispatch_testing {

inline constexpr GUID LIBID_DispTest = {0x6B1C0A10, 0x52E3, 0x4C1D, {0x9A, 0x11, 0x30, 0x7E, 0x21, 0x45, 0xB0, 0x01}};
inline constexpr IID IID_ITestCalc = {0x6B1C0A11, 0x52E3, 0x4C1D, {0x9A, 0x11, 0x30, 0x7E, 0x21, 0x45, 0xB0, 0x01}};
inline constexpr IID DIID_ITestEvents = {0x6B1C0A12, 0x52E3, 0x4C1D, {0x9A, 0x11, 0x30, 0x7E, 0x21, 0x45, 0xB0, 0x01}};
// Named by no library: an interface whose type information never loads.
inline constexpr IID IID_IUnlisted = {0x6B1C0A13, 0x52E3, 0x4C1D, {0x9A, 0x11, 0x30, 0x7E, 0x21, 0x45, 0xB0, 0x01}};

// Member ids of ITestCalc.
enum : DISPID {
  kIdValue = 0,   // propget Value([out, retval] long*)
  kIdAdd = 1,     // Add([in] long a, [in] long b, [out, retval] long* r)
  kIdName = 2,    // propget/propput Name (BSTR)
  kIdEcho = 3,    // Echo([in] VARIANT v, [out, retval] VARIANT* r): r = copy of v as received
  kIdFail = 4,    // Fail([in] long code): returns code as its HRESULT
  kIdOpt = 5,     // Opt([in] long a, [in, optional] VARIANT b, [out, retval] long* r)
  kIdTwice = 6,   // Twice([in, out] long* x): doubles *x
  kIdConcat = 7,  // Concat([in] BSTR a, [in] BSTR b, [out, retval] BSTR* r)
  kIdSelf = 8,    // propget Self([out, retval] IDispatch** r)
  kIdPeer = 9,    // Peer([in] ITestCalc* other, [out, retval] long* r): other's Value
  kIdMixed = 10,  // Mixed([in] short s, [in] double d, [in] VARIANT_BOOL f, [in] long l, [out, retval] double* r)
};

// Slots follow IDispatch's seven, in declaration order.
struct ITestCalc : IDispatch {
  virtual HRESULT get_Value(LONG* r) = 0;
  virtual HRESULT Add(LONG a, LONG b, LONG* r) = 0;
  virtual HRESULT get_Name(BSTR* r) = 0;
  virtual HRESULT put_Name(BSTR v) = 0;
  virtual HRESULT Echo(VARIANT v, VARIANT* r) = 0;
  virtual HRESULT Fail(LONG code) = 0;
  virtual HRESULT Opt(LONG a, VARIANT b, LONG* r) = 0;
  virtual HRESULT Twice(LONG* x) = 0;
  virtual HRESULT Concat(BSTR a, BSTR b, BSTR* r) = 0;
  virtual HRESULT get_Self(IDispatch** r) = 0;
  virtual HRESULT Peer(ITestCalc* other, LONG* r) = 0;
  virtual HRESULT Mixed(SHORT s, DOUBLE d, VARIANT_BOOL f, LONG l, DOUBLE* r) = 0;

 protected:
  ~ITestCalc() = default;
};

}  // namespace dispatch_testing

TAVRIK_INTERFACE_ID(dispatch_testing::ITestCalc, dispatch_testing::IID_ITestCalc);

namespace dispatch_testing {

inline tlb::TypeLibModel TestModel() {
  using namespace tlb;
  constexpr HREFTYPE kIDispatch = kImportedHref | 0;
  constexpr HREFTYPE kITestCalc = 0;
  auto vt = [](VARTYPE t) { return TypeRef{{t}, 0}; };
  auto ptr = [](VARTYPE t) { return TypeRef{{VT_PTR, t}, 0}; };
  auto in = [](const char16_t* n, TypeRef t) { return ParamModel{n, PARAMFLAG_FIN, std::move(t)}; };
  auto retval = [](const char16_t* n, TypeRef t) {
    return ParamModel{n, static_cast<USHORT>(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL), std::move(t)};
  };
  auto fn = [&](MEMBERID id, INVOKEKIND kind, int16_t slot, const char16_t* name, std::vector<ParamModel> params) {
    FuncModel f;
    f.memid = id;
    f.invkind = kind;
    f.vtableSlot = slot;
    f.name = name;
    f.ret = vt(VT_HRESULT);
    f.params = std::move(params);
    return f;
  };

  TypeLibModel m;
  m.libid = LIBID_DispTest;
  m.verMajor = 1;
  m.name = u"DispTestLib";
  m.imports.push_back(ImportLibModel{LIBID_STDOLE2, 2, 0, u"stdole2.tlb"});
  m.importedTypes.push_back(ImportedTypeModel{0, IID_IDispatch, u"IDispatch"});

  TypeModel calc;
  calc.kind = TKIND_INTERFACE;
  calc.guid = IID_ITestCalc;
  calc.name = u"ITestCalc";
  calc.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  calc.cbSizeVft = 19 * sizeof(void*);
  calc.impls.push_back(ImplTypeModel{kIDispatch, 0});
  ParamModel optB{u"b", static_cast<USHORT>(PARAMFLAG_FIN | PARAMFLAG_FOPT), vt(VT_VARIANT)};
  ParamModel inoutX{u"x", static_cast<USHORT>(PARAMFLAG_FIN | PARAMFLAG_FOUT), ptr(VT_I4)};
  calc.funcs = {
      fn(kIdValue, INVOKE_PROPERTYGET, 7, u"Value", {retval(u"r", ptr(VT_I4))}),
      fn(kIdAdd, INVOKE_FUNC, 8, u"Add", {in(u"a", vt(VT_I4)), in(u"b", vt(VT_I4)), retval(u"r", ptr(VT_I4))}),
      fn(kIdName, INVOKE_PROPERTYGET, 9, u"Name", {retval(u"r", ptr(VT_BSTR))}),
      fn(kIdName, INVOKE_PROPERTYPUT, 10, u"Name", {ParamModel{std::nullopt, PARAMFLAG_FIN, vt(VT_BSTR)}}),
      fn(kIdEcho, INVOKE_FUNC, 11, u"Echo", {in(u"v", vt(VT_VARIANT)), retval(u"r", ptr(VT_VARIANT))}),
      fn(kIdFail, INVOKE_FUNC, 12, u"Fail", {in(u"code", vt(VT_I4))}),
      fn(kIdOpt, INVOKE_FUNC, 13, u"Opt", {in(u"a", vt(VT_I4)), optB, retval(u"r", ptr(VT_I4))}),
      fn(kIdTwice, INVOKE_FUNC, 14, u"Twice", {inoutX}),
      fn(kIdConcat, INVOKE_FUNC, 15, u"Concat",
         {in(u"a", vt(VT_BSTR)), in(u"b", vt(VT_BSTR)), retval(u"r", ptr(VT_BSTR))}),
      fn(kIdSelf, INVOKE_PROPERTYGET, 16, u"Self", {retval(u"r", TypeRef{{VT_PTR, VT_DISPATCH}, 0})}),
      fn(kIdPeer, INVOKE_FUNC, 17, u"Peer",
         {in(u"other", TypeRef{{VT_PTR, VT_USERDEFINED}, kITestCalc}), retval(u"r", ptr(VT_I4))}),
      fn(kIdMixed, INVOKE_FUNC, 18, u"Mixed",
         {in(u"s", vt(VT_I2)), in(u"d", vt(VT_R8)), in(u"f", vt(VT_BOOL)), in(u"l", vt(VT_I4)),
          retval(u"r", ptr(VT_R8))}),
  };
  calc.funcs[6].cParamsOpt = 1;
  m.types.push_back(std::move(calc));

  TypeModel events;
  events.kind = TKIND_DISPATCH;
  events.guid = DIID_ITestEvents;
  events.name = u"ITestEvents";
  events.cbSizeVft = 7 * sizeof(void*);
  events.impls.push_back(ImplTypeModel{kIDispatch, 0});
  FuncModel ping = fn(1, INVOKE_FUNC, -1, u"Ping", {});
  ping.funckind = FUNC_DISPATCH;
  FuncModel pong = fn(2, INVOKE_FUNC, -1, u"Pong", {in(u"n", vt(VT_I4))});
  pong.funckind = FUNC_DISPATCH;
  events.funcs = {ping, pong};
  m.types.push_back(std::move(events));
  return m;
}

// Writes the library to a temporary file once and registers it for this
// process as LIBID_DispTest 1.0.
inline HRESULT RegisterTestLibrary() {
  static const HRESULT result = [] {
    std::vector<uint8_t> image = tlb::WriteTypeLib(TestModel());
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/disptest-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) return E_FAIL;
    const bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    if (!ok) return E_FAIL;
    HRESULT hr = RegisterTypeLibForProcess(LIBID_DispTest, 1, 0, path);
    // The loader may read the file lazily; it is removed when the process ends.
    static std::string keep = path;
    std::atexit([] { unlink(keep.c_str()); });
    return hr;
  }();
  return result;
}

// The type information of ITestCalc or ITestEvents, straight from the model.
inline HRESULT TestTypeInfo(REFIID iid, ITypeInfo** ppti) {
  *ppti = nullptr;
  ITypeLib* lib = nullptr;
  HRESULT hr = CreateTypeLibFromModel(TestModel(), &lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(iid, ppti);
  lib->Release();
  return hr;
}

}  // namespace dispatch_testing
