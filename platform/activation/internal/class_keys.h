// Reading what HKEY_CLASSES_ROOT says about a class: text values, class
// keys, and how to start the class's server. Internal to platform/activation.
#pragma once

#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/registry/registry.h"

namespace tavrik::com {

// How to start the server of a class: a service (an AppID's LocalService,
// with its ServiceParameters) or a program with its arguments.
struct ServerInfo {
  bool service = false;
  std::string serviceName;
  std::string serviceParams;
  std::string program;
  std::vector<std::string> args;
};

// A text value of `key` (its default value when name is null), expanded when
// it is REG_EXPAND_SZ. ERROR_FILE_NOT_FOUND also for a value of another type.
LSTATUS QueryText(HKEY key, const char* name, std::string* out);

// Opens HKEY_CLASSES_ROOT\path for reading.
LSTATUS OpenClassesKey(const std::string& path, UniqueHKEY* out);

// HKEY_CLASSES_ROOT itself, for an activation to hold while it reads class,
// AppID, service and interface keys: while a key of a hive is open the hive
// stays open in the process, where otherwise each of those reads opens and
// checks the hive file afresh. Null when it cannot be opened; the reads then
// work as before.
UniqueHKEY HoldClassesRoot();

// The HRESULT of a failed class-key read: REGDB_E_CLASSNOTREG for a key or
// value that is not there, REGDB_E_READREGDB for anything else.
HRESULT ReadError(LSTATUS rc);

// How to start the server of clsid: the AppID's LocalService, else
// LocalServer32. REGDB_E_CLASSNOTREG when the class names neither.
HRESULT ReadServerInfo(REFCLSID clsid, ServerInfo* info);

}  // namespace tavrik::com
