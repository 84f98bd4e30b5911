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

namespace server_testing {

// HKCR\AppID\{AppID} with its name, and LocalService set to `localService`
// unless it is nullopt. false with *error on failure.
bool RegisterAppId(const std::optional<std::string>& localService, std::string* error);
// The classes, the type library of the executable at `zandroPath` and the
// product key. false with *error on failure.
bool RegisterClassesAndLibrary(const std::string& zandroPath, std::string* error);

}  // namespace server_testing
