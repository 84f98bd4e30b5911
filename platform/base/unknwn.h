// The root interfaces of the object model, IUnknown and IDispatch, with the
// dispatch records (DISPPARAMS, EXCEPINFO) and constants that VARIANT and
// late-bound callers need.
//
// Compatibility: vtable layout is the COM one on the Itanium C++ ABI: the
// first word of an interface pointer is the vtable, and slots run in
// declaration order from 0 (QueryInterface, AddRef, Release, then IDispatch's
// four). Interfaces therefore have no virtual destructor (it would take two
// slots); they get a protected non-virtual one. Implementation classes may
// add a virtual destructor: it lands after every interface slot.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/base/types.h"

// ---- interface identity
// InterfaceIdOf<I>::value is I's IID; every interface declaration specialises
// it with TAVRIK_INTERFACE_ID, so templates can write IidOf<I>().
template <class I>
struct InterfaceIdOf;
#define TAVRIK_INTERFACE_ID(I, iid)                 \
  template <>                                       \
  struct InterfaceIdOf<I> {                         \
    static constexpr const IID& value = iid;        \
  }
template <class I>
constexpr const IID& IidOf() {
  return InterfaceIdOf<I>::value;
}

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};
TAVRIK_INTERFACE_ID(IUnknown, IID_IUnknown);

// ---- dispatch records
struct VARIANT;
using VARIANTARG = VARIANT;
struct ITypeInfo;
using BSTR = OLECHAR*;

struct DISPPARAMS {
  VARIANTARG* rgvarg;          // arguments in reverse order (last first)
  DISPID* rgdispidNamedArgs;   // DISPIDs of the named arguments
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr DISPID DISPID_NEWENUM = -4;
constexpr DISPID DISPID_EVALUATE = -5;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;

 protected:
  ~IDispatch() = default;
};
TAVRIK_INTERFACE_ID(IDispatch, IID_IDispatch);
