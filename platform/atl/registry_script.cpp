// The registrar's script language: variable replacement, tokens, and the
// tree of keys and values (see internal/registry_script.h for the grammar).

#include "internal/registry_script.h"

#include <algorithm>
#include <cstring>

#include "platform/registry/registry.h"

namespace tavrik::atl {

namespace {

// Turns a registry script into a tree of root keys, keys and values, in three passes that each
// stop at the first problem. Expand replaces the variables and checks the script's bytes, while a
// LineMap records where each source line begins in the new text. Tokenize splits that text at
// blanks and quotes and stamps each token with its source line from the map. Parser then walks the
// tokens once, by recursive descent with one token of lookahead. A failure is kMalformed plus a
// reason that begins with a line number, and ParseRegistryScript hands over a tree only when all
// three passes succeed.
constexpr HRESULT kMalformed = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// A bound on the text after replacement, so that a script repeating a long
// value cannot make the registrar hold unbounded memory.
constexpr size_t kMaxExpandedSize = 16u << 20;

// Changes ASCII letters only, whatever the locale, so the bytes of longer UTF-8 sequences are
// compared exactly.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x80 test as
  // ASCII; the cast prevents that.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
  // reach. Surrogates and values past 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Where each line of the replaced text came from: the replaced text's offset
// at which a source line starts, in order.
class LineMap {
 public:
  void Start(size_t offset, int line) { starts_.emplace_back(offset, line); }
  int LineAt(size_t offset) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), offset,
                               [](size_t o, const std::pair<size_t, int>& s) { return o < s.first; });
    return it == starts_.begin() ? 1 : std::prev(it)->second;
  }

 private:
  std::vector<std::pair<size_t, int>> starts_;
};

