// Private to platform/resources (and its tests and fuzz target): finding the
// resource section in an ELF file and decoding its blobs (rsrc_format.h).
//
// Both readers treat their input as hostile: a damaged or foreign file
// answers ERROR_BAD_EXE_FORMAT, never crashes, and nothing is allocated for a
// size the input has not backed with bytes (or beyond kMaxSectionSize).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

namespace rsrc {

// ---- decoded directory
// A resource type or name: an integer id, or a name (UTF-8) when isName.
struct ResourceId {
  bool isName = false;
  uint16_t id = 0;
  std::string name;

  static ResourceId Number(uint16_t id) { return {false, id, {}}; }
  static ResourceId Named(std::string name) { return {true, 0, std::move(name)}; }
};

// Integer ids equal by value, names without regard to case.
bool SameId(const ResourceId& a, const ResourceId& b);

struct ParsedEntry {
  ResourceId type;
  ResourceId name;
  uint16_t language = 0;
  const uint8_t* data = nullptr;  // points into the section the directory was parsed from
  uint32_t size = 0;
};
using Directory = std::vector<ParsedEntry>;

// Decodes every blob of a resource section. The entries point into
// [data, data + size), which must outlive *out. ERROR_SUCCESS, or
// ERROR_BAD_EXE_FORMAT with *out cleared. An empty section holds nothing.
DWORD ParseResourceSection(const uint8_t* data, size_t size, Directory* out);

// ---- ELF files
// Random access to the bytes of a file (or of a buffer, for tests and the
// fuzz target).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; ERROR_SUCCESS, ERROR_HANDLE_EOF when the
  // range is not all there, or the Win32 code of the I/O failure.
  virtual DWORD Read(uint64_t offset, void* buffer, size_t n) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  uint64_t Size() const override { return size_; }
  DWORD Read(uint64_t offset, void* buffer, size_t n) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads through a file descriptor the caller owns (and keeps open).
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  DWORD Read(uint64_t offset, void* buffer, size_t n) const override;

 private:
  int fd_;
  uint64_t size_;
};

// Finds the section called `name` in a 64-bit little-endian ELF executable
// or shared object and reads its bytes. ERROR_SUCCESS with *found false when
// the file has no such section; ERROR_BAD_EXE_FORMAT for anything that is not
// such a file or whose headers are inconsistent (a section table, name table
// or section reaching past the end of the file, a section of the wrong kind
// or too large); an I/O failure's own code. *section is cleared on failure.
DWORD ReadElfSection(const ByteSource& file, std::string_view name, std::vector<uint8_t>* section, bool* found);

}  // namespace rsrc
