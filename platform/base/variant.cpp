// VARIANT operations: init, clear, copy, copy through references and type
// change, with OLE Automation's ownership rules:
//   - a VT_BSTR variant owns its BSTR; a VT_DISPATCH/VT_UNKNOWN variant owns
//     one reference on its object;
//   - a VT_BYREF variant owns nothing: the referent belongs to whoever set it.
//
// Conversions (VariantChangeType) cover the types late-bound dispatch meets:
// EMPTY, NULL, I2, I4, R4, R8, BOOL, BSTR, ERROR, DISPATCH, UNKNOWN and
// references to them. Other valid types answer DISP_E_BADVARTYPE.
//
// Locale: text <-> number conversions always use '.' as the decimal point and
// no digit grouping, whatever LCID is passed and whatever the C locale is. The
// system only exchanges numbers in the invariant form, and a console that set
// a user locale must not change how the server parses arguments.
#include "platform/base/variant.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr size_t kDecimalSize = 16;

// True for a base type (no flags) that may appear in a VARIANT by value.
bool IsValueType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR:
    case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Whether vt is a variant type this layer can hold. Arrays are not supported
// (nothing in the system passes a SAFEARRAY), so they count as invalid here.
bool IsValidVariantType(VARTYPE vt) {
  if (vt & ~(VT_BYREF | VT_TYPEMASK)) return false;  // VT_ARRAY, VT_VECTOR, reserved bits
  const VARTYPE base = vt & VT_TYPEMASK;
  if (vt & VT_BYREF) {
    if (base == VT_EMPTY || base == VT_NULL) return false;
    return base == VT_VARIANT || IsValueType(base);
  }
  return IsValueType(base);
}

// Moves src into dest without touching reference counts (dest is assumed to
// own nothing, src is left empty).
void MoveVariant(VARIANT* dest, VARIANT* src) {
  std::memcpy(static_cast<void*>(dest), src, sizeof(VARIANT));
  src->vt = VT_EMPTY;
}

// A by-value copy of v: a new BSTR, an added reference; any other type is a
// plain bit copy (by-reference variants copy the pointer and own nothing).
HRESULT CopyInto(VARIANT* out, const VARIANT& v) {
  std::memcpy(static_cast<void*>(out), &v, sizeof(VARIANT));
  switch (v.vt) {
    case VT_BSTR:
      if (v.bstrVal != nullptr) {
        out->bstrVal = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal));
        if (out->bstrVal == nullptr) {
          out->vt = VT_EMPTY;
          return E_OUTOFMEMORY;
        }
      }
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (v.punkVal != nullptr) v.punkVal->AddRef();
      break;
    default:
      break;
  }
  return S_OK;
}

