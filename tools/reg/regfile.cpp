// Reading and writing .reg text. The reader is strict: anything it does not
// understand is an error with its line number, because `reg import` must
// write nothing of a file it cannot fully read.
#include "tools/reg/regfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/base/utf.h"

namespace tavrik::regtool {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr DWORD kRegSz = 1, kRegBinary = 3, kRegDword = 4;

struct RootName {
  const char16_t* name;
  Root root;
};
constexpr RootName kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", Root::kLocalMachine}, {u"HKLM", Root::kLocalMachine},
    {u"HKEY_CURRENT_USER", Root::kCurrentUser},   {u"HKCU", Root::kCurrentUser},
    {u"HKEY_CLASSES_ROOT", Root::kClassesRoot},   {u"HKCR", Root::kClassesRoot},
    {u"HKEY_USERS", Root::kUsers},                {u"HKU", Root::kUsers},
};

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string Utf16Bytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Reads the file line by line, keeping count for messages.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string_view* line) {
    if (pos_ >= text_.size()) return false;  // no phantom line after a final line break
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view l = text_.substr(pos_, end - pos_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    pos_ = end + 1;
    ++number_;
    *line = l;
    return true;
  }
  int number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int number_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, const std::string& file) : lines_(text), file_(file) {}

  bool Run(std::vector<FileKey>* out) {
    std::string_view line;
    bool header = false;
    while (lines_.Next(&line)) {
      std::string_view t = TrimLeft(TrimRight(line));
      if (!header) {
        if (t.empty()) continue;
        if (t != kHeader) return Fail("not a registration file (the first line must be \"" + std::string(kHeader) + "\")");
        header = true;
        continue;
      }
      if (t.empty() || t.front() == ';') continue;
      if (t.front() == '[') {
        if (!Section(t, out)) return false;
      } else if (t.front() == '"' || t.front() == '@') {
        if (out->empty()) return Fail("a value before the first [key] line");
        if (out->back().remove) return Fail("a value under a key that is being deleted");
        FileValue v;
        v.line = lines_.number();
        if (!Value(t, &v)) return false;
        out->back().values.push_back(std::move(v));
      } else {
        return Fail("neither a [key] line nor a value line");
      }
    }
    if (!header) return Fail("empty file");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& what) {
    error_ = file_ + ":" + std::to_string(lines_.number() > 0 ? lines_.number() : 1) + ": " + what;
    return false;
  }

  bool Section(std::string_view t, std::vector<FileKey>* out) {
    size_t close = t.rfind(']');
    if (close == std::string_view::npos || close + 1 != t.size()) return Fail("a [key] line must end in ]");
    std::string_view inner = t.substr(1, close - 1);
    FileKey k;
    k.line = lines_.number();
    if (!inner.empty() && inner.front() == '-') {
      k.remove = true;
      inner.remove_prefix(1);
    }
    if (!ParseKeyPath(Utf8ToUtf16(inner), &k.path)) return Fail("unknown root key or malformed key path");
    if (k.remove && k.path.sub.empty()) return Fail("a root key cannot be deleted");
    out->push_back(std::move(k));
    return true;
  }

  // A quoted string starting at s[0] == '"'; `rest` gets what follows it.
  bool Quoted(std::string_view s, std::string* text, std::string_view* rest) {
    text->clear();
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        *rest = s.substr(i + 1);
        return true;
      }
      if (c != '\\') {
        text->push_back(c);
        continue;
      }
      if (++i == s.size()) break;
      switch (s[i]) {
        case '\\': text->push_back('\\'); break;
        case '"': text->push_back('"'); break;
        case 'n': text->push_back('\n'); break;
        case 'r': text->push_back('\r'); break;
        default:
          return Fail(std::string("unknown escape \\") + s[i] + " in a quoted string (write \\\\ for a backslash)");
      }
    }
    return Fail("a quoted string is not closed on its line");
  }

  bool Value(std::string_view t, FileValue* v) {
    std::string_view rest;
    if (t.front() == '@') {
      rest = t.substr(1);
    } else {
      std::string name;
      if (!Quoted(t, &name, &rest)) return false;
      v->name = Utf8ToUtf16(name);
      if (v->name.empty()) return Fail("an empty value name (write @ for the default value)");
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Fail("= expected after the value name");
    rest = TrimLeft(rest.substr(1));
    if (rest.empty()) return Fail("value data expected after =");
    if (rest.front() == '"') {
      std::string text;
      std::string_view after;
      if (!Quoted(rest, &text, &after)) return false;
      if (!TrimLeft(after).empty()) return Fail("unexpected text after the closing quote");
      v->type = kRegSz;
      v->data = Utf16Bytes(Utf8ToUtf16(text) + u'\0');
      return true;
    }
    if (rest == "-") {
      v->remove = true;
      return true;
    }
    if (StartsWithNoCase(rest, "dword:")) {
      std::string_view digits = rest.substr(6);
      if (digits.empty() || digits.size() > 8) return Fail("dword: takes 1 to 8 hexadecimal digits");
      uint32_t n = 0;
      for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Fail("dword: takes 1 to 8 hexadecimal digits");
        n = n * 16 + static_cast<uint32_t>(d);
      }
      v->type = kRegDword;
      v->data.assign(reinterpret_cast<const char*>(&n), 4);
      return true;
    }
    if (StartsWithNoCase(rest, "hex:")) {
      v->type = kRegBinary;
      return HexList(rest.substr(4), &v->data);
    }
    if (StartsWithNoCase(rest, "hex(")) {
      size_t close = rest.find(')');
      if (close == std::string_view::npos || close == 4 || close > 12 || close + 1 >= rest.size() ||
          rest[close + 1] != ':') {
        return Fail("hex(N): expected, N in hexadecimal");
      }
      uint32_t type = 0;
      for (char c : rest.substr(4, close - 4)) {
        int d = HexDigit(c);
        if (d < 0) return Fail("hex(N): expected, N in hexadecimal");
        type = type * 16 + static_cast<uint32_t>(d);
      }
      v->type = type;
      return HexList(rest.substr(close + 2), &v->data);
    }
    return Fail("unrecognised value data (expected \"text\", dword:, hex:, hex(N): or -)");
  }

  // Comma-separated bytes; a trailing backslash continues on the next line.
  bool HexList(std::string_view s, std::string* out) {
    out->clear();
    for (;;) {
      s = TrimLeft(TrimRight(s));
      const bool more = !s.empty() && s.back() == '\\';
      if (more) s = TrimRight(s.substr(0, s.size() - 1));
      while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view tok = TrimLeft(TrimRight(s.substr(0, comma)));
        if (tok.empty() || tok.size() > 2) return Fail("hexadecimal byte expected");
        int v = 0;
        for (char c : tok) {
          int d = HexDigit(c);
          if (d < 0) return Fail("hexadecimal byte expected");
          v = v * 16 + d;
        }
        out->push_back(static_cast<char>(v));
        s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
      }
      if (!more) return true;
      std::string_view next;
      if (!lines_.Next(&next)) return Fail("the file ends inside a continued hex list");
      s = next;
    }
  }

  Lines lines_;
  const std::string& file_;
  std::string error_;
};

