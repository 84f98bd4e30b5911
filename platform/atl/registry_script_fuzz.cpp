// Fuzzes the registrar's script parser with arbitrary bytes (a script as it
// comes from a resource). A refusal must be the malformed-script result with
// a line-numbered reason and an empty tree; a tree that parses must keep the
// language's bounds, and printed back as a script it must parse to the same
// tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/registry_script.h"
#include "platform/registry/registry.h"

namespace {

using tavrik::atl::ParsedScript;
using tavrik::atl::ScriptItem;

// Quoted, with quotes doubled and percent signs escaped, so that the
// printed script means exactly the text.
std::string Quote(std::string_view text) {
  // For example, it's 5% becomes 'it''s 5%%'. The outer quotes also keep a name such as Delete or
  // { from being read as syntax.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out + "'";
}

std::string Data(const ScriptItem& item) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (item.type) {
    case REG_SZ:
      // Leaves out the terminating zero, which the parser adds again. The subtraction needs at
      // least one byte, which Check has confirmed by then.
      return "s " + Quote(std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size() - 1));
    case REG_DWORD: {
      // The top byte is cast first because a uint8_t promotes to int, where shifting 0x80 or more
      // by 24 would reach the sign bit.
      const uint32_t v = item.data[0] | item.data[1] << 8 | item.data[2] << 16 | static_cast<uint32_t>(item.data[3]) << 24;
      return "d " + std::to_string(v);
    }
    default: {
      std::string hex;
      for (uint8_t b : item.data) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 15]);
      }
      // Quoted so that a value of no bytes still yields a token.
      return "b '" + hex + "'";
    }
  }
}

// Writes the parts in the order the parser's Item reads them: flag or keyword, name, data, block.
// The blanks and line breaks are needed, since braces and '=' must stand alone.
void Print(const std::vector<ScriptItem>& items, std::string* out) {
  for (const auto& item : items) {
    if (item.flag == ScriptItem::Flag::kForceRemove) *out += "ForceRemove ";
    if (item.flag == ScriptItem::Flag::kNoRemove) *out += "NoRemove ";
    if (item.kind == ScriptItem::Kind::kDelete) *out += "Delete ";
    if (item.kind == ScriptItem::Kind::kValue) *out += "val ";
    *out += Quote(item.name);
    if (item.hasData) *out += " = " + Data(item);
    // A key with an empty block parses to the same item as one with no block, so nothing is lost
    // by leaving it out.
    if (!item.children.empty()) {
      *out += " {\n";
      Print(item.children, out);
      *out += "}";
    }
    *out += "\n";
  }
}

// Source lines are left out of the comparison because printing lays the script out anew.
bool Same(const std::vector<ScriptItem>& a, const std::vector<ScriptItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].flag != b[i].flag || a[i].name != b[i].name || a[i].hasData != b[i].hasData ||
        a[i].type != b[i].type || a[i].data != b[i].data || !Same(a[i].children, b[i].children)) {
      return false;
    }
  }
  return true;
}

int Check(const std::vector<ScriptItem>& items, int depth) {
  if (depth > tavrik::atl::kMaxDepth) std::abort();
  for (const auto& item : items) {
    if (item.kind != ScriptItem::Kind::kValue && item.name.empty()) std::abort();
    if (item.kind != ScriptItem::Kind::kKey && !item.children.empty()) std::abort();
    if (item.kind == ScriptItem::Kind::kValue && !item.hasData) std::abort();
    if (item.hasData) {
      if (item.type == REG_SZ && (item.data.empty() || item.data.back() != 0)) std::abort();
      if (item.type == REG_DWORD && item.data.size() != 4) std::abort();
      if (item.type != REG_SZ && item.type != REG_DWORD && item.type != REG_BINARY) std::abort();
    }
    Check(item.children, depth + 1);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  // Inside quotes, the doubled quote in MODULE reads as one; in a bare word it is refused. The
  // blank in Name splits a bare word in two, and EMPTY adds nothing.
  const tavrik::atl::Replacements vars = {{"MODULE", "/opt/it''s here/zandro"}, {"Name", "a b"}, {"EMPTY", ""}};
  ParsedScript parsed;
  std::string why;
  const HRESULT hr = tavrik::atl::ParseRegistryScript(script, vars, &parsed, &why);
  if (FAILED(hr)) {
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    if (hr != HRESULT_FROM_WIN32(ERROR_INVALID_DATA) || !parsed.roots.empty() || why.rfind("line ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  if (parsed.roots.empty() || !why.empty()) std::abort();

  std::string printed;
  for (const auto& root : parsed.roots) {
    if (!root.key) std::abort();
    // Must run before Print, whose Data helper relies on the sizes checked here.
    Check(root.children, 1);
    // The root name stays unquoted because the parser does not accept a quoted one.
    printed += root.name + " {\n";
    Print(root.children, &printed);
    printed += "}\n";
  }
  ParsedScript again;
  // No variables are needed, as Quote has doubled each percent sign.
  if (FAILED(tavrik::atl::ParseRegistryScript(printed, {}, &again, &why))) std::abort();
  if (again.roots.size() != parsed.roots.size()) std::abort();
  for (size_t i = 0; i < again.roots.size(); ++i) {
    if (again.roots[i].key != parsed.roots[i].key || !Same(again.roots[i].children, parsed.roots[i].children)) {
      std::abort();
    }
  }
  return 0;
}
