// Tokens of our IDL dialect and the lexer that produces them on demand.
//
// The lexer is pulled one token at a time by the parser, because two
// attribute arguments are not made of ordinary tokens: uuid(...) holds a bare
// 8-4-4-4-12 GUID and version(...) a dotted pair, which the parser reads as
// raw text right after the opening parenthesis (ReadRaw).
//
// Locations are 1-based; a column counts bytes from the start of the line
// (a tab is one column), as compilers on this platform report them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/idlc/idlc.h"

namespace idlc {

// ---- tokens
enum class Tok {
  kEnd,
  kIdent,
  kInteger,  // decimal or 0x hexadecimal, no sign; value in Token::integer
  kString,   // text (UTF-8, escapes resolved) in Token::text
  kPunct,    // one of [ ] ( ) { } ; , : * = - .  in Token::text
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
  uint64_t integer = 0;
  Location loc;
};

// How a token reads in a diagnostic: 'name', string "...", end of file.
std::string Describe(const Token& t);

// ---- the lexer
class Lexer {
 public:
  // `source` must outlive the lexer.
  explicit Lexer(std::string_view source);

  // The next token; throws CompileError on malformed input.
  Token Next();

  // Skips blanks and comments, then returns the longest run of characters
  // from `allowed` (possibly empty) with the location where it starts. A
  // string literal in that position is read as a string token instead and
  // returned with quoted = true.
  struct Raw {
    std::string text;
    Location loc;
    bool quoted = false;
  };
  Raw ReadRaw(std::string_view allowed);

 private:
  void SkipBlanksAndComments();
  char Peek(size_t ahead = 0) const;
  void Advance();
  Location Here() const { return {line_, column_}; }
  Token LexString();
  Token LexNumber();

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
};

}  // namespace idlc
