// rescomp's input: the resource manifest of a program, and the C++ source it
// becomes (the blob of platform/resources/rsrc_format.h as an array placed
// in the resource section).
//
// A manifest is a text of lines; blank lines and lines whose first non-blank
// character is '#' are ignored. Every other line names one resource:
//
//   TYPE NAME LANGUAGE VALUE
//
//   TYPE      STRING (a string-table entry), RCDATA (type 10), a number
//             (0..65535), or a name of letters, digits and '_' not starting
//             with a digit (TYPELIB, REGISTRY, ...); names are upper-cased,
//             as the Windows resource compiler does.
//   NAME      a number, or a name as for TYPE; for STRING, the string's id.
//   LANGUAGE  a LANGID, decimal or 0x-hexadecimal: 1033 for US English, 0
//             for neutral.
//   VALUE     for STRING, the text in quotation marks, UTF-8, with the
//             escapes \" \\ \n \r \t; for every other type, the file whose
//             bytes are the resource: a path, bare or in quotation marks,
//             relative to the manifest's folder unless absolute. ${NAME} in a
//             path is replaced by a definition given to rescomp (-D).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources/rsrc_reader.h"

namespace tavrik::rescomp {

// ---- parsing
struct ManifestLine {
  int line = 0;  // 1-based, for messages
  rsrc::ResourceId type;
  rsrc::ResourceId name;
  uint16_t language = 0;
  bool isString = false;
  std::string text;  // STRING: the text
  std::string path;  // otherwise: the file, resolved
};

// Parses `text`. false with *error ("line N: ...") on the first mistake; the
// lines before it are in *out.
bool ParseManifest(std::string_view text, const std::string& baseDir, const std::map<std::string, std::string>& defines,
                   std::vector<ManifestLine>* out, std::string* error);

// ---- output
// The generated C++ source holding `blob` in the resource section, with the
// do-not-edit banner naming `source`.
std::string GenerateSource(const std::vector<uint8_t>& blob, const std::string& source);

// A make-style dependency line "target: dep dep ..." (blanks escaped).
std::string DependencyLine(const std::string& target, const std::vector<std::string>& deps);

}  // namespace tavrik::rescomp
