// The registrar: runs registry scripts (text resources of type "REGISTRY"
// in an executable, or texts in memory) with a table of variables, to
// register a server's entries or to remove them again. The language is
// described in internal/registry_script.h.
//
// Compatibility: the registrar COM servers were written against on Windows
// (CRegObject, _ATL_REGMAP_ENTRY, the module's UpdateRegistryFromResource),
// and its rules, because scripts written for it must leave the registry as
// they would there:
//   Registration: every key line opens its key (all access, else read
//     access) or creates it; "= TYPE DATA" on a key line sets its default
//     value, a "val" line a named value of its key; ForceRemove deletes the
//     key with its whole subtree before making it anew; NoRemove changes
//     nothing; Delete removes the named subkey with its subtree.
//   Unregistration: a key that does not exist is passed over with
//     everything below it; a "val" line deletes that value; for a listed key
//     the lines inside its braces run first, then the key is deleted unless
//     it is marked NoRemove or still has subkeys (values do not keep a key);
//     Delete lines do nothing; root keys are never deleted.
//
// What is ours: a run is one registry transaction (platform/registry), so a
// script lands whole or not at all, also when a later line fails or another
// process writes meanwhile. A malformed script is refused before anything is
// written, with HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and a line-numbered
// reason (GetLastErrorText); a registry failure answers
// HRESULT_FROM_WIN32 of its Win32 code (E_ACCESSDENIED for a process that
// may not write the machine hive) and nothing of the run stays written.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

struct HINSTANCE__;

// ---- variable tables
// One variable of a script: %szKey% is replaced by szData. A table ends
// with a row of two nulls.
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

// ---- the registrar
class CRegObject {
 public:
  CRegObject() = default;
  CRegObject(const CRegObject&) = delete;
  CRegObject& operator=(const CRegObject&) = delete;

  // Adds a variable; a later one of the same name (in any case) wins.
  // E_INVALIDARG for a null or empty name or a null value.
  HRESULT AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem);
  HRESULT ClearReplacements();

  // Runs the script `bstrData` (UTF-16 text).
  HRESULT StringRegister(LPCOLESTR bstrData);
  HRESULT StringUnregister(LPCOLESTR bstrData);

  // Runs resource nID of type szType (normally L"REGISTRY") read from the
  // executable file szFileName (opened as a data file). A missing file or
  // resource answers HRESULT_FROM_WIN32 of the resource call's error.
  HRESULT ResourceRegister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType);
  HRESULT ResourceUnregister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType);

  // What went wrong in the last call that failed, one line without a line
  // break ("line 4: unknown variable %FOO%"); empty after a success.
  const std::string& GetLastErrorText() const { return lastError_; }

 private:
  HRESULT Run(const std::string& script, bool bRegister);
  HRESULT RunResource(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType, bool bRegister);

  std::vector<std::pair<std::string, std::string>> replacements_;  // UTF-8
  std::string lastError_;
};

// ---- the module's update operation
// Runs script nResID (type "REGISTRY") of the running executable, read from
// its file, for registration or unregistration, with the variables of
// pMapEntries (may be null) and MODULE: the executable's full path with
// every single quote doubled (Linux has no short names). `hInstance` is
// the executable's module handle (nullptr for the same). On failure
// *errorText (when given) receives the registrar's reason.
HRESULT AtlUpdateRegistryFromResourceD(HINSTANCE__* hInstance, UINT nResID, BOOL bRegister,
                                       const _ATL_REGMAP_ENTRY* pMapEntries, std::string* errorText = nullptr);
