// Registration of type libraries in HKEY_CLASSES_ROOT, the registry side of
// LoadRegTypeLib, and type libraries embedded in executables.
#include "platform/typelib/typelib_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/bstr.h"
#include "platform/base/guid.h"
#include "platform/base/strings.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_format.h"
#include "platform/typelib/typelib_reader.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"

namespace {

// ---- small owners

struct LibraryCloser {
  // ReadEmbeddedTypeLib copies the resource bytes out before this runs, because pointers into the
  // module do not outlive it.
  void operator()(HINSTANCE__* h) const { FreeLibrary(h); }
};
using UniqueHMODULE = std::unique_ptr<HINSTANCE__, LibraryCloser>;

// Deleter behind ComPtr. The raw pointer handed to a ComPtr must already carry one reference,
// which is dropped when the owner goes out of scope; release() passes that reference on to the
// caller instead.
template <class T>
struct Releaser {
  void operator()(T* p) const { p->Release(); }
};
template <class T>
using ComPtr = std::unique_ptr<T, Releaser<T>>;

// The strings GetDocumentation returns belong to the caller and come from the BSTR allocator, so
// plain delete or free would be wrong for them.
struct BstrFree {
  void operator()(OLECHAR* s) const { SysFreeString(s); }
};
using UniqueBSTR = std::unique_ptr<OLECHAR, BstrFree>;

// ---- names and texts of the layout

std::u16string Hex(unsigned v) {
  char buf[16];
  // Lowercase digits without leading zeros, so 1033 becomes "409". A 32-bit value needs at most
  // eight digits and a terminator, well inside the buffer.
  std::snprintf(buf, sizeof buf, "%x", v);
  return Utf8ToUtf16(buf);
}

// Both halves are hexadecimal: version 1.10 is written as "1.a". ParseVersion is the inverse.
std::u16string VersionText(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

// "<major>.<minor>" in hexadecimal, as written by RegisterTypeLib.
bool ParseVersion(std::u16string_view text, WORD* major, WORD* minor) {
  // Splits at the first dot. A second dot lands in the minor part and fails the digit check there,
  // so "1.0.2" is refused.
  const size_t dot = text.find(u'.');
  if (dot == text.npos) return false;
  auto number = [](std::u16string_view s, WORD* out) {
    // Four digits at most keep v within 0xFFFF, so the narrowing cast below loses nothing. The
    // empty check refuses ".1" and "1.".
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char16_t c : s) {
      unsigned d;
      if (c >= u'0' && c <= u'9') {
        d = c - u'0';
      } else if (c >= u'a' && c <= u'f') {
        d = c - u'a' + 10;
      } else if (c >= u'A' && c <= u'F') {
        d = c - u'A' + 10;
      } else {
        return false;
      }
      // For "1f" v goes 1, then 1 * 16 + 15 = 31.
      v = v * 16 + d;
    }
    *out = static_cast<WORD>(v);
    return true;
  };
  // *major may already be set when the minor part fails, so callers may use the outputs only after
  // a true result.
  return number(text.substr(0, dot), major) && number(text.substr(dot + 1), minor);
}

// Gives nullptr for a value outside the four known ones. RegisterTypeLib and UnRegisterTypeLib
// test for that before they open a transaction, because WriteRegistration and RemoveRegistration
// use the result unchecked.
const char16_t* SyskindName(SYSKIND k) {
  switch (k) {
    case SYS_WIN16: return u"win16";
    case SYS_WIN32: return u"win32";
    case SYS_WIN64: return u"win64";
    case SYS_MAC: return u"mac";
  }
  return nullptr;
}

std::u16string LibKey(REFGUID libid) { return u"TypeLib\\" + GuidToU16String(libid); }

// The automation marshaller; the remoting layer builds proxies and stubs for
// every interface registered with it from the registered type library.
const std::u16string& MarshallerClsid() {
  static const std::u16string text = GuidToU16String(CLSID_PSOAInterface);
  return text;
}

// ---- registry helpers

LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value) {
  // REG_SZ data is measured in bytes and includes the terminator: a five-character text is stored
  // as (5 + 1) * 2 = 12 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Creates parent\subkey inside the transaction and sets its default value
// (when given).
LSTATUS CreateWithDefault(HKEY parent, const std::u16string& subkey, const std::optional<std::u16string>& value,
                          HTRANSACTION tx, UniqueHKEY* out = nullptr) {
  HKEY raw = nullptr;
  // Missing keys along a path such as "409\win32" are created too, and a key that already exists
  // is simply opened. Registering a library again therefore overwrites its values instead of
  // failing.
  LSTATUS rc = RegCreateKeyTransactedW(parent, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_READ | KEY_WRITE, nullptr, &raw, nullptr, tx, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHKEY key(raw);
  // With no value given, the default value of an existing key stays as it was. The key is passed
  // to the caller only once this write has succeeded too.
  if (value) rc = SetString(key.get(), nullptr, *value);
  if (rc == ERROR_SUCCESS && out) *out = std::move(key);
  return rc;
}

LSTATUS OpenKey(HKEY parent, const std::u16string& subkey, REGSAM access, HTRANSACTION tx, UniqueHKEY* out) {
  HKEY raw = nullptr;
  // Removal passes its transaction so that it sees and changes the registry within it; the lookup
  // functions pass nullptr for an ordinary open.
  const LSTATUS rc = tx ? RegOpenKeyTransactedW(parent, subkey.c_str(), 0, access, &raw, tx, nullptr)
                        : RegOpenKeyExW(parent, subkey.c_str(), 0, access, &raw);
  if (rc == ERROR_SUCCESS) out->reset(raw);
  return rc;
}

// A REG_SZ value (name nullptr: the default value).
LSTATUS QueryString(HKEY key, const char16_t* name, std::u16string* out) {
  DWORD type = 0, bytes = 0;
  // The first call fetches just the type and the size in bytes, the second the data. If the value
  // grows in between, the second call reports an error, which is returned.
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  // An expandable string is accepted but returned as stored, with its environment references left
  // unexpanded.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  std::u16string text(bytes / sizeof(char16_t), u'\0');
  rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes);
  if (rc != ERROR_SUCCESS) return rc;
  // The value may have shrunk since it was measured, so the second size counts. Stored strings may
  // carry one terminator, several or none; the trailing ones are stripped so that the text can be
  // compared, parsed or used as a path.
  text.resize(bytes / sizeof(char16_t));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *out = std::move(text);
  return ERROR_SUCCESS;
}

// Returns a snapshot of the names, so callers can delete subkeys while walking it. Enumerating by
// index during deletion would shift the remaining keys and skip some. The first result other than
// success ends the list, normally because there are no more items.
std::vector<std::u16string> Subkeys(HKEY key) {
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR name[REG_MAX_KEY_NAME + 1];
    // Must be set again on each pass: RegEnumKeyExW takes the buffer capacity here and replaces it
    // with the length of the name, without the terminator.
    DWORD length = REG_MAX_KEY_NAME + 1;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Registry key names are case-insensitive, so they are compared that way.
bool SameText(const std::u16string& a, const char16_t* b) { return lstrcmpiW(a.c_str(), b) == 0; }

// ---- what a library registers

struct InterfaceEntry {
  GUID iid;
  std::u16string name;
};

// Collects the interfaces that can be marshalled from their type description. An error on one type
// abandons the whole collection, so WriteRegistration never starts writing from a partial list.
HRESULT RegisteredInterfaces(ITypeLib* lib, std::vector<InterfaceEntry>* out) {
  const UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* raw = nullptr;
    HRESULT hr = lib->GetTypeInfo(i, &raw);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> info(raw);
    TYPEATTR* attr = nullptr;
    hr = info->GetTypeAttr(&attr);
    if (FAILED(hr)) return hr;
    // A plain interface qualifies if it is marked oleautomation or dual; a dispatch interface
    // qualifies without any flag. Records, enums, coclasses and unmarked interfaces get no
    // Interface key.
    const bool automation = (attr->typekind == TKIND_INTERFACE &&
                             (attr->wTypeFlags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDUAL)) != 0) ||
                            attr->typekind == TKIND_DISPATCH;
    // Copied out because attr must not be touched after ReleaseTypeAttr.
    const GUID iid = attr->guid;
    info->ReleaseTypeAttr(attr);
    if (!automation) continue;
    BSTR name = nullptr;
    hr = lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    UniqueBSTR owned(name);
    out->push_back({iid, std::u16string(BstrView(name))});
  }
  return S_OK;
}

