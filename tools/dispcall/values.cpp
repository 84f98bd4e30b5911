// dispcall's literals, conversions and printed forms.

#include "tools/dispcall/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/base/errors.h"

namespace tavrik::dispcall {

namespace {

using Int128 = __int128;

// Integer types VariantChangeType does not convert to or from here.
bool IsOwnIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IsIntegerType(VARTYPE vt) { return IsOwnIntegerType(vt) || vt == VT_I2 || vt == VT_I4; }

// The integer a by-value integral VARIANT holds.
Int128 IntegerOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return static_cast<int8_t>(v.bVal);
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return static_cast<uint16_t>(v.iVal);
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI4: case VT_UINT: return static_cast<uint32_t>(v.lVal);
    case VT_I8: return v.llVal;
    case VT_UI8: return static_cast<uint64_t>(v.llVal);
    default: return 0;
  }
}

bool RangeOf(VARTYPE vt, Int128* lo, Int128* hi) {
  switch (vt) {
    case VT_I1: *lo = INT8_MIN; *hi = INT8_MAX; return true;
    case VT_UI1: *lo = 0; *hi = UINT8_MAX; return true;
    case VT_I2: *lo = INT16_MIN; *hi = INT16_MAX; return true;
    case VT_UI2: *lo = 0; *hi = UINT16_MAX; return true;
    case VT_I4: case VT_INT: *lo = INT32_MIN; *hi = INT32_MAX; return true;
    case VT_UI4: case VT_UINT: *lo = 0; *hi = UINT32_MAX; return true;
    case VT_I8: *lo = INT64_MIN; *hi = INT64_MAX; return true;
    case VT_UI8: *lo = 0; *hi = UINT64_MAX; return true;
    default: return false;
  }
}

void StoreInteger(VARTYPE vt, Int128 n, VARIANT* out) {
  VARIANT r;
  VariantInit(&r);
  r.vt = vt;
  switch (vt) {
    case VT_I1: case VT_UI1: r.bVal = static_cast<uint8_t>(n); break;
    case VT_I2: case VT_UI2: r.iVal = static_cast<int16_t>(static_cast<uint16_t>(n)); break;
    case VT_I4: case VT_INT: case VT_UI4: case VT_UINT: r.lVal = static_cast<int32_t>(static_cast<uint32_t>(n)); break;
    default: r.llVal = static_cast<int64_t>(static_cast<uint64_t>(n)); break;
  }
  *out = r;
}

// A source VariantChangeType understands: own integer types become VT_I4
// when they fit, else VT_R8.
VARIANT Portable(const VARIANT& v) {
  if (!IsOwnIntegerType(v.vt)) return v;
  const Int128 n = IntegerOf(v);
  VARIANT r;
  VariantInit(&r);
  if (n >= INT32_MIN && n <= INT32_MAX) {
    r.vt = VT_I4;
    r.lVal = static_cast<int32_t>(n);
  } else {
    r.vt = VT_R8;
    r.dblVal = static_cast<double>(n);
  }
  return r;
}

HRESULT ToInteger(const VARIANT& src, VARTYPE vt, VARIANT* out) {
  Int128 lo = 0, hi = 0;
  RangeOf(vt, &lo, &hi);
  Int128 n = 0;
  if (IsIntegerType(src.vt)) {
    n = IntegerOf(src);
  } else if (src.vt == VT_ERROR && (vt == VT_I4 || vt == VT_UI4)) {
    n = vt == VT_I4 ? Int128(src.scode) : Int128(static_cast<uint32_t>(src.scode));
  } else {
    VARIANT real;
    VariantInit(&real);
    const HRESULT hr = VariantChangeType(&real, &src, 0, VT_R8);
    if (FAILED(hr)) return hr;
    // Round half to even, as automation conversions do.
    const double d = std::nearbyint(real.dblVal);
    if (!std::isfinite(d) || d < -1.8e19 || d > 1.9e19) return DISP_E_OVERFLOW;
    n = static_cast<Int128>(d);
  }
  if (n < lo || n > hi) return DISP_E_OVERFLOW;
  StoreInteger(vt, n, out);
  return S_OK;
}

// The shortest text that reads back as the same double: plain digits for
// everyday magnitudes (3000000000, 0.25), exponent form beyond them.
std::string FormatReal(double d) {
  char buf[400];
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-5 && a < 1e21);
  const auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

std::string Hex32(uint32_t x) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", x);
  return buf;
}

bool ParseIntegerText(const std::string& text, Int128* out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = negative ? -Int128(magnitude) : Int128(magnitude);
  return true;
}

}  // namespace

HRESULT ChangeToType(const VARIANT& src, VARTYPE vt, VARIANT* out) {
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = VariantCopyInd(&value, &src);  // a by-reference source: its referent
  if (FAILED(hr)) return hr;
  VARIANT result;
  VariantInit(&result);
  if (IsIntegerType(vt)) {
    hr = ToInteger(value, vt, &result);
  } else if (vt == VT_ERROR && IsIntegerType(value.vt)) {
    // An SCODE is written as its 32 bits, 0x80020004 as readily as -2147352572.
    const Int128 n = IntegerOf(value);
    if (n < INT32_MIN || n > UINT32_MAX) {
      hr = DISP_E_OVERFLOW;
    } else {
      result.vt = VT_ERROR;
      result.scode = static_cast<SCODE>(static_cast<uint32_t>(n));
    }
  } else {
    const VARIANT portable = Portable(value);
    hr = VariantChangeType(&result, &portable, 0, vt);
  }
  VariantClear(&value);
  if (SUCCEEDED(hr)) *out = result;
  return hr;
}

