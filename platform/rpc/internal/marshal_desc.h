// What the marshaller knows about an interface: for every vtable slot, how
// its parameters travel. Built once per IID from the interface's type
// information (found through the registry: FindTypeInfoForIID), or built in
// for the standard interfaces whose members the type-library types cannot
// describe (arrays, REFIID, iid_is): IUnknown, IDispatch, IClassFactory,
// ISupportErrorInfo, the connection-point interfaces and the standard
// enumerators. An interface derived from IDispatch gets IDispatch's slots
// as IDispatch itself has them, so each of its four members works through
// the derived interface's proxy as through an IDispatch proxy.
// Internal to platform/rpc; proxy.cpp makes run-time vtables from it,
// stub.cpp calls real vtables with it.
//
// Compatibility: the parameter rules of the automation marshaller: [in]
// values go to the callee, [out] and [in, out] values come back, the callee's
// HRESULT is the call's result. Types: the automation scalars, BSTR,
// VARIANT, IUnknown*, IDispatch* and pointers to registered interfaces, by
// value or through one pointer; enums travel as 32-bit integers. A member
// with anything else (SAFEARRAY, records, C strings, a return type other
// than HRESULT) answers E_NOTIMPL through a proxy, as does a slot the type
// information leaves undescribed.
#pragma once

#include <ffi.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/automation/oaidl.h"

namespace tavrik::com {

// ---- parameter types
enum class ValueType : uint8_t {
  kI1, kUI1, kI2, kUI2, kI4, kUI4, kI8, kUI8, kR4, kR8, kBool, kError, kDate, kCy,
  kBstr,
  kVariant,
  kInterface,        // an interface pointer of `iid` (IID_IUnknown, IID_IDispatch or a registered one)
  kIid,              // a GUID: REFIID for [in], IID* for [out]
  kInterfaceIidIs,   // void** [out]: an interface of the IID in parameter `iidParam`
  kVariantArray,     // VARIANT* [out]: `sizeParam` elements, filled as `lengthParam` says
  kConnectDataArray, // CONNECTDATA* [out], sized as kVariantArray
  kConnectionPointArray,  // IConnectionPoint** [out], sized as kVariantArray
  kNoAggregation,    // IUnknown* [in] that must be null (a controlling outer object cannot cross)
};

struct ParamDesc {
  ValueType type = ValueType::kI4;
  bool in = true;
  bool out = false;
  bool byRef = false;  // the C parameter is a pointer to the value
  IID iid = IID_NULL;  // kInterface
  int8_t sizeParam = -1;    // arrays: the [in] element count
  int8_t lengthParam = -1;  // arrays: the [out] count filled (may be a null pointer)
  int8_t iidParam = -1;     // kInterfaceIidIs
};

// ---- methods
enum class MethodKind : uint8_t {
  kGeneric,         // marshalled parameter by parameter
  kQueryInterface,  // slot 0
  kAddRef,          // slot 1: counted locally
  kRelease,         // slot 2: counted locally
  kGetTypeInfo,     // IDispatch slot 4
  kGetIDsOfNames,   // IDispatch slot 5
  kInvoke,          // IDispatch slot 6
  kUnsupported,     // answers E_NOTIMPL
};

struct MethodDesc {
  MethodKind kind = MethodKind::kUnsupported;
  std::vector<ParamDesc> params;
  // For kGeneric: the signature of the proxy's closure (this, params...)
  // returning HRESULT. Prepared once; lives as long as the description.
  ffi_cif cif{};
  std::vector<ffi_type*> ffiTypes;
};

// ---- interfaces
struct InterfaceDesc {
  IID iid = IID_NULL;
  std::string name;             // for diagnostics and the vtable's type_info
  bool dispatchBased = false;   // slots 3..6 are IDispatch's
  std::vector<MethodDesc> methods;  // by vtable slot
  // The run-time type_info a proxy's vtable carries, so that code compiled
  // with the vptr sanitizer sees an object of the interface's own type.
  const std::type_info* rtti = nullptr;
};

// The description of riid, built on first use and kept for the life of the
// process (proxies' vtables point into it). REGDB_E_IIDNOTREG when riid is
// neither built in nor registered with a type library; the type library's
// failure (TYPE_E_LIBNOTREGISTERED, ...) when it cannot be loaded;
// E_NOINTERFACE when the type information is not an interface.
HRESULT GetInterfaceDesc(REFIID riid, const InterfaceDesc** out);

// The ffi type of a VARIANT passed by value: three 8-byte integers.
ffi_type* VariantFfiType();

}  // namespace tavrik::com
