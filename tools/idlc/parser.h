// The recursive-descent parser of our IDL subset (grammar in parser.cpp).
//
// Untrusted input: the parser keeps no recursion that the input controls
// (a library block is the only nesting, and it cannot nest again), and the
// input size is bounded by kMaxSourceBytes before it starts.
#pragma once

#include <string_view>

#include "tools/idlc/ast.h"

namespace idlc {

// Parses a whole file; throws CompileError at the first syntax error, and for
// attributes that are unknown, repeated, misplaced or missing their argument.
ast::File Parse(std::string_view source);

}  // namespace idlc
