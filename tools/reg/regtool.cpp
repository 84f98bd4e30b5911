// The `reg` operations over the registry API. Keys and values are handled in
// their UTF-16 form and printed as UTF-8. Every key handle is held by a
// UniqueHKEY, every transaction by a UniqueHTRANSACTION.
#include "tools/reg/regtool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "tools/reg/regfile.h"

namespace tavrik::regtool {
namespace {

constexpr char kNotFound[] = "ERROR: The system was unable to find the specified registry key or value.";
constexpr char kDone[] = "The operation completed successfully.";
constexpr char kCancelled[] = "The operation was cancelled.";

constexpr char kUsage[] =
    "REG Operation [Parameter List]\n"
    "\n"
    "  Operation  [ QUERY | ADD | DELETE | EXPORT | IMPORT ]\n"
    "\n"
    "Return Code: (Except for REG COMPARE)\n"
    "\n"
    "  0 - Successful\n"
    "  1 - Failed\n"
    "\n"
    "For help on a specific operation type:\n"
    "\n"
    "  REG Operation /?\n"
    "\n"
    "Examples:\n"
    "\n"
    "  REG QUERY /?\n"
    "  REG ADD /?\n"
    "  REG DELETE /?\n"
    "  REG EXPORT /?\n"
    "  REG IMPORT /?\n";

constexpr char kQueryUsage[] =
    "REG QUERY KeyName [/v ValueName | /ve] [/s]\n"
    "\n"
    "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU\n"
    "             (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS)\n"
    "  /v         Queries the value ValueName.\n"
    "  /ve        Queries the default value (the value without a name).\n"
    "  /s         Queries all subkeys and values recursively.\n";

constexpr char kAddUsage[] =
    "REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] [/f]\n"
    "\n"
    "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU\n"
    "  /v         The name of the value to add.\n"
    "  /ve        Adds the default value (the value without a name).\n"
    "  /t         REG_SZ (default), REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD,\n"
    "             REG_BINARY, REG_NONE, REG_DWORD_BIG_ENDIAN\n"
    "  /s         Separator of the strings of a REG_MULTI_SZ in Data (default \"\\0\").\n"
    "  /d         The data: text, a number (decimal or 0x hexadecimal), or hexadecimal bytes.\n"
    "  /f         Overwrites an existing value without asking.\n";

constexpr char kDeleteUsage[] =
    "REG DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
    "\n"
    "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU\n"
    "  /v         Deletes the value ValueName.\n"
    "  /ve        Deletes the default value (the value without a name).\n"
    "  /va        Deletes all values of the key; its subkeys stay.\n"
    "  /f         Deletes without asking. Without /f the question needs a terminal.\n"
    "\n"
    "  Without /v, /ve or /va the key is deleted with all its subkeys and values.\n";

constexpr char kExportUsage[] =
    "REG EXPORT KeyName FileName [/y]\n"
    "\n"
    "  KeyName    ROOTKEY\\SubKey, ROOTKEY one of HKLM, HKCU, HKCR, HKU\n"
    "  FileName   The .reg file to write (UTF-8 text).\n"
    "  /y         Overwrites an existing file without asking.\n";

constexpr char kImportUsage[] =
    "REG IMPORT FileName\n"
    "\n"
    "  FileName   The .reg file to import. A file with any error writes nothing.\n";

constexpr DWORD kMaxDword = 0xFFFFFFFFu;

struct TypeName {
  const char* name;
  DWORD type;
};
constexpr TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},
    {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},
    {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},
    {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
    {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD},
    {"REG_QWORD_LITTLE_ENDIAN", REG_QWORD},
};

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string TypeText(DWORD type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t.name;
  }
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", type);
  return buf;
}

std::u16string U16(const std::string& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

std::string Bytes(const std::u16string& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2); }

std::string HexUpper(const std::string& data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = kDigits[c >> 4];
    out[2 * i + 1] = kDigits[c & 15];
  }
  return out;
}

