// Test support for activation (tests only): a fresh machine root per test,
// class registrations in its registry, and processes that are always ended.
#pragma once

#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "testing/process_testing.h"
#include "testing/root_testing.h"

namespace activation_testing {

using tavrik_testing::ChildProcess;
using tavrik_testing::FreshRoot;
using tavrik_testing::ProcessGuard;
using tavrik_testing::ScopedEnv;

// Starts in `child` a process that sleeps until killed: a live process other
// than this one.
bool StartSleeper(ChildProcess* child);

// The lines of a text file (none when it does not exist).
std::vector<std::string> ReadLines(const std::string& path);

// ---- registry

// HKCR\key, its value `name` (nullptr: the default value) set to `value`;
// failures are reported to the test.
void SetClassesText(const std::string& key, const char* name, const std::string& value);

// CLSID\{clsid}\LocalServer32 = commandLine.
void RegisterLocalServer(REFCLSID clsid, const std::string& commandLine);

}  // namespace activation_testing
