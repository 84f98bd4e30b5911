// The stored layout of embedded resources: the one description shared by the
// writer (rescomp, at build time) and the reader (FindResource and friends).
//
// Compatibility: executables built by any build must be readable by every
// later build. The layout below is version 1; a change to any record is a new
// version, and readers refuse versions they do not know.
//
// Where. Resources travel in an ELF section of their own, named kSectionName
// (a C identifier, so that the linker defines __start_/__stop_ symbols for
// it and the running program finds its own resources without reading its
// file). The section holds one or more blobs back to back: each object file
// that carries resources contributes one, aligned to kBlobAlignment and with
// a size that is a multiple of it, so the linker adds no gaps.
//
// A blob. Everything is little-endian and unaligned; readers copy each field
// out with memcpy and never cast a pointer into the data.
//
//   Header        at offset 0 of the blob
//   Entry[count]  at Header::entriesOffset (== sizeof(Header) in version 1)
//   string pool   at Header::stringsOffset, Header::stringsSize bytes
//   data          each entry's bytes at its own offset, kDataAlignment-aligned
//   padding       zeros up to Header::totalSize
//
// An entry is one resource: its type and name (each an integer id or a
// string), its language id (LANGID) and its bytes. An id field is an integer
// id 0..0xFFFF, or kStringFlag | the offset of a string in the pool. A string
// is a u16 byte length (1..kMaxNameBytes) and that many bytes of UTF-8
// (no zero byte, no terminator). Names are stored as the writer was given
// them and compare without regard to case, as on Windows. No two entries
// have the same type, name (compared that way) and language.
//
// String tables (type RT_STRING = 6) keep the Windows layout: entry name
// (id >> 4) + 1 holds the 16 strings id & ~15 .. id | 15 of one language,
// each a u16 count of UTF-16LE code units followed by the units; an absent
// string has count 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rsrc::format {

// ---- identity and limits
inline constexpr char kSectionName[] = "tavrik_rsrc";
// "TVRS" in file order.
inline constexpr uint32_t kMagic = 0x53525654u;
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kBlobAlignment = 16;
inline constexpr size_t kDataAlignment = 8;
inline constexpr uint32_t kStringFlag = 0x80000000u;
inline constexpr size_t kMaxNameBytes = 255;
// Our programs carry tens of kilobytes of resources; a section larger than
// this is not one of ours, and no reader allocates for it.
inline constexpr uint64_t kMaxSectionSize = 64u << 20;

// ---- records
// 32 bytes, in this order.
struct Header {
  uint32_t magic;          // kMagic
  uint16_t version;        // kVersion
  uint16_t headerSize;     // sizeof(Header) as stored: 32
  uint32_t totalSize;      // bytes of the whole blob, a multiple of kBlobAlignment
  uint32_t entryCount;
  uint32_t entriesOffset;  // from the start of the blob
  uint32_t stringsOffset;
  uint32_t stringsSize;
  uint32_t reserved;       // 0
};
inline constexpr size_t kHeaderSize = 32;

// 24 bytes, in this order.
struct Entry {
  uint32_t type;        // integer id, or kStringFlag | pool offset
  uint32_t name;        // the same
  uint16_t language;    // LANGID; 0 is neutral
  uint16_t reserved1;   // 0
  uint32_t dataOffset;  // from the start of the blob, a multiple of kDataAlignment
  uint32_t dataSize;
  uint32_t reserved2;   // 0
};
inline constexpr size_t kEntrySize = 24;

// ---- well-known types
inline constexpr uint16_t kTypeString = 6;   // RT_STRING
inline constexpr uint16_t kTypeRcData = 10;  // RT_RCDATA
inline constexpr unsigned kStringsPerBlock = 16;

}  // namespace rsrc::format
