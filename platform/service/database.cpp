// The service database in the machine's registry (internal/database.h).

#include "internal/database.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace tavrik::service::database {

namespace {

// Keeps each service as a registry key under kServicesKey, translates between its values and a
// Config, and separately splits command lines and expands %NAME% references in text. Read goes
// through OpenServices and ReadKey. Create and Update do the display name check and WriteValues
// inside one registry transaction, so an entry changes whole or not at all. Deletion can take two
// steps: MarkForDelete sets a flag that makes Create and Update refuse the entry, and Remove
// deletes the key together with that flag. The text functions at the end touch no registry state.
constexpr size_t kMaxName = 256;

// The access asked for decides what a missing services key means. A transaction or a write right
// creates it, while plain reading leaves it absent and returns ERROR_FILE_NOT_FOUND, which Read,
// List and MarkForDelete turn into their own answers. On failure *out is left as it was.
LSTATUS OpenServices(REGSAM access, UniqueHKEY* out, HTRANSACTION tx = nullptr) {
  HKEY k = nullptr;
  LSTATUS rc;
  if (tx) {
    rc = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                 nullptr, &k, nullptr, tx, nullptr);
  } else if (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) {
    rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &k,
                         nullptr);
  } else {
    rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, access, &k);
  }
  if (rc == ERROR_SUCCESS) out->reset(k);
  return rc;
}

// Asks for the size first, then for the data, so a value that grows between the two calls comes
// back as an error rather than cut short. *out and *typeOut are written only on success.
LSTATUS QueryString(HKEY key, const char* name, std::string* out, DWORD* typeOut = nullptr) {
  DWORD type = 0;
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  std::string buf(size, '\0');
  rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  buf.resize(size);
  // The stored size normally counts the ending zero, which must not become part of the string. A
  // REG_MULTI_SZ keeps its zeros because SplitMultiString needs them as separators.
  if (type != REG_MULTI_SZ) {
    const size_t zero = buf.find('\0');
    if (zero != std::string::npos) buf.resize(zero);
  }
  *out = std::move(buf);
  if (typeOut) *typeOut = type;
  return ERROR_SUCCESS;
}

LSTATUS QueryDword(HKEY key, const char* name, DWORD* out) {
  DWORD type = 0;
  DWORD v = 0;
  DWORD size = sizeof(v);
  LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  if (rc != ERROR_SUCCESS) return rc;
  // A value of another type or width is refused; a shorter one would otherwise pass as a number
  // with some bytes never filled.
  if (type != REG_DWORD || size != sizeof(v)) return ERROR_INVALID_DATA;
  *out = v;
  return ERROR_SUCCESS;
}

