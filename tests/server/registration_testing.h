// What an installation of zandro writes into the registry, for tests and
// benchmarks that run the real server on a machine root of their own: the
// AppID, the three classes with their ProgIDs and LocalServer32, the type
// library embedded in zandro (with the interfaces the marshaller needs),
// and the product key the register lives under.
//
// Compatibility: the registry layout activation reads (platform/activation/
// activation.h) and zandro's registration will write.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace server_testing {

// HKCR\AppID\{AppID} with its name, and LocalService set to `localService`
// unless it is nullopt. false with *error on failure.
bool RegisterAppId(const std::optional<std::string>& localService, std::string* error);
// The classes, the type library of the executable at `zandroPath` and the
// product key. false with *error on failure.
bool RegisterClassesAndLibrary(const std::string& zandroPath, std::string* error);

// ---- reading it back
// Every key under HKEY_CLASSES_ROOT\`path` (the key itself included) and
// every value in them, one line each, sorted: "<path>" for a key and
// "<path> : <name> = <text>" for a REG_SZ value ("@" names the default
// value; another type shows as "<type number>:<hex bytes>"). Empty when the
// key does not exist; "" as path dumps the whole of HKEY_CLASSES_ROOT.
std::vector<std::string> DumpClassesKey(const std::string& path);

}  // namespace server_testing
