// The Win32 resource calls over the directories rsrc_reader.h decodes: the
// running program's own section (found through the linker's __start_/__stop_
// symbols) and the sections of executables opened as data files.
#include "platform/resources/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/resources/rsrc_format.h"
#include "platform/resources/rsrc_reader.h"

static_assert(std::endian::native == std::endian::little, "string tables are handed out in place as UTF-16LE");
static_assert(std::string_view(rsrc::format::kSectionName) == "tavrik_rsrc", "the symbols below name the section");

// Defined by the linker when the program has the section; null otherwise.
extern "C" {
extern const uint8_t __start_tavrik_rsrc[] __attribute__((weak, visibility("hidden")));
extern const uint8_t __stop_tavrik_rsrc[] __attribute__((weak, visibility("hidden")));
}

namespace {

using rsrc::ParsedEntry;
using rsrc::ResourceId;

struct Module {
  // A data file's resource section (the directory points into it); empty for
  // the running program, whose entries point into its mapped image.
  std::vector<uint8_t> section;
  // ERROR_SUCCESS, ERROR_RESOURCE_DATA_NOT_FOUND (no section) or
  // ERROR_BAD_EXE_FORMAT (our own section damaged: a broken build).
  DWORD status = ERROR_RESOURCE_DATA_NOT_FOUND;
  rsrc::Directory dir;
};

const Module& Self() {
  static const Module* self = [] {
    auto* m = new Module;  // lives as long as the process: resource pointers may be used until exit
    if (__start_tavrik_rsrc != nullptr && __stop_tavrik_rsrc != nullptr) {
      const auto size = static_cast<size_t>(__stop_tavrik_rsrc - __start_tavrik_rsrc);
      m->status = rsrc::ParseResourceSection(__start_tavrik_rsrc, size, &m->dir);
    }
    return m;
  }();
  return *self;
}

// Modules opened as data files. A handle value is odd (Windows marks its
// data-file handles the same way), never reused, and so never equal to the
// page-aligned handle of the running program.
struct DataFiles {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<const Module>> modules;  // guarded by mutex
  uintptr_t next = 0x10001;                                              // guarded by mutex
};

DataFiles& Files() {
  static DataFiles* files = new DataFiles;  // never destroyed: FreeLibrary may run in static destructors
  return *files;
}

bool IsSelf(HMODULE h) { return h == nullptr || h == GetModuleHandleA(nullptr); }

// The module behind h, held for the length of the caller's work.
std::shared_ptr<const Module> Resolve(HMODULE h) {
  if (IsSelf(h)) return std::shared_ptr<const Module>(&Self(), [](const Module*) {});
  DataFiles& f = Files();
  std::lock_guard lock(f.mutex);
  const auto it = f.modules.find(reinterpret_cast<uintptr_t>(h));
  return it == f.modules.end() ? nullptr : it->second;
}

// An id argument: MAKEINTRESOURCE, "#123", or a name. False for an empty
// name, which names nothing.
bool ParseId(std::string_view text, ResourceId* out) {
  if (text.empty()) return false;
  if (text[0] == '#' && text.size() >= 2 && text.size() <= 6) {
    uint32_t v = 0;
    bool digits = true;
    for (char c : text.substr(1)) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (digits && v <= 0xFFFF) {
      *out = ResourceId::Number(static_cast<uint16_t>(v));
      return true;
    }
  }
  *out = ResourceId::Named(std::string(text));
  return true;
}

bool ParseIdA(LPCSTR p, ResourceId* out) {
  if (IS_INTRESOURCE(p)) {
    *out = ResourceId::Number(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)));
    return true;
  }
  return ParseId(p, out);
}

bool ParseIdW(LPCWSTR p, ResourceId* out) {
  if (IS_INTRESOURCE(p)) {
    *out = ResourceId::Number(static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)));
    return true;
  }
  return ParseId(Utf16ToUtf8(std::u16string_view(p, WcsLen(p))), out);
}

