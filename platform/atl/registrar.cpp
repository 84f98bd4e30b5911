// The registrar: a parsed registry script run against the registry inside
// one transaction, for registration or unregistration; scripts read from
// executables' resources.

#include "platform/atl/registrar.h"

#include <string_view>

#include "internal/registry_script.h"
#include "platform/base/errors.h"
#include "platform/base/kernel.h"
#include "platform/base/process.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "platform/resources/resources.h"

namespace {

using tavrik::atl::ParsedScript;
using tavrik::atl::ScriptItem;

// Runs a parsed registry script against the registry in one transaction and turns Win32 failures
// into HRESULTs with a one-line text. The public calls bring a script in from UTF-16 text or from
// a resource and hand it to Run, which parses it, starts the transaction, lets a Runner walk the
// tree and commits at the end. The Runner and CRegObject share lastError_: the parser, the Runner
// and Run write their reason there, and RunResource then puts the resource's number before it.
// AtlUpdateRegistryFromResourceD sits on top and supplies the executable's path and the variables,
// which must be added before the script runs.
std::string Win32Text(LSTATUS rc) {
  std::string text = Win32Message(static_cast<DWORD>(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A code without a message text still gives a readable reason: code 5 would become "error 5".
  return text.empty() ? "error " + std::to_string(rc) : text;
}

// Runs a parsed script inside `txn`. Every failure is answered with the
// line and the key it concerns; the caller rolls the transaction back.
class Runner {
 public:
  // Neither argument is owned: the transaction and the error string must outlive the Runner.
  Runner(HTRANSACTION txn, std::string* error) : txn_(txn), error_(error) {}

  HRESULT Register(const ParsedScript& script) {
    for (const auto& root : script.roots) {
      UniqueHKEY key;
      // An empty subkey name opens the root itself, which yields a handle bound to the
      // transaction; the predefined handle in root.key is not.
      LSTATUS rc = OpenForWork(root.key, "", &key);
      if (rc != ERROR_SUCCESS) return Fail(root.line, root.name, rc);
      HRESULT hr = RegisterItems(key.get(), root.name, root.children);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT Unregister(const ParsedScript& script) {
    for (const auto& root : script.roots) {
      UniqueHKEY key;
      LSTATUS rc = OpenForWork(root.key, "", &key);
      if (rc != ERROR_SUCCESS) return Fail(root.line, root.name, rc);
      HRESULT hr = UnregisterItems(key.get(), root.name, root.children);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

 private:
  HRESULT Fail(int line, const std::string& path, LSTATUS rc) {
    *error_ = "line " + std::to_string(line) + ": " + path + ": " + Win32Text(rc);
    // The registry's code is kept in the low 16 bits of the HRESULT, so code 87 comes back as
    // 0x80070057.
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }

  // All access where the hive may be written, else read access: a process
  // that may only read still walks the keys, and the first write it would
  // need fails.
  LSTATUS OpenForWork(HKEY parent, const std::string& name, UniqueHKEY* out) {
    HKEY k = nullptr;
    LSTATUS rc = RegOpenKeyTransactedA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &k, txn_, nullptr);
    if (rc == ERROR_ACCESS_DENIED) rc = RegOpenKeyTransactedA(parent, name.c_str(), 0, KEY_READ, &k, txn_, nullptr);
    // *out is set on success only. ERROR_FILE_NOT_FOUND reaches the caller unchanged: registration
    // then creates the key, unregistration skips it.
    if (rc == ERROR_SUCCESS) out->reset(k);
    return rc;
  }

  // A null name addresses the key's default value, so "val ''" writes or deletes the same value as
  // "= TYPE DATA" on the key line.
  static LPCSTR ValueName(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

  // Works through the items in script order and recurses into child keys, so a later line sees
  // what earlier ones wrote. The parser's kMaxDepth bounds the recursion. parentPath serves
  // messages only; the registry calls use names relative to `parent`.
  HRESULT RegisterItems(HKEY parent, const std::string& parentPath, const std::vector<ScriptItem>& items) {
    for (const auto& item : items) {
      const std::string path = parentPath + "\\" + item.name;
      switch (item.kind) {
        case ScriptItem::Kind::kDelete: {
          const LSTATUS rc = RegDeleteTreeA(parent, item.name.c_str());
          // A subkey that is already absent is the wanted result, not a failure.
          if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(item.line, path, rc);
          break;
        }
        case ScriptItem::Kind::kValue: {
          const LSTATUS rc = RegSetValueExA(parent, ValueName(item.name), 0, item.type, item.data.data(),
                                            static_cast<DWORD>(item.data.size()));
          if (rc != ERROR_SUCCESS) return Fail(item.line, parentPath + " value '" + item.name + "'", rc);
          break;
        }
        case ScriptItem::Kind::kKey: {
          LSTATUS rc;
          // The old subtree must go before the key is opened: the open below then finds nothing
          // and the key is created empty.
          if (item.flag == ScriptItem::Flag::kForceRemove) {
            rc = RegDeleteTreeA(parent, item.name.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Fail(item.line, path, rc);
          }
          UniqueHKEY key;
          rc = OpenForWork(parent, item.name, &key);
          // Opening comes before creating so that an existing key can be used with read access
          // alone; creation asks for all access. Errors other than "not found" end the run.
          if (rc == ERROR_FILE_NOT_FOUND) {
            HKEY k = nullptr;
            rc = RegCreateKeyTransactedA(parent, item.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, nullptr, &k, nullptr, txn_, nullptr);
            if (rc == ERROR_SUCCESS) key.reset(k);
          }
          if (rc != ERROR_SUCCESS) return Fail(item.line, path, rc);
          // Without data on the key line, a default value the key already has stays as it is.
          if (item.hasData) {
            rc = RegSetValueExA(key.get(), nullptr, 0, item.type, item.data.data(), static_cast<DWORD>(item.data.size()));
            if (rc != ERROR_SUCCESS) return Fail(item.line, path + " (default value)", rc);
          }
          HRESULT hr = RegisterItems(key.get(), path, item.children);
          if (FAILED(hr)) return hr;
          break;
        }
      }
    }
    return S_OK;
  }

  // Goes depth first: the children a script lists are removed before their parent is tested for
  // remaining subkeys. Tested earlier, a parent would be kept by its own listed children.
  HRESULT UnregisterItems(HKEY parent, const std::string& parentPath, const std::vector<ScriptItem>& items) {
    for (const auto& item : items) {
      const std::string path = parentPath + "\\" + item.name;
      switch (item.kind) {
        case ScriptItem::Kind::kDelete:
          // Delete acts at registration only.
          break;
        case ScriptItem::Kind::kValue: {
          const LSTATUS rc = RegDeleteValueA(parent, ValueName(item.name));
          if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            return Fail(item.line, parentPath + " value '" + item.name + "'", rc);
          }
          break;
        }
        case ScriptItem::Kind::kKey: {
          UniqueHKEY key;
          LSTATUS rc = OpenForWork(parent, item.name, &key);
          // The break leaves the switch, not the loop, so the items after this one are still
          // handled.
          if (rc == ERROR_FILE_NOT_FOUND) break;  // with everything the script lists below it
          if (rc != ERROR_SUCCESS) return Fail(item.line, path, rc);
          HRESULT hr = UnregisterItems(key.get(), path, item.children);
          if (FAILED(hr)) return hr;
          // Tested after the recursion: NoRemove keeps the key itself, while the lines inside its
          // braces have already taken effect.
          if (item.flag == ScriptItem::Flag::kNoRemove) break;
          // Subkeys the script does not list (another program's) keep the
          // key; its values do not.
          DWORD subkeys = 0;
          rc = RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
          if (rc != ERROR_SUCCESS) return Fail(item.line, path, rc);
          if (subkeys != 0) break;
          // Our own handle is closed before the key is deleted by name through its parent.
          key.reset();
          rc = RegDeleteKeyTransactedA(parent, item.name.c_str(), 0, 0, txn_, nullptr);
          if (rc != ERROR_SUCCESS) return Fail(item.line, path, rc);
          break;
        }
      }
    }
    return S_OK;
  }

  HTRANSACTION txn_;
  std::string* error_;
};

}  // namespace

HRESULT CRegObject::AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem) {
  // An empty value is allowed, an empty name is not: "%%" already stands for a percent sign, so
  // such a variable could not be used.
  if (!lpszKey || !*lpszKey || !lpszItem) return E_INVALIDARG;
  try {
    // Appends without looking for an earlier entry; the parser lets the later one win.
    replacements_.emplace_back(Utf16ToUtf8(lpszKey), Utf16ToUtf8(lpszItem));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRegObject::ClearReplacements() {
  replacements_.clear();
  return S_OK;
}

HRESULT CRegObject::StringRegister(LPCOLESTR bstrData) {
  if (!bstrData) return E_INVALIDARG;
  return Run(Utf16ToUtf8(bstrData), true);
}

HRESULT CRegObject::StringUnregister(LPCOLESTR bstrData) {
  if (!bstrData) return E_INVALIDARG;
  return Run(Utf16ToUtf8(bstrData), false);
}

HRESULT CRegObject::ResourceRegister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType) {
  return RunResource(szFileName, nID, szType, true);
}

HRESULT CRegObject::ResourceUnregister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType) {
  return RunResource(szFileName, nID, szType, false);
}

HRESULT CRegObject::RunResource(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType, bool bRegister) {
  lastError_.clear();
  // The id must fit the WORD it is cast to below; 65736 would otherwise be cut to 200 and run
  // another script.
  if (!szFileName || !szType || nID > 0xFFFF) return E_INVALIDARG;
  const std::string shown = "REGISTRY " + std::to_string(nID);
  HMODULE module = LoadLibraryExW(szFileName, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) {
    const DWORD err = GetLastError();
    lastError_ = Utf16ToUtf8(szFileName) + ": " + Win32Text(static_cast<LSTATUS>(err));
    return HRESULT_FROM_WIN32(err);
  }
  std::string script;
  DWORD err = ERROR_SUCCESS;
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(static_cast<WORD>(nID)), szType);
  HGLOBAL data = res ? LoadResource(module, res) : nullptr;
  const void* bytes = data ? LockResource(data) : nullptr;
  if (bytes) {
    // Copied with its explicit size, because the bytes belong to the module and are not valid
    // after FreeLibrary.
    script.assign(static_cast<const char*>(bytes), SizeofResource(module, res));
  } else {
    // Read before FreeLibrary, which may change the last error. If no code was set, a substitute
    // keeps the failure from passing as success.
    err = GetLastError();
    if (err == ERROR_SUCCESS) err = ERROR_RESOURCE_DATA_NOT_FOUND;
  }
  FreeLibrary(module);
  if (err != ERROR_SUCCESS) {
    lastError_ = shown + ": " + Win32Text(static_cast<LSTATUS>(err));
    return HRESULT_FROM_WIN32(err);
  }
  const HRESULT hr = Run(script, bRegister);
  if (FAILED(hr)) lastError_ = shown + ": " + lastError_;
  return hr;
}

HRESULT CRegObject::Run(const std::string& script, bool bRegister) {
  lastError_.clear();
  ParsedScript parsed;
  // Parsing comes before the transaction, so a malformed script never starts one.
  HRESULT hr = tavrik::atl::ParseRegistryScript(script, replacements_, &parsed, &lastError_);
  if (FAILED(hr)) return hr;

  HTRANSACTION t = nullptr;
  LSTATUS rc = RegCreateTransaction(&t);
  if (rc != ERROR_SUCCESS) {
    lastError_ = "starting a registry transaction: " + Win32Text(rc);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  // Closing the transaction without a commit rolls it back: whatever the
  // run wrote before a failure is gone.
  UniqueHTRANSACTION txn(t);
  Runner runner(txn.get(), &lastError_);
  hr = bRegister ? runner.Register(parsed) : runner.Unregister(parsed);
  if (FAILED(hr)) return hr;
  rc = RegCommitTransaction(txn.get());
  if (rc != ERROR_SUCCESS) {
    lastError_ = "committing the registry transaction: " + Win32Text(rc);
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  return S_OK;
}

HRESULT AtlUpdateRegistryFromResourceD(HINSTANCE__* hInstance, UINT nResID, BOOL bRegister,
                                       const _ATL_REGMAP_ENTRY* pMapEntries, std::string* errorText) {
  if (errorText) errorText->clear();
  // The path is read whole: this platform has no short names, and a path
  // cut at a buffer's end would register a file that does not exist.
  std::string path(4096, '\0');
  const DWORD n = GetModuleFileNameA(hInstance, path.data(), static_cast<DWORD>(path.size()));
  // A length equal to the buffer's size means the path was cut; a path that fits is shorter
  // because of its closing zero.
  if (n == 0 || n >= path.size()) {
    const DWORD err = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    if (errorText) *errorText = "the executable's path: " + Win32Text(static_cast<LSTATUS>(err));
    return HRESULT_FROM_WIN32(err);
  }
  path.resize(n);

  CRegObject registrar;
  // Stops at the first row with a null name; a null table adds nothing.
  for (const _ATL_REGMAP_ENTRY* e = pMapEntries; e && e->szKey; ++e) {
    const HRESULT hr = registrar.AddReplacement(e->szKey, e->szData);
    if (FAILED(hr)) return hr;
  }
  // MODULE stands inside single quotes in scripts, so its quotes are doubled.
  std::string quoted;
  // For example, /opt/it's/srv becomes /opt/it''s/srv, which the parser reads back as the original
  // path.
  for (char c : path) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  const std::u16string module = Utf8ToUtf16(quoted);
  // Added after the caller's table, so this value wins over a MODULE row there.
  HRESULT hr = registrar.AddReplacement(u"MODULE", module.c_str());
  if (FAILED(hr)) return hr;

  // The file is opened by the plain path; the doubled quotes are for script text only.
  const std::u16string file = Utf8ToUtf16(path);
  hr = bRegister ? registrar.ResourceRegister(file.c_str(), nResID, u"REGISTRY")
                 : registrar.ResourceUnregister(file.c_str(), nResID, u"REGISTRY");
  if (FAILED(hr) && errorText) *errorText = registrar.GetLastErrorText();
  return hr;
}
