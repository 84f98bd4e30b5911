// dispcall's language: every statement form, the literals and their types,
// the variables a script may use, and the messages of its mistakes.
#include "tools/dispcall/script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/dispcall/values.h"

namespace tavrik::dispcall {
namespace {

using ::testing::HasSubstr;

// ---- a canonical text of what was parsed

std::string DescribePath(const Path& p);

std::string DescribeValue(const Value& v) {
  std::string s = v.byRef ? "&" : "";
  if (v.kind == Value::Kind::kPath) {
    s += DescribePath(v.path);
    if (v.type) s += std::string(":") + TypeName(*v.type);
  } else {
    s += FormatValue(v.literal.Get(), /*typed=*/true);
  }
  return s;
}

std::string DescribeMembers(const std::vector<Member>& members) {
  std::string s;
  for (const Member& m : members) {
    s += "." + m.name;
    if (!m.hasArgs) continue;
    s += "(";
    for (size_t i = 0; i < m.args.size(); ++i) s += (i ? ", " : "") + DescribeValue(m.args[i]);
    s += ")";
  }
  return s;
}

std::string DescribePath(const Path& p) { return p.variable + DescribeMembers(p.members); }

std::string Describe(const Statement& st) {
  using K = Statement::Kind;
  switch (st.kind) {
    case K::kSet:
      return "set " + st.variable + " = " + (st.create ? "create " + st.className : DescribeValue(st.value));
    case K::kGet: return "get " + DescribePath(st.path);
    case K::kPut: return "put " + DescribePath(st.path) + " = " + DescribeValue(st.value);
    case K::kPutRef: return "putref " + DescribePath(st.path) + " = " + DescribeValue(st.value);
    case K::kCall: return "call " + DescribePath(st.path);
    case K::kEach: {
      std::string s = "each " + DescribePath(st.path);
      if (!st.chain.empty()) s += " " + DescribeMembers(st.chain);
      return s;
    }
    case K::kListen: {
      std::string s = "listen " + DescribePath(st.path);
      if (st.count) s += " count=" + std::to_string(*st.count);
      if (st.timeoutSeconds) s += " timeout=" + std::to_string(*st.timeoutSeconds);
      if (st.action) s += " do {" + Describe(*st.action) + "}";
      return s;
    }
    case K::kEcho: return "echo [" + st.text + "]";
    case K::kRelease: return "release " + st.variable;
  }
  return "?";
}

// Parses `text` with the variables m, n and x already set.
struct Parsed {
  bool ok = false;
  std::vector<Statement> statements;
  std::string error;
  std::set<std::string> variables{"m", "n", "x"};
};
Parsed Parse(const std::string& text) {
  Parsed p;
  p.ok = ParseScript(text, 1, &p.variables, &p.statements, &p.error);
  return p;
}

TEST(ParseScriptTest, EveryStatementForm) {
  struct Case {
    const char* text;
    const char* described;
  };
  const Case cases[] = {
      {"set m = create ZANDRO.TavrikLicMgr", "set m = create ZANDRO.TavrikLicMgr"},
      {"set c = create {7EDA8526-267D-4A54-BFE3-190C47C3C027}", "set c = create {7EDA8526-267D-4A54-BFE3-190C47C3C027}"},
      {"set u = m.Users", "set u = m.Users"},
      {"set k = 5", "set k = 5:i4"},
      {"get m.Users.Count", "get m.Users.Count"},
      {"get m", "get m"},
      {"get m.Users.Item(1:i2).Name", "get m.Users.Item(1:i2).Name"},
      {"put x.SID = \"S-1-5-21-1-2-3-1001\"", "put x.SID = \"S-1-5-21-1-2-3-1001\""},
      {"putref x.Owner = m", "putref x.Owner = m"},
      {"put x.Item(2) = n", "put x.Item(2:i4) = n"},
      {"call m.Users.Add(x)", "call m.Users.Add(x)"},
      {"call m.Users.Remove(0)", "call m.Users.Remove(0:i4)"},
      {"call m.Refresh", "call m.Refresh"},
      {"call m.Refresh()", "call m.Refresh()"},
      {"each m.Users", "each m.Users"},
      {"each m.Users .Name", "each m.Users .Name"},
      {"each m .Item(0).SID", "each m .Item(0:i4).SID"},
      {"listen m", "listen m"},
      {"listen m count 2 timeout 1.5", "listen m count=2 timeout=1.500000"},
      {"listen m timeout 3 do get m.Users.Count", "listen m timeout=3.000000 do {get m.Users.Count}"},
      {"echo ready now ", "echo [ready now]"},
      {"echo \"a;b # c\"", "echo [a;b # c]"},
      {"echo", "echo []"},
      {"release x", "release x"},
      // Blanks are free except before a member's '.'.
      {"  call   m.F( 1 ,  2 )  ", "call m.F(1:i4, 2:i4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.statements.size(), 1u);
    EXPECT_EQ(Describe(p.statements[0]), c.described);
  }
}

TEST(ParseScriptTest, LiteralsAndTheirTypes) {
  struct Case {
    const char* literal;
    const char* typed;  // as dispcall -t prints the value
  };
  const Case cases[] = {
      {"5", "5:i4"},
      {"-5", "-5:i4"},
      {"0x1F", "31:i4"},
      {"3000000000", "3000000000:r8"},
      {"1.5", "1.5:r8"},
      {"2e3", "2000:r8"},
      {".25", "0.25:r8"},
      {"5:i2", "5:i2"},
      {"5:I2", "5:i2"},
      {"-128:i1", "-128:i1"},
      {"255:ui1", "255:ui1"},
      {"65535:ui2", "65535:ui2"},
      {"4294967295:ui4", "4294967295:ui4"},
      {"-9223372036854775808:i8", "-9223372036854775808:i8"},
      {"18446744073709551615:ui8", "18446744073709551615:ui8"},
      {"7:int", "7:int"},
      {"7:uint", "7:uint"},
      // Reals round half to even on the way to an integer.
      {"2.5:i4", "2:i4"},
      {"3.5:i2", "4:i2"},
      {"1.5:r4", "1.5:r4"},
      {"5:r8", "5:r8"},
      {"true", "true"},
      {"false", "false"},
      {"true:i4", "-1:i4"},
      {"1:bool", "true"},
      {"\"7\":i2", "7:i2"},
      {"\"true\":bool", "true"},
      {"\"text\"", "\"text\""},
      {"\"tab\\tquote\\\"back\\\\slash\\n\"", "\"tab\\tquote\\\"back\\\\slash\\n\""},
      {"\"\xC3\xA9t\xC3\xA9\"", "\"\xC3\xA9t\xC3\xA9\""},
      {"text:bstr", "\"text\""},
      {"5:bstr", "\"5\""},
      {"0x10:bstr", "\"0x10\""},
      {"0x80004005:error", "0x80004005:error"},
      {"-2147467259:error", "0x80004005:error"},
      {"empty", "empty"},
      {"empty:i4", "0:i4"},
      {"null", "null"},
      {"nothing", "nothing"},
      {"missing", "0x80020004:error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Parsed p = Parse(std::string("call m.F(") + c.literal + ")");
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(p.statements.size(), 1u);
    const Member& f = p.statements[0].path.members.at(0);
    ASSERT_EQ(f.args.size(), 1u);
    EXPECT_EQ(FormatValue(f.args[0].literal.Get(), /*typed=*/true), c.typed);
  }
}

TEST(ParseScriptTest, ByReferenceArgumentsAndTypedVariables) {
  Parsed p = Parse("call m.F(&5:i4, &n, &\"s\", n:bstr, m.Users.Count:i2)");
  ASSERT_TRUE(p.ok) << p.error;
  const std::vector<Value>& args = p.statements.at(0).path.members.at(0).args;
  ASSERT_EQ(args.size(), 5u);
  EXPECT_TRUE(args[0].byRef);
  EXPECT_EQ(FormatValue(args[0].literal.Get(), true), "5:i4");
  EXPECT_TRUE(args[1].byRef);
  EXPECT_EQ(args[1].kind, Value::Kind::kPath);
  EXPECT_EQ(args[1].path.variable, "n");
  EXPECT_TRUE(args[2].byRef);
  EXPECT_FALSE(args[3].byRef);
  EXPECT_EQ(args[3].kind, Value::Kind::kPath) << "a variable wins over the bare word";
  EXPECT_EQ(args[3].type, VT_BSTR);
  EXPECT_EQ(DescribeValue(args[4]), "m.Users.Count:i2");
}

TEST(ParseScriptTest, StatementsAreSeparatedBySemicolonsAndLinesWithComments) {
  Parsed p = Parse("get n; get n # a comment; not a statement\n\n  # only a comment\nget m ;\n");
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(p.statements.size(), 3u);
  EXPECT_EQ(p.statements[0].line, 1);
  EXPECT_EQ(p.statements[1].line, 1);
  EXPECT_EQ(p.statements[2].line, 4);
  EXPECT_EQ(p.statements[1].source, "get n");
  EXPECT_EQ(p.statements[2].source, "get m");
}

TEST(ParseScriptTest, MistakesAreReportedWithTheirPlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"get y", "line 1, column 5: no variable 'y'"},
      {"get n;\n  get q", "line 2, column 7: no variable 'q'"},
      {"frob n", "line 1, column 1: unknown statement 'frob'"},
      {"5", "expected a statement"},
      {"set = 5", "expected a variable name after set"},
      {"set true = 1", "'true' is a value, not a variable name"},
      {"set k 5", "expected '='"},
      {"set k = create", "expected a ProgID or a {CLSID} after create"},
      {"set k = create A B", "a class name has no blanks"},
      {"put n = 5", "put needs a property"},
      {"call n", "call needs a member"},
      {"get n.", "expected a member name after '.'"},
      {"get n.F(1", "expected ',' or ')'"},
      {"get n.F(1,)", "expected a value"},
      {"get n.F(\"abc", "unterminated string"},
      {"get n.F(\"a\\qb\")", "unknown escape"},
      {"get n.F(300:ui1)", "cannot make 300 a value of type ui1: 0x8002000A"},
      {"get n.F(\"x\":i4)", "cannot make \"x\" a value of type i4: 0x80020005"},
      {"get n.F(null:i4)", "0x80020005"},
      {"get n.F(18446744073709551616)", "too large"},
      {"get n.F(5:float)", "unknown type 'float'"},
      {"get n.F(5:)", "expected a type after ':'"},
      {"get n.F(word)", "no variable 'word'"},
      {"get n.F(1.)", "expected digits after the decimal point"},
      {"get n.F(12abc)", "unexpected character in a number"},
      {"get n.F(0x)", "expected hexadecimal digits"},
      {"get n.F(nothing:i4)", "nothing takes no type"},
      {"get n.F(&n.G)", "'&' takes a variable or a value, not a member"},
      {"get n.F(&missing)", "'&' cannot pass missing or nothing"},
      {"set k = &5", "'&' (by reference) is for call arguments"},
      {"get n extra", "unexpected text after the statement"},
      {"get n .Count", "unexpected text after the statement"},
      {"listen n count 0", "count takes a whole number above 0"},
      {"listen n timeout x", "timeout takes a number of seconds above 0"},
      {"listen n do listen n", "listen cannot be the action of another listen"},
      {"release y", "no variable 'y'"},
      // A variable is known from the statement after its set, and no more
      // after its release.
      {"get k; set k = 1", "no variable 'k'"},
      {"set k = k", "no variable 'k'"},
      {"release n; get n", "no variable 'n'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    EXPECT_FALSE(p.ok);
    EXPECT_THAT(p.error, HasSubstr(c.message));
    EXPECT_TRUE(p.statements.empty()) << "nothing of a refused script is handed out";
  }
}

TEST(ParseScriptTest, VariablesCarryOverBetweenPiecesOfOneInput) {
  std::set<std::string> vars;
  std::vector<Statement> out;
  std::string error;
  ASSERT_TRUE(ParseScript("set a = 1", 1, &vars, &out, &error)) << error;
  EXPECT_EQ(vars, std::set<std::string>{"a"});
  ASSERT_TRUE(ParseScript("get a", 2, &vars, &out, &error)) << error;
  EXPECT_EQ(out.at(1).line, 2);

  // A refused piece changes neither the statements nor the variables.
  EXPECT_FALSE(ParseScript("set b = 2; release a; get zz", 3, &vars, &out, &error));
  EXPECT_THAT(error, HasSubstr("line 3"));
  EXPECT_EQ(vars, std::set<std::string>{"a"});
  EXPECT_EQ(out.size(), 2u);

  ASSERT_TRUE(ParseScript("release a", 4, &vars, &out, &error)) << error;
  EXPECT_TRUE(vars.empty());
}

TEST(TypeNamesTest, EveryNameMapsBackToItself) {
  for (const char* name : {"i1", "ui1", "i2", "ui2", "i4", "ui4", "i8", "ui8", "int", "uint", "r4", "r8", "bool",
                           "bstr", "error"}) {
    SCOPED_TRACE(name);
    const auto vt = TypeFromName(name);
    ASSERT_TRUE(vt.has_value());
    EXPECT_STREQ(TypeName(*vt), name);
  }
  EXPECT_FALSE(TypeFromName("float").has_value());
  EXPECT_EQ(TypeName(VT_DISPATCH), nullptr);
}

}  // namespace
}  // namespace tavrik::dispcall
