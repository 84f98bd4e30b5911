// What the two C++ generators (header_gen.cpp, client_gen.cpp) share: how a
// type-library type is spelled in C++, how a member is named there, and how
// text from the IDL is quoted so that it can never escape a comment.
#pragma once

#include <string>
#include <string_view>

#include "platform/typelib/typelib_model.h"

namespace idlc::cppgen {

// The name of a local or imported type referenced by href.
std::string TypeName(const tlb::TypeLibModel& lib, HREFTYPE href);
// The C++ spelling of a parameter type: LONG for the contract's long (32
// bits here, unlike C++ long), BSTR, VARIANT, IDispatch*, ITavrikUser*...
std::string CppType(const tlb::TypeLibModel& lib, const tlb::TypeRef& t);
// get_X / put_X / putref_X for properties, the name itself for methods.
std::string VtableName(const tlb::FuncModel& f);
// `{0x..., 0x..., 0x..., {0x.., ...}}`
std::string GuidLiteral(const GUID& g);
// UTF-16 text as a C-escaped, double-quoted, single-line UTF-8 string.
std::string Quote(std::u16string_view text);
std::string Utf8(std::u16string_view text);
// The do-not-edit banner naming the source file (its base name).
std::string Banner(std::string_view sourceName, std::string_view what);

}  // namespace idlc::cppgen
