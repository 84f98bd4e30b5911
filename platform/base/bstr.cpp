// BSTR allocation. Each BSTR is one malloc block (so leak checkers see a
// forgotten SysFreeString):
//
//   [4 bytes padding][DWORD byte length][code units...][zero code unit]
//                                        ^ the BSTR points here
//
// The padding keeps the text 8-byte aligned, as callers that read a BSTR as
// an array of wider units may assume. The byte length does not count the
// terminating zero.
#include "platform/base/bstr.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "platform/base/utf.h"

namespace {

constexpr size_t kHeader = 8;  // padding + length prefix
// Largest byte length we hand out: the prefix is 32 bits, and nothing in this
// system needs strings near that size, so refuse rather than zero-fill
// gigabytes on a corrupted length.
constexpr uint64_t kMaxBytes = 0x7FFFFFFFu - 16;

std::atomic<long> g_live{0};

// Allocates a BSTR of `bytes` bytes, copies `src` (when given) and zeroes the
// rest of the block after the text, including the terminator.
BSTR AllocBytes(const void* src, uint64_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  // Round the text up to whole code units, then one zero code unit.
  const size_t text = static_cast<size_t>((bytes + 1) & ~uint64_t{1});
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + text + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const DWORD len = static_cast<DWORD>(bytes);
  std::memset(block, 0, 4);
  std::memcpy(block + 4, &len, sizeof len);
  unsigned char* data = block + kHeader;
  if (src != nullptr) {
    std::memcpy(data, src, bytes);
  } else {
    std::memset(data, 0, bytes);
  }
  std::memset(data + bytes, 0, text + sizeof(OLECHAR) - bytes);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BSTR>(data);
}

DWORD PrefixOf(BSTR s) {
  DWORD len;
  std::memcpy(&len, reinterpret_cast<const unsigned char*>(s) - sizeof(DWORD), sizeof len);
  return len;
}

}  // namespace

BSTR SysAllocString(LPCOLESTR s) {
  if (s == nullptr) return nullptr;
  return AllocBytes(s, uint64_t{WcsLen(s)} * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(LPCOLESTR s, UINT len) {
  return AllocBytes(s, uint64_t{len} * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR s, UINT len) { return AllocBytes(s, len); }

INT SysReAllocString(BSTR* pbstr, LPCOLESTR s) {
  return SysReAllocStringLen(pbstr, s, s == nullptr ? 0 : static_cast<UINT>(WcsLen(s)));
}

INT SysReAllocStringLen(BSTR* pbstr, LPCOLESTR s, UINT len) {
  if (pbstr == nullptr) return FALSE;
  // Allocate before freeing: s may point into *pbstr.
  BSTR fresh = SysAllocStringLen(s, len);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

UINT SysStringLen(BSTR s) { return s == nullptr ? 0 : PrefixOf(s) / sizeof(OLECHAR); }

UINT SysStringByteLen(BSTR s) { return s == nullptr ? 0 : PrefixOf(s); }

void SysFreeString(BSTR s) {
  if (s == nullptr) return;
  [[maybe_unused]] long before = g_live.fetch_sub(1, std::memory_order_relaxed);
  assert(before > 0 && "SysFreeString of a BSTR this process did not allocate");
  std::free(reinterpret_cast<unsigned char*>(s) - kHeader);
}

std::u16string_view BstrView(BSTR s) {
  if (s == nullptr) return {};
  return {s, SysStringLen(s)};
}

BSTR SysAllocStringView(std::u16string_view s) {
  if (s.size() > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return AllocBytes(s.data(), uint64_t{s.size()} * sizeof(OLECHAR));
}

BSTR SysAllocStringUtf8(std::string_view utf8) { return SysAllocStringView(Utf8ToUtf16(utf8)); }

std::string BstrToUtf8(BSTR s) { return Utf16ToUtf8(BstrView(s)); }

long BstrLiveCount() { return g_live.load(std::memory_order_relaxed); }