// The fuzz harness aborts on a reason that does not begin with "line ", so keep this prefix.
std::string Fail(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Replaces %NAME% and %% in `script`, checking the bytes on the way.
HRESULT Expand(std::string_view script, const Replacements& replacements, std::string* out, LineMap* lines,
               std::string* error) {
  out->clear();
  int line = 1;
  lines->Start(0, 1);
  size_t i = 0;
  // A byte-order mark is not part of the text.
  if (script.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < script.size()) {
    const char c = script[i];
    if (c == '\0') {
      *error = Fail(line, "the script holds a zero byte");
      return kMalformed;
    }
    if (c == '\n') {
      out->push_back(c);
      ++i;
      // Only a line break of the script itself begins a new line here. One inside a replacement
      // value is appended without an entry, so tokens from it report the line of their variable.
      lines->Start(out->size(), ++line);
      continue;
    }
    if (c != '%') {
      const size_t n = Utf8SequenceLength(script, i);
      if (n == 0) {
        *error = Fail(line, "the script is not well-formed UTF-8");
        return kMalformed;
      }
      out->append(script.substr(i, n));
      i += n;
    } else {
      // Stopping at a line break as well keeps a stray '%' from pairing with one on a later line.
      const size_t end = script.find_first_of("%\n", i + 1);
      if (end == std::string_view::npos || script[end] != '%') {
        *error = Fail(line, "a variable is not closed with '%' on its line");
        return kMalformed;
      }
      const std::string_view name = script.substr(i + 1, end - i - 1);
      // Nothing between the signs means %%, which stands for one literal '%'.
      if (name.empty()) {
        out->push_back('%');
      } else {
        const std::string* value = nullptr;
        // The loop runs to the end, so when two names differ only in letter case the later entry
        // wins.
        for (const auto& r : replacements) {
          if (EqualsNoCase(r.first, name)) value = &r.second;
        }
        if (!value) {
          *error = Fail(line, "unknown variable %" + std::string(name) + "%");
          return kMalformed;
        }
        // The value is not scanned again, so a %NAME% inside it stays literal. Its quotes and
        // blanks do count as script text for Tokenize.
        out->append(*value);
      }
      i = end + 1;
    }
    // Checked after every step, so the text can pass the bound by no more than one character or
    // one value before it is refused.
    if (out->size() > kMaxExpandedSize) {
      *error = Fail(line, "the script is too large once its variables are replaced");
      return kMalformed;
    }
  }
  return S_OK;
}

// The quoted flag separates names from syntax: Is() and IsPunct() are both false for a quoted
// token, so 'Delete' or '{' in quotes can name a key.
struct Token {
  std::string text;
  bool quoted = false;
  int line = 0;
  bool Is(std::string_view word) const { return !quoted && EqualsNoCase(text, word); }
  bool IsPunct() const { return !quoted && (text == "{" || text == "}" || text == "="); }
  std::string Shown() const { return "'" + text + "'"; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Braces and '=' do not end a word. They count as punctuation only when blanks surround them, so
// a{ is a single two-character word.
HRESULT Tokenize(const std::string& text, const LineMap& lines, std::vector<Token>* tokens, std::string* error) {
  size_t i = 0;
  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) return S_OK;
    Token t;
    // Taken at the token's first character, so an unclosed quote is reported where it opens, even
    // if the text runs over many lines.
    t.line = lines.LineAt(i);
    if (text[i] == '\'') {
      t.quoted = true;
      ++i;
      while (true) {
        if (i == text.size()) {
          *error = Fail(t.line, "a quoted text is not closed");
          return kMalformed;
        }
        if (text[i] == '\'') {
          // A doubled quote stands for one: 'it''s' becomes it's. The bounds test lets a closing
          // quote be the last character of the text.
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            t.text.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text.push_back(text[i++]);
      }
      if (i < text.size() && !IsBlank(text[i])) {
        *error = Fail(lines.LineAt(i), "a quoted text must be followed by a blank or a line break");
        return kMalformed;
      }
    } else {
      while (i < text.size() && !IsBlank(text[i])) {
        if (text[i] == '\'') {
          *error = Fail(lines.LineAt(i), "a quote inside the word '" + t.text + "...'");
          return kMalformed;
        }
        t.text.push_back(text[i++]);
      }
    }
    tokens->push_back(std::move(t));
  }
}

struct RootName {
  const char* shortName;
  const char* longName;
  HKEY key;
};

const RootName kRoots[] = {
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKU", "HKEY_USERS", HKEY_USERS},
};

// Holds references to the tokens and the error string, so both must outlive it. Next() does not
// check for the end and Peek() gives null there, so callers test AtEnd() first or rely on a caller
// that did.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::string* error) : tokens_(tokens), error_(error) {}

  HRESULT Script(ParsedScript* out) {
    if (AtEnd()) return Error(1, "the script names no root key");
    while (!AtEnd()) {
      ScriptRoot root;
      const Token& t = Next();
      root.line = t.line;
      root.name = t.text;
      for (const RootName& r : kRoots) {
        // Either spelling matches in any letter case, but a quoted root name is refused because
        // Is() ignores quoted tokens.
        if (t.Is(r.shortName) || t.Is(r.longName)) root.key = r.key;
      }
      if (!root.key) return Error(t.line, "expected a root key (HKCR, HKCU, HKLM, HKU), found " + t.Shown());
      HRESULT hr = Block(1, &root.children, "after " + t.text);
      if (FAILED(hr)) return hr;
      out->roots.push_back(std::move(root));
    }
    return S_OK;
  }

 private:
  bool AtEnd() const { return pos_ == tokens_.size(); }
  const Token& Next() { return tokens_[pos_++]; }
  const Token* Peek() const { return AtEnd() ? nullptr : &tokens_[pos_]; }
  int LastLine() const { return tokens_.empty() ? 1 : tokens_.back().line; }

  HRESULT Error(int line, const std::string& what) {
    *error_ = Fail(line, what);
    return kMalformed;
  }

  // '{' item* '}' at nesting `depth`.
  HRESULT Block(int depth, std::vector<ScriptItem>* items, const std::string& where) {
    if (AtEnd()) return Error(LastLine(), "expected '{' " + where + ", found the end of the script");
    const Token& open = Next();
    if (!open.Is("{")) return Error(open.line, "expected '{' " + where + ", found " + open.Shown());
    // A root's block has depth 1, so kMaxDepth itself is still accepted. The bound also limits how
    // far Block and Item recurse on a script full of open braces.
    if (depth > kMaxDepth) return Error(open.line, "keys nested deeper than " + std::to_string(kMaxDepth) + " levels");
    while (true) {
      if (AtEnd()) return Error(LastLine(), "the '{' of line " + std::to_string(open.line) + " is not closed");
      if (Peek()->Is("}")) {
        Next();
        return S_OK;
      }
      ScriptItem item;
      HRESULT hr = Item(depth, &item);
      if (FAILED(hr)) return hr;
      items->push_back(std::move(item));
    }
  }

  // An unquoted brace or '=' is refused as a name, which catches a forgotten name before the
  // parser loses its place.
  HRESULT Name(const char* what, bool allowEmpty, ScriptItem* item) {
    if (AtEnd()) return Error(LastLine(), std::string("expected a ") + what + ", found the end of the script");
    const Token& t = Next();
    if (t.IsPunct()) return Error(t.line, std::string("expected a ") + what + ", found " + t.Shown());
    if (t.text.empty() && !allowEmpty) return Error(t.line, std::string("empty ") + what);
    item->name = t.text;
    return S_OK;
  }

  HRESULT Item(int depth, ScriptItem* item) {
    // Block has already ruled out the end of the tokens, so Peek() is not null.
    const Token& first = *Peek();
    item->line = first.line;
    // Keywords are tried before names, so a key called Delete or val must be quoted. A '{' after
    // the deleted key's name is left for the next Item, which refuses it.
    if (first.Is("Delete")) {
      Next();
      item->kind = ScriptItem::Kind::kDelete;
      return Name("key name after Delete", false, item);
    }
    if (first.Is("val")) {
      Next();
      item->kind = ScriptItem::Kind::kValue;
      HRESULT hr = Name("value name after val", true, item);
      if (FAILED(hr)) return hr;
      if (AtEnd() || !Peek()->Is("=")) return Error(item->line, "the value '" + item->name + "' has no '= TYPE DATA'");
      return Data(item);
    }
    if (first.Is("ForceRemove")) {
      Next();
      item->flag = ScriptItem::Flag::kForceRemove;
    } else if (first.Is("NoRemove")) {
      Next();
      item->flag = ScriptItem::Flag::kNoRemove;
    }
    item->kind = ScriptItem::Kind::kKey;
    HRESULT hr = Name("key name", false, item);
    if (FAILED(hr)) return hr;
    if (!AtEnd() && Peek()->Is("=")) {
      hr = Data(item);
      if (FAILED(hr)) return hr;
    }
    // Braces are optional for a nested key, unlike a root, which must have a block.
    if (!AtEnd() && Peek()->Is("{")) return Block(depth + 1, &item->children, "");
    return S_OK;
  }

  // '=' TYPE DATA
  HRESULT Data(ScriptItem* item) {
    // Both callers have seen the '=' through Peek(), so no end test is needed here.
    const Token& eq = Next();
    if (AtEnd()) return Error(eq.line, "expected a value type after '='");
    const Token& type = Next();
    if (AtEnd()) return Error(type.line, "expected the data after the type " + type.Shown());
    const Token& data = Next();
    // Without this test, a value lacking its data would swallow the closing brace of its block.
    if (data.IsPunct()) return Error(data.line, "expected the data after the type, found " + data.Shown());
    item->hasData = true;
    if (type.Is("s")) {
      item->type = REG_SZ;
      item->data.assign(data.text.begin(), data.text.end());
      // The stored bytes include the terminating zero: ab becomes 61 62 00, and an empty text is
      // one zero byte.
      item->data.push_back(0);
      return S_OK;
    }
    if (type.Is("d")) {
      item->type = REG_DWORD;
      uint32_t v = 0;
      if (!ParseDword(data.text, &v)) {
        return Error(data.line, "the number " + data.Shown() + " is not a decimal or 0x-hexadecimal DWORD");
      }
      // Shifts fix the order as little-endian on any host: 0x12345678 is stored as 78 56 34 12.
      const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
      item->data.assign(bytes, bytes + 4);
      return S_OK;
    }
    if (type.Is("b")) {
      item->type = REG_BINARY;
      // An even length keeps data.text[i + 1] in range below. Empty quoted data passes and gives a
      // value of no bytes.
      if (data.text.size() % 2 != 0) return Error(data.line, "binary data needs pairs of hexadecimal digits");
      for (size_t i = 0; i < data.text.size(); i += 2) {
        const int hi = HexDigit(data.text[i]);
        const int lo = HexDigit(data.text[i + 1]);
        if (hi < 0 || lo < 0) return Error(data.line, "binary data needs pairs of hexadecimal digits");
        item->data.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      return S_OK;
    }
    if (type.Is("m")) return Error(type.line, "the value type 'm' (REG_MULTI_SZ) is not supported");
    return Error(type.line, "unknown value type " + type.Shown() + " (s, d or b)");
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The length limits keep v from overflowing: ten decimal digits fit easily in 64 bits and are
  // then compared with the DWORD maximum, while eight hexadecimal digits cannot exceed it. A
  // leading zero does not mean octal, so 010 is ten, and a bare 0x fails on its x.
  static bool ParseDword(std::string_view s, uint32_t* out) {
    uint64_t v = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      s.remove_prefix(2);
      if (s.size() > 8) return false;
      for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint64_t>(d);
      }
    } else {
      if (s.empty() || s.size() > 10) return false;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (v > 0xFFFFFFFFull) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  }

  const std::vector<Token>& tokens_;
  std::string* error_;
  size_t pos_ = 0;
};

}  // namespace

HRESULT ParseRegistryScript(std::string_view script, const Replacements& replacements, ParsedScript* out,
                            std::string* error) {
  // Cleared before any pass runs, so a refusal leaves the caller an empty tree.
  out->roots.clear();
  error->clear();
  std::string text;
  LineMap lines;
  HRESULT hr = Expand(script, replacements, &text, &lines, error);
  if (FAILED(hr)) return hr;
  std::vector<Token> tokens;
  hr = Tokenize(text, lines, &tokens, error);
  if (FAILED(hr)) return hr;
  // Script() may have added complete roots before it fails on a later one; the local tree keeps
  // them from the caller.
  ParsedScript parsed;
  hr = Parser(tokens, error).Script(&parsed);
  if (FAILED(hr)) return hr;
  *out = std::move(parsed);
  return S_OK;
}

}  // namespace tavrik::atl