void AppendQuoted(std::u16string_view text, std::string* out) {
  out->push_back('"');
  // Names are mostly ASCII (a register's are digits): those need no
  // conversion, only the escapes.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
  std::string converted;
  if (!ascii) converted = Utf16ToUtf8(text);
  const auto each = [&](char c) {
    switch (c) {
      case '\\': out->append("\\\\"); break;
      case '"': out->append("\\\""); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      default: out->push_back(c);
    }
  };
  if (ascii) {
    for (char16_t c : text) each(static_cast<char>(c));
  } else {
    for (char c : converted) each(c);
  }
  out->push_back('"');
}

// REG_SZ data that a quoted string gives back exactly: UTF-16 ending in its
// one zero, nothing a quoted string cannot carry.
bool QuotableText(std::string_view data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  std::u16string s(data.size() / 2, u'\0');
  memcpy(s.data(), data.data(), data.size());
  if (s.back() != u'\0') return false;
  s.pop_back();
  for (char16_t c : s) {
    if (c == u'\0' || c == u'\r' || c == u'\n' || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  *text = std::move(s);
  return true;
}

}  // namespace

bool ParseKeyPath(std::u16string_view text, KeyPath* out) {
  size_t slash = text.find(u'\\');
  std::u16string_view root = text.substr(0, slash);
  bool found = false;
  for (const RootName& r : kRoots) {
    if (EqualsAsciiNoCase(root, r.name)) {
      out->root = r.root;
      found = true;
    }
  }
  if (!found) return false;
  out->sub.clear();
  if (slash == std::u16string_view::npos) return true;
  std::u16string_view sub = text.substr(slash + 1);
  while (!sub.empty() && sub.back() == u'\\') sub.remove_suffix(1);
  if (sub.empty()) return true;
  if (sub.front() == u'\\' || sub.find(u"\\\\") != std::u16string_view::npos) return false;
  out->sub = sub;
  return true;
}

const char16_t* RootLongName(Root root) {
  switch (root) {
    case Root::kLocalMachine: return u"HKEY_LOCAL_MACHINE";
    case Root::kCurrentUser: return u"HKEY_CURRENT_USER";
    case Root::kClassesRoot: return u"HKEY_CLASSES_ROOT";
    case Root::kUsers: return u"HKEY_USERS";
  }
  return u"";
}

std::u16string FormatKeyPath(const KeyPath& path) {
  std::u16string s = RootLongName(path.root);
  if (!path.sub.empty()) s += u"\\" + path.sub;
  return s;
}

bool ParseRegFile(std::string_view bytes, const std::string& file_name, std::vector<FileKey>* out,
                  std::string* error) {
  out->clear();
  std::string converted;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      *error = file_name + ":1: UTF-16 text of odd length";
      return false;
    }
    std::u16string w((bytes.size() - 2) / 2, u'\0');
    memcpy(w.data(), bytes.data() + 2, w.size() * 2);
    converted = Utf16ToUtf8(w);
    bytes = converted;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }
  Parser p(bytes, file_name);
  if (!p.Run(out)) {
    out->clear();
    *error = p.error();
    return false;
  }
  return true;
}

