// The registrar's script language: parsing a registry script into the tree
// of keys and values it names. Internal to platform/atl; registrar.cpp runs
// the tree against the registry, the fuzz target and the tests parse with it.
//
// The language (text in UTF-8, blanks, tabs and line breaks between tokens):
//
//   script  := root+
//   root    := ROOTKEY '{' item* '}'         HKCR HKCU HKLM HKU, or their long
//                                            names HKEY_CLASSES_ROOT ...
//   item    := [ForceRemove | NoRemove] NAME ['=' TYPE DATA] ['{' item* '}']
//            | val NAME '=' TYPE DATA        a named value of the parent key
//            | Delete NAME                   a subkey removed at registration
//   TYPE    := s (REG_SZ) | d (REG_DWORD: decimal or 0x-hex) | b (REG_BINARY:
//              pairs of hex digits)
//
// A token is a word running to the next blank, or a text in single quotes in
// which '' stands for one quote (it may hold blanks and line breaks). The
// braces and '=' are tokens only as words of their own; keywords (root
// keys, ForceRemove, NoRemove, Delete, val, the type letters) are words,
// matched without regard to case, and never quoted texts, so a quoted
// 'Delete' is a key name. Before the text is split, every %NAME% is replaced
// by the value of NAME (matched without regard to case) and %% by one
// percent sign; values are not scanned again.
//
// Malformed input (an unknown variable, an unterminated quote or variable,
// a missing brace, an unknown keyword, type or root, a bad number, a zero
// byte, ill-formed UTF-8, nesting deeper than kMaxDepth) is refused as a
// whole with HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and a message naming the
// line; parsing never touches the registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

struct HKEY__;

namespace tavrik::atl {

// ---- the parsed tree
struct ScriptItem {
  enum class Kind : uint8_t { kKey, kValue, kDelete };
  enum class Flag : uint8_t { kNone, kForceRemove, kNoRemove };
  Kind kind = Kind::kKey;
  Flag flag = Flag::kNone;
  std::string name;  // UTF-8; for a value, the value's name
  bool hasData = false;  // a key's default value, or (always) a value's data
  DWORD type = 0;        // REG_SZ, REG_DWORD or REG_BINARY
  std::vector<uint8_t> data;  // as RegSetValueExA takes it (REG_SZ: the text and its zero)
  int line = 0;               // where the item starts, 1-based
  std::vector<ScriptItem> children;  // keys only
};

struct ScriptRoot {
  HKEY__* key = nullptr;  // a predefined key
  std::string name;       // as written, for messages
  int line = 0;
  std::vector<ScriptItem> children;
};

struct ParsedScript {
  std::vector<ScriptRoot> roots;
};

// Variable names and values (UTF-8); later entries of the same name (in any
// case) win.
using Replacements = std::vector<std::pair<std::string, std::string>>;

// Nesting deeper than this (roots count as one level) is refused: the
// registry itself keeps trees far shallower, and the runner recurses.
constexpr int kMaxDepth = 64;

// ---- parsing
// Replaces the variables of `script` and parses the result into *out. On
// failure *out is left empty and *error says what and where ("line 3: ...").
HRESULT ParseRegistryScript(std::string_view script, const Replacements& replacements, ParsedScript* out,
                            std::string* error);

}  // namespace tavrik::atl
