// Test support for activation (see activation_testing.h).

#include "testing/activation_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/registry/registry.h"

namespace activation_testing {

bool StartSleeper(ChildProcess* child) {
  return child->Fork([] {
    for (;;) pause();
    return 0;
  });
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SetClassesText(const std::string& key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                           &k, nullptr))
      << key;
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                          static_cast<DWORD>(value.size() + 1)))
      << key;
  RegCloseKey(k);
}

void RegisterLocalServer(REFCLSID clsid, const std::string& commandLine) {
  SetClassesText("CLSID\\" + GuidToString(clsid) + "\\LocalServer32", nullptr, commandLine);
}

}  // namespace activation_testing
