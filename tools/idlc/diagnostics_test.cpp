// Malformed IDL: each input must be refused with its message at the place a
// reader would fix it. In the inputs, « marks the expected location and »
// the location a message refers back to (written @@ in the message); both
// marks are removed before compiling.
#include <gtest/gtest.h>

#include <string>

#include "tools/idlc/idlc.h"

namespace {

struct Marked {
  std::string text;
  std::string at;    // "line:column" of «
  std::string back;  // "line:column" of »
};

Marked Unmark(const std::string& in) {
  static const std::string kAt = "«", kBack = "»";
  Marked m;
  int line = 1, column = 1;
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, kAt.size(), kAt) == 0 || in.compare(i, kBack.size(), kBack) == 0) {
      bool at = in.compare(i, kAt.size(), kAt) == 0;
      (at ? m.at : m.back) = std::to_string(line) + ":" + std::to_string(column);
      i += at ? kAt.size() : kBack.size();
      continue;
    }
    if (in[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    m.text += in[i++];
  }
  return m;
}

// A valid file around `body`, which lands inside the library block.
std::string Lib(const std::string& body) {
  return "import \"oaidl.idl\";\n"
         "[uuid(00000000-0000-0000-0000-0000000000AA)] library L {\n"
         "importlib(\"stdole2.tlb\");\n" +
         body + "\n};\n";
}

// `members` inside a dual interface IFoo inside Lib().
std::string Members(const std::string& members) {
  return Lib("[object, uuid(00000000-0000-0000-0000-000000000001), dual] interface IFoo : IDispatch {\n" + members +
             "\n};");
}

struct Case {
  const char* what;
  std::string idl;
  std::string message;
};

void Expect(const Case& c) {
  SCOPED_TRACE(c.what);
  Marked m = Unmark(c.idl);
  ASSERT_FALSE(m.at.empty()) << "the case has no « mark";
  std::string message = c.message;
  if (auto p = message.find("@@"); p != std::string::npos) message.replace(p, 2, m.back);
  idlc::Diagnostic d;
  std::optional<idlc::Compiled> lib = idlc::Compile(m.text, &d);
  ASSERT_FALSE(lib) << m.text;
  EXPECT_EQ(idlc::FormatDiagnostic("t.idl", d), "t.idl:" + m.at + ": error: " + message) << m.text;
}