// Data as the Windows tool prints it.
std::string DataText(DWORD type, const std::string& data) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string s = U16(data);
      return Utf16ToUtf8(s.substr(0, s.find(u'\0')));
    }
    case REG_MULTI_SZ: {
      std::u16string s = U16(data);
      while (!s.empty() && s.back() == u'\0') s.pop_back();
      std::string out;
      size_t start = 0;
      for (;;) {
        size_t z = s.find(u'\0', start);
        out += Utf16ToUtf8(s.substr(start, z == std::u16string::npos ? std::u16string::npos : z - start));
        if (z == std::u16string::npos) break;
        out += "\\0";
        start = z + 1;
      }
      return out;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (data.size() == 4) {
        uint32_t v;
        memcpy(&v, data.data(), 4);
        if (type == REG_DWORD_BIG_ENDIAN) v = __builtin_bswap32(v);
        char buf[16];
        snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        return buf;
      }
      return HexUpper(data);
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v;
        memcpy(&v, data.data(), 8);
        char buf[24];
        snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        return buf;
      }
      return HexUpper(data);
    default:
      return HexUpper(data);
  }
}

HKEY RootKey(Root root) {
  switch (root) {
    case Root::kLocalMachine: return HKEY_LOCAL_MACHINE;
    case Root::kCurrentUser: return HKEY_CURRENT_USER;
    case Root::kClassesRoot: return HKEY_CLASSES_ROOT;
    case Root::kUsers: return HKEY_USERS;
  }
  return nullptr;
}

class Tool {
 public:
  explicit Tool(Console& c) : c_(c) {}

  int Run(const std::vector<std::string>& args);

 private:
  // ---- messages
  int Syntax(const std::string& op = "REG") {
    c_.err << "ERROR: Invalid syntax.\nType \"" << op << " /?\" for usage.\n";
    return 1;
  }
  int Fail(LSTATUS st) {
    if (st == ERROR_FILE_NOT_FOUND) {
      c_.err << kNotFound << "\n";
    } else if (st == ERROR_ACCESS_DENIED) {
      c_.err << "ERROR: Access is denied.\n";
    } else {
      std::string text = Win32Message(st);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text.empty()) text = "The registry answered error " + std::to_string(st) + ".";
      c_.err << "ERROR: " << text << "\n";
    }
    return 1;
  }
  int Error(const std::string& text) {
    c_.err << "ERROR: " << text << "\n";
    return 1;
  }
  int Done() {
    c_.out << kDone << "\n";
    return 0;
  }
  // Asks on a terminal; without one the answer is no, and the caller says so.
  bool Confirm(const std::string& question) {
    c_.out << question << " " << std::flush;
    std::string answer;
    if (!std::getline(c_.in, answer)) return false;
    answer = Upper(answer);
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
    return answer == "Y" || answer == "YES";
  }
  // 0 to go on; otherwise the exit code.
  int Ask(bool forced, const std::string& question, const char* force_switch) {
    if (forced) return 0;
    if (!c_.interactive) {
      return Error(std::string("Standard input is not a terminal, so nothing was changed; add ") + force_switch +
                   " to do it without asking.");
    }
    if (Confirm(question)) return 0;
    c_.out << kCancelled << "\n";
    return 1;
  }

  // ---- operations
  int Query(const KeyPath& key, const std::u16string* value, bool recurse);
  int Add(const KeyPath& key, const std::u16string* value, const std::string& type, const std::string& sep,
          const std::string* data, bool force);
  int Delete(const KeyPath& key, const std::u16string* value, bool all_values, bool force);
  int Export(const KeyPath& key, const std::string& file, bool force);
  int Import(const std::string& file);

  bool PrintValues(HKEY k);
  struct ExportFile;
  bool ExportKey(HKEY k, const KeyPath& path, ExportFile* out, LSTATUS* st);

  Console& c_;
};

// ---- enumeration helpers (a name or datum that grows between calls is retried)

