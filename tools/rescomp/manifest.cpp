// The manifest reader and the generated source.
#include "tools/rescomp/manifest.h"

#include <cstdio>

#include "platform/resources/rsrc_format.h"

namespace tavrik::rescomp {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into tokens: blank-separated words, or quoted texts with
// escapes.
bool Tokenize(std::string_view line, std::vector<Token>* tokens, std::string* error) {
  size_t i = 0;
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
      continue;
    }
    Token t;
    if (line[i] != '"') {
      while (i < line.size() && !IsBlank(line[i])) {
        if (line[i] == '"') {
          *error = "a quotation mark inside a word";
          return false;
        }
        t.text.push_back(line[i++]);
      }
      tokens->push_back(std::move(t));
      continue;
    }
    t.quoted = true;
    ++i;
    for (;;) {
      if (i == line.size()) {
        *error = "text without its closing quotation mark";
        return false;
      }
      const char c = line[i++];
      if (c == '"') break;
      if (c != '\\') {
        t.text.push_back(c);
        continue;
      }
      if (i == line.size()) {
        *error = "text without its closing quotation mark";
        return false;
      }
      switch (const char e = line[i++]) {
        case '"': t.text.push_back('"'); break;
        case '\\': t.text.push_back('\\'); break;
        case 'n': t.text.push_back('\n'); break;
        case 'r': t.text.push_back('\r'); break;
        case 't': t.text.push_back('\t'); break;
        default:
          *error = std::string("unknown escape \\") + e;
          return false;
      }
    }
    if (i < line.size() && !IsBlank(line[i])) {
      *error = "text run together with the next word";
      return false;
    }
    tokens->push_back(std::move(t));
  }
  return true;
}

bool ParseNumber(std::string_view s, uint32_t limit, uint32_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    if (v > limit) return false;
  }
  *out = v;
  return true;
}

// A number or a name (upper-cased).
bool ParseId(const Token& t, rsrc::ResourceId* out) {
  if (t.quoted || t.text.empty()) return false;
  uint32_t v;
  if (t.text[0] >= '0' && t.text[0] <= '9') {
    if (!ParseNumber(t.text, 0xFFFF, &v)) return false;
    *out = rsrc::ResourceId::Number(static_cast<uint16_t>(v));
    return true;
  }
  if (!IsNameStart(t.text[0]) || t.text.size() > rsrc::format::kMaxNameBytes) return false;
  std::string name;
  for (char c : t.text) {
    if (!IsNameChar(c)) return false;
    name.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  *out = rsrc::ResourceId::Named(std::move(name));
  return true;
}

bool Expand(const std::string& path, const std::map<std::string, std::string>& defines, std::string* out,
            std::string* error) {
  out->clear();
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '$' || i + 1 >= path.size() || path[i + 1] != '{') {
      out->push_back(path[i]);
      continue;
    }
    const size_t close = path.find('}', i + 2);
    if (close == path.npos) {
      *error = "'${' without its '}'";
      return false;
    }
    const std::string name = path.substr(i + 2, close - i - 2);
    const auto it = defines.find(name);
    if (it == defines.end()) {
      *error = "no definition for ${" + name + "}";
      return false;
    }
    out->append(it->second);
    i = close;
  }
  return true;
}

bool ParseLine(std::string_view line, const std::string& baseDir, const std::map<std::string, std::string>& defines,
               ManifestLine* out, std::string* error) {
  std::vector<Token> tokens;
  if (!Tokenize(line, &tokens, error)) return false;
  if (tokens.size() != 4) {
    *error = "expected TYPE NAME LANGUAGE VALUE, found " + std::to_string(tokens.size()) + " words";
    return false;
  }
  if (!ParseId(tokens[0], &out->type)) {
    *error = "bad type '" + tokens[0].text + "'";
    return false;
  }
  out->isString = out->type.isName && out->type.name == "STRING";
  if (out->type.isName && out->type.name == "RCDATA") out->type = rsrc::ResourceId::Number(rsrc::format::kTypeRcData);
  if (!ParseId(tokens[1], &out->name) || (out->isString && out->name.isName)) {
    *error = out->isString ? "a string's id must be a number 0..65535" : "bad name '" + tokens[1].text + "'";
    return false;
  }
  uint32_t language;
  if (tokens[2].quoted || !ParseNumber(tokens[2].text, 0xFFFF, &language)) {
    *error = "bad language '" + tokens[2].text + "'";
    return false;
  }
  out->language = static_cast<uint16_t>(language);
  if (out->isString) {
    if (!tokens[3].quoted) {
      *error = "a string's text must be in quotation marks";
      return false;
    }
    out->text = tokens[3].text;
    return true;
  }
  std::string path;
  if (!Expand(tokens[3].text, defines, &path, error)) return false;
  if (path.empty()) {
    *error = "empty file name";
    return false;
  }
  out->path = path[0] == '/' || baseDir.empty() ? path : baseDir + "/" + path;
  return true;
}

}  // namespace

bool ParseManifest(std::string_view text, const std::string& baseDir, const std::map<std::string, std::string>& defines,
                   std::vector<ManifestLine>* out, std::string* error) {
  int number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == line.npos || line[first] == '#') continue;
    ManifestLine parsed;
    parsed.line = number;
    std::string problem;
    if (!ParseLine(line, baseDir, defines, &parsed, &problem)) {
      *error = "line " + std::to_string(number) + ": " + problem;
      return false;
    }
    out->push_back(std::move(parsed));
  }
  return true;
}

std::string GenerateSource(const std::vector<uint8_t>& blob, const std::string& source) {
  std::string out;
  out += "// Generated by rescomp from " + source + ". Do not edit: change the manifest\n";
  out += "// or the files it names, and rebuild.\n";
  out += "//\n";
  out += "// The program's resources in the layout of platform/resources/rsrc_format.h,\n";
  out += "// placed in the section the resource calls of platform/resources read.\n\n";
  out += "namespace {\n\n";
  out += "alignas(" + std::to_string(rsrc::format::kBlobAlignment) + ") __attribute__((section(\"" +
         std::string(rsrc::format::kSectionName) + "\"), used))\nconst unsigned char kResources[" +
         std::to_string(blob.size()) + "] = {\n";
  char byte[8];
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 16 == 0) out += "   ";
    std::snprintf(byte, sizeof byte, " 0x%02x,", blob[i]);
    out += byte;
    if (i % 16 == 15 || i + 1 == blob.size()) out += "\n";
  }
  out += "};\n\n}  // namespace\n";
  return out;
}

std::string DependencyLine(const std::string& target, const std::vector<std::string>& deps) {
  auto escape = [](const std::string& path) {
    std::string e;
    for (char c : path) {
      if (c == ' ' || c == '\\' || c == '#') e.push_back('\\');
      if (c == '$') e.push_back('$');
      e.push_back(c);
    }
    return e;
  };
  std::string line = escape(target) + ":";
  for (const std::string& d : deps) line += " " + escape(d);
  return line + "\n";
}

}  // namespace tavrik::rescomp
