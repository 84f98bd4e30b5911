// Grammar (MIDL's, restricted to what an automation contract needs):
//
//   file        := item* EOF
//   item        := 'import' STRING (',' STRING)* ';'              (outside the library)
//                | 'importlib' '(' STRING ')' ';'                  (inside the library)
//                | attrs? declaration
//   declaration := 'interface' NAME ';'
//                | 'interface' NAME (':' NAME)? '{' member* '}' ';'?
//                | 'dispinterface' NAME ';'
//                | 'dispinterface' NAME '{' 'properties' ':' 'methods' ':' member* '}' ';'?
//                | 'coclass' NAME '{' (attrs? ('interface' | 'dispinterface') NAME ';')* '}' ';'?
//                | 'library' NAME '{' item* '}' ';'?               (outside the library)
//                | 'appid' NAME ';'                                (our extension)
//   member      := attrs? type NAME '(' ('void' | param (',' param)*)? ')' ';'
//   param       := attrs? type NAME?
//   type        := NAME '*'*
//   attrs       := '[' attr (',' attr)* ']'
//   attr        := NAME ('(' argument ')')?
#include "tools/idlc/parser.h"

#include <cassert>
#include <string>

#include "tools/idlc/lexer.h"

namespace idlc {
namespace {

// ---- where an attribute may appear
enum Context : unsigned {
  kOnInterface = 1u << 0,
  kOnDispinterface = 1u << 1,
  kOnCoclass = 1u << 2,
  kOnLibrary = 1u << 3,
  kOnAppId = 1u << 4,
  kOnMember = 1u << 5,
  kOnParam = 1u << 6,
  kOnCoclassEntry = 1u << 7,
};

const char* ContextName(Context c) {
  switch (c) {
    case kOnInterface: return "an interface";
    case kOnDispinterface: return "a dispinterface";
    case kOnCoclass: return "a coclass";
    case kOnLibrary: return "a library";
    case kOnAppId: return "an appid";
    case kOnMember: return "a member";
    case kOnParam: return "a parameter";
    case kOnCoclassEntry: return "an interface of a coclass";
  }
  return "this";
}

enum class Arg { kNone, kGuid, kVersion, kString, kIdent, kNumber, kDispid };

struct AttributeSpec {
  const char* name;
  Arg arg;
  unsigned contexts;
};

constexpr unsigned kOnTypes = kOnInterface | kOnDispinterface | kOnCoclass;

constexpr AttributeSpec kAttributes[] = {
    {"uuid", Arg::kGuid, kOnTypes | kOnLibrary | kOnAppId},
    {"version", Arg::kVersion, kOnTypes | kOnLibrary},
    {"helpstring", Arg::kString, kOnTypes | kOnLibrary | kOnMember},
    {"object", Arg::kNone, kOnInterface},
    {"dual", Arg::kNone, kOnInterface},
    {"oleautomation", Arg::kNone, kOnInterface},
    {"pointer_default", Arg::kIdent, kOnInterface},
    {"hidden", Arg::kNone, kOnTypes | kOnLibrary | kOnMember},
    {"restricted", Arg::kNone, kOnTypes | kOnLibrary | kOnMember | kOnCoclassEntry},
    {"nonextensible", Arg::kNone, kOnInterface | kOnDispinterface},
    {"noncreatable", Arg::kNone, kOnCoclass},
    {"appobject", Arg::kNone, kOnCoclass},
    {"licensed", Arg::kNone, kOnCoclass},
    {"aggregatable", Arg::kNone, kOnCoclass},
    {"control", Arg::kNone, kOnCoclass | kOnLibrary},
    {"lcid", Arg::kNumber, kOnLibrary},
    {"id", Arg::kDispid, kOnMember},
    {"propget", Arg::kNone, kOnMember},
    {"propput", Arg::kNone, kOnMember},
    {"propputref", Arg::kNone, kOnMember},
    {"source", Arg::kNone, kOnMember | kOnCoclassEntry},
    {"bindable", Arg::kNone, kOnMember},
    {"requestedit", Arg::kNone, kOnMember},
    {"displaybind", Arg::kNone, kOnMember},
    {"defaultbind", Arg::kNone, kOnMember},
    {"nonbrowsable", Arg::kNone, kOnMember},
    {"defaultcollelem", Arg::kNone, kOnMember},
    {"uidefault", Arg::kNone, kOnMember},
    {"immediatebind", Arg::kNone, kOnMember},
    {"replaceable", Arg::kNone, kOnMember},
    {"in", Arg::kNone, kOnParam},
    {"out", Arg::kNone, kOnParam},
    {"retval", Arg::kNone, kOnParam},
    {"optional", Arg::kNone, kOnParam},
    {"default", Arg::kNone, kOnCoclassEntry},
    {"defaultvtable", Arg::kNone, kOnCoclassEntry},
};

const AttributeSpec* FindAttribute(std::string_view name) {
  for (const auto& s : kAttributes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// The standard DISPIDs id() may name instead of a number.
struct NamedDispid {
  const char* name;
  int32_t value;
};
constexpr NamedDispid kNamedDispids[] = {
    {"DISPID_VALUE", 0},         {"DISPID_UNKNOWN", -1},  {"DISPID_PROPERTYPUT", -3},
    {"DISPID_NEWENUM", -4},      {"DISPID_EVALUATE", -5}, {"DISPID_CONSTRUCTOR", -6},
    {"DISPID_DESTRUCTOR", -7},   {"DISPID_COLLECT", -8},
};

const char* const kUnsupportedDeclarations[] = {"typedef", "struct", "union", "enum", "const",
                                                "module", "cpp_quote", "midl_pragma"};

class Parser {
 public:
  explicit Parser(std::string_view source) : lex_(source) {}

  ast::File ParseFile() {
    ast::File file;
    while (Peek().kind != Tok::kEnd) ParseItem(file, /*inLibrary=*/false);
    file.end = Peek().loc;
    return file;
  }

 private:
  // ---- tokens
  const Token& Peek() {
    if (!peeked_) {
      next_ = lex_.Next();
      peeked_ = true;
    }
    return next_;
  }
  Token Take() {
    Peek();
    peeked_ = false;
    return std::move(next_);
  }
  bool IsPunct(const char* p) { return Peek().kind == Tok::kPunct && Peek().text == p; }
  bool IsIdent(const char* word) { return Peek().kind == Tok::kIdent && Peek().text == word; }
  bool TakePunct(const char* p) {
    if (!IsPunct(p)) return false;
    Take();
    return true;
  }
  [[noreturn]] void Unexpected(const std::string& wanted) {
    throw CompileError(Peek().loc, "expected " + wanted + ", found " + Describe(Peek()));
  }
  Token ExpectPunct(const char* p) {
    if (!IsPunct(p)) Unexpected(std::string("'") + p + "'");
    return Take();
  }
  Token ExpectIdent(const std::string& what) {
    if (Peek().kind != Tok::kIdent) Unexpected(what);
    return Take();
  }
  Token ExpectString(const std::string& what) {
    if (Peek().kind != Tok::kString) Unexpected(what);
    return Take();
  }

  // ---- items
  void ParseItem(ast::File& file, bool inLibrary) {
    if (IsIdent("import")) {
      Token kw = Take();
      if (inLibrary) throw CompileError(kw.loc, "import belongs outside the library; use importlib inside it");
      do {
        Token name = ExpectString("a file name");
        file.imports.push_back(name.text);
        file.importLocs.push_back(name.loc);
      } while (TakePunct(","));
      ExpectPunct(";");
      return;
    }
    if (IsIdent("importlib")) {
      Token kw = Take();
      if (!inLibrary) throw CompileError(kw.loc, "importlib belongs inside the library block");
      ExpectPunct("(");
      Token name = ExpectString("a type library file name");
      ExpectPunct(")");
      ExpectPunct(";");
      file.library->importlibs.push_back(name.text);
      file.library->importlibLocs.push_back(name.loc);
      return;
    }
    ast::AttributeList attrs;
    if (IsPunct("[")) attrs = ParseAttributes();
    Token kw = ExpectIdent("a declaration");
    if (kw.text == "interface") {
      ParseInterface(file, std::move(attrs), kw, inLibrary);
    } else if (kw.text == "dispinterface") {
      ParseDispinterface(file, std::move(attrs), kw, inLibrary);
    } else if (kw.text == "coclass") {
      ParseCoclass(file, std::move(attrs), inLibrary);
    } else if (kw.text == "library") {
      // The only nesting in the grammar, and it cannot repeat: this is what
      // bounds the parser's recursion.
      if (inLibrary) throw CompileError(kw.loc, "library blocks cannot nest");
      if (file.library) throw CompileError(kw.loc, "a file holds one library block");
      ParseLibrary(file, std::move(attrs));
    } else if (kw.text == "appid") {
      if (inLibrary) throw CompileError(kw.loc, "appid belongs outside the library block");
      CheckAttributes(attrs, kOnAppId);
      ast::Decl d;
      d.kind = ast::DeclKind::kAppId;
      d.attrs = std::move(attrs);
      Token name = ExpectIdent("a name");
      d.name = name.text;
      d.loc = name.loc;
      ExpectPunct(";");
      file.decls.push_back(std::move(d));
    } else {
      for (const char* word : kUnsupportedDeclarations) {
        if (kw.text == word) throw CompileError(kw.loc, kw.text + " is not supported");
      }
      throw CompileError(kw.loc, "expected a declaration, found " + Describe(kw));
    }
  }

  void ParseLibrary(ast::File& file, ast::AttributeList attrs) {
    CheckAttributes(attrs, kOnLibrary);
    file.library.emplace();
    file.library->attrs = std::move(attrs);
    Token name = ExpectIdent("a library name");
    file.library->name = name.text;
    file.library->loc = name.loc;
    ExpectPunct("{");
    while (!IsPunct("}")) {
      if (Peek().kind == Tok::kEnd) Unexpected("'}'");
      ParseItem(file, /*inLibrary=*/true);
    }
    Take();
    TakePunct(";");
  }

  // Reads `NAME ;` as a forward declaration; false when a body follows.
  bool ParseHead(ast::Decl& d, const ast::AttributeList& attrs, const Token& kw) {
    Token name = ExpectIdent("a name");
    d.name = name.text;
    d.loc = name.loc;
    if (!IsPunct(";")) return false;
    Take();
    if (!attrs.items.empty()) {
      throw CompileError(attrs.items.front().loc, "a forward declaration of " + kw.text + " takes no attributes");
    }
    d.forward = true;
    return true;
  }

  void ParseInterface(ast::File& file, ast::AttributeList attrs, const Token& kw, bool inLibrary) {
    ast::Decl d;
    d.kind = ast::DeclKind::kInterface;
    d.inLibrary = inLibrary;
    if (!ParseHead(d, attrs, kw)) {
      CheckAttributes(attrs, kOnInterface);
      if (TakePunct(":")) {
        Token base = ExpectIdent("a base interface name");
        d.base = base.text;
        d.baseLoc = base.loc;
      }
      ExpectPunct("{");
      ParseMembers(d);
    }
    d.attrs = std::move(attrs);
    file.decls.push_back(std::move(d));
  }

  void ParseDispinterface(ast::File& file, ast::AttributeList attrs, const Token& kw, bool inLibrary) {
    ast::Decl d;
    d.kind = ast::DeclKind::kDispinterface;
    d.inLibrary = inLibrary;
    if (!ParseHead(d, attrs, kw)) {
      CheckAttributes(attrs, kOnDispinterface);
      ExpectPunct("{");
      if (!IsIdent("properties")) Unexpected("'properties:'");
      Take();
      ExpectPunct(":");
      if (!IsIdent("methods")) {
        // A property section would need variable descriptions, which our
        // type libraries do not carry.
        if (IsPunct("[") || Peek().kind == Tok::kIdent) {
          throw CompileError(Peek().loc,
                             "dispinterface properties are not supported; declare them as propget/propput methods");
        }
        Unexpected("'methods:'");
      }
      Take();
      ExpectPunct(":");
      ParseMembers(d);
    }
    d.attrs = std::move(attrs);
    file.decls.push_back(std::move(d));
  }

  void ParseMembers(ast::Decl& d) {
    while (!IsPunct("}")) {
      if (Peek().kind == Tok::kEnd) Unexpected("'}'");
      ast::Member m;
      if (IsPunct("[")) {
        m.attrs = ParseAttributes();
        CheckAttributes(m.attrs, kOnMember);
      }
      m.result = ParseType();
      Token name = ExpectIdent("a member name");
      m.name = name.text;
      m.loc = name.loc;
      ExpectPunct("(");
      ParseParams(m);
      ExpectPunct(";");
      d.members.push_back(std::move(m));
    }
    Take();
    TakePunct(";");
  }

  void ParseParams(ast::Member& m) {
    if (TakePunct(")")) return;
    if (IsIdent("void")) {
      Token v = Take();
      if (TakePunct(")")) return;
      // `void*` and friends: let the type checks say why.
      m.params.push_back(ParseParamAfterType(ast::AttributeList{}, FinishType(std::move(v))));
    } else {
      m.params.push_back(ParseParam());
    }
    for (;;) {
      if (TakePunct(")")) return;
      ExpectPunct(",");
      if (static_cast<int>(m.params.size()) >= kMaxParams) {
        throw CompileError(Peek().loc, "too many parameters (at most " + std::to_string(kMaxParams) + ")");
      }
      m.params.push_back(ParseParam());
    }
  }

  ast::Param ParseParam() {
    ast::AttributeList attrs;
    if (IsPunct("[")) {
      attrs = ParseAttributes();
      CheckAttributes(attrs, kOnParam);
    }
    return ParseParamAfterType(std::move(attrs), ParseType());
  }

  ast::Param ParseParamAfterType(ast::AttributeList attrs, ast::TypeName type) {
    ast::Param p;
    p.attrs = std::move(attrs);
    p.loc = type.loc;
    p.type = std::move(type);
    if (Peek().kind == Tok::kIdent) {
      Token name = Take();
      p.name = name.text;
      p.loc = name.loc;
    }
    return p;
  }

  ast::TypeName ParseType() { return FinishType(ExpectIdent("a type")); }

  ast::TypeName FinishType(Token name) {
    ast::TypeName t;
    t.name = std::move(name.text);
    t.loc = name.loc;
    // Iterative, and the count is bounded by the input size.
    while (TakePunct("*")) ++t.pointers;
    return t;
  }

  void ParseCoclass(ast::File& file, ast::AttributeList attrs, bool inLibrary) {
    ast::Decl d;
    d.kind = ast::DeclKind::kCoclass;
    d.inLibrary = inLibrary;
    Token name = ExpectIdent("a name");
    d.name = name.text;
    d.loc = name.loc;
    if (IsPunct(";")) throw CompileError(Peek().loc, "a coclass cannot be forward declared");
    CheckAttributes(attrs, kOnCoclass);
    d.attrs = std::move(attrs);
    ExpectPunct("{");
    while (!IsPunct("}")) {
      if (Peek().kind == Tok::kEnd) Unexpected("'}'");
      ast::CoclassEntry e;
      if (IsPunct("[")) {
        e.attrs = ParseAttributes();
        CheckAttributes(e.attrs, kOnCoclassEntry);
      }
      if (IsIdent("interface")) {
        Take();
      } else if (IsIdent("dispinterface")) {
        Take();
        e.dispinterface = true;
      } else {
        Unexpected("'interface' or 'dispinterface'");
      }
      Token ref = ExpectIdent("an interface name");
      e.name = ref.text;
      e.loc = ref.loc;
      ExpectPunct(";");
      d.entries.push_back(std::move(e));
    }
    Take();
    TakePunct(";");
    file.decls.push_back(std::move(d));
  }

  // ---- attributes
  ast::AttributeList ParseAttributes() {
    ExpectPunct("[");
    ast::AttributeList list;
    do {
      Token name = ExpectIdent("an attribute");
      const AttributeSpec* spec = FindAttribute(name.text);
      if (!spec) throw CompileError(name.loc, "unknown attribute '" + name.text + "'");
      if (list.Has(name.text)) throw CompileError(name.loc, "duplicate attribute '" + name.text + "'");
      ast::Attribute a;
      a.name = name.text;
      a.loc = name.loc;
      if (spec->arg == Arg::kNone) {
        if (IsPunct("(")) throw CompileError(Peek().loc, "attribute '" + a.name + "' takes no argument");
      } else {
        if (!IsPunct("(")) throw CompileError(Peek().loc, "attribute '" + a.name + "' needs an argument");
        Take();
        ParseArgument(*spec, a);
        ExpectPunct(")");
      }
      list.items.push_back(std::move(a));
    } while (TakePunct(","));
    ExpectPunct("]");
    return list;
  }

  void ParseArgument(const AttributeSpec& spec, ast::Attribute& a) {
    switch (spec.arg) {
      case Arg::kNone:
        break;
      case Arg::kGuid: {
        assert(!peeked_);
        Lexer::Raw raw = lex_.ReadRaw("0123456789abcdefABCDEF-");
        a.argLoc = raw.loc;
        // Exactly the 36-character form: GuidFromString would also take
        // braces, which MIDL does not.
        if (raw.text.size() != 36 || !GuidFromString(raw.text, &a.guid)) {
          throw CompileError(raw.loc, "malformed uuid '" + raw.text + "': expected 8-4-4-4-12 hexadecimal digits");
        }
        a.text = raw.text;
        break;
      }
      case Arg::kVersion: {
        assert(!peeked_);
        Lexer::Raw raw = lex_.ReadRaw("0123456789.");
        a.argLoc = raw.loc;
        a.number = ParseVersion(raw);
        a.text = raw.text;
        break;
      }
      case Arg::kString: {
        Token s = ExpectString("a string");
        a.argLoc = s.loc;
        a.text = s.text;
        break;
      }
      case Arg::kIdent: {
        Token s = ExpectIdent("a name");
        a.argLoc = s.loc;
        a.text = s.text;
        break;
      }
      case Arg::kNumber: {
        if (Peek().kind != Tok::kInteger) Unexpected("a number");
        Token n = Take();
        a.argLoc = n.loc;
        a.number = static_cast<int64_t>(n.integer);
        break;
      }
      case Arg::kDispid:
        a.argLoc = Peek().loc;
        a.number = ParseDispid();
        break;
    }
  }

  static int64_t ParseVersion(const Lexer::Raw& raw) {
    auto bad = [&]() -> CompileError {
      return CompileError(raw.loc, "malformed version '" + raw.text + "': expected major.minor");
    };
    if (raw.quoted) throw bad();
    size_t dot = raw.text.find('.');
    std::string major = raw.text.substr(0, dot);
    std::string minor = dot == std::string::npos ? "0" : raw.text.substr(dot + 1);
    auto number = [&](const std::string& s) -> int64_t {
      if (s.empty() || s.size() > 5) throw bad();
      int64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') throw bad();
        v = v * 10 + (c - '0');
      }
      if (v > 0xFFFF) throw bad();
      return v;
    };
    return number(major) << 16 | number(minor);
  }

  // A DISPID: a number (hexadecimal ones above 0x7FFFFFFF read as the
  // negative values they are), a negated number, or a standard name.
  int64_t ParseDispid() {
    if (Peek().kind == Tok::kIdent) {
      Token name = Take();
      for (const auto& d : kNamedDispids) {
        if (name.text == d.name) return d.value;
      }
      throw CompileError(name.loc, "unknown DISPID '" + name.text + "'");
    }
    bool negative = TakePunct("-");
    if (Peek().kind != Tok::kInteger) Unexpected("a DISPID");
    Token n = Take();
    if (negative) {
      if (n.integer > 0x80000000u) throw CompileError(n.loc, "DISPID -" + n.text + " is out of range");
      return -static_cast<int64_t>(n.integer);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(n.integer));
  }

  static void CheckAttributes(const ast::AttributeList& attrs, Context where) {
    for (const auto& a : attrs.items) {
      const AttributeSpec* spec = FindAttribute(a.name);
      assert(spec);  // ParseAttributes admits known names only
      if (!(spec->contexts & where)) {
        throw CompileError(a.loc, "attribute '" + a.name + "' does not apply to " + ContextName(where));
      }
    }
  }

  Lexer lex_;
  Token next_;
  bool peeked_ = false;
};

}  // namespace

ast::File Parse(std::string_view source) { return Parser(source).ParseFile(); }

}  // namespace idlc