std::string RegFileHeader() { return std::string(kHeader) + "\n\n"; }

bool AppendSectionLine(const KeyPath& path, std::string* out) {
  std::u16string full = FormatKeyPath(path);
  if (full.find_first_of(u"\r\n") != std::u16string::npos) return false;
  *out += "[" + Utf16ToUtf8(full) + "]\n";
  return true;
}

void AppendValueLine(std::u16string_view name, DWORD type, std::string_view data, std::string* out) {
  const size_t start = out->size();
  if (name.empty()) {
    out->push_back('@');
  } else {
    AppendQuoted(name, out);
  }
  out->push_back('=');
  std::u16string text;
  if (type == kRegSz && QuotableText(data, &text)) {
    AppendQuoted(text, out);
    out->push_back('\n');
    return;
  }
  if (type == kRegDword && data.size() == 4) {
    uint32_t n;
    memcpy(&n, data.data(), 4);
    char buf[16];
    snprintf(buf, sizeof buf, "dword:%08x", n);
    *out += buf;
    out->push_back('\n');
    return;
  }
  if (type == kRegBinary) {
    *out += "hex:";
  } else {
    char buf[24];
    snprintf(buf, sizeof buf, "hex(%x):", type);
    *out += buf;
  }
  // Lines kept under 80 columns, continued with a backslash and two blanks.
  // Formatted into a buffer kept between calls (three characters a byte,
  // four a continuation, one every 25 bytes at most, and one before the
  // first byte when the name is long), then appended at once.
  static constexpr char kDigits[] = "0123456789abcdef";
  static thread_local std::string scratch;
  const size_t most = data.size() * 3 + (data.size() / 25 + 2) * 4 + 1;
  if (scratch.size() < most) scratch.resize(most);
  char* p = scratch.data();
  size_t at = 0;
  size_t col = out->size() - start;
  for (size_t i = 0; i < data.size(); ++i) {
    if (col + 3 > 77) {
      p[at++] = '\\';
      p[at++] = '\n';
      p[at++] = ' ';
      p[at++] = ' ';
      col = 2;
    }
    const auto c = static_cast<unsigned char>(data[i]);
    p[at++] = kDigits[c >> 4];
    p[at++] = kDigits[c & 15];
    col += 2;
    if (i + 1 < data.size()) {
      p[at++] = ',';
      ++col;
    }
  }
  p[at++] = '\n';
  out->append(p, at);
}

}  // namespace tavrik::regtool
