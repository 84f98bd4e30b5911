// The service database: one key per service under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, with the values
// Windows keeps there. Internal to platform/service; the client calls and
// the supervisor read and write it only through these functions.
//
// Compatibility: value names and types are Windows' (ImagePath
// REG_EXPAND_SZ; DisplayName, ObjectName REG_SZ; Type, Start, ErrorControl
// REG_DWORD; DependOnService REG_MULTI_SZ; DeleteFlag REG_DWORD 1 on an entry
// marked for deletion while its service runs).
#pragma once

#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace tavrik::service::database {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

struct Config {
  std::string name;  // as stored (the key's own spelling)
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  std::string imagePath;
  std::string displayName;
  std::vector<std::string> dependencies;
  std::string objectName;
  bool deleteFlag = false;
};

// ERROR_SUCCESS for a name a service may have (1 to 256 characters, no '/'
// or '\', no control characters); ERROR_INVALID_NAME otherwise.
DWORD CheckName(const std::string& name);

// Reads a service's entry, matched without regard to case.
// ERROR_SERVICE_DOES_NOT_EXIST when there is none (or it holds no ImagePath
// and Type: a key that is not a service); other registry failures as they come.
DWORD Read(const std::string& name, Config* out);

// The names of every entry, in the database's order.
DWORD List(std::vector<std::string>* names);

// The database's key (made when missing), for a process that reads the
// database often to hold for its life: while a key of the machine hive is
// open the hive stays open in the process, where otherwise every call opens
// it afresh. Null when it cannot be opened; calls then work as before.
UniqueHKEY Hold();

// Writes a new entry in one registry transaction: all of it or nothing.
// ERROR_SERVICE_EXISTS when the name is taken or the display name is another
// service's name or display name; ERROR_SERVICE_MARKED_FOR_DELETE when the
// name's entry waits for deletion.
DWORD Create(const Config& config);

// Rewrites the entry's changeable values (everything but the name) in one
// transaction. ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_EXISTS (display name taken).
DWORD Update(const Config& config);

// Sets DeleteFlag on the entry.
DWORD MarkForDelete(const std::string& name);

// Removes the entry and everything below it.
DWORD Remove(const std::string& name);

// Command-line handling of ImagePath and ServiceParameters, as Windows
// splits a command line (see activation's rules): the program (quoted, or up
// to the first blank) and its arguments. REG_EXPAND_SZ: %NAME% expanded
// from the environment first. false for an empty command line.
bool SplitCommandLine(const std::string& text, std::string* program, std::vector<std::string>* args);
std::vector<std::string> SplitArguments(const std::string& text);
std::string ExpandEnvironment(const std::string& text);

}  // namespace tavrik::service::database
