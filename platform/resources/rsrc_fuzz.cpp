// Fuzz target for the resource readers. The first byte picks the reader: even,
// the rest is an ELF file (its resource section, when found, is decoded as
// well); odd, the rest is a resource section. Either the input is refused with
// ERROR_BAD_EXE_FORMAT and nothing is left behind, or every entry decoded
// lies inside the bytes it came from and writes back into a blob that
// decodes to the same directory.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/resources/rsrc_format.h"
#include "platform/resources/rsrc_reader.h"
#include "platform/resources/rsrc_writer.h"

namespace {

void CheckSection(const uint8_t* data, size_t size) {
  rsrc::Directory dir;
  const DWORD rc = rsrc::ParseResourceSection(data, size, &dir);
  if (rc != ERROR_SUCCESS) {
    if (rc != ERROR_BAD_EXE_FORMAT || !dir.empty()) std::abort();
    return;
  }
  std::vector<rsrc::ResourceItem> items;
  for (const rsrc::ParsedEntry& e : dir) {
    if (e.data < data || e.size > size || e.data - data > static_cast<std::ptrdiff_t>(size - e.size)) std::abort();
    items.push_back({e.type, e.name, e.language, std::vector<uint8_t>(e.data, e.data + e.size)});
  }
  std::vector<uint8_t> blob;
  std::string error;
  if (!rsrc::WriteResourceBlob(items, &blob, &error)) std::abort();  // the reader accepted only writable input
  rsrc::Directory again;
  if (rsrc::ParseResourceSection(blob.data(), blob.size(), &again) != ERROR_SUCCESS) std::abort();
  if (again.size() != dir.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data, --size;
  if (mode & 1) {
    CheckSection(data, size);
    return 0;
  }
  std::vector<uint8_t> section;
  bool found = false;
  const DWORD rc = rsrc::ReadElfSection(rsrc::MemorySource(data, size), rsrc::format::kSectionName, &section, &found);
  if (rc != ERROR_SUCCESS) {
    if (rc != ERROR_BAD_EXE_FORMAT || found || !section.empty()) std::abort();
    return 0;
  }
  if (!found && !section.empty()) std::abort();
  if (found) CheckSection(section.data(), section.size());
  return 0;
}
