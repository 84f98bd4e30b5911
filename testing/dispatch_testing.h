// Test support for dispatch and the server helpers: a small type library
// (one dual interface, one dispinterface) compiled by idlc from
// testing/dispatch_test.idl, and its registration for this process. Used by
// the unit tests of platform/automation and platform/atl only.
#pragma once

#include "platform/typelib/typelib.h"
#include "testing/dispatch_test.h"  // generated from dispatch_test.idl

namespace dispatch_testing {

// The interfaces are global, as every generated interface is.
using ::DIID_ITestEvents;
using ::IID_ITestCalc;
using ::ITestCalc;
using ::ITestEvents;
using ::LIBID_DispTest;

// Named by no library: an interface whose type information never loads.
inline constexpr IID IID_IUnlisted = {0x6B1C0A13, 0x52E3, 0x4C1D, {0x9A, 0x11, 0x30, 0x7E, 0x21, 0x45, 0xB0, 0x01}};

// Member ids of ITestCalc, as dispatch_test.idl gives them.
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

// The path of the compiled library (build/generated/.../dispatch_test.tlb).
const char* TestLibraryPath();

// Registers the library for this process as LIBID_DispTest 1.0 (once).
HRESULT RegisterTestLibrary();

// The type information of ITestCalc or ITestEvents, from the library file.
HRESULT TestTypeInfo(REFIID iid, ITypeInfo** ppti);

}  // namespace dispatch_testing
