// Decoding resource blobs and finding sections in ELF files, with every
// offset and size checked against the bytes really there.
#include "platform/resources/rsrc_reader.h"

#include <elf.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/strings.h"
#include "platform/resources/rsrc_format.h"

namespace rsrc {

namespace {

namespace fmt = rsrc::format;

template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// [offset, offset + length) lies inside [0, limit), without overflow.
bool Within(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

bool IsUtf8Name(std::string_view s) {
  // Every character must be one that CharNextA steps over as a whole: a
  // stray byte is a step of 1 that is not ASCII.
  for (const char* p = s.data(); p < s.data() + s.size();) {
    if (*p == 0) return false;
    const char* next = CharNextA(p);
    if (next == p + 1 && static_cast<unsigned char>(*p) >= 0x80) return false;
    if (next > s.data() + s.size()) return false;
    p = next;
  }
  return true;
}

// Decodes an id field of an entry; false when it is damaged.
bool DecodeId(uint32_t field, const uint8_t* pool, uint32_t poolSize, ResourceId* out) {
  if ((field & fmt::kStringFlag) == 0) {
    if (field > 0xFFFF) return false;
    *out = ResourceId::Number(static_cast<uint16_t>(field));
    return true;
  }
  const uint32_t offset = field & ~fmt::kStringFlag;
  if (!Within(offset, 2, poolSize)) return false;
  const uint16_t length = Load<uint16_t>(pool + offset);
  if (length == 0 || length > fmt::kMaxNameBytes || !Within(offset + 2u, length, poolSize)) return false;
  std::string name(reinterpret_cast<const char*>(pool + offset + 2), length);
  if (!IsUtf8Name(name)) return false;
  *out = ResourceId::Named(std::move(name));
  return true;
}

// Orders ids the way SameId compares them, for the duplicate check.
int CompareIds(const ResourceId& a, const ResourceId& b) {
  if (a.isName != b.isName) return a.isName ? 1 : -1;
  if (!a.isName) return (a.id > b.id) - (a.id < b.id);
  return lstrcmpiA(a.name.c_str(), b.name.c_str());
}

// Decodes the blob at the start of [p, p + available); sets *used to its size.
DWORD ParseBlob(const uint8_t* p, size_t available, Directory* out, size_t* used) {
  if (available < fmt::kHeaderSize) return ERROR_BAD_EXE_FORMAT;
  fmt::Header h;
  h.magic = Load<uint32_t>(p);
  h.version = Load<uint16_t>(p + 4);
  h.headerSize = Load<uint16_t>(p + 6);
  h.totalSize = Load<uint32_t>(p + 8);
  h.entryCount = Load<uint32_t>(p + 12);
  h.entriesOffset = Load<uint32_t>(p + 16);
  h.stringsOffset = Load<uint32_t>(p + 20);
  h.stringsSize = Load<uint32_t>(p + 24);
  h.reserved = Load<uint32_t>(p + 28);
  if (h.magic != fmt::kMagic || h.version != fmt::kVersion || h.headerSize != fmt::kHeaderSize || h.reserved != 0) {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (h.totalSize < fmt::kHeaderSize || h.totalSize % fmt::kBlobAlignment != 0 || h.totalSize > available) {
    return ERROR_BAD_EXE_FORMAT;
  }
  // The count is bounded by the bytes of the directory before anything is
  // sized by it.
  if (h.entriesOffset != fmt::kHeaderSize ||
      !Within(h.entriesOffset, uint64_t{h.entryCount} * fmt::kEntrySize, h.totalSize)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint64_t directoryEnd = h.entriesOffset + uint64_t{h.entryCount} * fmt::kEntrySize;
  if (h.stringsOffset < directoryEnd || !Within(h.stringsOffset, h.stringsSize, h.totalSize)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const uint64_t dataStart = uint64_t{h.stringsOffset} + h.stringsSize;
  const uint8_t* pool = p + h.stringsOffset;

  const size_t first = out->size();
  out->reserve(first + h.entryCount);
  for (uint32_t i = 0; i < h.entryCount; ++i) {
    const uint8_t* e = p + h.entriesOffset + size_t{i} * fmt::kEntrySize;
    ParsedEntry entry;
    const uint32_t dataOffset = Load<uint32_t>(e + 12);
    const uint32_t dataSize = Load<uint32_t>(e + 16);
    if (!DecodeId(Load<uint32_t>(e), pool, h.stringsSize, &entry.type) ||
        !DecodeId(Load<uint32_t>(e + 4), pool, h.stringsSize, &entry.name)) {
      return ERROR_BAD_EXE_FORMAT;
    }
    if (Load<uint16_t>(e + 10) != 0 || Load<uint32_t>(e + 20) != 0) return ERROR_BAD_EXE_FORMAT;
    if (dataOffset < dataStart || dataOffset % fmt::kDataAlignment != 0 || !Within(dataOffset, dataSize, h.totalSize)) {
      return ERROR_BAD_EXE_FORMAT;
    }
    entry.language = Load<uint16_t>(e + 8);
    entry.data = p + dataOffset;
    entry.size = dataSize;
    out->push_back(std::move(entry));
  }
  *used = h.totalSize;
  return ERROR_SUCCESS;
}

// ---- ELF

struct SectionHeaders {
  std::vector<Elf64_Shdr> sections;
  uint32_t namesIndex = 0;
};

DWORD ReadHeaders(const ByteSource& file, SectionHeaders* out, bool* hasSections) {
  *hasSections = false;
  Elf64_Ehdr eh;
  if (file.Size() < sizeof eh) return ERROR_BAD_EXE_FORMAT;
  if (DWORD rc = file.Read(0, &eh, sizeof eh); rc != ERROR_SUCCESS) {
    return rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc;
  }
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT) {
    return ERROR_BAD_EXE_FORMAT;
  }
  if ((eh.e_type != ET_EXEC && eh.e_type != ET_DYN) || eh.e_ehsize != sizeof(Elf64_Ehdr)) return ERROR_BAD_EXE_FORMAT;
  if (eh.e_shoff == 0) return ERROR_SUCCESS;  // a file without a section table holds no sections
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return ERROR_BAD_EXE_FORMAT;

  // Section 0 carries the real count and name-table index when they do not
  // fit the header's 16-bit fields.
  Elf64_Shdr zero;
  if (!Within(eh.e_shoff, sizeof zero, file.Size())) return ERROR_BAD_EXE_FORMAT;
  if (DWORD rc = file.Read(eh.e_shoff, &zero, sizeof zero); rc != ERROR_SUCCESS) return rc;
  const uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : zero.sh_size;
  const uint64_t namesIndex = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : zero.sh_link;
  // Real executables have a few dozen sections; the bound keeps the table
  // small even where the file is large.
  if (count == 0 || count > 0x10000 || !Within(eh.e_shoff, count * sizeof(Elf64_Shdr), file.Size())) {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (namesIndex == SHN_UNDEF || namesIndex >= count) return ERROR_BAD_EXE_FORMAT;
  out->sections.resize(count);
  if (DWORD rc = file.Read(eh.e_shoff, out->sections.data(), count * sizeof(Elf64_Shdr)); rc != ERROR_SUCCESS) {
    out->sections.clear();
    return rc;
  }
  for (const Elf64_Shdr& s : out->sections) {
    if (s.sh_type != SHT_NOBITS && s.sh_type != SHT_NULL && !Within(s.sh_offset, s.sh_size, file.Size())) {
      return ERROR_BAD_EXE_FORMAT;
    }
  }
  out->namesIndex = static_cast<uint32_t>(namesIndex);
  *hasSections = true;
  return ERROR_SUCCESS;
}

}  // namespace

bool SameId(const ResourceId& a, const ResourceId& b) { return CompareIds(a, b) == 0; }

DWORD ParseResourceSection(const uint8_t* data, size_t size, Directory* out) {
  out->clear();
  Directory entries;
  size_t offset = 0;
  while (offset < size) {
    size_t used = 0;
    if (DWORD rc = ParseBlob(data + offset, size - offset, &entries, &used); rc != ERROR_SUCCESS) return rc;
    offset += used;
  }
  // No two resources of one type, name and language, in one blob or across
  // blobs: a lookup would have to pick one at random.
  std::vector<const ParsedEntry*> order;
  order.reserve(entries.size());
  for (const ParsedEntry& e : entries) order.push_back(&e);
  auto less = [](const ParsedEntry* a, const ParsedEntry* b) {
    if (int c = CompareIds(a->type, b->type)) return c < 0;
    if (int c = CompareIds(a->name, b->name)) return c < 0;
    return a->language < b->language;
  };
  std::sort(order.begin(), order.end(), less);
  for (size_t i = 1; i < order.size(); ++i) {
    if (!less(order[i - 1], order[i])) return ERROR_BAD_EXE_FORMAT;
  }
  *out = std::move(entries);
  return ERROR_SUCCESS;
}

DWORD MemorySource::Read(uint64_t offset, void* buffer, size_t n) const {
  if (!Within(offset, n, size_)) return ERROR_HANDLE_EOF;
  if (n > 0) std::memcpy(buffer, data_ + offset, n);
  return ERROR_SUCCESS;
}

DWORD FileSource::Read(uint64_t offset, void* buffer, size_t n) const {
  if (!Within(offset, n, size_)) return ERROR_HANDLE_EOF;
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Win32FromErrno(errno);
    if (got == 0) return ERROR_HANDLE_EOF;  // the file shrank under us
    p += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return ERROR_SUCCESS;
}

namespace {

DWORD FindSection(const ByteSource& file, std::string_view name, std::vector<uint8_t>* section, bool* found) {
  SectionHeaders headers;
  bool hasSections = false;
  if (DWORD rc = ReadHeaders(file, &headers, &hasSections); rc != ERROR_SUCCESS) return rc;
  if (!hasSections) return ERROR_SUCCESS;

  const Elf64_Shdr& namesHeader = headers.sections[headers.namesIndex];
  if (namesHeader.sh_type != SHT_STRTAB || namesHeader.sh_size > fmt::kMaxSectionSize) return ERROR_BAD_EXE_FORMAT;
  std::vector<char> names(namesHeader.sh_size);
  if (DWORD rc = file.Read(namesHeader.sh_offset, names.data(), names.size()); rc != ERROR_SUCCESS) return rc;

  const Elf64_Shdr* match = nullptr;
  for (const Elf64_Shdr& s : headers.sections) {
    if (s.sh_name >= names.size()) return ERROR_BAD_EXE_FORMAT;
    const char* begin = names.data() + s.sh_name;
    const void* end = std::memchr(begin, 0, names.size() - s.sh_name);
    if (end == nullptr) return ERROR_BAD_EXE_FORMAT;  // a name without its terminator
    if (std::string_view(begin, static_cast<const char*>(end) - begin) != name) continue;
    if (match != nullptr) return ERROR_BAD_EXE_FORMAT;  // two sections of one name
    match = &s;
  }
  if (match == nullptr) return ERROR_SUCCESS;
  if (match->sh_type != SHT_PROGBITS || match->sh_size > fmt::kMaxSectionSize) return ERROR_BAD_EXE_FORMAT;
  std::vector<uint8_t> bytes(match->sh_size);
  if (DWORD rc = file.Read(match->sh_offset, bytes.data(), bytes.size()); rc != ERROR_SUCCESS) return rc;
  *section = std::move(bytes);
  *found = true;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadElfSection(const ByteSource& file, std::string_view name, std::vector<uint8_t>* section, bool* found) {
  section->clear();
  *found = false;
  DWORD rc = FindSection(file, name, section, found);
  if (rc == ERROR_SUCCESS) return rc;
  section->clear();
  *found = false;
  // Bytes promised by the headers and missing from the file (it shrank while
  // we read) make it as unusable as inconsistent headers do.
  return rc == ERROR_HANDLE_EOF ? ERROR_BAD_EXE_FORMAT : rc;
}

}  // namespace rsrc