bool LiteralVariant(const Value& v, Variant* out, std::string* error) {
  VARIANT base;
  VariantInit(&base);
  switch (v.kind) {
    case Value::Kind::kInteger: {
      Int128 n = 0;
      if (!ParseIntegerText(v.text, &n)) {
        *error = "the number " + v.text + " is too large";
        return false;
      }
      if (!v.type && n >= INT32_MIN && n <= INT32_MAX) {
        base.vt = VT_I4;
        base.lVal = static_cast<int32_t>(n);
      } else if (!v.type) {
        base.vt = VT_R8;
        base.dblVal = static_cast<double>(n);
      } else if (*v.type == VT_BSTR) {
        base.vt = VT_BSTR;  // as written, not as a double would print it
        base.bstrVal = SysAllocStringUtf8(v.text);
      } else if (n >= INT64_MIN && n <= INT64_MAX) {
        base.vt = VT_I8;
        base.llVal = static_cast<int64_t>(n);
      } else {
        base.vt = VT_UI8;
        base.llVal = static_cast<int64_t>(static_cast<uint64_t>(n));
      }
      break;
    }
    case Value::Kind::kReal: {
      double d = 0;
      const auto [p, ec] = std::from_chars(v.text.data() + (v.text[0] == '+'), v.text.data() + v.text.size(), d);
      if (ec != std::errc() || p != v.text.data() + v.text.size() || !std::isfinite(d)) {
        *error = "the number " + v.text + " is out of range";
        return false;
      }
      if (v.type && *v.type == VT_BSTR) {
        base.vt = VT_BSTR;
        base.bstrVal = SysAllocStringUtf8(v.text);
      } else {
        base.vt = VT_R8;
        base.dblVal = d;
      }
      break;
    }
    case Value::Kind::kString:
    case Value::Kind::kWord:
      base.vt = VT_BSTR;
      base.bstrVal = SysAllocStringUtf8(v.text);
      break;
    case Value::Kind::kBool:
      base.vt = VT_BOOL;
      base.boolVal = v.boolValue ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case Value::Kind::kEmpty:
      break;
    case Value::Kind::kNull:
      base.vt = VT_NULL;
      break;
    case Value::Kind::kNothing:
    case Value::Kind::kMissing:
      if (v.type) {
        *error = std::string(v.kind == Value::Kind::kNothing ? "nothing" : "missing") + " takes no type";
        return false;
      }
      if (v.kind == Value::Kind::kNothing) {
        base.vt = VT_DISPATCH;
        base.pdispVal = nullptr;
      } else {
        base.vt = VT_ERROR;
        base.scode = DISP_E_PARAMNOTFOUND;
      }
      break;
    case Value::Kind::kPath:
      *error = "a variable is not a literal";
      return false;
  }
  if (base.vt == VT_BSTR && !base.bstrVal) {
    *error = "out of memory";
    return false;
  }
  if (v.type && *v.type != base.vt) {
    VARIANT typed;
    VariantInit(&typed);
    const HRESULT hr = ChangeToType(base, *v.type, &typed);
    if (FAILED(hr)) {
      VariantClear(&base);
      const char* name = TypeName(*v.type);
      const std::string shown = v.kind == Value::Kind::kString ? QuoteString(v.text)
                                : v.text.empty()                ? std::string("the value")
                                                                : v.text;
      *error = "cannot make " + shown + " a value of type " + (name ? name : "?") + ": " + DescribeHResult(hr);
      return false;
    }
    VariantClear(&base);
    base = typed;
  }
  out->Attach(base);
  return true;
}

std::string QuoteString(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatValue(const VARIANT& in, bool typed) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(VariantCopyInd(&v, &in))) return "<vt " + std::to_string(in.vt) + ">";
  std::string text;
  const char* suffix = typed ? TypeName(v.vt) : nullptr;
  switch (v.vt) {
    case VT_EMPTY: text = typed ? "empty" : ""; break;
    case VT_NULL: text = "null"; break;
    case VT_BSTR:
      text = typed ? QuoteString(BstrToUtf8(v.bstrVal)) : BstrToUtf8(v.bstrVal);
      suffix = nullptr;
      break;
    case VT_BOOL:
      text = v.boolVal != VARIANT_FALSE ? "true" : "false";
      suffix = nullptr;
      break;
    case VT_R4: text = FormatReal(v.fltVal); break;
    case VT_R8: text = FormatReal(v.dblVal); break;
    case VT_ERROR: text = Hex32(static_cast<uint32_t>(v.scode)); break;
    case VT_DISPATCH:
    case VT_UNKNOWN: text = v.punkVal ? "object" : "nothing"; break;
    default:
      if (IsIntegerType(v.vt)) {
        const Int128 n = IntegerOf(v);
        text = n < 0 ? "-" + std::to_string(static_cast<uint64_t>(-n)) : std::to_string(static_cast<uint64_t>(n));
      } else {
        text = "<vt " + std::to_string(v.vt) + ">";
        suffix = nullptr;
      }
  }
  VariantClear(&v);
  if (suffix) text += std::string(":") + suffix;
  return text;
}

}  // namespace tavrik::dispcall
