// The service database: entries land whole with Windows' value names and
// types, names match without regard to case, and command lines split as
// Windows splits them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/database.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

#include "testing/root_testing.h"

namespace {

using namespace tavrik::service;

// Checks the service database against a real registry tree and its text functions against tables
// of cases, each test beginning with its own FreshRoot. Sample builds a complete entry that tests
// store as it is or alter first, with a display name derived from the name so that two samples do
// not collide by accident. ValueType reads the registry directly through KeyPath, so stored types
// are checked without relying on database::Read.
database::Config Sample(const std::string& name) {
  database::Config c;
  c.name = name;
  c.type = SERVICE_WIN32_OWN_PROCESS;
  c.start = SERVICE_DEMAND_START;
  c.errorControl = SERVICE_ERROR_NORMAL;
  c.imagePath = "\"/opt/my app/server\" -x";
  c.displayName = name + " display";
  c.dependencies = {"RPCSS", "Other"};
  c.objectName = "LocalSystem";
  return c;
}

std::string KeyPath(const std::string& name) { return std::string(database::kServicesKey) + "\\" + name; }

// The type of a stored value; ERROR_FILE_NOT_FOUND in *rc when absent.
DWORD ValueType(const std::string& name, const char* value, LSTATUS* rc = nullptr) {
  HKEY k = nullptr;
  LSTATUS st = RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, &k);
  DWORD type = 0;
  if (st == ERROR_SUCCESS) {
    // Null data and size pointers ask for the type alone, so this works for a value of any length.
    st = RegQueryValueExA(k, value, nullptr, &type, nullptr, nullptr);
    RegCloseKey(k);
  }
  if (rc) {
    *rc = st;
  } else {
    // Without rc an absent value fails the test here; a caller that expects absence passes rc and
    // judges the code itself.
    EXPECT_EQ(ERROR_SUCCESS, st) << value;
  }
  return type;
}

TEST(ServiceDatabase, AnEntryHoldsWindowsValuesAndReadsBack) {
  tavrik_testing::FreshRoot root;
  ASSERT_EQ(ERROR_SUCCESS, database::Create(Sample("Alpha Svc")));
  EXPECT_EQ(REG_EXPAND_SZ, ValueType("Alpha Svc", "ImagePath"));
  EXPECT_EQ(REG_SZ, ValueType("Alpha Svc", "DisplayName"));
  EXPECT_EQ(REG_SZ, ValueType("Alpha Svc", "ObjectName"));
  EXPECT_EQ(REG_MULTI_SZ, ValueType("Alpha Svc", "DependOnService"));
  for (const char* v : {"Type", "Start", "ErrorControl"}) EXPECT_EQ(REG_DWORD, ValueType("Alpha Svc", v));

  database::Config c;
  // Looked up in another case on purpose, so that the next check can tell the stored spelling from
  // the one asked for.
  ASSERT_EQ(ERROR_SUCCESS, database::Read("ALPHA svc", &c));
  EXPECT_EQ("Alpha Svc", c.name) << "the stored spelling";
  EXPECT_EQ(Sample("Alpha Svc").imagePath, c.imagePath);
  EXPECT_EQ((std::vector<std::string>{"RPCSS", "Other"}), c.dependencies);
  EXPECT_EQ(SERVICE_DEMAND_START, c.start);
  EXPECT_FALSE(c.deleteFlag);
}

TEST(ServiceDatabase, TakenNamesAndDisplayNamesAreRefusedAndNothingIsWritten) {
  tavrik_testing::FreshRoot root;
  ASSERT_EQ(ERROR_SUCCESS, database::Create(Sample("Alpha")));
  // Beta and Gamma are new key names, so only their display names can clash: one with Alpha's
  // display name, the other with Alpha's key name, both in different case.
  database::Config byDisplay = Sample("Beta");
  byDisplay.displayName = "alpha display";
  database::Config byName = Sample("Gamma");
  byName.displayName = "ALPHA";
  const struct {
    const char* what;
    database::Config config;
    DWORD expected;
  } cases[] = {
      {"the same name in another case", Sample("ALPHA"), ERROR_SERVICE_EXISTS},
      {"another service's display name", byDisplay, ERROR_SERVICE_EXISTS},
      {"another service's name as display name", byName, ERROR_SERVICE_EXISTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, database::Create(c.config));
  }
  // Create makes the key before it checks the display name, so Beta and Gamma would show up here
  // if the transaction were not rolled back.
  std::vector<std::string> names;
  ASSERT_EQ(ERROR_SUCCESS, database::List(&names));
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, names) << "a refused creation leaves no key behind";
}

TEST(ServiceDatabase, MarkedEntriesRefuseCreationAndChangeUntilRemoved) {
  tavrik_testing::FreshRoot root;
  ASSERT_EQ(ERROR_SUCCESS, database::Create(Sample("Alpha")));
  ASSERT_EQ(ERROR_SUCCESS, database::MarkForDelete("alpha"));
  database::Config c;
  // A marked entry must still be readable, with the flag showing, while both Create and Update
  // refuse it.
  ASSERT_EQ(ERROR_SUCCESS, database::Read("Alpha", &c));
  EXPECT_TRUE(c.deleteFlag);
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, database::Create(Sample("Alpha")));
  EXPECT_EQ(ERROR_SERVICE_MARKED_FOR_DELETE, database::Update(c));
  ASSERT_EQ(ERROR_SUCCESS, database::Remove("ALPHA"));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, database::Read("Alpha", &c));
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, database::Remove("Alpha"));
  // The flag went away with the key, so the same name can be used again.
  EXPECT_EQ(ERROR_SUCCESS, database::Create(Sample("Alpha")));
}