constexpr LANGID kUsEnglish = 0x0409;
constexpr WORD kEnglish = 0x09;

// Finds the entry; on failure sets the last error and answers nullptr.
const ParsedEntry* Find(const Module& m, const ResourceId& type, const ResourceId& name, LANGID language) {
  if (m.status != ERROR_SUCCESS) {
    SetLastError(m.status);
    return nullptr;
  }
  bool typeSeen = false;
  std::vector<const ParsedEntry*> candidates;
  for (const ParsedEntry& e : m.dir) {
    if (!rsrc::SameId(e.type, type)) continue;
    typeSeen = true;
    if (rsrc::SameId(e.name, name)) candidates.push_back(&e);
  }
  if (candidates.empty()) {
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  auto with = [&](const std::function<bool(LANGID)>& accept) -> const ParsedEntry* {
    for (const ParsedEntry* e : candidates) {
      if (accept(e->language)) return e;
    }
    return nullptr;
  };
  const ParsedEntry* found = nullptr;
  if (language != 0) {
    found = with([&](LANGID l) { return l == language; });
  } else {
    found = with([](LANGID l) { return l == 0; });
    if (!found) found = with([](LANGID l) { return l == kUsEnglish; });
    if (!found) found = with([](LANGID l) { return (l & 0x3FF) == kEnglish; });
    if (!found) found = candidates.front();
  }
  if (!found) SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
  return found;
}

HRSRC FindIn(HMODULE hModule, bool typeOk, const ResourceId& type, bool nameOk, const ResourceId& name,
             LANGID language) {
  const std::shared_ptr<const Module> m = Resolve(hModule);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!typeOk || !nameOk) {
    SetLastError(!typeOk ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const ParsedEntry* e = Find(*m, type, name, language);
  return reinterpret_cast<HRSRC>(const_cast<ParsedEntry*>(e));
}

// The entry behind an HRSRC of module m, or nullptr when it is not one.
const ParsedEntry* EntryOf(const Module& m, HRSRC h) {
  if (h == nullptr || m.dir.empty()) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(h);
  const auto first = reinterpret_cast<uintptr_t>(m.dir.data());
  if (at < first || (at - first) % sizeof(ParsedEntry) != 0 || (at - first) / sizeof(ParsedEntry) >= m.dir.size()) {
    return nullptr;
  }
  return &m.dir[(at - first) / sizeof(ParsedEntry)];
}

// String uID of the module's table: its UTF-16 units in place. False (with
// the last error set) when the string is absent or empty.
bool FindString(HMODULE hModule, UINT uID, const char16_t** text, size_t* length) {
  if (uID > 0xFFFF) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
  }
  const std::shared_ptr<const Module> m = Resolve(hModule);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const auto block = ResourceId::Number(static_cast<uint16_t>((uID >> 4) + 1));
  const ParsedEntry* e = Find(*m, ResourceId::Number(rsrc::format::kTypeString), block, 0);
  if (!e) return false;
  // A damaged block (a count running past its end) holds no more strings.
  const uint8_t* p = e->data;
  size_t left = e->size;
  for (UINT i = 0; i <= (uID & 15); ++i) {
    uint16_t count;
    if (left < 2) break;
    std::memcpy(&count, p, 2);
    p += 2;
    left -= 2;
    if (size_t{count} * 2 > left) break;
    if (i == (uID & 15)) {
      if (count == 0) break;
      *text = reinterpret_cast<const char16_t*>(p);  // 2-aligned: blobs and data offsets are aligned
      *length = count;
      return true;
    }
    p += size_t{count} * 2;
    left -= size_t{count} * 2;
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return false;
}

HMODULE OpenDataFile(const std::string& path, DWORD flags) {
  constexpr DWORD kDataFile = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE;
  if ((flags & kDataFile) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND : Win32FromErrno(errno));
    return nullptr;
  }
  struct stat st;
  DWORD rc = ERROR_SUCCESS;
  auto module = std::make_shared<Module>();
  if (fstat(fd, &st) != 0) {
    rc = Win32FromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    rc = ERROR_BAD_EXE_FORMAT;
  } else {
    bool found = false;
    rc = rsrc::ReadElfSection(rsrc::FileSource(fd, static_cast<uint64_t>(st.st_size)), rsrc::format::kSectionName,
                              &module->section, &found);
    if (rc == ERROR_SUCCESS && found) {
      // The directory points into module->section, which stays where it is.
      module->status = rsrc::ParseResourceSection(module->section.data(), module->section.size(), &module->dir);
      rc = module->status;
    }
  }
  close(fd);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return nullptr;
  }
  DataFiles& f = Files();
  std::lock_guard lock(f.mutex);
  const uintptr_t key = f.next;
  f.next += 4;
  f.modules.emplace(key, std::move(module));
  return reinterpret_cast<HMODULE>(key);
}

}  // namespace

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenDataFile(lpLibFileName, dwFlags);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr || hFile != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenDataFile(Utf16ToUtf8(std::u16string_view(lpLibFileName, WcsLen(lpLibFileName))), dwFlags);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (hLibModule != nullptr && IsSelf(hLibModule)) return TRUE;
  std::shared_ptr<const Module> dropped;  // freed outside the lock
  {
    DataFiles& f = Files();
    std::lock_guard lock(f.mutex);
    const auto it = f.modules.find(reinterpret_cast<uintptr_t>(hLibModule));
    if (it != f.modules.end()) {
      dropped = std::move(it->second);
      f.modules.erase(it);
    }
  }
  if (!dropped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) { return FindResourceExA(hModule, lpType, lpName, 0); }

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  return FindResourceExW(hModule, lpType, lpName, 0);
}

