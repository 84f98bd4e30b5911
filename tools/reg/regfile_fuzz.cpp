// Fuzzes the .reg reader: any input either is refused with a message or
// parses; what parses, written back out, parses again to the same keys and
// values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/reg/regfile.h"

using namespace tavrik::regtool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<FileKey> keys;
  std::string error;
  if (!ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.reg", &keys, &error)) {
    if (error.empty() || !keys.empty()) abort();
    return 0;
  }
  std::string text = RegFileHeader();
  for (const FileKey& k : keys) {
    if (k.remove) continue;  // the writer has no deletion lines
    if (!AppendSectionLine(k.path, &text)) return 0;
    for (const FileValue& v : k.values) {
      if (!v.remove) AppendValueLine(v.name, v.type, v.data, &text);
    }
  }
  std::vector<FileKey> again;
  if (!ParseRegFile(text, "again.reg", &again, &error)) abort();
  size_t i = 0;
  for (const FileKey& k : keys) {
    if (k.remove) continue;
    if (i >= again.size() || again[i].path.root != k.path.root || again[i].path.sub != k.path.sub) abort();
    size_t j = 0;
    for (const FileValue& v : k.values) {
      if (v.remove) continue;
      const FileValue& w = again[i].values.at(j++);
      if (w.name != v.name || w.type != v.type || w.data != v.data) abort();
    }
    if (j != again[i].values.size()) abort();
    ++i;
  }
  return i == again.size() ? 0 : (abort(), 0);
}