// Everything needed from the library is read before the first registry write. After that, rc is
// threaded through the steps: the first failure skips the remaining ones, and the error result
// makes RegisterTypeLib drop the transaction, so no half-written registration stays behind.
HRESULT WriteRegistration(ITypeLib* lib, const TLIBATTR& attr, const std::u16string& path,
                          const std::u16string& helpDir, HTRANSACTION tx) {
  BSTR name = nullptr, doc = nullptr;
  // Index -1 asks for the documentation of the library itself rather than of one of its types.
  HRESULT hr = lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  UniqueBSTR ownedName(name), ownedDoc(doc);
  // The title is the library's description, or its name when the description is null or empty.
  const std::u16string title(BstrView(doc != nullptr && SysStringLen(doc) > 0 ? doc : name));

  std::vector<InterfaceEntry> interfaces;
  hr = RegisteredInterfaces(lib, &interfaces);
  if (FAILED(hr)) return hr;

  const std::u16string version = VersionText(attr.wMajorVerNum, attr.wMinorVerNum);
  const std::u16string libid = GuidToU16String(attr.guid);
  UniqueHKEY verKey;
  LSTATUS rc = CreateWithDefault(HKEY_CLASSES_ROOT, LibKey(attr.guid) + u"\\" + version, title, tx, &verKey);
  // The flags are written in decimal, unlike the version and the locale, which are hexadecimal.
  if (rc == ERROR_SUCCESS) rc = CreateWithDefault(verKey.get(), u"FLAGS", Utf8ToUtf16(std::to_string(attr.wLibFlags)), tx);
  if (rc == ERROR_SUCCESS) rc = CreateWithDefault(verKey.get(), u"HELPDIR", helpDir, tx);
  if (rc == ERROR_SUCCESS) {
    // The file path is the default value of <lcid>\<system>: lcid 0x409 with SYS_WIN32 gives
    // "409\win32". LoadRegisteredTypeLib looks it up under the same spelling.
    rc = CreateWithDefault(verKey.get(), Hex(attr.lcid) + u"\\" + SyskindName(attr.syskind), path, tx);
  }
  for (const InterfaceEntry& itf : interfaces) {
    if (rc != ERROR_SUCCESS) break;
    UniqueHKEY key;
    // If the interface is already registered by another library or version, its entry is
    // overwritten and now points here.
    rc = CreateWithDefault(HKEY_CLASSES_ROOT, u"Interface\\" + GuidToU16String(itf.iid), itf.name, tx, &key);
    if (rc == ERROR_SUCCESS) rc = CreateWithDefault(key.get(), u"ProxyStubClsid", MarshallerClsid(), tx);
    if (rc == ERROR_SUCCESS) rc = CreateWithDefault(key.get(), u"ProxyStubClsid32", MarshallerClsid(), tx);
    UniqueHKEY typeLib;
    if (rc == ERROR_SUCCESS) rc = CreateWithDefault(key.get(), u"TypeLib", libid, tx, &typeLib);
    // FindTypeInfoForIID needs this value to choose the library version, and RemoveInterfaces uses
    // it to recognise the entries of the version being removed.
    if (rc == ERROR_SUCCESS) rc = SetString(typeLib.get(), u"Version", version);
  }
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

// Removes the Interface keys that name (libid, version) in their TypeLib.
LSTATUS RemoveInterfaces(REFGUID libid, WORD major, WORD minor, HTRANSACTION tx) {
  UniqueHKEY root;
  LSTATUS rc = OpenKey(HKEY_CLASSES_ROOT, u"Interface", KEY_ALL_ACCESS, tx, &root);
  // Without an Interface key there is nothing to remove, which counts as success and lets the rest
  // of the unregistration go on.
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  // Matching and deleting are separate passes. Each TypeLib handle is closed at the end of its
  // pass, so none opened here still points into a subtree when it is deleted.
  std::vector<std::u16string> doomed;
  for (const std::u16string& name : Subkeys(root.get())) {
    UniqueHKEY typeLib;
    std::u16string lib, version;
    GUID g;
    WORD ma, mi;
    if (OpenKey(root.get(), name + u"\\TypeLib", KEY_READ, tx, &typeLib) != ERROR_SUCCESS) continue;
    // Compares parsed identifiers rather than text. An entry that is unreadable or has since been
    // taken over by another library is left alone.
    if (QueryString(typeLib.get(), nullptr, &lib) != ERROR_SUCCESS || !GuidFromString(lib, &g) || !(g == libid)) {
      continue;
    }
    // The version is compared by number too, so "01.0" matches 1.0. Entries of another version of
    // the same library stay.
    if (QueryString(typeLib.get(), u"Version", &version) != ERROR_SUCCESS || !ParseVersion(version, &ma, &mi) ||
        ma != major || mi != minor) {
      continue;
    }
    doomed.push_back(name);
  }
  for (const std::u16string& name : doomed) {
    rc = RegDeleteTreeW(root.get(), name.c_str());
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Removes one locale and platform of one version, then works upwards, deleting each parent that
// has nothing else registered below it. The full key path is opened first, so a combination that
// is not registered fails before anything has been deleted.
LSTATUS RemoveRegistration(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind, HTRANSACTION tx) {
  const std::u16string version = VersionText(major, minor);
  const std::u16string lcidName = Hex(lcid);
  UniqueHKEY libKey, verKey, lcidKey, sysKey;
  LSTATUS rc = OpenKey(HKEY_CLASSES_ROOT, LibKey(libid), KEY_ALL_ACCESS, tx, &libKey);
  if (rc == ERROR_SUCCESS) rc = OpenKey(libKey.get(), version, KEY_ALL_ACCESS, tx, &verKey);
  if (rc == ERROR_SUCCESS) rc = OpenKey(verKey.get(), lcidName, KEY_ALL_ACCESS, tx, &lcidKey);
  if (rc == ERROR_SUCCESS) rc = OpenKey(lcidKey.get(), SyskindName(syskind), KEY_READ, tx, &sysKey);
  if (rc != ERROR_SUCCESS) return rc;
  // This handle only proved that the key exists; it is closed before the key is deleted.
  sysKey.reset();

  rc = RemoveInterfaces(libid, major, minor, tx);
  if (rc == ERROR_SUCCESS) rc = RegDeleteTreeW(lcidKey.get(), SyskindName(syskind));
  if (rc != ERROR_SUCCESS) return rc;
  // The locale key stays while another platform is registered under it: removing win32 from a
  // locale that also has win64 ends here for that key.
  if (Subkeys(lcidKey.get()).empty()) {
    lcidKey.reset();
    rc = RegDeleteKeyW(verKey.get(), lcidName.c_str());
    if (rc != ERROR_SUCCESS) return rc;
  }
  // The version key goes when only what every registration writes is left.
  bool otherRegistration = false;
  // Anything besides these two names is taken as another locale's registration. If "409" remains
  // after "0" was removed, the version key and its FLAGS and HELPDIR stay.
  for (const std::u16string& name : Subkeys(verKey.get())) {
    if (!SameText(name, u"FLAGS") && !SameText(name, u"HELPDIR")) otherRegistration = true;
  }
  if (!otherRegistration) {
    verKey.reset();
    // A tree deletion is needed because FLAGS and HELPDIR are still below the version key;
    // RegDeleteKeyW refuses a key that has subkeys.
    rc = RegDeleteTreeW(libKey.get(), version.c_str());
    if (rc != ERROR_SUCCESS) return rc;
  }
  // Other versions of the library keep its key alive. When none is left, the key is deleted
  // through its parent, after its own handle has been closed.
  if (Subkeys(libKey.get()).empty()) {
    libKey.reset();
    UniqueHKEY root;
    rc = OpenKey(HKEY_CLASSES_ROOT, u"TypeLib", KEY_ALL_ACCESS, tx, &root);
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(root.get(), GuidToU16String(libid).c_str());
  }
  return rc;
}

// Runs `work` inside one registry transaction and commits it.
template <typename Work>
LSTATUS InTransaction(Work work) {
  HTRANSACTION raw = nullptr;
  LSTATUS rc = RegCreateTransaction(&raw);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHTRANSACTION tx(raw);  // closing an uncommitted transaction rolls it back
  // The work reports failure through its return value, and any code but ERROR_SUCCESS skips the
  // commit. It must do its registry access through the transaction it is given, or a rollback will
  // not cover it.
  rc = work(tx.get());
  if (rc == ERROR_SUCCESS) rc = RegCommitTransaction(tx.get());
  return rc;
}

// ---- executables

constexpr char kElfMagic[4] = {0x7F, 'E', 'L', 'F'};

// A path that exists but cannot be opened is kOther, not kMissing; the difference decides whether
// ReadTypeLibSource tries the path as a file with a resource index.
enum class FileKind { kMissing, kExecutable, kOther };

FileKind Probe(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? FileKind::kMissing : FileKind::kOther;
  struct stat st;
  char head[4] = {};
  // The regular-file test comes before the read. A file shorter than four bytes fails the length
  // check and is kOther.
  const bool executable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, head, 4, 0) == 4 &&
                          std::memcmp(head, kElfMagic, 4) == 0;
  close(fd);
  return executable ? FileKind::kExecutable : FileKind::kOther;
}

// Splits "<file>\N" or "<file>/N" into the file and N (1..65535).
bool SplitResourceIndex(const std::string& path, std::string* file, WORD* index) {
  const size_t sep = path.find_last_of("\\/");
  // Refuses a path with no separator, an empty file part, an empty index or more than five
  // characters after the separator. Five digits reach at most 99999, so v cannot overflow below.
  if (sep == std::string::npos || sep == 0 || sep + 1 == path.size() || path.size() - sep - 1 > 5) return false;
  unsigned v = 0;
  for (size_t i = sep + 1; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(path[i] - '0');
  }
  // "/lib/a.so\2" gives the file "/lib/a.so" and index 2, while indexes 0 and 70000 are refused.
  // The outputs are written only on success.
  if (v == 0 || v > 0xFFFF) return false;
  *file = path.substr(0, sep);
  *index = static_cast<WORD>(v);
  return true;
}

HRESULT ReadEmbeddedTypeLib(const std::string& file, WORD index, std::vector<uint8_t>* bytes) {
  // Loaded as a data file: the module is mapped for its resources and none of its code runs.
  UniqueHMODULE module(LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) return TYPE_E_CANTLOADLIBRARY;
  HRSRC found = FindResourceA(module.get(), MAKEINTRESOURCEA(index), "TYPELIB");
  if (found == nullptr) return TYPE_E_CANTLOADLIBRARY;
  const DWORD size = SizeofResource(module.get(), found);
  // Checked before the copy, so an oversized resource costs no allocation.
  if (size > tlb::format::kMaxFileSize) return TYPE_E_INVDATAREAD;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module.get(), found)));
  if (data == nullptr) return TYPE_E_CANTLOADLIBRARY;
  // The data lies inside the module, which is unloaded on return, so the caller gets its own copy.
  bytes->assign(data, data + size);
  return S_OK;
}

