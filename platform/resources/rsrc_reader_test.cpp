// The blob writer and reader, and the ELF reader on damaged files: each
// damage answers ERROR_BAD_EXE_FORMAT (never a crash, never a huge
// allocation; the sanitizer build checks the former).
#include "platform/resources/rsrc_reader.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/resources/resources.h"
#include "testing/resources_testing.h"
#include "platform/resources/rsrc_format.h"
#include "platform/resources/rsrc_writer.h"

namespace {

using rsrc::ResourceId;
using rsrc::ResourceItem;
using Bytes = std::vector<uint8_t>;
namespace fmt = rsrc::format;

std::vector<ResourceItem> SampleItems() {
  return {
      {ResourceId::Named("REGISTRY"), ResourceId::Number(101), 1033, {'H', 'K', 'C', 'R'}},
      {ResourceId::Number(10), ResourceId::Named("Blob"), 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {ResourceId::Named("REGISTRY"), ResourceId::Number(101), 1031, {}},
      {ResourceId::Named("TYPELIB"), ResourceId::Number(1), 1033, Bytes(100, 0xAB)},
  };
}

Bytes Blob(const std::vector<ResourceItem>& items) {
  Bytes blob;
  std::string error;
  EXPECT_TRUE(rsrc::WriteResourceBlob(items, &blob, &error)) << error;
  return blob;
}

// The directory as comparable text, in the order given.
std::string Describe(const rsrc::Directory& dir) {
  std::string out;
  auto id = [](const ResourceId& r) { return r.isName ? r.name : "#" + std::to_string(r.id); };
  for (const rsrc::ParsedEntry& e : dir) {
    out += id(e.type) + " " + id(e.name) + " " + std::to_string(e.language) + " [";
    for (uint32_t i = 0; i < e.size; ++i) out += std::to_string(e.data[i]) + (i + 1 < e.size ? "," : "");
    out += "]\n";
  }
  return out;
}

std::string Repeat(const std::string& item, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += (i ? "," : "") + item;
  return s;
}

TEST(ResourceBlob, WriterAndReaderAgree) {
  const Bytes blob = Blob(SampleItems());
  EXPECT_EQ(blob.size() % fmt::kBlobAlignment, 0u);
  rsrc::Directory dir;
  ASSERT_EQ(rsrc::ParseResourceSection(blob.data(), blob.size(), &dir), ERROR_SUCCESS);
  // Sorted by type (ids before names), name, language.
  EXPECT_EQ(Describe(dir),
            "#10 Blob 0 [1,2,3,4,5,6,7,8,9]\n"
            "REGISTRY #101 1031 []\n"
            "REGISTRY #101 1033 [72,75,67,82]\n"
            "TYPELIB #1 1033 [" + Repeat("171", 100) + "]\n");
  for (const rsrc::ParsedEntry& e : dir) {
    EXPECT_EQ((e.data - blob.data()) % fmt::kDataAlignment, 0) << "data is aligned";
  }

  // Two blobs back to back, as the linker joins the sections of two objects.
  Bytes two = blob;
  const Bytes second = Blob({{ResourceId::Number(6), ResourceId::Number(7), 1033, {0, 0}}});
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_EQ(rsrc::ParseResourceSection(two.data(), two.size(), &dir), ERROR_SUCCESS);
  EXPECT_EQ(dir.size(), 5u);

  EXPECT_EQ(rsrc::ParseResourceSection(nullptr, 0, &dir), ERROR_SUCCESS);
  EXPECT_TRUE(dir.empty());
}

TEST(ResourceBlob, WriterRefusesWhatTheReaderWouldRefuse) {
  struct Case {
    const char* what;
    std::vector<ResourceItem> items;
  } const cases[] = {
      {"same name in another case", {{ResourceId::Named("TYPELIB"), ResourceId::Named("x"), 0, {}},
                                     {ResourceId::Named("typelib"), ResourceId::Named("X"), 0, {}}}},
      {"same id", {{ResourceId::Number(10), ResourceId::Number(1), 9, {}},
                   {ResourceId::Number(10), ResourceId::Number(1), 9, {1}}}},
      {"empty name", {{ResourceId::Named(""), ResourceId::Number(1), 0, {}}}},
      {"zero byte", {{ResourceId::Named(std::string("A\0B", 3)), ResourceId::Number(1), 0, {}}}},
      {"not UTF-8", {{ResourceId::Named("\xC3"), ResourceId::Number(1), 0, {}}}},
      {"too long", {{ResourceId::Named(std::string(256, 'A')), ResourceId::Number(1), 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes blob{1, 2, 3};
    std::string error;
    EXPECT_FALSE(rsrc::WriteResourceBlob(c.items, &blob, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(blob.empty());
  }
}

TEST(ResourceBlob, StringTablesUseTheWindowsBlocks) {
  std::vector<ResourceItem> items;
  std::string error;
  ASSERT_TRUE(rsrc::StringTableItems({{{1033, 100}, "ZANDRO 6"}, {{1033, 109}, "\xC3\x89"}, {{1033, 16}, "x"},
                                      {{1031, 100}, "Z"}},
                                     &items, &error));
  // Blocks (id >> 4) + 1 per language: 1031/7, 1033/2, 1033/7.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].name.id, 7);
  EXPECT_EQ(items[2].language, 1033);
  Bytes expected;
  auto put16 = [&](uint16_t v) { expected.push_back(v & 0xFF), expected.push_back(v >> 8); };
  for (unsigned i = 0; i < 16; ++i) {
    if (i == 4) {  // 100 = 6 * 16 + 4
      put16(8);
      for (char c : std::string("ZANDRO 6")) put16(static_cast<uint16_t>(c));
    } else if (i == 13) {  // 109
      put16(1), put16(0xC9);
    } else {
      put16(0);
    }
  }
  EXPECT_EQ(items[2].data, expected);
}

// Damage to one field of a valid blob; the offsets are those of rsrc_format.h.
TEST(ResourceBlob, DamagedBlobsAreRefused) {
  const Bytes good = Blob(SampleItems());
  auto put32 = [](Bytes* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); };
  auto put16 = [](Bytes* b, size_t at, uint16_t v) { std::memcpy(b->data() + at, &v, 2); };
  const size_t entry0 = fmt::kHeaderSize;  // #10 "Blob": its name is a pool string
  uint32_t stringsOffset, dataOffset0;
  std::memcpy(&stringsOffset, good.data() + 20, 4);
  std::memcpy(&dataOffset0, good.data() + entry0 + 12, 4);
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
  } const cases[] = {
      {"magic", [&](Bytes* b) { (*b)[0] ^= 1; }},
      {"version", [&](Bytes* b) { put16(b, 4, 2); }},
      {"header size", [&](Bytes* b) { put16(b, 6, 40); }},
      {"total size past the section", [&](Bytes* b) { put32(b, 8, static_cast<uint32_t>(good.size() + 16)); }},
      {"total size unaligned", [&](Bytes* b) { put32(b, 8, static_cast<uint32_t>(good.size() - 8)); }},
      {"total size 0", [&](Bytes* b) { put32(b, 8, 0); }},
      {"huge entry count", [&](Bytes* b) { put32(b, 12, 0x0FFFFFFF); }},
      {"entries elsewhere", [&](Bytes* b) { put32(b, 16, 48); }},
      {"strings inside the directory", [&](Bytes* b) { put32(b, 20, fmt::kHeaderSize + 8); }},
      {"strings past the end", [&](Bytes* b) { put32(b, 24, 0xFFFFFFF0u); }},
      {"reserved header field", [&](Bytes* b) { put32(b, 28, 1); }},
      {"data past the end", [&](Bytes* b) { put32(b, entry0 + 16, static_cast<uint32_t>(good.size())); }},
      {"data offset overflowing", [&](Bytes* b) { put32(b, entry0 + 12, 0xFFFFFFF8u); }},
      {"data unaligned", [&](Bytes* b) { put32(b, entry0 + 12, dataOffset0 + 1); }},
      {"data over the directory", [&](Bytes* b) { put32(b, entry0 + 12, 8); }},
      {"id above 0xFFFF", [&](Bytes* b) { put32(b, entry0, 0x10000); }},
      {"name outside the pool", [&](Bytes* b) { put32(b, entry0 + 4, fmt::kStringFlag | 0x7FFFFFFF); }},
      {"name of length 0", [&](Bytes* b) { put16(b, stringsOffset, 0); }},
      {"name past the pool", [&](Bytes* b) { put16(b, stringsOffset, 300); }},
      {"name not UTF-8", [&](Bytes* b) { (*b)[stringsOffset + 2] = 0xFF; }},
      {"name with a zero byte", [&](Bytes* b) { (*b)[stringsOffset + 3] = 0; }},
      {"reserved entry field", [&](Bytes* b) { put16(b, entry0 + 10, 1); }},
      {"two entries of one key", [&](Bytes* b) { put16(b, entry0 + fmt::kEntrySize * 2 + 8, 1031); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.damage(&bad);
    rsrc::Directory dir(1);
    EXPECT_EQ(rsrc::ParseResourceSection(bad.data(), bad.size(), &dir), ERROR_BAD_EXE_FORMAT);
    EXPECT_TRUE(dir.empty());
  }
  // A section that ends inside a blob, and one key in two blobs.
  rsrc::Directory dir;
  EXPECT_EQ(rsrc::ParseResourceSection(good.data(), good.size() - 16, &dir), ERROR_BAD_EXE_FORMAT);
  Bytes twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  EXPECT_EQ(rsrc::ParseResourceSection(twice.data(), twice.size(), &dir), ERROR_BAD_EXE_FORMAT);
}

// ---- ELF files

// Where things are in a built program, read with the system's ELF
// declarations (independently of the reader under test).
struct ElfLayout {
  Elf64_Ehdr header;
  size_t rsrcIndex = 0;  // section header index of the resource section
  Elf64_Shdr rsrc;
  Elf64_Shdr names;
};

bool Locate(const Bytes& file, ElfLayout* out) {
  if (file.size() < sizeof(Elf64_Ehdr)) return false;
  std::memcpy(&out->header, file.data(), sizeof out->header);
  const Elf64_Ehdr& h = out->header;
  std::memcpy(&out->names, file.data() + h.e_shoff + h.e_shstrndx * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
  for (size_t i = 0; i < h.e_shnum; ++i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + h.e_shoff + i * sizeof s, sizeof s);
    if (std::strcmp(reinterpret_cast<const char*>(file.data() + out->names.sh_offset + s.sh_name),
                    fmt::kSectionName) == 0) {
      out->rsrcIndex = i;
      out->rsrc = s;
      return true;
    }
  }
  return false;
}

class DamagedElf : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = rsrc::testing::ReadBytes(rsrc::testing::BinDir() + "/rsrc_sample");
    ASSERT_TRUE(Locate(file_, &layout_)) << "rsrc_sample has its resource section";
    // One file per process: CTest runs these cases side by side.
    path_ = ::testing::TempDir() + "/rsrc_damaged_elf." + std::to_string(getpid());
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Opens `bytes` as a data file: ERROR_SUCCESS (and closes it) or the error.
  DWORD Open(const Bytes& bytes) {
    EXPECT_TRUE(rsrc::testing::WriteBytes(path_, bytes));
    SetLastError(ERROR_SUCCESS);
    HMODULE h = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (h == nullptr) return GetLastError();
    FreeLibrary(h);
    return ERROR_SUCCESS;
  }

  size_t SectionHeaderAt(size_t index) const { return layout_.header.e_shoff + index * sizeof(Elf64_Shdr); }

  Bytes file_;
  ElfLayout layout_;
  std::string path_;
};

template <typename T>
void Put(Bytes* b, size_t at, T v) {
  std::memcpy(b->data() + at, &v, sizeof v);
}

TEST_F(DamagedElf, TheUndamagedFileOpens) { EXPECT_EQ(Open(file_), ERROR_SUCCESS); }

TEST_F(DamagedElf, TruncatedFiles) {
  for (size_t size : {size_t{0}, size_t{4}, size_t{63}, size_t{64}, file_.size() / 2,
                      static_cast<size_t>(layout_.rsrc.sh_offset + 10), file_.size() - 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(Open(Bytes(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(size))), ERROR_BAD_EXE_FORMAT);
  }
}

TEST_F(DamagedElf, DamagedHeadersAndSections) {
  const size_t rsrc = SectionHeaderAt(layout_.rsrcIndex);
  const size_t names = SectionHeaderAt(layout_.header.e_shstrndx);
  struct Case {
    const char* what;
    std::function<void(Bytes*)> damage;
  } const cases[] = {
      {"magic", [](Bytes* b) { (*b)[1] = 'X'; }},
      {"32-bit class", [](Bytes* b) { (*b)[EI_CLASS] = ELFCLASS32; }},
      {"big-endian", [](Bytes* b) { (*b)[EI_DATA] = ELFDATA2MSB; }},
      {"relocatable object", [](Bytes* b) { Put<uint16_t>(b, offsetof(Elf64_Ehdr, e_type), ET_REL); }},
      {"section table past the end",
       [&](Bytes* b) { Put<uint64_t>(b, offsetof(Elf64_Ehdr, e_shoff), file_.size() - 10); }},
      {"section table offset overflowing", [](Bytes* b) { Put<uint64_t>(b, offsetof(Elf64_Ehdr, e_shoff), ~0ull - 8); }},
      {"too many sections", [](Bytes* b) { Put<uint16_t>(b, offsetof(Elf64_Ehdr, e_shnum), 0xFF00); }},
      {"section entry size", [](Bytes* b) { Put<uint16_t>(b, offsetof(Elf64_Ehdr, e_shentsize), 40); }},
      {"name table index out of range",
       [&](Bytes* b) { Put<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), layout_.header.e_shnum); }},
      {"name table is not one", [&](Bytes* b) {
         Put<uint16_t>(b, offsetof(Elf64_Ehdr, e_shstrndx), static_cast<uint16_t>(layout_.rsrcIndex));
       }},
      {"name table past the end", [&](Bytes* b) { Put<uint64_t>(b, names + offsetof(Elf64_Shdr, sh_size), 1ull << 40); }},
      {"section name outside the table", [&](Bytes* b) {
         Put<uint32_t>(b, rsrc + offsetof(Elf64_Shdr, sh_name), static_cast<uint32_t>(layout_.names.sh_size));
       }},
      {"resources past the end",
       [&](Bytes* b) { Put<uint64_t>(b, rsrc + offsetof(Elf64_Shdr, sh_offset), file_.size() - 4); }},
      {"resources of huge size", [&](Bytes* b) { Put<uint64_t>(b, rsrc + offsetof(Elf64_Shdr, sh_size), ~0ull); }},
      {"resources as NOBITS", [&](Bytes* b) { Put<uint32_t>(b, rsrc + offsetof(Elf64_Shdr, sh_type), SHT_NOBITS); }},
      {"resources damaged inside", [&](Bytes* b) { (*b)[layout_.rsrc.sh_offset] ^= 0xFF; }},
      {"resources cut short", [&](Bytes* b) {
         Put<uint64_t>(b, rsrc + offsetof(Elf64_Shdr, sh_size), layout_.rsrc.sh_size - 16);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = file_;
    c.damage(&bad);
    EXPECT_EQ(Open(bad), ERROR_BAD_EXE_FORMAT);
  }
}

TEST_F(DamagedElf, AProgramWithoutResourcesOpensAndHasNone) {
  // Rename the section in the name table: an ordinary ELF program remains.
  Bytes other = file_;
  other[layout_.names.sh_offset + layout_.rsrc.sh_name] = 'X';
  ASSERT_TRUE(rsrc::testing::WriteBytes(path_, other));
  HMODULE h = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(h, nullptr) << GetLastError();
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(FindResourceA(h, MAKEINTRESOURCEA(101), "REGISTRY"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  char buf[8] = "x";
  EXPECT_EQ(LoadStringA(h, 100, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  FreeLibrary(h);

  // No section table at all.
  Bytes bare = file_;
  Put<uint64_t>(&bare, offsetof(Elf64_Ehdr, e_shoff), 0);
  EXPECT_EQ(Open(bare), ERROR_SUCCESS);
}

TEST_F(DamagedElf, ReaderOnMemoryAgreesWithTheFile) {
  std::vector<uint8_t> section;
  bool found = false;
  ASSERT_EQ(rsrc::ReadElfSection(rsrc::MemorySource(file_.data(), file_.size()), fmt::kSectionName, &section, &found),
            ERROR_SUCCESS);
  ASSERT_TRUE(found);
  EXPECT_EQ(section, Bytes(file_.begin() + static_cast<std::ptrdiff_t>(layout_.rsrc.sh_offset),
                           file_.begin() + static_cast<std::ptrdiff_t>(layout_.rsrc.sh_offset + layout_.rsrc.sh_size)));
  // A failure leaves nothing behind.
  Bytes bad = file_;
  bad[0] = 0;
  EXPECT_EQ(rsrc::ReadElfSection(rsrc::MemorySource(bad.data(), bad.size()), fmt::kSectionName, &section, &found),
            ERROR_BAD_EXE_FORMAT);
  EXPECT_TRUE(section.empty());
  EXPECT_FALSE(found);
}

}  // namespace
