// dispcall's printed values (what shell scripts read back) and the run-time
// conversions of typed variables.
#include "tools/dispcall/values.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavrik::dispcall {
namespace {

VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

TEST(FormatValueTest, PlainAndTypedForms) {
  struct Case {
    const char* name;
    VARIANT value;
    const char* plain;
    const char* typed;
  };
  VARIANT i4 = Make(VT_I4);
  i4.lVal = -5;
  VARIANT i2 = Make(VT_I2);
  i2.iVal = 7;
  VARIANT ui8 = Make(VT_UI8);
  ui8.llVal = -1;
  VARIANT i8 = Make(VT_I8);
  i8.llVal = std::numeric_limits<int64_t>::min();
  VARIANT r8 = Make(VT_R8);
  r8.dblVal = 0.1;
  VARIANT big = Make(VT_R8);
  big.dblVal = 1e300;
  VARIANT r4 = Make(VT_R4);
  r4.fltVal = 1.5f;
  VARIANT yes = Make(VT_BOOL);
  yes.boolVal = VARIANT_TRUE;
  VARIANT error = Make(VT_ERROR);
  error.scode = DISP_E_PARAMNOTFOUND;
  VARIANT none = Make(VT_DISPATCH);
  none.pdispVal = nullptr;
  LONG referent = 42;
  VARIANT ref = Make(VT_I4 | VT_BYREF);
  ref.plVal = &referent;
  const Case cases[] = {
      {"empty", Make(VT_EMPTY), "", "empty"},
      {"null", Make(VT_NULL), "null", "null"},
      {"i4", i4, "-5", "-5:i4"},
      {"i2", i2, "7", "7:i2"},
      {"ui8", ui8, "18446744073709551615", "18446744073709551615:ui8"},
      {"i8", i8, "-9223372036854775808", "-9223372036854775808:i8"},
      {"r8", r8, "0.1", "0.1:r8"},
      {"large r8", big, "1e+300", "1e+300:r8"},
      {"r4", r4, "1.5", "1.5:r4"},
      {"bool", yes, "true", "true"},
      {"error", error, "0x80020004", "0x80020004:error"},
      {"null object", none, "nothing", "nothing"},
      {"by reference", ref, "42", "42:i4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.value, false), c.plain);
    EXPECT_EQ(FormatValue(c.value, true), c.typed);
  }
}

TEST(FormatValueTest, TextPrintsAsItselfOrQuotedForReadingBack) {
  VARIANT s = Make(VT_BSTR);
  s.bstrVal = SysAllocStringUtf8("say \"hi\"\tand\\go\n\xC3\xA9");
  EXPECT_EQ(FormatValue(s, false), "say \"hi\"\tand\\go\n\xC3\xA9");
  EXPECT_EQ(FormatValue(s, true), "\"say \\\"hi\\\"\\tand\\\\go\\n\xC3\xA9\"");
  VariantClear(&s);

  VARIANT null = Make(VT_BSTR);
  null.bstrVal = nullptr;  // a null BSTR is the empty text
  EXPECT_EQ(FormatValue(null, false), "");
  EXPECT_EQ(FormatValue(null, true), "\"\"");
}

TEST(ChangeToTypeTest, ConvertsValuesAVariableHolds) {
  struct Case {
    const char* name;
    VARIANT from;
    VARTYPE to;
    HRESULT hr;
    const char* typed;  // the result, when hr is S_OK
  };
  VARIANT text = Make(VT_BSTR);
  text.bstrVal = SysAllocStringUtf8("42");
  VARIANT word = Make(VT_BSTR);
  word.bstrVal = SysAllocStringUtf8("many");
  VARIANT huge = Make(VT_R8);
  huge.dblVal = 1e20;
  VARIANT e19 = Make(VT_R8);
  e19.dblVal = 1e19;
  VARIANT half = Make(VT_R8);
  half.dblVal = -0.5;
  VARIANT scode = Make(VT_ERROR);
  scode.scode = E_FAIL;
  VARIANT count = Make(VT_I4);
  count.lVal = 300;
  VARIANT wide = Make(VT_UI4);
  wide.lVal = -1;  // 4294967295
  const Case cases[] = {
      {"text to ui2", text, VT_UI2, S_OK, "42:ui2"},
      {"text to i4", text, VT_I4, S_OK, "42:i4"},
      {"word to i4", word, VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"real beyond i8", huge, VT_I8, DISP_E_OVERFLOW, nullptr},
      {"real beyond ui8", huge, VT_UI8, DISP_E_OVERFLOW, nullptr},
      {"real to ui8", e19, VT_UI8, S_OK, "10000000000000000000:ui8"},
      {"half to even", half, VT_I1, S_OK, "0:i1"},
      {"i4 beyond ui1", count, VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"i4 to bstr", count, VT_BSTR, S_OK, "\"300\""},
      {"ui4 to r8", wide, VT_R8, S_OK, "4294967295:r8"},
      {"ui4 to error", wide, VT_ERROR, S_OK, "0xFFFFFFFF:error"},
      {"error to i4", scode, VT_I4, S_OK, "-2147467259:i4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT out = Make(VT_EMPTY);
    const HRESULT hr = ChangeToType(c.from, c.to, &out);
    EXPECT_EQ(hr, c.hr);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(FormatValue(out, true), c.typed);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY) << "a failed conversion leaves the result alone";
    }
    VariantClear(&out);
  }
  VariantClear(&text);
  VariantClear(&word);
}

}  // namespace
}  // namespace tavrik::dispcall