// ---- libraries loaded through the registry, shared per unchanged file

struct FileStamp {
  // A file counts as unchanged while all four fields match. Replacing it by renaming another file
  // over it shows in the inode, rewriting it in place normally in the size or modification time.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

bool StampOf(const std::string& path, FileStamp* out) {
  struct stat st;
  std::string file;
  WORD index;
  // The path is tried as it stands first, then without a resource index, so for "/lib/a.so\2" the
  // stamp is that of "/lib/a.so". False means that neither could be examined.
  if (stat(path.c_str(), &st) != 0 && !(SplitResourceIndex(path, &file, &index) && stat(file.c_str(), &st) == 0)) {
    return false;
  }
  *out = {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

struct LoadedLibrary {
  FileStamp stamp;
  ITypeLib* lib;  // one reference, held by the cache
};

// Keyed by the path as registered, including any resource index, so two libraries inside one
// executable have separate entries.
struct LibraryCache {
  std::mutex mutex;
  std::map<std::string, LoadedLibrary> byPath;  // guarded by mutex
};

LibraryCache& Cache() {
  static LibraryCache* cache = new LibraryCache;  // never destroyed: libraries may be released after exit begins
  return *cache;
}

HRESULT LoadShared(const std::u16string& path, ITypeLib** out) {
  const std::string file = Utf16ToUtf8(path);
  // The stamp is taken before the load. If the file changes in between, the entry holds the older
  // stamp, and the next call sees a mismatch and loads again.
  FileStamp stamp;
  if (!StampOf(file, &stamp)) return LoadTypeLib(path.c_str(), out);  // fails as the load would
  LibraryCache& c = Cache();
  // Held across the load, so threads asking for the same file at once load it a single time and
  // share the result. The mutex is not recursive: nothing LoadTypeLib runs on this thread may come
  // back into LoadShared.
  std::lock_guard lock(c.mutex);
  auto it = c.byPath.find(file);
  if (it != c.byPath.end() && !(it->second.stamp == stamp)) {
    it->second.lib->Release();  // holders of the old library keep it
    c.byPath.erase(it);
    it = c.byPath.end();
  }
  if (it == c.byPath.end()) {
    ITypeLib* lib = nullptr;
    const HRESULT hr = LoadTypeLib(path.c_str(), &lib);
    // A failed load is not remembered; the next call tries again.
    if (FAILED(hr)) return hr;
    // The reference returned by LoadTypeLib becomes the cache's own. The AddRef below makes a
    // second one, which the caller must release.
    it = c.byPath.emplace(file, LoadedLibrary{stamp, lib}).first;
  }
  it->second.lib->AddRef();
  *out = it->second.lib;
  return S_OK;
}

}  // namespace

// An executable yields its resource number 1, and any other existing file is read as a type
// library itself.
HRESULT ReadTypeLibSource(const std::string& path, std::vector<uint8_t>* bytes) {
  bytes->clear();
  switch (Probe(path)) {
    case FileKind::kExecutable:
      return ReadEmbeddedTypeLib(path, 1, bytes);
    case FileKind::kOther:
      return tlb::ReadTypeLibFile(path, bytes);
    case FileKind::kMissing:
      break;
  }
  std::string file;
  WORD index;
  // The index form is considered only when the whole path does not exist, so a real file named "2"
  // in a directory is read as that file.
  if (SplitResourceIndex(path, &file, &index) && Probe(file) == FileKind::kExecutable) {
    return ReadEmbeddedTypeLib(file, index, bytes);
  }
  return tlb::ReadTypeLibFile(path, bytes);  // reports the missing file as LoadTypeLib does
}

HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  // REGKIND_DEFAULT is accepted but registers nothing here, the same as REGKIND_NONE.
  if (regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER && regkind != REGKIND_NONE) return E_INVALIDARG;
  ITypeLib* raw = nullptr;
  HRESULT hr = LoadTypeLib(szFile, &raw);
  if (FAILED(hr)) return hr;
  ComPtr<ITypeLib> lib(raw);
  if (regkind == REGKIND_REGISTER) {
    // The registration names the file by its full path.
    std::u16string path(szFile, WcsLen(szFile));
    // A path that does not begin with a slash is taken relative to the current directory: "a.tlb"
    // loaded from /srv is registered as "/srv/a.tlb", with "/srv" as its help directory.
    if (path[0] != u'/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr) return TYPE_E_IOERROR;
      path = Utf8ToUtf16(cwd) + u"/" + path;
    }
    const size_t cut = path.find_last_of(u"/\\:");
    const std::u16string helpDir = path.substr(0, cut == std::u16string::npos ? 0 : cut);
    hr = RegisterTypeLib(lib.get(), path.c_str(), helpDir.c_str());
    // On failure the loaded library is released with its owner and *pptlib stays null, so the
    // caller gets either both the load and the registration or neither.
    if (FAILED(hr)) return hr;
  }
  *pptlib = lib.release();
  return S_OK;
}

HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir) {
  if (ptlib == nullptr || szFullPath == nullptr || *szFullPath == 0) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = ptlib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes are copied by value because the library takes its structure back on the next
  // line.
  const TLIBATTR copy = *attr;
  ptlib->ReleaseTLibAttr(attr);
  if (SyskindName(copy.syskind) == nullptr) return E_INVALIDARG;

  const std::u16string path(szFullPath, WcsLen(szFullPath));
  const std::u16string helpDir = szHelpDir ? std::u16string(szHelpDir, WcsLen(szHelpDir)) : std::u16string();
  // The transaction understands only registry codes, so the detailed HRESULT leaves the lambda
  // through this variable. The ERROR_CANTWRITE below merely prevents the commit.
  HRESULT written = S_OK;
  const LSTATUS rc = InTransaction([&](HTRANSACTION tx) -> LSTATUS {
    written = WriteRegistration(ptlib, copy, path, helpDir, tx);
    return SUCCEEDED(written) ? ERROR_SUCCESS : ERROR_CANTWRITE;
  });
  // An error from writing or from reading the library is reported first; what is left after it is
  // a failure to begin or commit the transaction.
  if (FAILED(written)) return written;
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind) {
  if (SyskindName(syskind) == nullptr) return E_INVALIDARG;
  const LSTATUS rc = InTransaction(
      [&](HTRANSACTION tx) { return RemoveRegistration(libID, wVerMajor, wVerMinor, lcid, syskind, tx); });
  // All registry failures look the same to the caller, including an attempt to remove something
  // that was not registered.
  return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT LoadRegisteredTypeLib(REFGUID libid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  UniqueHKEY libKey;
  if (OpenKey(HKEY_CLASSES_ROOT, LibKey(libid), KEY_READ, nullptr, &libKey) != ERROR_SUCCESS) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  // The exact version, else the highest minor version of the same major one.
  std::optional<std::pair<WORD, std::u16string>> best;
  for (const std::u16string& name : Subkeys(libKey.get())) {
    WORD major, minor;
    // Skips names that are not versions, other major versions and minor versions below the
    // requested one.
    if (!ParseVersion(name, &major, &minor) || major != wVerMajor || minor < wVerMinor) continue;
    // Asked for 1.2 with 1.1, 1.3 and 1.a present, 1.1 is skipped, 1.3 is taken and 1.a replaces
    // it, since 10 > 3. Had 1.2 been there, it would have won and ended the search. The key's name
    // is kept as spelled so that it can be opened again.
    if (!best || minor == wVerMinor || (best->first != wVerMinor && minor > best->first)) best.emplace(minor, name);
    if (minor == wVerMinor) break;
  }
  if (!best) return TYPE_E_LIBNOTREGISTERED;

  UniqueHKEY verKey;
  if (OpenKey(libKey.get(), best->second, KEY_READ, nullptr, &verKey) != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
  // Tries the exact locale, then its primary language (the low ten bits), then neutral: 0x409,
  // 0x9, 0. Within each locale win32 is preferred to win64.
  for (const LCID candidate : {lcid, lcid & 0x3FFu, 0u}) {
    for (const char16_t* system : {u"win32", u"win64"}) {
      UniqueHKEY key;
      std::u16string path;
      if (OpenKey(verKey.get(), Hex(candidate) + u"\\" + system, KEY_READ, nullptr, &key) != ERROR_SUCCESS) continue;
      if (QueryString(key.get(), nullptr, &path) != ERROR_SUCCESS || path.empty()) continue;
      // The first non-empty path decides. If that file fails to load, its error is returned and no
      // further locale or platform is tried.
      return LoadShared(path, pptlib);
    }
  }
  return TYPE_E_LIBNOTREGISTERED;
}

HRESULT FindTypeInfoForIID(REFIID riid, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  UniqueHKEY key;
  std::u16string libText, versionText;
  GUID libid;
  WORD major, minor;
  // Follows the entry written by WriteRegistration: the default value of TypeLib names the library
  // and Version selects which one. A missing or unreadable library identifier means the interface
  // is not registered, while a bad version is reported as an unregistered library.
  if (OpenKey(HKEY_CLASSES_ROOT, u"Interface\\" + GuidToU16String(riid) + u"\\TypeLib", KEY_READ, nullptr, &key) !=
          ERROR_SUCCESS ||
      QueryString(key.get(), nullptr, &libText) != ERROR_SUCCESS || !GuidFromString(libText, &libid)) {
    return REGDB_E_IIDNOTREG;
  }
  if (QueryString(key.get(), u"Version", &versionText) != ERROR_SUCCESS ||
      !ParseVersion(versionText, &major, &minor)) {
    return TYPE_E_LIBNOTREGISTERED;
  }
  ITypeLib* raw = nullptr;
  HRESULT hr = LoadRegTypeLib(libid, major, minor, LOCALE_SYSTEM_DEFAULT, &raw);
  if (FAILED(hr)) return hr;
  ComPtr<ITypeLib> lib(raw);
  // The library reference held here is dropped on return; the caller receives just the type
  // description.
  return lib->GetTypeInfoOfGuid(riid, ppTInfo);
}