// The size passed includes the zero that c_str() guarantees, as registry strings are stored with
// it: "abc" is written as 4 bytes.
LSTATUS SetString(HKEY key, const char* name, DWORD type, const std::string& value) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// A REG_MULTI_SZ image: each name and its zero, then one more zero.
std::string MultiString(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Undoes MultiString. For "RPCSS", zero, "Other", zero, zero, the names start at 0 and 6; at 12
// the zero comes at once and the loop ends. Data lacking its last zeros still yields its final
// name, which then runs to the end of the data.
std::vector<std::string> SplitMultiString(const std::string& data) {
  std::vector<std::string> list;
  size_t i = 0;
  while (i < data.size()) {
    const size_t zero = data.find('\0', i);
    const size_t end = zero == std::string::npos ? data.size() : zero;
    if (end == i) break;  // the empty name ends the list
    list.push_back(data.substr(i, end - i));
    i = end + 1;
  }
  return list;
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Every value of a key, read in one enumeration: the hive is read once (a
// batch of rows in one statement) instead of once for each value queried,
// and the values all come from one state of the entry.
class KeyValues {
 public:
  LSTATUS Read(HKEY key) {
    values_.clear();
    std::string buf(1024, '\0');
    for (DWORD i = 0;; ++i) {
      char name[64];  // longer than any name an entry uses: others are passed over
      DWORD cch = sizeof name;
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(buf.size());
      LSTATUS rc = RegEnumValueA(key, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
      if (rc == ERROR_MORE_DATA) {
        // A name too long for us, or data larger than the buffer: ask again
        // for the size alone (the rows are still in the handle's cursor).
        cch = sizeof name;
        rc = RegEnumValueA(key, i, name, &cch, nullptr, &type, nullptr, &size);
        if (rc == ERROR_MORE_DATA) continue;
        if (rc != ERROR_SUCCESS) return rc;
        buf.resize(std::max<size_t>(size, 1));
        cch = sizeof name;
        size = static_cast<DWORD>(buf.size());
        rc = RegEnumValueA(key, i, name, &cch, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
      }
      if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
      if (rc != ERROR_SUCCESS) return rc;
      values_.push_back(Value{std::string(name, cch), type, buf.substr(0, size)});
    }
  }

  // As RegQueryValueExA of a string (REG_SZ and REG_EXPAND_SZ end at their
  // first zero, REG_MULTI_SZ is kept whole); ERROR_INVALID_DATA for a value
  // of another type.
  LSTATUS String(const char* name, std::string* out, DWORD* typeOut = nullptr) const {
    const Value* v = Find(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (v->type != REG_SZ && v->type != REG_EXPAND_SZ && v->type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
    *out = v->data;
    if (v->type != REG_MULTI_SZ) {
      const size_t zero = out->find('\0');
      if (zero != std::string::npos) out->resize(zero);
    }
    if (typeOut) *typeOut = v->type;
    return ERROR_SUCCESS;
  }

  LSTATUS Dword(const char* name, DWORD* out) const {
    const Value* v = Find(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (v->type != REG_DWORD || v->data.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
    std::memcpy(out, v->data.data(), sizeof(DWORD));
    return ERROR_SUCCESS;
  }

 private:
  struct Value {
    std::string name;
    DWORD type;
    std::string data;
  };
  const Value* Find(const char* name) const {
    for (const Value& v : values_) {
      if (strcasecmp(v.name.c_str(), name) == 0) return &v;
    }
    return nullptr;
  }
  std::vector<Value> values_;
};

LSTATUS ReadKey(HKEY key, Config* c) {
  KeyValues values;
  LSTATUS rc = values.Read(key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = values.Dword("Type", &c->type);
  if (rc == ERROR_SUCCESS) {
    DWORD imageType = 0;
    rc = values.String("ImagePath", &c->imagePath, &imageType);
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_DATA) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  if (values.Dword("Start", &c->start) != ERROR_SUCCESS) c->start = SERVICE_DEMAND_START;
  if (values.Dword("ErrorControl", &c->errorControl) != ERROR_SUCCESS) c->errorControl = SERVICE_ERROR_NORMAL;
  if (values.String("DisplayName", &c->displayName) != ERROR_SUCCESS) c->displayName.clear();
  std::string deps;
  c->dependencies = values.String("DependOnService", &deps) == ERROR_SUCCESS ? SplitMultiString(deps)
                                                                              : std::vector<std::string>{};
  if (values.String("ObjectName", &c->objectName) != ERROR_SUCCESS) c->objectName.clear();
  DWORD flag = 0;
  c->deleteFlag = values.Dword("DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0;
  return ERROR_SUCCESS;
}

// Writes every changeable value of c to key.
LSTATUS WriteValues(HKEY key, const Config& c) {
  // Each step runs only if the one before succeeded, so a failure leaves the key half written.
  // Create and Update therefore pass a key opened in a transaction and commit only on success.
  // DeleteFlag is not among the values written.
  LSTATUS rc = SetDword(key, "Type", c.type);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "Start", c.start);
  if (rc == ERROR_SUCCESS) rc = SetDword(key, "ErrorControl", c.errorControl);
  if (rc == ERROR_SUCCESS) rc = SetString(key, "ImagePath", REG_EXPAND_SZ, c.imagePath);
  if (rc == ERROR_SUCCESS) rc = SetString(key, "DisplayName", REG_SZ, c.displayName);
  if (rc == ERROR_SUCCESS) rc = SetString(key, "ObjectName", REG_SZ, c.objectName);
  if (rc == ERROR_SUCCESS) {
    if (c.dependencies.empty()) {
      // An empty list is stored as no value at all. Deleting a value that was never there counts
      // as success, since the wanted state already holds.
      rc = RegDeleteValueA(key, "DependOnService");
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
      const std::string multi = MultiString(c.dependencies);
      rc = RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                          static_cast<DWORD>(multi.size()));
    }
  }
  return rc;
}

// ERROR_SERVICE_EXISTS when `display` is the name or display name of an
// entry other than `self`.
LSTATUS CheckDisplayName(HKEY services, const std::string& self, const std::string& display) {
  if (display.empty()) return ERROR_SUCCESS;
  for (DWORD i = 0;; ++i) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD len = sizeof name;
    LSTATUS rc = RegEnumKeyExA(services, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    // The entry itself must be passed over: Update would otherwise collide with its own stored
    // display name, and a service could not use its key name as its display name.
    if (SameName(name, self)) continue;
    if (SameName(name, display)) return ERROR_SERVICE_EXISTS;
    HKEY k = nullptr;
    // An entry that cannot be opened is skipped, so its display name takes no part in the check,
    // though its key name was already compared above.
    if (RegOpenKeyExA(services, name, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) continue;
    UniqueHKEY key(k);
    std::string other;
    if (QueryString(key.get(), "DisplayName", &other) == ERROR_SUCCESS && SameName(other, display)) {
      return ERROR_SERVICE_EXISTS;
    }
  }
}

// The stored spelling of `name` among the entries (the name itself when
// no entry spells it differently).
std::string StoredName(HKEY services, const std::string& name) {
  for (DWORD i = 0;; ++i) {
    char stored[REG_MAX_KEY_NAME + 1];
    DWORD len = sizeof stored;
    // Any enumeration error ends the search like the end of the list does, and the caller gets
    // back the spelling it passed in.
    if (RegEnumKeyExA(services, i, stored, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (SameName(stored, name)) return stored;
  }
  return name;
}

}  // namespace

// Accepts 1 to 256 bytes. A backslash separates registry keys, so a name holding one would reach a
// deeper key instead of a single entry.
DWORD CheckName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) return ERROR_INVALID_NAME;
  // The bytes are taken as unsigned so that those above 0x7F, as in UTF-8 text, pass; as signed
  // values they would be negative and fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

DWORD Read(const std::string& name, Config* out) {
  if (CheckName(name) != ERROR_SUCCESS) return ERROR_INVALID_NAME;
  UniqueHKEY services;
  LSTATUS rc = OpenServices(KEY_READ, &services);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  HKEY k = nullptr;
  rc = RegOpenKeyExA(services.get(), name.c_str(), 0, KEY_READ, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHKEY key(k);
  // Filled locally and moved out at the end, so a failed read leaves the caller's *out unchanged.
  Config c;
  rc = ReadKey(key.get(), &c);
  if (rc != ERROR_SUCCESS) return rc;
  // Key lookup ignores case, so "ALPHA svc" opens "Alpha Svc"; the result carries the stored
  // spelling, not the one asked for.
  c.name = StoredName(services.get(), name);
  *out = std::move(c);
  return ERROR_SUCCESS;
}

// Creates the services key when it is missing, because KEY_CREATE_SUB_KEY is a write right for
// OpenServices. The result code is dropped, so on failure the caller receives the handle as it was
// default constructed.
UniqueHKEY Hold() {
  UniqueHKEY key;
  OpenServices(KEY_READ | KEY_CREATE_SUB_KEY, &key);
  return key;
}

// A missing services key means an empty list, not an error. Every subkey is listed, including
// those Read would not accept as services. If enumeration fails midway, the names found so far
// stay in *names.
DWORD List(std::vector<std::string>* names) {
  names->clear();
  UniqueHKEY services;
  LSTATUS rc = OpenServices(KEY_READ, &services);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (DWORD i = 0;; ++i) {
    char name[REG_MAX_KEY_NAME + 1];
    DWORD len = sizeof name;
    rc = RegEnumKeyExA(services.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    names->push_back(name);
  }
}

DWORD Create(const Config& config) {
  if (CheckName(config.name) != ERROR_SUCCESS) return ERROR_INVALID_NAME;
  HTRANSACTION t = nullptr;
  LSTATUS rc = RegCreateTransaction(&t);
  if (rc != ERROR_SUCCESS) return rc;
  // Declared before the key handles, so on the early returns below the keys close first and the
  // uncommitted transaction last.
  UniqueHTRANSACTION tx(t);
  UniqueHKEY services;
  rc = OpenServices(KEY_ALL_ACCESS, &services, tx.get());
  if (rc != ERROR_SUCCESS) return rc;
  HKEY k = nullptr;
  DWORD disposition = 0;
  rc = RegCreateKeyTransactedA(services.get(), config.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &k, &disposition, tx.get(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHKEY key(k);
  // The create call also opens a key that is already there, and the disposition tells the two
  // apart. A marked entry gets its own code. Any other existing key, even one that Read does not
  // count as a service, blocks the name.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    DWORD flag = 0;
    return QueryDword(key.get(), "DeleteFlag", &flag) == ERROR_SUCCESS && flag != 0 ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                                                      : ERROR_SERVICE_EXISTS;
  }
  rc = CheckDisplayName(services.get(), config.name, config.displayName);
  if (rc == ERROR_SUCCESS) rc = WriteValues(key.get(), config);
  if (rc != ERROR_SUCCESS) return rc;  // the transaction rolls back as it closes
  // Both keys opened in the transaction are closed before it is committed.
  key.reset();
  services.reset();
  return RegCommitTransaction(tx.get());
}

DWORD Update(const Config& config) {
  HTRANSACTION t = nullptr;
  LSTATUS rc = RegCreateTransaction(&t);
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHTRANSACTION tx(t);
  UniqueHKEY services;
  rc = OpenServices(KEY_ALL_ACCESS, &services, tx.get());
  if (rc != ERROR_SUCCESS) return rc;
  HKEY k = nullptr;
  rc = RegOpenKeyTransactedA(services.get(), config.name.c_str(), 0, KEY_ALL_ACCESS, &k, tx.get(), nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHKEY key(k);
  // The entry is read first so that a key that is no service, or one marked for deletion, is
  // refused before anything is written. The flag that counts is the stored one, not
  // config.deleteFlag.
  Config current;
  rc = ReadKey(key.get(), &current);
  if (rc != ERROR_SUCCESS) return rc;
  if (current.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  rc = CheckDisplayName(services.get(), config.name, config.displayName);
  if (rc == ERROR_SUCCESS) rc = WriteValues(key.get(), config);
  if (rc != ERROR_SUCCESS) return rc;
  key.reset();
  services.reset();
  return RegCommitTransaction(tx.get());
}

// Only sets the flag: the entry stays readable, and marking it again succeeds. One value is
// written, so no transaction is needed.
DWORD MarkForDelete(const std::string& name) {
  UniqueHKEY services;
  LSTATUS rc = OpenServices(KEY_READ, &services);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  HKEY k = nullptr;
  rc = RegOpenKeyExA(services.get(), name.c_str(), 0, KEY_ALL_ACCESS, &k);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  UniqueHKEY key(k);
  return SetDword(key.get(), "DeleteFlag", 1);
}

// Deletes the key with everything below it, whether or not it was marked. The name is checked
// first because this delete is recursive and must be aimed at exactly one entry.
DWORD Remove(const std::string& name) {
  if (CheckName(name) != ERROR_SUCCESS) return ERROR_INVALID_NAME;
  UniqueHKEY services;
  LSTATUS rc = OpenServices(KEY_ALL_ACCESS, &services);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegDeleteTreeA(services.get(), name.c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  return rc;
}

// ---- command lines

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One argument from text[i], by the rules in the header; i ends after it.
std::string ReadArgument(const std::string& text, size_t& i) {
  std::string arg;
  bool quoted = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && IsBlank(c)) break;
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      // Backslashes are special only in front of a quotation mark: each pair gives one, and an odd
      // one left over makes the mark literal. With two, as in a\\"b c", one is kept and the mark,
      // not yet consumed, opens a quoted part, giving a\b c. With one, a\"b gives a"b.
      if (i < text.size() && text[i] == '"') {
        arg.append(n / 2, '\\');
        if (n % 2 == 1) {
          arg.push_back('"');
          ++i;
        }
      } else {
        arg.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      // The quoted part stays open after a doubled mark, so "say ""hi""" gives say "hi" as one
      // argument. A part that is never closed runs to the end of the text.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        arg.push_back('"');  // a doubled mark inside a quoted part
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    arg.push_back(c);
    ++i;
  }
  return arg;
}

}  // namespace

std::vector<std::string> SplitArguments(const std::string& text) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    // i stands on a non-blank here, so ReadArgument always moves forward and the loop ends. A bare
    // "" still adds an empty argument.
    args.push_back(ReadArgument(text, i));
  }
  return args;
}

// The program follows simpler rules than the arguments: if quoted, it runs to the next mark and
// backslashes mean nothing; otherwise it runs to the first blank. Returns false for blank text or
// an empty program, leaving *args untouched.
bool SplitCommandLine(const std::string& text, std::string* program, std::vector<std::string>* args) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return false;
  size_t rest;
  if (text[i] == '"') {
    const size_t close = text.find('"', i + 1);
    const size_t end = close == std::string::npos ? text.size() : close;
    *program = text.substr(i + 1, end - i - 1);
    // Text directly after the closing mark starts the first argument: "a"b gives the program a and
    // the argument b.
    rest = close == std::string::npos ? text.size() : close + 1;
  } else {
    rest = i;
    while (rest < text.size() && !IsBlank(text[rest])) ++rest;
    *program = text.substr(i, rest - i);
  }
  if (program->empty()) return false;
  *args = SplitArguments(text.substr(rest));
  return true;
}

// Inserted values are not scanned again. With X set to 1 and A unset, %A%X% gives %A1: %A is kept,
// then its closing mark opens %X%. A lone mark, or the pair %%, stays as written.
std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    const std::string name = text.substr(open + 1, close - open - 1);
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) {
      out.append(value);
      i = close + 1;
    } else {
      out.append(text, open, close - open);  // kept; its closing mark may open the next name
      i = close;
    }
  }
  out.append(text, std::min(i, text.size()));
  return out;
}

}  // namespace tavrik::service::database
