// dispcall's values: the automation VARIANTs that literals written in a
// script stand for, conversions to the types a script names, and the text a
// value prints as.
//
// Compatibility: the printed forms are what shell scripts read back, so
// they stay stable: text prints as itself, numbers in C-locale decimal,
// true/false, "object"/"nothing", errors as 0x-hexadecimal. The typed form
// (-t) prints a value as a literal dispcall reads back: "text" quoted with
// escapes, 5:i2, 1.5:r8, true, empty, null, 0x80020004:error.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/variant.h"
#include "platform/automation/client.h"
#include "tools/dispcall/script.h"

namespace tavrik::dispcall {

// ---- conversions
// `src` (by value or by reference) converted to `vt` into *out, which the
// caller has initialised and which is overwritten only on success (the
// caller clears it afterwards). Integer types are range-checked
// (DISP_E_OVERFLOW) and reals rounded half to even on the way to them;
// other conversions follow VariantChangeType (DISP_E_TYPEMISMATCH, ...).
HRESULT ChangeToType(const VARIANT& src, VARTYPE vt, VARIANT* out);

// The VARIANT a literal (any kind but kPath) stands for, with its ":TYPE"
// applied: untyped integers are VT_I4, or VT_R8 beyond its range; reals
// VT_R8; strings VT_BSTR; missing is VT_ERROR DISP_E_PARAMNOTFOUND, nothing
// a null VT_DISPATCH. false with *error for a value its type cannot hold.
bool LiteralVariant(const Value& v, Variant* out, std::string* error);

// ---- printing
// The text of a value (a by-reference one prints its referent).
std::string FormatValue(const VARIANT& v, bool typed);
// "text" with \" \\ \n \r \t escaped, as a script writes it.
std::string QuoteString(std::string_view utf8);

}  // namespace tavrik::dispcall