TEST(DiagnosticsTest, Lexical) {
  const Case cases[] = {
      {"stray character", Lib("«@"), "unexpected character '@'"},
      {"stray byte", Lib("«\x01"), "unexpected character '\\x01'"},
      {"unterminated comment", Lib("«/* no end"), "unterminated comment"},
      {"unterminated string", "import «\"oaidl.idl;\n", "unterminated string"},
      {"unknown escape",
       Lib("[uuid(00000000-0000-0000-0000-000000000001), helpstring(\"a«\\q\")] coclass C { interface IDispatch; };"),
       "unknown escape sequence '\\q' in string"},
      {"short \\x escape",
       Lib("[uuid(00000000-0000-0000-0000-000000000001), helpstring(\"«\\x4\")] coclass C { interface IDispatch; };"),
       "\\x needs two hexadecimal digits"},
      {"invalid UTF-8",
       Lib("[uuid(00000000-0000-0000-0000-000000000001), helpstring(\"«\xC0\xAF\")] coclass C { interface "
           "IDispatch; };"),
       "string is not valid UTF-8"},
      {"preprocessor", "«#include \"x.h\"\n", "preprocessor directives are not supported"},
      {"malformed number", Members("[id(«12ab)] HRESULT Go();"), "malformed number '12ab'"},
      {"number out of range", Members("[id(«4294967296)] HRESULT Go();"), "number '4294967296' is out of range"},
      {"long identifier", Lib("coclass «" + std::string(256, 'a') + " {};"),
       "identifier is longer than 255 characters"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, Syntax) {
  std::string manyParams = "[id(1)] HRESULT Go(";
  for (int i = 0; i < idlc::kMaxParams; ++i) manyParams += "[in] long a" + std::to_string(i) + ", ";
  manyParams += "«[in] long z);";
  const Case cases[] = {
      {"missing semicolon",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001), dual] interface IFoo : IDispatch {\n"
           "[id(1)] HRESULT Go()\n«};"),
       "expected ';', found '}'"},
      {"end inside an interface",
       "[object, uuid(00000000-0000-0000-0000-000000000001)] interface IFoo : IUnknown {\n«",
       "expected '}', found end of file"},
      {"not a declaration", Lib("«widget W;"), "expected a declaration, found 'widget'"},
      {"typedef", "«typedef long X;", "typedef is not supported"},
      {"nested library", Lib("«library M {}"), "library blocks cannot nest"},
      {"second library", Lib("") + "«library M {}", "a file holds one library block"},
      {"import inside the library", Lib("«import \"oaidl.idl\";"),
       "import belongs outside the library; use importlib inside it"},
      {"dispinterface property",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] dispinterface D { properties: «[id(1)] long X; methods: };"),
       "dispinterface properties are not supported; declare them as propget/propput methods"},
      {"forward declaration with attributes", Lib("[«object] interface IFoo;"),
       "a forward declaration of interface takes no attributes"},
      {"too many parameters", Members(manyParams), "too many parameters (at most 64)"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, Attributes) {
  const Case cases[] = {
      {"unknown attribute", Lib("[«frobnicate] coclass C {};"), "unknown attribute 'frobnicate'"},
      {"duplicate attribute",
       Lib("[object, dual, «dual, uuid(00000000-0000-0000-0000-000000000001)] interface IFoo : IDispatch {};"),
       "duplicate attribute 'dual'"},
      {"misplaced attribute",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001), «noncreatable] interface IFoo : IDispatch {};"),
       "attribute 'noncreatable' does not apply to an interface"},
      {"misplaced on a parameter", Members("[id(1)] HRESULT Go([«propget] long a);"),
       "attribute 'propget' does not apply to a parameter"},
      {"missing argument", Lib("[uuid«] coclass C {};"), "attribute 'uuid' needs an argument"},
      {"argument to a flag", Lib("[object, dual«(1)] interface IFoo : IDispatch {};"),
       "attribute 'dual' takes no argument"},
      {"malformed uuid", Lib("[uuid(«1234-5678)] coclass C {};"),
       "malformed uuid '1234-5678': expected 8-4-4-4-12 hexadecimal digits"},
      {"uuid with braces", Lib("[uuid(«\"{00000000-0000-0000-0000-000000000001}\")] coclass C {};"),
       "malformed uuid '{00000000-0000-0000-0000-000000000001}': expected 8-4-4-4-12 hexadecimal digits"},
      {"malformed version", "[uuid(00000000-0000-0000-0000-0000000000AA), version(«1.2.3)] library L {};",
       "malformed version '1.2.3': expected major.minor"},
      {"version out of range", "[uuid(00000000-0000-0000-0000-0000000000AA), version(«65536.0)] library L {};",
       "malformed version '65536.0': expected major.minor"},
      {"unknown DISPID", Members("[id(«DISPID_FOO)] HRESULT Go();"), "unknown DISPID 'DISPID_FOO'"},
      {"negative DISPID out of range", Members("[id(-«2147483649)] HRESULT Go();"),
       "DISPID -2147483649 is out of range"},
      {"bad pointer_default",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001), pointer_default(«full)] interface IFoo : IUnknown "
           "{};"),
       "pointer_default must be unique, ref or ptr"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, Declarations) {
  const Case cases[] = {
      {"no library", "import \"oaidl.idl\";\n«", "no library block: a type library needs one"},
      {"unknown import", "import «\"foo.idl\";\n" + Lib(""),
       "cannot import 'foo.idl': only the system files oaidl.idl, ocidl.idl, objidl.idl, unknwn.idl and "
       "wtypes.idl are known"},
      {"unknown importlib", "[uuid(00000000-0000-0000-0000-0000000000AA)] library L { importlib(«\"foo.tlb\"); };",
       "cannot import type library 'foo.tlb': only stdole2.tlb is known"},
      {"library without uuid", "library «L {};", "library 'L' has no uuid"},
      {"interface without uuid", Lib("[object, dual] interface «IFoo : IDispatch {};"),
       "interface 'IFoo' has no uuid"},
      {"interface without object", Lib("[uuid(00000000-0000-0000-0000-000000000001), dual] interface «IFoo : IDispatch {};"),
       "interface 'IFoo' needs the [object] attribute"},
      {"interface without base", Lib("[object, uuid(00000000-0000-0000-0000-000000000001)] interface «IFoo {};"),
       "interface 'IFoo' must derive from IUnknown or IDispatch"},
      {"unknown base", Lib("[object, uuid(00000000-0000-0000-0000-000000000001)] interface IFoo : «IBar {};"),
       "unknown base interface 'IBar'"},
      {"base defined later",
       Lib("interface IBar;\n"
           "[object, uuid(00000000-0000-0000-0000-000000000001)] interface IFoo : «IBar {};\n"
           "[object, uuid(00000000-0000-0000-0000-000000000002)] interface IBar : IUnknown {};"),
       "base interface 'IBar' must be defined before 'IFoo'"},
      {"dispinterface as base",
       Lib("[uuid(00000000-0000-0000-0000-000000000002)] dispinterface E { properties: methods: };\n"
           "[object, uuid(00000000-0000-0000-0000-000000000001)] interface IFoo : «E {};"),
       "'E' is a dispinterface, not an interface"},
      {"dual on IUnknown", Lib("[object, uuid(00000000-0000-0000-0000-000000000001), dual] interface «IFoo : IUnknown {};"),
       "dual interface 'IFoo' must derive from IDispatch"},
      {"IDispatch without stdole2",
       "[uuid(00000000-0000-0000-0000-0000000000AA)] library L {\n"
       "[object, uuid(00000000-0000-0000-0000-000000000001), dual] interface IFoo : «IDispatch {};\n};",
       "'IDispatch' comes from stdole2.tlb: the library needs importlib(\"stdole2.tlb\")"},
      {"interface named like a keyword",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001)] interface «class : IUnknown {};"),
       "'class' is a C++ keyword"},
      {"dispinterface named like a type",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] dispinterface «VARIANT { properties: methods: };"),
       "'VARIANT' is the name of a type"},
      {"standard interface redeclared",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001)] interface «IDispatch : IUnknown {};"),
       "'IDispatch' is a standard interface and cannot be declared here"},
      {"defined twice",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass »C { interface IDispatch; };\n"
           "[uuid(00000000-0000-0000-0000-000000000002)] coclass «C { interface IDispatch; };"),
       "coclass 'C' is already defined at @@"},
      {"same name, other kind",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass »X { interface IDispatch; };\n"
           "[uuid(00000000-0000-0000-0000-000000000002)] dispinterface «X { properties: methods: };"),
       "'X' is declared as coclass at @@"},
      {"names differ only in case",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass »Widget { interface IDispatch; };\n"
           "[uuid(00000000-0000-0000-0000-000000000002)] coclass «WIDGET { interface IDispatch; };"),
       "'WIDGET' is already defined at @@"},
      {"clash with a wrapper class",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001)] interface »IFoo : IUnknown {};\n"
           "[object, uuid(00000000-0000-0000-0000-000000000002)] interface «IFooPtr : IUnknown {};"),
       "'IFooPtr' is already defined at @@"},
      {"uuid used twice",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass A { interface IDispatch; };\n"
           "[uuid(«00000000-0000-0000-0000-000000000001)] coclass B { interface IDispatch; };"),
       "uuid is already used by 'A'"},
      {"appid without uuid", "import \"oaidl.idl\";\nappid «Srv;\n" + Lib(""), "appid 'Srv' has no uuid"},
      {"coclass outside the library",
       "[uuid(00000000-0000-0000-0000-000000000001)] coclass «C { interface IDispatch; };\n" + Lib(""),
       "coclass 'C' must be defined inside the library block"},
      {"empty coclass", Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass «C {};"),
       "coclass 'C' implements no interface"},
      {"coclass names an unknown interface",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass C { interface «IMissing; };"),
       "unknown interface 'IMissing'"},
      {"dispinterface listed as interface",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] dispinterface E { properties: methods: };\n"
           "[uuid(00000000-0000-0000-0000-000000000002)] coclass C { interface «E; };"),
       "'E' is a dispinterface; write 'dispinterface E'"},
      {"interface listed twice",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass C { interface IDispatch; interface «IDispatch; };"),
       "coclass 'C' lists 'IDispatch' twice"},
      {"two defaults",
       Lib("[uuid(00000000-0000-0000-0000-000000000001)] coclass C { [default] interface IDispatch; [default] "
           "interface «IUnknown; };"),
       "coclass 'C' has two [default] interfaces"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, Members) {
  const Case cases[] = {
      {"missing id", Members("HRESULT «Go();"), "member 'Go' needs an id()"},
      {"not HRESULT", Members("[id(1)] «long Go();"), "member 'Go' must return HRESULT"},
      {"get and put at once", Members("[propget, «propput, id(1)] HRESULT Go([in] long a);"),
       "member 'Go' cannot be both propget and propput"},
      {"DISPID used twice", Members("[id(1)] HRESULT »Go();\n[id(1)] HRESULT «Stop();"),
       "DISPID 1 is already used by 'Go' at @@"},
      {"property with two DISPIDs",
       Members("[propget, id(1)] HRESULT »Name([out, retval] BSTR* p);\n[propput, id(2)] HRESULT «Name([in] BSTR v);"),
       "property 'Name' has DISPID 2 here but 1 at @@"},
      {"two gets of one property",
       Members("[propget, id(1)] HRESULT »Name([out, retval] BSTR* p);\n[propget, id(1)] HRESULT «Name([out, retval] "
               "BSTR* p);"),
       "'Name' is already a member of 'IFoo' at @@"},
      {"member twice", Members("[id(1)] HRESULT »Go();\n[id(2)] HRESULT «Go();"),
       "'Go' is already a member of 'IFoo' at @@"},
      {"names differ only in case", Members("[id(1)] HRESULT »Go();\n[id(2)] HRESULT «go();"),
       "'go' differs from 'Go' at @@ only in letter case"},
      {"member of IDispatch", Members("[id(1)] HRESULT «Invoke();"), "'Invoke' is a member of IUnknown or IDispatch"},
      {"C++ names clash", Members("[propget, id(1)] HRESULT Name([out, retval] BSTR* p);\n[id(2)] HRESULT «GetName();"),
       "'GetName' and 'Name' both become 'GetName' in C++"},
      {"C++ keyword as member", Members("[id(1)] HRESULT «delete();"), "'delete' is a C++ keyword"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, Parameters) {
  const Case cases[] = {
      {"get without retval", Members("[propget, id(1)] HRESULT Name([out] BSTR* «pVal);"),
       "property get 'Name' must end with an [out, retval] parameter"},
      {"get without parameters", Members("[propget, id(1)] HRESULT «Name();"),
       "property get 'Name' must end with an [out, retval] parameter"},
      {"get with a second [out]",
       Members("[propget, id(1)] HRESULT Name([out] BSTR* «a, [out, retval] BSTR* pVal);"),
       "property get 'Name' takes only [in] parameters before its [out, retval] one"},
      {"put with [out]", Members("[propput, id(1)] HRESULT Name([out] BSTR* «p);"),
       "property put 'Name' takes [in] parameters only"},
      {"put without value", Members("[propput, id(1)] HRESULT «Name();"),
       "property put 'Name' needs an [in] value parameter"},
      {"retval without out", Members("[id(1)] HRESULT Go([retval] BSTR* «p);"),
       "[retval] parameter 'p' must also be [out]"},
      {"retval not last", Members("[id(1)] HRESULT Go([out, retval] BSTR* «p, [in] long q);"),
       "[retval] parameter 'p' must be the last parameter"},
      {"not an automation type", Members("[id(1)] HRESULT Go([in] «int a);"),
       "type 'int' is not an automation type"},
      {"void pointer", Members("[id(1)] HRESULT Go(«void* a);"), "type 'void' is not an automation type"},
      {"coclass as a type",
       Lib("[object, uuid(00000000-0000-0000-0000-000000000001), dual] interface IFoo : IDispatch {\n"
           "[id(1)] HRESULT Go([in] «C* a);\n};\n"
           "[uuid(00000000-0000-0000-0000-000000000002)] coclass C { interface IFoo; };"),
       "'C' is a coclass; use one of its interfaces"},
      {"[out] by value", Members("[id(1)] HRESULT Go([out] «BSTR a);"),
       "parameter 'a' has type 'BSTR'; an [out] parameter needs 'BSTR*'"},
      {"interface by value", Members("[id(1)] HRESULT Go([in] «IDispatch a);"),
       "parameter 'a' has type 'IDispatch'; an [in] parameter needs 'IDispatch*'"},
      {"[in] through a pointer", Members("[id(1)] HRESULT Go([in] «long* a);"),
       "parameter 'a' has type 'long*'; an [in] parameter needs 'long'"},
      {"[out] interface one level short", Members("[id(1)] HRESULT Go([out] «IUnknown* a);"),
       "parameter 'a' has type 'IUnknown*'; an [out] parameter needs 'IUnknown**'"},
      {"unnamed parameter", Members("[id(1)] HRESULT Go([in] long a, [in] «long);"),
       "parameter 2 of 'Go' needs a name"},
      {"parameter twice", Members("[id(1)] HRESULT Go([in] long a, [in] long «A);"),
       "duplicate parameter name 'A'"},
      {"C++ keyword", Members("[id(1)] HRESULT Go([in] long «delete);"), "'delete' is a C++ keyword"},
      {"name of a type", Members("[id(1)] HRESULT Go([in] long «BSTR);"), "'BSTR' is the name of a type"},
      {"reserved prefix", Members("[id(1)] HRESULT Go([in] long «idlc_a);"),
       "names starting with 'idlc_' are reserved for generated code"},
      {"optional not VARIANT", Members("[id(1)] HRESULT Go([in, optional] long «a);"),
       "[optional] parameter 'a' must be an [in] VARIANT"},
      {"required after optional", Members("[id(1)] HRESULT Go([in, optional] VARIANT a, [in] long «b);"),
       "parameter 'b' follows an [optional] one and must be [optional] too"},
      {"interface declared, never defined", "interface IFwd;\n" + Members("[id(1)] HRESULT Go([in] «IFwd* a);"),
       "interface 'IFwd' is declared but never defined"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(DiagnosticsTest, OversizedInputIsRefusedWhole) {
  std::string big = Lib(std::string(idlc::kMaxSourceBytes, ' '));
  idlc::Diagnostic d;
  EXPECT_FALSE(idlc::Compile(big, &d));
  EXPECT_EQ(idlc::FormatDiagnostic("big.idl", d), "big.idl:1:1: error: input is larger than 1048576 bytes");
}

}  // namespace
