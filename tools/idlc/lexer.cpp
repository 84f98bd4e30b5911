#include "tools/idlc/lexer.h"

#include <cstdio>

namespace idlc {
namespace {

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A byte as it can be shown in a one-line message.
std::string Printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", u);
  return buf;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0] (a lead byte of
// 0x80 or more), or 0 when it is not one: help strings end up as UTF-16 in
// the type library, and a byte that is not text has no faithful conversion.
size_t Utf8SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned lead = b(0);
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd:
      return "end of file";
    case Tok::kString: {
      std::string shown;
      for (char c : t.text.substr(0, 32)) shown += Printable(c);
      return "string \"" + shown + (t.text.size() > 32 ? "...\"" : "\"");
    }
    case Tok::kIdent:
    case Tok::kInteger:
    case Tok::kPunct:
      break;
  }
  return "'" + t.text + "'";
}

Lexer::Lexer(std::string_view source) : src_(source) {}

char Lexer::Peek(size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

void Lexer::Advance() {
  if (src_[pos_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

void Lexer::SkipBlanksAndComments() {
  bool lineStart = pos_ == 0 || src_[pos_ - 1] == '\n';
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\n') {
      Advance();
      lineStart = true;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      Advance();
    } else if (c == '/' && Peek(1) == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') Advance();
    } else if (c == '/' && Peek(1) == '*') {
      Location start = Here();
      Advance();
      Advance();
      while (!(Peek() == '*' && Peek(1) == '/')) {
        if (pos_ >= src_.size()) throw CompileError(start, "unterminated comment");
        Advance();
      }
      Advance();
      Advance();
      lineStart = false;
    } else if (c == '#' && lineStart) {
      // MIDL runs the C preprocessor first; we do not, and silently skipping
      // a directive would change what the file means.
      throw CompileError(Here(), "preprocessor directives are not supported");
    } else {
      return;
    }
  }
}

Token Lexer::Next() {
  SkipBlanksAndComments();
  Token t;
  t.loc = Here();
  if (pos_ >= src_.size()) return t;
  char c = src_[pos_];
  if (IsIdentStart(c)) {
    size_t start = pos_;
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) Advance();
    if (pos_ - start > kMaxIdentifierBytes) {
      throw CompileError(t.loc, "identifier is longer than " + std::to_string(kMaxIdentifierBytes) + " characters");
    }
    t.kind = Tok::kIdent;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }
  if (IsDigit(c)) return LexNumber();
  if (c == '"') return LexString();
  static constexpr std::string_view kPuncts = "[](){};,:*=-.";
  if (kPuncts.find(c) != std::string_view::npos) {
    Advance();
    t.kind = Tok::kPunct;
    t.text = std::string(1, c);
    return t;
  }
  throw CompileError(t.loc, "unexpected character '" + Printable(c) + "'");
}

Token Lexer::LexNumber() {
  Token t;
  t.loc = Here();
  t.kind = Tok::kInteger;
  size_t start = pos_;
  bool hex = Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X');
  uint64_t value = 0;
  bool overflow = false;
  if (hex) {
    Advance();
    Advance();
    if (!IsHex(Peek())) {
      while (pos_ < src_.size() && IsIdentChar(src_[pos_])) Advance();
      throw CompileError(t.loc, "malformed number '" + std::string(src_.substr(start, pos_ - start)) + "'");
    }
    while (IsHex(Peek())) {
      value = value * 16 + static_cast<uint64_t>(HexValue(Peek()));
      overflow = overflow || value > 0xFFFFFFFFu;
      Advance();
    }
  } else {
    while (IsDigit(Peek())) {
      value = value * 10 + static_cast<uint64_t>(Peek() - '0');
      overflow = overflow || value > 0xFFFFFFFFu;
      Advance();
    }
  }
  if (IsIdentChar(Peek())) {
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) Advance();
    throw CompileError(t.loc, "malformed number '" + std::string(src_.substr(start, pos_ - start)) + "'");
  }
  t.text = std::string(src_.substr(start, pos_ - start));
  if (overflow) throw CompileError(t.loc, "number '" + t.text + "' is out of range");
  t.integer = value;
  return t;
}

Token Lexer::LexString() {
  Token t;
  t.loc = Here();
  t.kind = Tok::kString;
  Advance();  // opening quote
  for (;;) {
    if (pos_ >= src_.size() || Peek() == '\n') throw CompileError(t.loc, "unterminated string");
    char c = Peek();
    if (c == '"') {
      Advance();
      return t;
    }
    if (c != '\\') {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 && c != '\t') {
        throw CompileError(Here(), "control character '" + Printable(c) + "' in string");
      }
      if (u < 0x80) {
        t.text += c;
        Advance();
        continue;
      }
      size_t n = Utf8SequenceLength(src_.substr(pos_));
      if (n == 0) throw CompileError(Here(), "string is not valid UTF-8");
      t.text.append(src_.substr(pos_, n));
      for (size_t i = 0; i < n; ++i) Advance();
      continue;
    }
    Location esc = Here();
    Advance();
    char e = Peek();
    switch (e) {
      case '"': t.text += '"'; break;
      case '\'': t.text += '\''; break;
      case '\\': t.text += '\\'; break;
      case '?': t.text += '?'; break;
      case 'a': t.text += '\a'; break;
      case 'b': t.text += '\b'; break;
      case 'f': t.text += '\f'; break;
      case 'n': t.text += '\n'; break;
      case 'r': t.text += '\r'; break;
      case 't': t.text += '\t'; break;
      case 'v': t.text += '\v'; break;
      case 'x': {
        Advance();
        if (!IsHex(Peek()) || !IsHex(Peek(1))) {
          throw CompileError(esc, "\\x needs two hexadecimal digits");
        }
        // \xHH names a character, not a byte: the text is Unicode.
        AppendUtf8(t.text, static_cast<uint32_t>(HexValue(Peek()) * 16 + HexValue(Peek(1))));
        Advance();
        Advance();
        continue;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = 0;
          for (int i = 0; i < 3 && Peek() >= '0' && Peek() <= '7'; ++i) {
            v = v * 8 + static_cast<uint32_t>(Peek() - '0');
            Advance();
          }
          AppendUtf8(t.text, v);
          continue;
        }
        if (pos_ >= src_.size() || e == '\n') throw CompileError(t.loc, "unterminated string");
        throw CompileError(esc, "unknown escape sequence '\\" + Printable(e) + "' in string");
    }
    Advance();
  }
}

Lexer::Raw Lexer::ReadRaw(std::string_view allowed) {
  SkipBlanksAndComments();
  Raw r;
  r.loc = Here();
  if (Peek() == '"') {
    r.text = LexString().text;
    r.quoted = true;
    return r;
  }
  size_t start = pos_;
  while (pos_ < src_.size() && allowed.find(src_[pos_]) != std::string_view::npos) Advance();
  r.text = std::string(src_.substr(start, pos_ - start));
  return r;
}

}  // namespace idlc