TEST(ServiceDatabase, UpdateRewritesValuesAndDropsEmptyDependencies) {
  tavrik_testing::FreshRoot root;
  ASSERT_EQ(ERROR_SUCCESS, database::Create(Sample("Alpha")));
  database::Config c;
  ASSERT_EQ(ERROR_SUCCESS, database::Read("Alpha", &c));
  c.start = SERVICE_DISABLED;
  c.dependencies.clear();
  c.imagePath = "/bin/other";
  // Alpha keeps its own display name here, so this also shows that an entry does not collide with
  // itself.
  ASSERT_EQ(ERROR_SUCCESS, database::Update(c));
  database::Config again;
  ASSERT_EQ(ERROR_SUCCESS, database::Read("Alpha", &again));
  EXPECT_EQ(SERVICE_DISABLED, again.start);
  EXPECT_TRUE(again.dependencies.empty());
  EXPECT_EQ("/bin/other", again.imagePath);
  LSTATUS rc = ERROR_SUCCESS;
  // The value must be gone, not stored empty; Read alone could not tell the two apart, since both
  // give an empty list.
  ValueType("Alpha", "DependOnService", &rc);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, rc);
  database::Config missing = Sample("Nowhere");
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, database::Update(missing));
}

TEST(ServiceDatabase, NamesAreCheckedAndKeysThatAreNoServicesAreNotServices) {
  tavrik_testing::FreshRoot root;
  // The lengths 256 and 257 sit on both sides of the limit. The tab fails as a control character
  // below 0x20, while a space inside a name is allowed.
  const struct {
    std::string name;
    DWORD expected;
  } cases[] = {
      {"", ERROR_INVALID_NAME},           {"a/b", ERROR_INVALID_NAME},
      {"a\\b", ERROR_INVALID_NAME},       {std::string(257, 'x'), ERROR_INVALID_NAME},
      {"tab\there", ERROR_INVALID_NAME},  {std::string(256, 'x'), ERROR_SUCCESS},
      {"ZANDRO 6", ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, database::CheckName(c.name));
  }
  // A key without ImagePath and Type (a driver's leftovers, say) is not a service.
  HKEY k = nullptr;
  // The full path is created in one call, since no service has been stored yet and the services
  // key may not exist under this root.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath("Bare").c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &k, nullptr));
  RegCloseKey(k);
  database::Config c;
  EXPECT_EQ(ERROR_SERVICE_DOES_NOT_EXIST, database::Read("Bare", &c));
}

TEST(ServiceDatabase, CommandLinesSplitAsWindowsSplitsThem) {
  tavrik_testing::FreshRoot root;
  // The rows cover a quoted program, runs of blanks, marks in the middle of an argument (a"b c"d
  // is the single argument ab cd), doubled marks, and backslashes before a mark and elsewhere. The
  // last two have no program: one is only blanks, the other an empty quoted name.
  const struct {
    const char* text;
    bool ok;
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"\"/opt/my app/zandro\"", true, "/opt/my app/zandro", {}},
      {"  /usr/bin/x -a  b ", true, "/usr/bin/x", {"-a", "b"}},
      {"\"/p q/x\" \"two words\" a\"b c\"d", true, "/p q/x", {"two words", "ab cd"}},
      {"x \"say \"\"hi\"\"\"", true, "x", {"say \"hi\""}},
      {"x a\\\\\"b c\"", true, "x", {"a\\b c"}},
      {"x a\\\"b", true, "x", {"a\"b"}},
      {"x a\\b\\", true, "x", {"a\\b\\"}},
      {"   ", false, "", {}},
      {"\"\"", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string program;
    std::vector<std::string> args;
    ASSERT_EQ(c.ok, database::SplitCommandLine(c.text, &program, &args));
    // On failure the outputs carry no meaning, so only the return value is compared.
    if (!c.ok) continue;
    EXPECT_EQ(c.program, program);
    EXPECT_EQ(c.args, args);
  }
  EXPECT_EQ((std::vector<std::string>{"-Service"}), database::SplitArguments("-Service"));
  EXPECT_TRUE(database::SplitArguments("").empty());
}

TEST(ServiceDatabase, ExpansionTakesNamesFromTheEnvironmentAndKeepsUnknownOnes) {
  tavrik_testing::FreshRoot root;
  setenv("TAVRIK_DB_TEST_DIR", "/opt/t", 1);
  // After the unset name is kept, its closing mark pairs with the last one and " 100" is looked up
  // as a name; that is not set either, so the text comes through unchanged.
  EXPECT_EQ("/opt/t/bin %NOPE_NOT_SET% 100%", database::ExpandEnvironment("%TAVRIK_DB_TEST_DIR%/bin %NOPE_NOT_SET% 100%"));
  unsetenv("TAVRIK_DB_TEST_DIR");
}

}  // namespace
