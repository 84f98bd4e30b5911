// dispcall's parser: a scanner-less recursive descent over the text, so that
// the few places where blanks matter (the '.' that ends a path, the raw
// text of echo and create) are read where they occur.

#include "tools/dispcall/script.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "tools/dispcall/values.h"

namespace tavrik::dispcall {

namespace {

struct TypeEntry {
  const char* name;
  VARTYPE vt;
};
constexpr TypeEntry kTypes[] = {
    {"i1", VT_I1},   {"ui1", VT_UI1}, {"i2", VT_I2},     {"ui2", VT_UI2},   {"i4", VT_I4},     {"ui4", VT_UI4},
    {"i8", VT_I8},   {"ui8", VT_UI8}, {"int", VT_INT},   {"uint", VT_UINT}, {"r4", VT_R4},     {"r8", VT_R8},
    {"bool", VT_BOOL}, {"bstr", VT_BSTR}, {"error", VT_ERROR},
};

bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Words that are values, never variables.
bool IsReservedValue(std::string_view w) {
  for (const char* r : {"true", "false", "empty", "null", "nothing", "missing"}) {
    if (w == r) return true;
  }
  return false;
}

class Parser {
 public:
  Parser(std::string_view text, int firstLine, std::set<std::string> variables)
      : s_(text), line_(firstLine), vars_(std::move(variables)) {}

  bool ParseAll(std::vector<Statement>* out) {
    for (;;) {
      SkipBlanks();
      if (pos_ >= s_.size()) return true;
      if (AtStatementEnd()) {
        SkipStatementEnd();
        continue;
      }
      Statement st;
      if (!ParseStatement(&st, /*nested=*/false)) return false;
      SkipBlanks();
      if (!AtStatementEnd()) return Fail("unexpected text after the statement");
      out->push_back(std::move(st));
      SkipStatementEnd();
    }
  }

  const std::string& error() const { return error_; }
  std::set<std::string>& variables() { return vars_; }