HRSRC FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, LANGID wLanguage) {
  ResourceId type, name;
  const bool typeOk = lpType != nullptr && ParseIdA(lpType, &type);
  const bool nameOk = lpName != nullptr && ParseIdA(lpName, &name);
  return FindIn(hModule, typeOk, type, nameOk, name, wLanguage);
}

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, LANGID wLanguage) {
  ResourceId type, name;
  const bool typeOk = lpType != nullptr && ParseIdW(lpType, &type);
  const bool nameOk = lpName != nullptr && ParseIdW(lpName, &name);
  return FindIn(hModule, typeOk, type, nameOk, name, wLanguage);
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  const std::shared_ptr<const Module> m = Resolve(hModule);
  const ParsedEntry* e = m ? EntryOf(*m, hResInfo) : nullptr;
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An empty resource still has an address; data points into the section.
  return const_cast<uint8_t*>(e->data);
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  const std::shared_ptr<const Module> m = Resolve(hModule);
  const ParsedEntry* e = m ? EntryOf(*m, hResInfo) : nullptr;
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return e->size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = nullptr;
  size_t length = 0;
  const bool found = FindString(hInstance, uID, &text, &length);
  if (cchBufferMax == 0) {
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = found ? text : nullptr;
    return found ? static_cast<int>(length) : 0;
  }
  if (!found) {
    lpBuffer[0] = 0;
    return 0;
  }
  size_t n = std::min(length, static_cast<size_t>(cchBufferMax) - 1);
  // Keep a surrogate pair whole.
  if (n > 0 && n < length && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  std::memcpy(lpBuffer, text, n * sizeof(WCHAR));
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t* text = nullptr;
  size_t length = 0;
  if (!FindString(hInstance, uID, &text, &length)) {
    lpBuffer[0] = 0;
    return 0;
  }
  const std::string utf8 = Utf16ToUtf8(std::u16string_view(text, length));
  size_t n = std::min(utf8.size(), static_cast<size_t>(cchBufferMax) - 1);
  // Stop before a character that would be cut (at a continuation byte, step
  // back to its lead byte).
  if (n < utf8.size()) {
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(lpBuffer, utf8.data(), n);
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}
