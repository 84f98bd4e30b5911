// Test support for the type-library code (tests and the fuzz target only):
// a sample library that uses every feature the format carries, and a walk
// that exercises every query of a loaded library and releases what it gets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/bstr.h"
#include "platform/automation/oaidl.h"
#include "platform/typelib/stdole.h"
#include "platform/typelib/typelib_model.h"

namespace tlb::testing {

// ---- the sample library
inline constexpr GUID kSampleLibId = {0x6B1F0C2A, 0x33D4, 0x4C11, {0x9A, 0x10, 0x21, 0x7E, 0x55, 0x01, 0xA0, 0x01}};
inline constexpr IID kIID_IWidget = {0x6B1F0C2A, 0x33D4, 0x4C11, {0x9A, 0x10, 0x21, 0x7E, 0x55, 0x01, 0xA0, 0x02}};
inline constexpr IID kIID_IWidgetEx = {0x6B1F0C2A, 0x33D4, 0x4C11, {0x9A, 0x10, 0x21, 0x7E, 0x55, 0x01, 0xA0, 0x03}};
inline constexpr IID kDIID_WidgetEvents = {0x6B1F0C2A, 0x33D4, 0x4C11, {0x9A, 0x10, 0x21, 0x7E, 0x55, 0x01, 0xA0, 0x04}};
inline constexpr CLSID kCLSID_Widget = {0x6B1F0C2A, 0x33D4, 0x4C11, {0x9A, 0x10, 0x21, 0x7E, 0x55, 0x01, 0xA0, 0x05}};

// Type indexes (local HREFTYPEs) and imported hrefs of the sample.
inline constexpr HREFTYPE kIWidget = 0, kIWidgetEx = 1, kWidgetEvents = 2, kWidget = 3, kPoint = 4;
inline constexpr HREFTYPE kImportedIDispatch = kImportedHref | 0;
inline constexpr HREFTYPE kImportedIUnknown = kImportedHref | 1;

// One function of the sample: HRESULT-returning, FUNC_DISPATCH when `slot`
// is negative, FUNC_PUREVIRTUAL otherwise.
FuncModel SampleFunc(MEMBERID memid, INVOKEKIND invkind, int16_t slot, const char16_t* name,
                     std::vector<ParamModel> params, std::optional<std::u16string> doc = std::nullopt);

// Every field carries a value that differs from its default, so a field the
// writer or reader drops shows up in a round trip.
TypeLibModel SampleModel();

// ---- walking a loaded library
// Calls every query of ITypeLib and of each ITypeInfo (types, functions,
// names, documentation, referenced types one level deep) and releases
// everything it receives. Returns how many queries succeeded, so callers
// can check that the walk did something.
int WalkTypeLib(ITypeLib* lib);
int WalkTypeInfo(ITypeInfo* ti, bool followRefs);

}  // namespace tlb::testing