 private:
  // ---- positions and messages
  bool Fail(const std::string& message) {
    if (error_.empty()) {
      error_ = "line " + std::to_string(line_) + ", column " + std::to_string(pos_ - lineStart_ + 1) + ": " + message;
    }
    return false;
  }
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  bool AtStatementEnd() const {
    return pos_ >= s_.size() || s_[pos_] == ';' || s_[pos_] == '\n' || s_[pos_] == '#';
  }
  // Past one ';' or line break (and a comment before it).
  void SkipStatementEnd() {
    if (pos_ < s_.size() && s_[pos_] == '#') {
      while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    }
    if (pos_ < s_.size()) {
      if (s_[pos_] == '\n') {
        ++line_;
        lineStart_ = pos_ + 1;
      }
      ++pos_;
    }
  }
  bool Accept(char c) {
    SkipBlanks();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  bool Expect(char c, const char* what) {
    if (Accept(c)) return true;
    return Fail(std::string("expected ") + what);
  }
  // An identifier at the cursor (after blanks); empty when there is none.
  std::string Ident() {
    SkipBlanks();
    if (!IsIdentStart(Peek())) return {};
    const size_t start = pos_;
    while (IsIdentChar(Peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // Accepts the keyword `kw` as a whole word.
  bool Keyword(std::string_view kw) {
    SkipBlanks();
    if (s_.substr(pos_, kw.size()) != kw || IsIdentChar(Peek(kw.size()))) return false;
    pos_ += kw.size();
    return true;
  }
  // The raw text up to the end of the statement, trailing blanks dropped.
  std::string RawRest() {
    SkipBlanks();
    const size_t start = pos_;
    while (!AtStatementEnd()) ++pos_;
    size_t end = pos_;
    while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t' || s_[end - 1] == '\r')) --end;
    return std::string(s_.substr(start, end - start));
  }

  // ---- statements
  bool ParseStatement(Statement* st, bool nested) {
    SkipBlanks();
    st->line = line_;
    const size_t start = pos_;
    const std::string verb = Ident();
    bool ok = false;
    if (verb == "set") {
      st->kind = Statement::Kind::kSet;
      ok = ParseSet(st);
    } else if (verb == "get") {
      st->kind = Statement::Kind::kGet;
      ok = ParsePath(&st->path);
    } else if (verb == "put" || verb == "putref") {
      st->kind = verb == "put" ? Statement::Kind::kPut : Statement::Kind::kPutRef;
      ok = ParsePut(st);
    } else if (verb == "call") {
      st->kind = Statement::Kind::kCall;
      ok = ParsePath(&st->path) && (!st->path.members.empty() || Fail("call needs a member: call V.Member(...)"));
    } else if (verb == "each") {
      st->kind = Statement::Kind::kEach;
      ok = ParsePath(&st->path) && ParseChain(&st->chain);
    } else if (verb == "listen") {
      st->kind = Statement::Kind::kListen;
      ok = !nested ? ParseListen(st) : Fail("listen cannot be the action of another listen");
    } else if (verb == "echo") {
      st->kind = Statement::Kind::kEcho;
      ok = ParseEcho(st);
    } else if (verb == "release") {
      st->kind = Statement::Kind::kRelease;
      ok = ParseRelease(st);
    } else if (verb.empty()) {
      return Fail("expected a statement (set, get, put, putref, call, each, listen, echo, release)");
    } else {
      pos_ = start;
      SkipBlanks();
      return Fail("unknown statement '" + verb + "'");
    }
    if (!ok) return false;
    size_t end = pos_;
    while (end > start && (s_[end - 1] == ' ' || s_[end - 1] == '\t' || s_[end - 1] == '\r')) --end;
    st->source = std::string(s_.substr(start, end - start));
    return true;
  }

  bool ParseSet(Statement* st) {
    const std::string name = Ident();
    if (name.empty()) return Fail("expected a variable name after set");
    if (IsReservedValue(name)) return Fail("'" + name + "' is a value, not a variable name");
    if (!Expect('=', "'='")) return false;
    if (Keyword("create")) {
      st->create = true;
      st->className = RawRest();
      if (st->className.empty()) return Fail("expected a ProgID or a {CLSID} after create");
      for (char c : st->className) {
        if (c == ' ' || c == '\t') return Fail("a class name has no blanks");
      }
    } else if (!ParseValue(&st->value, /*allowByRef=*/false)) {
      return false;
    }
    st->variable = name;
    vars_.insert(name);  // usable from the next statement on
    return true;
  }

  bool ParsePut(Statement* st) {
    if (!ParsePath(&st->path)) return false;
    if (st->path.members.empty()) return Fail("put needs a property: put V.Property = VALUE");
    if (!Expect('=', "'='")) return false;
    return ParseValue(&st->value, /*allowByRef=*/false);
  }

  bool ParseListen(Statement* st) {
    if (!ParsePath(&st->path)) return false;
    for (;;) {
      if (Keyword("count")) {
        SkipBlanks();
        const size_t start = pos_;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
        long n = 0;
        const auto digits = s_.substr(start, pos_ - start);
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || n <= 0) {
          pos_ = start;
          return Fail("count takes a whole number above 0");
        }
        st->count = n;
      } else if (Keyword("timeout")) {
        SkipBlanks();
        const size_t start = pos_;
        while (std::isdigit(static_cast<unsigned char>(Peek())) || Peek() == '.') ++pos_;
        const std::string digits(s_.substr(start, pos_ - start));
        char* end = nullptr;
        const double seconds = digits.empty() ? -1 : std::strtod(digits.c_str(), &end);
        if (digits.empty() || *end != '\0' || !(seconds > 0) || seconds > 1e7) {
          pos_ = start;
          return Fail("timeout takes a number of seconds above 0");
        }
        st->timeoutSeconds = seconds;
      } else if (Keyword("do")) {
        auto action = std::make_shared<Statement>();
        if (!ParseStatement(action.get(), /*nested=*/true)) return false;
        st->action = std::move(action);
        return true;  // the action runs to the end of the statement
      } else {
        return true;
      }
    }
  }

  bool ParseEcho(Statement* st) {
    SkipBlanks();
    if (Peek() == '"') {
      std::string text;
      if (!ParseString(&text)) return false;
      st->text = std::move(text);
    } else {
      st->text = RawRest();
    }
    return true;
  }

  bool ParseRelease(Statement* st) {
    const std::string name = Ident();
    if (name.empty()) return Fail("expected a variable name after release");
    if (!vars_.count(name)) return Fail("no variable '" + name + "'");
    st->variable = name;
    vars_.erase(name);
    return true;
  }

  // ---- paths and values
  bool ParsePath(Path* path) {
    SkipBlanks();
    const size_t start = pos_;
    std::string name = Ident();
    if (name.empty()) return Fail("expected a variable");
    if (!vars_.count(name)) {
      pos_ = start;
      return Fail("no variable '" + name + "'");
    }
    path->variable = std::move(name);
    // Members follow without a blank before the '.'.
    while (Peek() == '.') {
      ++pos_;
      Member m;
      if (!ParseMember(&m)) return false;
      path->members.push_back(std::move(m));
    }
    return true;
  }

  // After the '.': Name or Name(ARGS).
  bool ParseMember(Member* m) {
    if (!IsIdentStart(Peek())) return Fail("expected a member name after '.'");
    m->name = Ident();
    if (Peek() == '(') {
      ++pos_;
      m->hasArgs = true;
      if (!Accept(')')) {
        do {
          Value v;
          if (!ParseValue(&v, /*allowByRef=*/true)) return false;
          m->args.push_back(std::move(v));
        } while (Accept(','));
        if (!Expect(')', "',' or ')'")) return false;
      }
    }
    return true;
  }

  // each's chain: " .Name(...).Other" after a blank.
  bool ParseChain(std::vector<Member>* chain) {
    SkipBlanks();
    while (Peek() == '.') {
      ++pos_;
      Member m;
      if (!ParseMember(&m)) return false;
      chain->push_back(std::move(m));
    }
    return true;
  }

  bool ParseValue(Value* v, bool allowByRef) {
    SkipBlanks();
    if (Peek() == '&') {
      if (!allowByRef) return Fail("'&' (by reference) is for call arguments");
      ++pos_;
      v->byRef = true;
    }
    SkipBlanks();
    const size_t start = pos_;
    const char c = Peek();
    if (c == '"') {
      v->kind = Value::Kind::kString;
      if (!ParseString(&v->text)) return false;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               ((c == '-' || c == '+') && (std::isdigit(static_cast<unsigned char>(Peek(1))) || Peek(1) == '.')) ||
               (c == '.' && std::isdigit(static_cast<unsigned char>(Peek(1))))) {
      if (!ParseNumber(v)) return false;
    } else if (IsIdentStart(c)) {
      const std::string word = Ident();
      if (word == "true" || word == "false") {
        v->kind = Value::Kind::kBool;
        v->boolValue = word == "true";
      } else if (word == "empty") {
        v->kind = Value::Kind::kEmpty;
      } else if (word == "null") {
        v->kind = Value::Kind::kNull;
      } else if (word == "nothing") {
        v->kind = Value::Kind::kNothing;
      } else if (word == "missing") {
        v->kind = Value::Kind::kMissing;
      } else if (vars_.count(word)) {
        pos_ = start;
        v->kind = Value::Kind::kPath;
        if (!ParsePath(&v->path)) return false;
      } else {
        v->kind = Value::Kind::kWord;
        v->text = word;
      }
    } else {
      return Fail("expected a value");
    }
    if (Peek() == ':') {
      ++pos_;
      const std::string name = Ident();
      const auto vt = TypeFromName(name);
      if (!vt) return Fail(name.empty() ? "expected a type after ':'" : "unknown type '" + name + "'");
      v->type = vt;
    }
    if (v->kind == Value::Kind::kWord && !v->type) {
      pos_ = start;
      return Fail("no variable '" + v->text + "' (a word as text needs quotes or :bstr)");
    }
    if (v->kind != Value::Kind::kPath) {
      std::string why;
      if (!LiteralVariant(*v, &v->literal, &why)) {
        pos_ = start;
        return Fail(why);
      }
    }
    if (v->byRef && v->kind == Value::Kind::kPath && !v->path.members.empty()) {
      pos_ = start;
      return Fail("'&' takes a variable or a value, not a member");
    }
    if (v->byRef && (v->kind == Value::Kind::kMissing || v->kind == Value::Kind::kNothing)) {
      pos_ = start;
      return Fail("'&' cannot pass missing or nothing by reference");
    }
    return true;
  }

  bool ParseNumber(Value* v) {
    const size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      pos_ += 2;
      const size_t digits = pos_;
      while (std::isxdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      if (pos_ == digits) return Fail("expected hexadecimal digits after 0x");
      v->kind = Value::Kind::kInteger;
    } else {
      bool real = false;
      while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      if (Peek() == '.' && std::isdigit(static_cast<unsigned char>(Peek(1)))) {
        real = true;
        ++pos_;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      } else if (Peek() == '.') {
        return Fail("expected digits after the decimal point");
      }
      if (Peek() == 'e' || Peek() == 'E') {
        real = true;
        ++pos_;
        if (Peek() == '-' || Peek() == '+') ++pos_;
        const size_t digits = pos_;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
        if (pos_ == digits) return Fail("expected digits in the exponent");
      }
      v->kind = real ? Value::Kind::kReal : Value::Kind::kInteger;
    }
    if (IsIdentChar(Peek())) return Fail("unexpected character in a number");
    v->text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool ParseString(std::string* out) {
    ++pos_;  // the opening quotation mark
    std::string text;
    for (;;) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') return Fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      switch (Peek()) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        default: --pos_; return Fail("unknown escape in a string (\\\" \\\\ \\n \\r \\t)");
      }
      ++pos_;
    }
    *out = std::move(text);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_;
  size_t lineStart_ = 0;
  std::set<std::string> vars_;
  std::string error_;
};

}  // namespace

bool ParseScript(std::string_view text, int firstLine, std::set<std::string>* variables,
                 std::vector<Statement>* out, std::string* error) {
  Parser parser(text, firstLine, *variables);
  std::vector<Statement> statements;
  if (!parser.ParseAll(&statements)) {
    *error = parser.error();
    return false;
  }
  *variables = std::move(parser.variables());
  out->insert(out->end(), std::make_move_iterator(statements.begin()), std::make_move_iterator(statements.end()));
  return true;
}

std::optional<VARTYPE> TypeFromName(std::string_view name) {
  for (const TypeEntry& t : kTypes) {
    if (EqualsNoCase(name, t.name)) return t.vt;
  }
  return std::nullopt;
}

const char* TypeName(VARTYPE vt) {
  for (const TypeEntry& t : kTypes) {
    if (t.vt == vt) return t.name;
  }
  return nullptr;
}

}  // namespace tavrik::dispcall