struct Value {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

// Calls fn(name, type, data) for every value of `k` in order, name and data
// as views valid during that call, read in one query on one snapshot of the
// hive (fn must not call the registry).
template <typename Fn>
LSTATUS EachValue(HKEY k, Fn fn) {
  return RegVisitValues(k, [&fn](const RegValueView& v) {
    fn(std::u16string_view(v.name, v.cchName), v.type,
       std::string_view(reinterpret_cast<const char*>(v.data), v.data ? v.cbData : 0));
    return true;
  });
}

LSTATUS ListValues(HKEY k, std::vector<Value>* out) {
  out->clear();
  return EachValue(k, [out](std::u16string_view name, DWORD type, std::string_view data) {
    out->push_back(Value{std::u16string(name), type, std::string(data)});
  });
}

LSTATUS ListSubkeys(HKEY k, std::vector<std::u16string>* out) {
  out->clear();
  for (DWORD i = 0;; ++i) {
    char16_t name[REG_MAX_KEY_NAME + 2];
    DWORD cch = REG_MAX_KEY_NAME + 2;
    LSTATUS st = RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    out->emplace_back(name, cch);
  }
}

std::string ValueNameText(const std::u16string& name) { return name.empty() ? "(Default)" : Utf16ToUtf8(name); }

LSTATUS OpenKey(const KeyPath& key, REGSAM sam, UniqueHKEY* out) {
  HKEY h = nullptr;
  LSTATUS st = RegOpenKeyExW(RootKey(key.root), key.sub.c_str(), 0, sam, &h);
  out->reset(h);
  return st;
}

KeyPath Child(const KeyPath& parent, const std::u16string& name) {
  KeyPath p = parent;
  p.sub = p.sub.empty() ? name : p.sub + u"\\" + name;
  return p;
}

// ---- query

bool Tool::PrintValues(HKEY k) {
  std::vector<Value> values;
  LSTATUS st = ListValues(k, &values);
  if (st != ERROR_SUCCESS) {
    Fail(st);
    return false;
  }
  std::string line;
  for (const Value& v : values) {
    line.assign("    ");
    line += ValueNameText(v.name);
    line += "    ";
    line += TypeText(v.type);
    line += "    ";
    line += DataText(v.type, v.data);
    line += '\n';
    c_.out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  return true;
}

int Tool::Query(const KeyPath& key, const std::u16string* value, bool recurse) {
  UniqueHKEY k;
  LSTATUS st = OpenKey(key, KEY_READ, &k);
  if (st != ERROR_SUCCESS) return Fail(st);
  const std::string path = Utf16ToUtf8(FormatKeyPath(key));

  if (value != nullptr && !recurse) {
    DWORD type = 0, cb = 0;
    st = RegQueryValueExW(k.get(), value->c_str(), nullptr, &type, nullptr, &cb);
    std::string data(cb, '\0');
    if (st == ERROR_SUCCESS) {
      st = RegQueryValueExW(k.get(), value->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
      data.resize(cb);
    }
    if (st != ERROR_SUCCESS) return Fail(st);
    c_.out << "\n" << path << "\n    " << ValueNameText(*value) << "    " << TypeText(type) << "    "
           << DataText(type, data) << "\n\n";
    return 0;
  }

  if (!recurse) {
    c_.out << "\n" << path << "\n";
    if (!PrintValues(k.get())) return 1;
    std::vector<std::u16string> subs;
    if ((st = ListSubkeys(k.get(), &subs)) != ERROR_SUCCESS) return Fail(st);
    c_.out << "\n";
    for (const auto& s : subs) c_.out << Utf16ToUtf8(FormatKeyPath(Child(key, s))) << "\n";
    return 0;
  }

  // Recursive: every key's block; with /v or /ve only keys holding that value.
  bool ok = true;
  int matches = 0;
  std::function<void(HKEY, const KeyPath&)> walk = [&](HKEY h, const KeyPath& p) {
    if (value == nullptr) {
      c_.out << "\n" << Utf16ToUtf8(FormatKeyPath(p)) << "\n";
      ok = PrintValues(h) && ok;
    } else {
      DWORD type = 0, cb = 0;
      if (RegQueryValueExW(h, value->c_str(), nullptr, &type, nullptr, &cb) == ERROR_SUCCESS) {
        std::string data(cb, '\0');
        if (RegQueryValueExW(h, value->c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb) ==
            ERROR_SUCCESS) {
          data.resize(cb);
          c_.out << "\n" << Utf16ToUtf8(FormatKeyPath(p)) << "\n    " << ValueNameText(*value) << "    "
                 << TypeText(type) << "    " << DataText(type, data) << "\n";
          ++matches;
        }
      }
    }
    std::vector<std::u16string> subs;
    LSTATUS e = ListSubkeys(h, &subs);
    if (e != ERROR_SUCCESS) {
      ok = false;
      Fail(e);
      return;
    }
    for (const auto& s : subs) {
      UniqueHKEY sub;
      HKEY raw = nullptr;
      if (RegOpenKeyExW(h, s.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) continue;  // gone meanwhile
      sub.reset(raw);
      walk(sub.get(), Child(p, s));
    }
  };
  walk(k.get(), key);
  if (value != nullptr) {
    c_.out << "\nEnd of search: " << matches << " match(es) found.\n";
    if (matches == 0) return 1;
  }
  return ok ? 0 : 1;
}

// ---- add

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    char c = text[i];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0) return false;
    const uint64_t base = hex ? 16 : 10;
    if (v > (max - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

int Tool::Add(const KeyPath& key, const std::u16string* value, const std::string& type_text, const std::string& sep,
              const std::string* data_text, bool force) {
  DWORD type = REG_SZ;
  bool known = type_text.empty();
  for (const TypeName& t : kTypes) {
    if (Upper(type_text) == t.name) {
      type = t.type;
      known = true;
    }
  }
  if (!known || type == REG_LINK) return Error("Invalid type " + type_text + ". Type \"REG ADD /?\" for usage.");
  const std::string d = data_text != nullptr ? *data_text : std::string();
  std::string bytes;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      bytes = Bytes(Utf8ToUtf16(d) + u'\0');
      break;
    case REG_MULTI_SZ: {
      const std::string separator = sep.empty() ? std::string("\\0") : sep;
      std::u16string all;
      size_t start = 0;
      while (!d.empty()) {
        size_t at = d.find(separator, start);
        std::string part = d.substr(start, at == std::string::npos ? std::string::npos : at - start);
        if (part.empty() && at != std::string::npos) return Error("REG_MULTI_SZ data holds an empty string.");
        all += Utf8ToUtf16(part) + u'\0';
        if (at == std::string::npos) break;
        start = at + separator.size();
      }
      all += u'\0';
      bytes = Bytes(all);
      break;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
      uint64_t v = 0;
      if (!d.empty() && !ParseNumber(d, kMaxDword, &v)) return Error("Invalid data for " + TypeText(type) + ": " + d);
      uint32_t n = static_cast<uint32_t>(v);
      if (type == REG_DWORD_BIG_ENDIAN) n = __builtin_bswap32(n);
      bytes.assign(reinterpret_cast<const char*>(&n), 4);
      break;
    }
    case REG_QWORD: {
      uint64_t v = 0;
      if (!d.empty() && !ParseNumber(d, UINT64_MAX, &v)) return Error("Invalid data for REG_QWORD: " + d);
      bytes.assign(reinterpret_cast<const char*>(&v), 8);
      break;
    }
    default: {  // REG_BINARY, REG_NONE: hexadecimal digits, two per byte
      if (d.size() % 2 != 0) return Error("Invalid data for " + TypeText(type) + ": " + d);
      for (size_t i = 0; i < d.size(); i += 2) {
        uint64_t b = 0;
        if (!ParseNumber("0x" + d.substr(i, 2), 0xFF, &b)) return Error("Invalid data for " + TypeText(type) + ": " + d);
        bytes.push_back(static_cast<char>(b));
      }
    }
  }

  HKEY raw = nullptr;
  LSTATUS st = RegCreateKeyExW(RootKey(key.root), key.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &raw, nullptr);
  if (st != ERROR_SUCCESS) return Fail(st);
  UniqueHKEY k(raw);
  if (value == nullptr) return Done();
  DWORD cb = 0;
  if (RegQueryValueExW(k.get(), value->c_str(), nullptr, nullptr, nullptr, &cb) == ERROR_SUCCESS) {
    int rc = Ask(force, "Value " + ValueNameText(*value) + " exists, overwrite(Yes/No)?", "/f");
    if (rc != 0) return rc;
  }
  st = RegSetValueExW(k.get(), value->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                      static_cast<DWORD>(bytes.size()));
  return st == ERROR_SUCCESS ? Done() : Fail(st);
}

// ---- delete

int Tool::Delete(const KeyPath& key, const std::u16string* value, bool all_values, bool force) {
  const std::string path = Utf16ToUtf8(FormatKeyPath(key));
  UniqueHKEY k;
  LSTATUS st = OpenKey(key, KEY_READ, &k);
  if (st != ERROR_SUCCESS) return Fail(st);
  if (value != nullptr) {
    DWORD cb = 0;
    if ((st = RegQueryValueExW(k.get(), value->c_str(), nullptr, nullptr, nullptr, &cb)) != ERROR_SUCCESS) {
      return Fail(st);
    }
    if (int rc = Ask(force, "Delete the registry value " + ValueNameText(*value) + " (Yes/No)?", "/f"); rc != 0) {
      return rc;
    }
    UniqueHKEY w;
    if ((st = OpenKey(key, KEY_SET_VALUE, &w)) != ERROR_SUCCESS) return Fail(st);
    st = RegDeleteValueW(w.get(), value->c_str());
    return st == ERROR_SUCCESS ? Done() : Fail(st);
  }
  if (all_values) {
    if (int rc = Ask(force, "Delete all values under the registry key " + path + " (Yes/No)?", "/f"); rc != 0) {
      return rc;
    }
    // All or nothing: one transaction.
    HTRANSACTION t = nullptr;
    if ((st = RegCreateTransaction(&t)) != ERROR_SUCCESS) return Fail(st);
    UniqueHTRANSACTION txn(t);
    HKEY raw = nullptr;
    st = RegOpenKeyTransactedW(RootKey(key.root), key.sub.c_str(), 0, KEY_READ | KEY_SET_VALUE, &raw, t, nullptr);
    if (st != ERROR_SUCCESS) return Fail(st);
    UniqueHKEY w(raw);
    std::vector<Value> values;
    if ((st = ListValues(w.get(), &values)) != ERROR_SUCCESS) return Fail(st);
    for (const Value& v : values) {
      if ((st = RegDeleteValueW(w.get(), v.name.c_str())) != ERROR_SUCCESS) return Fail(st);
    }
    st = RegCommitTransaction(t);
    return st == ERROR_SUCCESS ? Done() : Fail(st);
  }
  if (key.sub.empty()) return Error("A root key cannot be deleted.");
  if (int rc = Ask(force, "Delete the registry key " + path + " (Yes/No)?", "/f"); rc != 0) return rc;
  k.reset();
  st = RegDeleteTreeW(RootKey(key.root), key.sub.c_str());
  return st == ERROR_SUCCESS ? Done() : Fail(st);
}

// ---- export

// The file being exported: the text goes out in chunks as it is made.
struct Tool::ExportFile {
  static constexpr size_t kChunk = size_t{1} << 20;
  int fd = -1;
  std::string text;
  int error = 0;  // errno of a failed write

  // Writes what the text holds once it holds a chunk (everything: `all`).
  bool Flush(bool all) {
    if (error != 0) return false;
    if (!all && text.size() < kChunk) return true;
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    text.clear();
    return true;
  }
};

bool Tool::ExportKey(HKEY k, const KeyPath& path, ExportFile* out, LSTATUS* st) {
  if (!AppendSectionLine(path, &out->text)) {
    Error("The key " + Utf16ToUtf8(FormatKeyPath(path)) + " has a line break in its name, which a .reg file cannot hold.");
    *st = ERROR_INVALID_DATA;
    return false;
  }
  // Each value's line as it is enumerated.
  *st = EachValue(k, [out](std::u16string_view name, DWORD type, std::string_view data) {
    AppendValueLine(name, type, data, &out->text);
    out->Flush(false);
  });
  if (*st != ERROR_SUCCESS || out->error != 0) return false;
  out->text += "\n";
  std::vector<std::u16string> subs;
  if ((*st = ListSubkeys(k, &subs)) != ERROR_SUCCESS) return false;
  for (const auto& s : subs) {
    HKEY raw = nullptr;
    LSTATUS o = RegOpenKeyExW(k, s.c_str(), 0, KEY_READ, &raw);
    if (o == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (o != ERROR_SUCCESS) {
      *st = o;
      return false;
    }
    UniqueHKEY sub(raw);
    if (!ExportKey(sub.get(), Child(path, s), out, st)) return false;
  }
  return true;
}

int Tool::Export(const KeyPath& key, const std::string& file, bool force) {
  UniqueHKEY k;
  LSTATUS st = OpenKey(key, KEY_READ, &k);
  if (st != ERROR_SUCCESS) return Fail(st);
  struct stat sb{};
  if (stat(file.c_str(), &sb) == 0) {
    if (int rc = Ask(force, "File " + file + " already exists. Overwrite (Yes/No)?", "/y"); rc != 0) return rc;
  }
  // Written beside the target and renamed over it: a reader never sees half
  // a file, and a failed export leaves none.
  std::string tmp = file + ".XXXXXX";
  ExportFile out;
  out.fd = mkstemp(tmp.data());
  if (out.fd < 0) return Error("Cannot write " + file + ": " + strerror(errno));
  fchmod(out.fd, 0644);
  out.text = RegFileHeader();
  const bool exported = ExportKey(k.get(), key, &out, &st);
  if (!exported || !out.Flush(true)) {
    const int err = out.error;
    close(out.fd);
    unlink(tmp.c_str());
    if (err != 0) return Error("Cannot write " + file + ": " + strerror(err));
    return st == ERROR_INVALID_DATA ? 1 : Fail(st);
  }
  if (fsync(out.fd) != 0 || close(out.fd) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Error("Cannot write " + file + ": " + strerror(err));
  }
  return Done();
}

// ---- import

int Tool::Import(const std::string& file) {
  std::string bytes;
  {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("Cannot read " + file + ": " + strerror(errno));
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return Error("Cannot read " + file + ": " + strerror(err));
      }
      bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  std::vector<FileKey> keys;
  std::string error;
  if (!ParseRegFile(bytes, file, &keys, &error)) return Error(error + " (nothing was imported)");

  HTRANSACTION t = nullptr;
  LSTATUS st = RegCreateTransaction(&t);
  if (st != ERROR_SUCCESS) return Fail(st);
  UniqueHTRANSACTION txn(t);  // closing it unapplied rolls everything back
  auto fail_at = [&](int line, LSTATUS code) {
    c_.err << file << ":" << line << ": ";
    return Fail(code);
  };
  for (const FileKey& fk : keys) {
    const HKEY root = RootKey(fk.path.root);
    if (fk.remove) {
      const size_t cut = fk.path.sub.rfind(u'\\');
      const std::u16string parent = cut == std::u16string::npos ? std::u16string() : fk.path.sub.substr(0, cut);
      const std::u16string leaf = cut == std::u16string::npos ? fk.path.sub : fk.path.sub.substr(cut + 1);
      HKEY raw = nullptr;
      st = RegOpenKeyTransactedW(root, parent.c_str(), 0, KEY_READ, &raw, t, nullptr);
      if (st == ERROR_FILE_NOT_FOUND) continue;  // nothing to delete
      if (st != ERROR_SUCCESS) return fail_at(fk.line, st);
      UniqueHKEY p(raw);
      st = RegDeleteTreeW(p.get(), leaf.c_str());
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return fail_at(fk.line, st);
      continue;
    }
    HKEY raw = nullptr;
    st = RegCreateKeyTransactedW(root, fk.path.sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                 nullptr, &raw, nullptr, t, nullptr);
    if (st != ERROR_SUCCESS) return fail_at(fk.line, st);
    UniqueHKEY k(raw);
    for (const FileValue& v : fk.values) {
      if (v.remove) {
        st = RegDeleteValueW(k.get(), v.name.c_str());
        if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
      } else {
        st = RegSetValueExW(k.get(), v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.data.data()),
                            static_cast<DWORD>(v.data.size()));
      }
      if (st != ERROR_SUCCESS) return fail_at(v.line, st);
    }
  }
  st = RegCommitTransaction(t);
  return st == ERROR_SUCCESS ? Done() : Fail(st);
}

// ---- command line

int Tool::Run(const std::vector<std::string>& args) {
  if (args.empty()) return Syntax();
  const std::string op = Upper(args[0]);
  auto is_help = [](const std::string& a) { return a == "/?" || a == "-?" || a == "--help" || a == "-h" || a == "/h"; };
  if (is_help(args[0])) {
    c_.out << kUsage;
    return 0;
  }
  const char* usage = op == "QUERY"    ? kQueryUsage
                      : op == "ADD"    ? kAddUsage
                      : op == "DELETE" ? kDeleteUsage
                      : op == "EXPORT" ? kExportUsage
                      : op == "IMPORT" ? kImportUsage
                                       : nullptr;
  if (usage == nullptr) return Syntax();
  const std::string op_name = "REG " + op;
  if (args.size() == 2 && is_help(args[1])) {
    c_.out << usage;
    return 0;
  }

  std::vector<std::string> positional;
  std::optional<std::u16string> value;
  bool ve = false, va = false, s = false, f = false, y = false;
  std::optional<std::string> type, data, sep;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the switches of this operation are switches: a Linux path such as
    // /tmp/x.reg is an argument.
    const std::string sw = a.size() >= 2 && (a[0] == '/' || a[0] == '-') ? Upper(a.substr(1)) : std::string();
    const bool is_switch =
        (op == "QUERY" && (sw == "V" || sw == "VE" || sw == "S")) ||
        (op == "ADD" && (sw == "V" || sw == "VE" || sw == "T" || sw == "S" || sw == "D" || sw == "F")) ||
        (op == "DELETE" && (sw == "V" || sw == "VE" || sw == "VA" || sw == "F")) || (op == "EXPORT" && sw == "Y");
    if (!is_switch) {
      positional.push_back(a);
      continue;
    }
    auto take = [&](std::optional<std::string>* slot) {
      if (slot->has_value() || i + 1 >= args.size()) return false;
      *slot = args[++i];
      return true;
    };
    bool ok = true;
    if (sw == "V" && (op == "QUERY" || op == "ADD" || op == "DELETE")) {
      std::optional<std::string> name;
      ok = !value && take(&name);
      if (ok) value = Utf8ToUtf16(*name);
    } else if (sw == "VE" && (op == "QUERY" || op == "ADD" || op == "DELETE")) {
      ok = !ve;
      ve = true;
    } else if (sw == "VA" && op == "DELETE") {
      ok = !va;
      va = true;
    } else if (sw == "S" && op == "QUERY") {
      ok = !s;
      s = true;
    } else if (sw == "S" && op == "ADD") {
      ok = take(&sep) && sep->size() == 1;
    } else if (sw == "T" && op == "ADD") {
      ok = take(&type);
    } else if (sw == "D" && op == "ADD") {
      ok = take(&data);
    } else if (sw == "F" && (op == "ADD" || op == "DELETE")) {
      ok = !f;
      f = true;
    } else if (sw == "Y" && op == "EXPORT") {
      ok = !y;
      y = true;
    } else {
      ok = false;
    }
    if (!ok) return Syntax(op_name);
  }
  if (int(value.has_value()) + int(ve) + int(va) > 1) return Syntax(op_name);
  const std::u16string empty;
  const std::u16string* value_name = value ? &*value : ve ? &empty : nullptr;

  if (op == "IMPORT") {
    if (positional.size() != 1) return Syntax(op_name);
    return Import(positional[0]);
  }
  const size_t want = op == "EXPORT" ? 2 : 1;
  if (positional.size() != want) return Syntax(op_name);
  if (positional[0].rfind("\\\\", 0) == 0) return Error("Remote registries are not supported.");
  KeyPath key;
  if (!ParseKeyPath(Utf8ToUtf16(positional[0]), &key)) return Error("Invalid key name.\nType \"" + op_name + " /?\" for usage.");
  if (op == "QUERY") return Query(key, value_name, s);
  if (op == "ADD") return Add(key, value_name, type.value_or(""), sep.value_or(""), data ? &*data : nullptr, f);
  if (op == "DELETE") return Delete(key, value_name, va, f);
  return Export(key, positional[1], y);
}

}  // namespace

int RunReg(const std::vector<std::string>& args, Console& console) {
  Tool tool(console);
  return tool.Run(args);
}

}  // namespace tavrik::regtool