// Reads the value a by-reference variant points at into a by-value variant
// that shares (does not own) the referent's BSTR or object. Follows one
// VT_VARIANT reference and, inside it, one more plain reference.
HRESULT Deref(const VARIANT& v, VARIANT* out) {
  VariantInit(out);
  if (!(v.vt & VT_BYREF)) {
    std::memcpy(static_cast<void*>(out), &v, sizeof(VARIANT));
    return S_OK;
  }
  if (v.byref == nullptr) return E_INVALIDARG;
  const VARTYPE base = v.vt & VT_TYPEMASK;
  switch (base) {
    case VT_VARIANT: {
      const VARIANT& inner = *v.pvarVal;
      if (inner.vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;  // not allowed to nest
      if (!IsValidVariantType(inner.vt)) return DISP_E_BADVARTYPE;
      return Deref(inner, out);
    }
    case VT_I2: out->iVal = *v.piVal; break;
    case VT_I4: out->lVal = *v.plVal; break;
    case VT_R4: out->fltVal = *static_cast<const FLOAT*>(v.byref); break;
    case VT_R8: out->dblVal = *v.pdblVal; break;
    case VT_BOOL: out->boolVal = *v.pboolVal; break;
    case VT_ERROR: out->scode = *v.pscode; break;
    case VT_BSTR: out->bstrVal = *v.pbstrVal; break;
    case VT_DISPATCH: out->pdispVal = *v.ppdispVal; break;
    case VT_UNKNOWN: out->punkVal = *v.ppunkVal; break;
    case VT_UI1: out->bVal = *v.pbVal; break;
    case VT_I1: std::memcpy(&out->bVal, v.byref, 1); break;
    case VT_UI2: std::memcpy(&out->iVal, v.byref, 2); break;
    case VT_UI4: case VT_INT: case VT_UINT: std::memcpy(&out->lVal, v.byref, 4); break;
    case VT_I8: case VT_UI8: case VT_CY: case VT_DATE: std::memcpy(&out->llVal, v.byref, 8); break;
    case VT_DECIMAL:
      // A 16-byte DECIMAL lies over the start of the VARIANT, its first word
      // (reserved in a DECIMAL) taking the place of the type tag.
      std::memcpy(static_cast<void*>(out), v.byref, kDecimalSize);
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out->vt = base;
  return S_OK;
}

// ---- numbers

// A numeric value on its way between types: exact for integers, double for
// everything else.
struct Number {
  bool is_int;
  int64_t i;
  double d;
};

Number IntNumber(int64_t v) { return {true, v, 0.0}; }
Number RealNumber(double v) { return {false, 0, v}; }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Parses decimal text: optional sign, digits with an optional '.' fraction
// (at least one digit), optional exponent. Surrounding blanks are allowed;
// anything else (hex, grouping, currency, embedded zero) is a type mismatch.
HRESULT ParseNumber(std::u16string_view text, Number* out) {
  std::u16string_view s = Trim(text);
  std::string ascii;
  ascii.reserve(s.size());
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  if (negative) ascii.push_back('-');
  size_t int_digits = 0, frac_digits = 0;
  // Decimal position of the first significant digit, to tell overflow from
  // underflow when the value is out of range.
  long long magnitude = 0;
  bool seen_significant = false;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    if (s[i] != u'0') seen_significant = true;
    if (seen_significant) ++magnitude;
    ascii.push_back(static_cast<char>(s[i++]));
    ++int_digits;
  }
  if (i < s.size() && s[i] == u'.') {
    ascii.push_back('.');
    ++i;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      if (!seen_significant) {
        if (s[i] != u'0') seen_significant = true;
        else --magnitude;
      }
      ascii.push_back(static_cast<char>(s[i++]));
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return DISP_E_TYPEMISMATCH;
  long long exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      exp_negative = s[i] == u'-';
      ascii.push_back(static_cast<char>(s[i++]));
    }
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');  // saturate
      ascii.push_back(static_cast<char>(s[i++]));
      ++exp_digits;
    }
    if (exp_digits == 0) return DISP_E_TYPEMISMATCH;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;

  // Whole numbers without fraction or exponent stay exact when they fit.
  if (frac_digits == 0 && ascii.find('e') == std::string::npos) {
    int64_t v;
    auto [p, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
    if (ec == std::errc() && p == ascii.data() + ascii.size()) {
      *out = IntNumber(v);
      return S_OK;
    }
  }
  double d;
  auto [p, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (!seen_significant || magnitude + exponent <= 0) {
      *out = RealNumber(negative ? -0.0 : 0.0);  // underflow: as close to zero as it gets
      return S_OK;
    }
    return DISP_E_OVERFLOW;
  }
  if (ec != std::errc() || p != ascii.data() + ascii.size()) return DISP_E_TYPEMISMATCH;
  *out = RealNumber(d);
  return S_OK;
}

// An integer in [lo, hi] from a Number; reals round half to even (OLE
// Automation's rule: 2.5 -> 2, 3.5 -> 4, -2.5 -> -2).
HRESULT ToInteger(const Number& n, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v;
  if (n.is_int) {
    v = n.i;
  } else {
    if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
    const double r = std::nearbyint(n.d);  // default rounding mode: to nearest, ties to even
    if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return DISP_E_OVERFLOW;
    v = static_cast<int64_t>(r);
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  *out = v;
  return S_OK;
}

double ToDouble(const Number& n) { return n.is_int ? static_cast<double>(n.i) : n.d; }

bool IsNonZero(const Number& n) { return n.is_int ? n.i != 0 : n.d != 0.0; }

// Text of a real with `digits` significant digits, in the general form
// ("1.5", "1E+20", "1E-05"), upper-case exponent as Automation writes it.
std::string FormatReal(double d, int digits) {
  if (d == 0.0) return "0";  // also drops the sign of -0
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, digits);
  if (ec != std::errc()) return "NaN";  // cannot happen with 64 bytes
  std::string s(buf, p);
  for (char& c : s) {
    if (c == 'e') c = 'E';
  }
  return s;
}

HRESULT MakeBstr(std::string_view ascii, VARIANT* out) {
  BSTR b = SysAllocStringUtf8(ascii);
  if (b == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The numeric value of a by-value scalar source, or the conversion's error.
HRESULT NumberOf(const VARIANT& s, Number* n) {
  switch (s.vt) {
    case VT_EMPTY: *n = IntNumber(0); return S_OK;
    case VT_I2: *n = IntNumber(s.iVal); return S_OK;
    case VT_I4: *n = IntNumber(s.lVal); return S_OK;
    case VT_R4: *n = RealNumber(s.fltVal); return S_OK;
    case VT_R8: *n = RealNumber(s.dblVal); return S_OK;
    case VT_BOOL: *n = IntNumber(s.boolVal != VARIANT_FALSE ? -1 : 0); return S_OK;
    case VT_BSTR: return ParseNumber(BstrView(s.bstrVal), n);
    case VT_NULL:
    case VT_ERROR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT ChangeValue(const VARIANT& s, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out);

// The default value of an object (its DISPID_VALUE property), converted to vt.
HRESULT ConvertDefaultValue(IDispatch* disp, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
  if (disp == nullptr) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  EXCEPINFO excep = {};
  UINT arg_err = 0;
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value, &excep, &arg_err);
  // The object may have filled in exception details; they are ours to free.
  SysFreeString(excep.bstrSource);
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrHelpFile);
  if (FAILED(hr)) {
    VariantClear(&value);
    return hr;
  }
  // The value of a value is not read again: an object whose default value is
  // another object cannot be turned into a scalar.
  VARIANT plain;
  hr = Deref(value, &plain);
  if (SUCCEEDED(hr)) hr = ChangeValue(plain, lcid, flags | VARIANT_NOVALUEPROP, vt, out);
  VariantClear(&value);
  return hr;
}

// Converts a by-value source s into a fresh `out` of type vt. `out` is only
// written on success. s's BSTR or object is not owned by s here (it may
// belong to a referent); everything put into `out` is newly owned.
HRESULT ChangeValue(const VARIANT& s, LCID lcid, USHORT flags, VARTYPE vt, VARIANT* out) {
  VARIANT r;
  VariantInit(&r);
  HRESULT hr = S_OK;

  // Objects to scalars go through the default value.
  if (s.vt == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY) {
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    return ConvertDefaultValue(s.pdispVal, lcid, flags, vt, out);
  }

  switch (vt) {
    case VT_EMPTY:
      // Anything can be dropped to "no value".
      break;

    case VT_NULL:
      if (s.vt != VT_NULL && s.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      break;

    case VT_I2:
    case VT_I4: {
      if (s.vt == VT_ERROR) {
        // An SCODE is a 32-bit integer; it converts to VT_I4 and nothing narrower.
        if (vt != VT_I4) return DISP_E_TYPEMISMATCH;
        r.lVal = s.scode;
        break;
      }
      Number n;
      if (FAILED(hr = NumberOf(s, &n))) return hr;
      int64_t v;
      if (vt == VT_I2) {
        if (FAILED(hr = ToInteger(n, INT16_MIN, INT16_MAX, &v))) return hr;
        r.iVal = static_cast<SHORT>(v);
      } else {
        if (FAILED(hr = ToInteger(n, INT32_MIN, INT32_MAX, &v))) return hr;
        r.lVal = static_cast<LONG>(v);
      }
      break;
    }

    case VT_R4:
    case VT_R8: {
      Number n;
      if (FAILED(hr = NumberOf(s, &n))) return hr;
      const double d = ToDouble(n);
      if (vt == VT_R8) {
        r.dblVal = d;
      } else {
        if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return DISP_E_OVERFLOW;
        r.fltVal = static_cast<FLOAT>(d);
      }
      break;
    }

    case VT_BOOL: {
      if (s.vt == VT_BSTR) {
        const std::u16string_view text = Trim(BstrView(s.bstrVal));
        if (EqualsIgnoreCase(text, u"true")) {
          r.boolVal = VARIANT_TRUE;
          break;
        }
        if (EqualsIgnoreCase(text, u"false")) {
          r.boolVal = VARIANT_FALSE;
          break;
        }
      }
      Number n;
      if (FAILED(hr = NumberOf(s, &n))) return hr;
      r.boolVal = IsNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }

    case VT_BSTR:
      switch (s.vt) {
        case VT_EMPTY: hr = MakeBstr("", &r); break;
        case VT_BSTR:
          r.bstrVal = nullptr;  // a null BSTR stays null, as VariantCopy keeps it
          if (s.bstrVal != nullptr) {
            r.bstrVal = SysAllocStringLen(s.bstrVal, SysStringLen(s.bstrVal));
            if (r.bstrVal == nullptr) return E_OUTOFMEMORY;
          }
          break;
        case VT_I2: hr = MakeBstr(std::to_string(s.iVal), &r); break;
        case VT_I4: hr = MakeBstr(std::to_string(s.lVal), &r); break;
        case VT_R4: hr = MakeBstr(FormatReal(s.fltVal, 7), &r); break;
        case VT_R8: hr = MakeBstr(FormatReal(s.dblVal, 15), &r); break;
        case VT_BOOL: {
          const bool t = s.boolVal != VARIANT_FALSE;
          if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
            hr = MakeBstr(t ? "True" : "False", &r);
          } else {
            hr = MakeBstr(t ? "-1" : "0", &r);
          }
          break;
        }
        case VT_NULL: case VT_ERROR: case VT_UNKNOWN:
          return DISP_E_TYPEMISMATCH;
        default:
          return DISP_E_BADVARTYPE;
      }
      if (FAILED(hr)) return hr;
      break;

    case VT_ERROR:
      switch (s.vt) {
        case VT_ERROR: r.scode = s.scode; break;
        case VT_I4: r.scode = s.lVal; break;
        case VT_EMPTY: case VT_NULL: case VT_I2: case VT_R4: case VT_R8: case VT_BOOL:
        case VT_BSTR: case VT_UNKNOWN:
          return DISP_E_TYPEMISMATCH;
        default:
          return DISP_E_BADVARTYPE;
      }
      break;

    case VT_DISPATCH:
    case VT_UNKNOWN:
      switch (s.vt) {
        case VT_EMPTY:
          r.punkVal = nullptr;  // no value: a null object
          break;
        case VT_DISPATCH:
        case VT_UNKNOWN:
          if (s.punkVal == nullptr) {
            r.punkVal = nullptr;
          } else if (s.vt == vt) {
            s.punkVal->AddRef();
            r.punkVal = s.punkVal;
          } else {
            // Between the two object types the object itself decides.
            void* p = nullptr;
            hr = s.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
            if (FAILED(hr)) return hr;
            r.punkVal = static_cast<IUnknown*>(p);
          }
          break;
        case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_BOOL:
        case VT_BSTR: case VT_ERROR:
          return DISP_E_TYPEMISMATCH;
        default:
          return DISP_E_BADVARTYPE;
      }
      break;

    default:
      return DISP_E_BADVARTYPE;
  }

  r.vt = vt;
  MoveVariant(out, &r);
  return S_OK;
}

bool IsSupportedTarget(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8:
    case VT_BOOL: case VT_BSTR: case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

}  // namespace

void VariantInit(VARIANTARG* v) {
  if (v != nullptr) v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* v) {
  if (v == nullptr) return E_INVALIDARG;
  if (!IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (v->punkVal != nullptr) v->punkVal->Release();
      break;
    default:
      break;  // scalars and references own nothing
  }
  v->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (dest == src) return S_OK;
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  // Copy first, then clear: dest may own what src refers to.
  VARIANT copy;
  HRESULT hr = CopyInto(&copy, *src);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  MoveVariant(dest, &copy);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dest, src);
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  VARIANT value;
  HRESULT hr = Deref(*src, &value);
  if (FAILED(hr)) return hr;
  VARIANT copy;
  if (FAILED(hr = CopyInto(&copy, value))) return hr;
  // dest may be src itself: a reference owns nothing, so clearing it is safe
  // now that the referent has been copied.
  if (FAILED(hr = VariantClear(dest))) {
    VariantClear(&copy);
    return hr;
  }
  MoveVariant(dest, &copy);
  return S_OK;
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

// lcid is passed on to the objects whose default value is read; number text
// is always in the invariant form (see the top of this file).
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if (vt & VT_BYREF) return E_INVALIDARG;  // a conversion produces a value, never a reference
  if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
  if (!IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  if (!IsSupportedTarget(vt)) return DISP_E_BADVARTYPE;
  if (dest != src && !IsValidVariantType(dest->vt)) return DISP_E_BADVARTYPE;  // could not be cleared
  VARIANT value;
  HRESULT hr = Deref(*src, &value);
  if (FAILED(hr)) return hr;
  VARIANT result;
  if (FAILED(hr = ChangeValue(value, lcid, flags, vt, &result))) return hr;
  // Convert first, then clear dest: dest may be src, or own src's referent.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  MoveVariant(dest, &result);
  return S_OK;
}
