// Feeds arbitrary UTF-16 text to the user object's SID-string reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "server/registry/sid_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  SidStringParts parts{};
  if (ParseSidString(text.c_str(), &parts)) {
    if (parts.subCount < 1 || parts.subCount > 8) __builtin_trap();
  }
  return 0;
}
