// The built-in standard automation library (LIBID_STDOLE2, version 2.0,
// "stdole"): IUnknown, IDispatch and IEnumVARIANT with their standard IIDs,
// vtable slots and member signatures. LoadRegTypeLib serves it for
// LIBID_STDOLE2 2.0, so dual interfaces of other libraries can import
// IDispatch from it exactly as they import it from stdole2.tlb on Windows.
//
// Compatibility: type names, IIDs, member ids (0x60000000 for IUnknown's
// members, 0x60010000 onward for the rest), slots and flags are those of the
// standard library; idlc and the remoting layer rely on them.
#pragma once

#include "platform/typelib/typelib_model.h"

namespace tlb {

// ---- the library
// The model, built once and never changed; indexes of its types below.
const TypeLibModel& StdOleModel();

constexpr HREFTYPE kStdOleIUnknown = 0;
constexpr HREFTYPE kStdOleIDispatch = 1;
constexpr HREFTYPE kStdOleIEnumVARIANT = 2;

}  // namespace tlb
