// zandro's registration switches end to end, each test on a fresh machine
// root: what -Service, -RegServer and -UnregServer leave in the registry and
// in the service manager, read back value for value; the same again when a
// switch runs twice; what another program added surviving removal; a
// registration that may not write the machine failing with a non-zero exit
// status and changing nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "interface/zandro.h"
#include "platform/base/guid.h"
#include "platform/registry/registry.h"
#include "tests/server/registration_testing.h"
#include "tests/server/service_testing.h"

namespace server_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Text forms used both inside key paths and as the data of values that point at those keys, so the
// two sides of each expected link always agree.
const std::string kAppId = GuidToString(APPID_Zandro);
const std::string kLibId = GuidToString(LIBID_ZANDROLib);

// `name` is the middle part of the ProgIDs and the start of the title: "TavrikUser" gives
// ZANDRO.TavrikUser, ZANDRO.TavrikUser.1 and "TavrikUser Class".
struct ClassRow {
  const char* name;
  const CLSID* clsid;
};
// TavrikLicMgr has to stay first: the test of a service entry that cannot be made takes
// kClasses[0] as the expectation for CLSID_TavrikLicMgr.
const ClassRow kClasses[] = {
    {"TavrikLicMgr", &CLSID_TavrikLicMgr},
    {"TavrikUser", &CLSID_TavrikUser},
    {"TavrikUserCollection", &CLSID_TavrikUserCollection},
};

// The executable's path as the process itself reads it (links resolved).
std::string ZandroRealPath() {
  // Given a null buffer, realpath allocates the result, which is why it is freed here. If it
  // fails, the unresolved path is used, and free(nullptr) does nothing.
  char* real = realpath(ZandroPath().c_str(), nullptr);
  const std::string path = real ? real : ZandroPath();
  free(real);
  return path;
}

// What the AppID script writes, with the service's values when `service`.
std::vector<std::string> ExpectedAppIds(bool localService, bool serviceParameters) {
  // One line per key, holding its path, and one per value, as "path : name = data" with @ for the
  // default value. The two flags are separate because a -RegServer run after -Service takes
  // LocalService away and leaves ServiceParameters.
  std::vector<std::string> lines = {
      "AppID",
      "AppID\\" + kAppId,
      "AppID\\" + kAppId + " : @ = ZANDRO 6",
      "AppID\\Zandro.EXE",
      "AppID\\Zandro.EXE : AppID = " + kAppId,
  };
  if (localService) lines.push_back("AppID\\" + kAppId + " : LocalService = ZANDRO 6");
  if (serviceParameters) lines.push_back("AppID\\" + kAppId + " : ServiceParameters = -Service");
  // ElementsAreArray compares position by position, so the lines need the dump's order. A space
  // sorts before a backslash, which puts a key's values ahead of its subkeys.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// What a class script writes under CLSID\{clsid}.
std::vector<std::string> ExpectedClassKey(const ClassRow& c) {
  // The lines start at the class's own key; the parent "CLSID" is left out, so a caller comparing
  // the whole tree adds it once. The LocalServer32 path is expected without quotes, unlike the
  // path in the service entry.
  const std::string key = "CLSID\\" + GuidToString(*c.clsid);
  const std::string name = c.name;
  std::vector<std::string> lines = {
      key,
      key + " : @ = " + name + " Class",
      key + " : AppID = " + kAppId,
      key + "\\LocalServer32",
      key + "\\LocalServer32 : @ = " + ZandroRealPath(),
      key + "\\ProgID",
      key + "\\ProgID : @ = ZANDRO." + name + ".1",
      key + "\\Programmable",
      key + "\\TypeLib",
      key + "\\TypeLib : @ = " + kLibId,
      key + "\\VersionIndependentProgID",
      key + "\\VersionIndependentProgID : @ = ZANDRO." + name,
  };
  std::sort(lines.begin(), lines.end());
  return lines;
}

// ... and under its two ProgIDs.
std::vector<std::string> ExpectedProgIds(const ClassRow& c) {
  // The two ProgIDs carry the same title and CLSID; only the one without a version has CurVer,
  // naming the other. For TavrikUser, ZANDRO.TavrikUser\CurVer holds ZANDRO.TavrikUser.1.
  const std::string id = "ZANDRO." + std::string(c.name) + ".1";
  const std::string viid = "ZANDRO." + std::string(c.name);
  const std::string title = std::string(c.name) + " Class";
  const std::string clsid = GuidToString(*c.clsid);
  std::vector<std::string> lines = {
      id,   id + " : @ = " + title,   id + "\\CLSID",   id + "\\CLSID : @ = " + clsid,
      viid, viid + " : @ = " + title, viid + "\\CLSID", viid + "\\CLSID : @ = " + clsid,
      viid + "\\CurVer", viid + "\\CurVer : @ = " + id,
  };
  std::sort(lines.begin(), lines.end());
  return lines;
}

// `a` is taken by value, so the caller's list stays as it was. The result is only appended, not
// sorted: a caller that compares in order must sort it afterwards.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The keys directly under HKEY_CLASSES_ROOT.
std::vector<std::string> TopLevelKeys() {
  std::vector<std::string> keys;
  // Dumps the whole root and keeps the lines with neither a backslash, which marks a deeper key,
  // nor " : ", which marks a value. "AppID" stays; "ZANDRO.TavrikUser : @ = TavrikUser Class" is
  // dropped. The dump's order is kept.
  for (const std::string& line : DumpClassesKey("")) {
    if (line.find('\\') == std::string::npos && line.find(" : ") == std::string::npos) keys.push_back(line);
  }
  return keys;
}

// The dual interfaces and the event interface the marshaller needs.
const IID* const kInterfaces[] = {&IID_ITavrikUser, &IID_ITavrikUserCollection, &IID_ITavrikLicMgr,
                                  &DIID__ITavrikUserCollectionEvents};

// Holds copies of the strings, since the pointers in the queried structure lead into a buffer that
// ends with the query function.
struct ServiceConfig {
  DWORD type, start, errorControl;
  std::string path, group, dependencies, displayName;
};

// The service entry's configuration; nullopt when there is none.
std::optional<ServiceConfig> ZandroServiceConfig() {
  // Asks only for the rights to connect and to read the configuration. The result is also nullopt
  // when the manager cannot be opened or the query fails.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG) : nullptr;
  std::optional<ServiceConfig> config;
  if (service) {
    DWORD needed = 0;
    // With no buffer this call fails by design and only reports the size needed, so its result is
    // ignored; the second call fills a buffer of that size.
    QueryServiceConfigA(service, nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (QueryServiceConfigA(service, q, needed, &needed)) {
      std::string deps;
      // The dependencies are strings laid end to end, closed by an empty one. Each step skips a
      // name and its terminator, so "RPCSS\0\0" becomes "RPCSS;" and an empty list becomes "".
      for (const char* d = q->lpDependencies; d && *d; d += std::strlen(d) + 1) deps += std::string(d) + ";";
      config = ServiceConfig{q->dwServiceType, q->dwStartType, q->dwErrorControl, q->lpBinaryPathName,
                             q->lpLoadOrderGroup ? q->lpLoadOrderGroup : "", deps, q->lpDisplayName};
    }
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  return config;
}

using RegistrationTest = ServiceRootTest;

// The checks widen from exact class keys to all of CLSID and then to the top-level keys, so an
// entry too many fails the test as surely as a missing one.
TEST_F(RegistrationTest, ServiceWritesEveryEntryValueForValueAndTheServiceEntry) {
  const Finished r = RunZandroAs({"-Service"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "") << "no message box";

  EXPECT_THAT(DumpClassesKey("AppID"), ElementsAreArray(ExpectedAppIds(true, true)));
  std::vector<std::string> clsids = {"CLSID"};
  for (const ClassRow& c : kClasses) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(DumpClassesKey("CLSID\\" + GuidToString(*c.clsid)), ElementsAreArray(ExpectedClassKey(c)));
    // Compared without order: a full sort puts ZANDRO.TavrikUser.1 between the values and the
    // subkeys of ZANDRO.TavrikUser, because a dot sorts between a space and a backslash, while the
    // two joined dumps keep each key's lines together.
    EXPECT_THAT(Join(DumpClassesKey(std::string("ZANDRO.") + c.name + ".1"),
                     DumpClassesKey(std::string("ZANDRO.") + c.name)),
                ::testing::UnorderedElementsAreArray(ExpectedProgIds(c)));
    clsids = Join(clsids, ExpectedClassKey(c));
  }
  // The classes were appended in table order, which need not be the order of their CLSIDs.
  std::sort(clsids.begin(), clsids.end());
  EXPECT_THAT(DumpClassesKey("CLSID"), ElementsAreArray(clsids)) << "nothing else under CLSID";
  EXPECT_THAT(TopLevelKeys(),
              ElementsAre("AppID", "CLSID", "Interface", "TypeLib", "ZANDRO.TavrikLicMgr", "ZANDRO.TavrikLicMgr.1",
                          "ZANDRO.TavrikUser", "ZANDRO.TavrikUser.1", "ZANDRO.TavrikUserCollection",
                          "ZANDRO.TavrikUserCollection.1"));

  // The type library, from the executable itself, with its folder as help
  // folder; the interfaces the marshaller looks up name it.
  const std::string version = "TypeLib\\" + kLibId + "\\1.0";
  const std::vector<std::string> library = DumpClassesKey(version);
  // The + 1 keeps the final slash: /a/b/zandro gives /a/b/.
  const std::string folder = ZandroRealPath().substr(0, ZandroRealPath().rfind('/') + 1);
  EXPECT_THAT(library, ::testing::Contains(version + "\\HELPDIR : @ = " + folder));
  // Only the start of the platform subkey is fixed, so win32 and win64 both match.
  EXPECT_THAT(library, ::testing::Contains(::testing::AllOf(::testing::StartsWith(version + "\\0\\win"),
                                                            ::testing::EndsWith(" : @ = " + ZandroRealPath()))));
  for (const IID* iid : kInterfaces) {
    SCOPED_TRACE(GuidToString(*iid));
    EXPECT_THAT(DumpClassesKey("Interface\\" + GuidToString(*iid)),
                ::testing::Contains("Interface\\" + GuidToString(*iid) + "\\TypeLib : @ = " + kLibId));
  }

  const std::optional<ServiceConfig> config = ZandroServiceConfig();
  ASSERT_TRUE(config.has_value()) << "the service entry";
  EXPECT_EQ(config->type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->start, SERVICE_DEMAND_START);
  EXPECT_EQ(config->errorControl, SERVICE_ERROR_NORMAL);
  // The path is quoted here, so that one containing spaces still reads as a single program name.
  EXPECT_EQ(config->path, "\"" + ZandroRealPath() + "\"");
  EXPECT_EQ(config->group, "");
  EXPECT_EQ(config->dependencies, "RPCSS;");
  EXPECT_EQ(config->displayName, "Tavrik 6 TS Users Manager");
}

// The service manager refuses a second service with a display name already in use, which makes
// just this one step of -Service fail while the registry stays writable.
TEST_F(RegistrationTest, AServiceEntryThatCannotBeMadeIsShownAndDoesNotFailTheRegistration) {
  // Another service already has zandro's display name.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE other = CreateServiceA(manager, "Other", "Tavrik 6 TS Users Manager", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr) << GetLastError();
  // Closing the handles does not delete the service: its entry stays and goes on occupying the
  // display name.
  CloseServiceHandle(other);
  CloseServiceHandle(manager);

  const Finished r = RunZandroAs({"-Service"});
  EXPECT_EQ(r.code, 0) << "the service entry's failure is only shown";
  EXPECT_EQ(r.err, "ZANDRO 6: Couldn't create service\n");
  EXPECT_FALSE(ZandroServiceConfig().has_value());
  // LocalService is expected even though no such service exists: the registry part is complete
  // whatever becomes of the service entry.
  EXPECT_THAT(DumpClassesKey("AppID"), ElementsAreArray(ExpectedAppIds(true, true)));
  EXPECT_THAT(DumpClassesKey("CLSID\\" + GuidToString(CLSID_TavrikLicMgr)),
              ElementsAreArray(ExpectedClassKey(kClasses[0])));
}

TEST_F(RegistrationTest, RegServerAfterServiceDropsTheServiceSoActivationStartsNothing) {
  ASSERT_EQ(RunZandroAs({"-Service"}).code, 0);
  // Taken between the two runs, so the later comparison shows that -RegServer leaves the class
  // keys exactly as -Service wrote them.
  const std::vector<std::string> classes = DumpClassesKey("CLSID");
  const Finished r = RunZandroAs({"-RegServer"});
  ASSERT_EQ(r.code, 0) << r.err;

  EXPECT_FALSE(ZandroServiceConfig().has_value()) << "the service entry is gone";
  EXPECT_THAT(DumpClassesKey("AppID"), ElementsAreArray(ExpectedAppIds(false, true)))
      << "LocalService gone, ServiceParameters kept";
  EXPECT_EQ(DumpClassesKey("CLSID"), classes) << "the classes as before";

  // A client's activation runs zandro -Embedding, which finds no
  // LocalService and ends at once without publishing anything.
  const Finished client = RunDispcall({"set m = create ZANDRO.TavrikLicMgr"});
  EXPECT_EQ(client.code, 1);
  EXPECT_THAT(client.err, HasSubstr("CO_E_SERVER_EXEC_FAILURE"));
  // Run directly as well, because the client sees only that activation failed, not that the server
  // itself ended with status 0.
  const Finished started = RunZandroAs({"-Embedding"});
  EXPECT_EQ(started.code, 0);
  EXPECT_EQ(started.out, "") << "nothing served";
}

TEST_F(RegistrationTest, UnregServerRemovesEveryScriptKeyButKeepsWhatOthersAdded) {
  ASSERT_EQ(RunZandroAs({"-Service"}).code, 0);
  // Another program's class, AppID, and a subkey of its own under one of
  // zandro's class keys.
  const std::string foreign = "{6A1B2C3D-4E5F-4A6B-8C9D-0E1F20314253}";
  const std::string userKey = "CLSID\\" + GuidToString(CLSID_TavrikUser);
  // The first two keys stand beside zandro's own; the third lies inside a key that removal would
  // otherwise delete whole.
  for (const std::string& key : {"CLSID\\" + foreign, "AppID\\" + foreign, userKey + "\\Extension"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  const Finished r = RunZandroAs({"-UnregServer"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Both of zandro's AppID keys are gone, while the shared parent and the other program's key
  // stay.
  EXPECT_THAT(DumpClassesKey("AppID"), ElementsAre("AppID", "AppID\\" + foreign));
  // The class key with the other program's subkey stays (with its default
  // value, which no script line removes); everything the script lists in it
  // is gone.
  EXPECT_THAT(DumpClassesKey("CLSID"), ElementsAre("CLSID", "CLSID\\" + foreign, userKey,
                                                   userKey + " : @ = TavrikUser Class", userKey + "\\Extension"));
  EXPECT_THAT(TopLevelKeys(), ElementsAre("AppID", "CLSID", "Interface", "TypeLib")) << "no ProgID is left";
  // An existing key would at least list itself, so an empty dump means that the key is gone.
  EXPECT_THAT(DumpClassesKey("TypeLib\\" + kLibId), IsEmpty());
  for (const IID* iid : kInterfaces) EXPECT_THAT(DumpClassesKey("Interface\\" + GuidToString(*iid)), IsEmpty());
  EXPECT_FALSE(ZandroServiceConfig().has_value());
}

TEST_F(RegistrationTest, EachSwitchRunTwiceLeavesTheSameRegistry) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run first, once
    std::string twice;
    bool service;  // a service entry afterwards
  };
  const Case cases[] = {
      {"-Service", {}, "-Service", true},
      {"-RegServer", {}, "-RegServer", false},
      {"-Service over -RegServer", {"-RegServer"}, "-Service", true},
      {"-UnregServer", {"-Service"}, "-UnregServer", false},
      {"-UnregServer on a machine never registered", {}, "-UnregServer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case, so that no case sees what an earlier one registered. `processes` is
    // declared after it and is therefore destroyed first, while the root still exists.
    FreshRoot root;
    ServiceProcesses processes;  // a supervisor a deletion started, if any
    // An empty list means no preparation; running it anyway would start zandro with no switch at
    // all.
    if (!c.before.empty()) {
      ASSERT_EQ(RunZandroAs(c.before).code, 0);
    }
    const Finished first = RunZandroAs({c.twice});
    ASSERT_EQ(first.code, 0) << first.err;
    // The whole of HKEY_CLASSES_ROOT after the first run is the measure for the second, so a value
    // added, lost or changed anywhere in it shows up.
    const std::vector<std::string> once = DumpClassesKey("");
    const std::optional<ServiceConfig> configOnce = ZandroServiceConfig();
    const Finished second = RunZandroAs({c.twice});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.err, "") << "no message box";
    EXPECT_EQ(DumpClassesKey(""), once);
    const std::optional<ServiceConfig> configTwice = ZandroServiceConfig();
    EXPECT_EQ(configOnce.has_value(), c.service);
    ASSERT_EQ(configTwice.has_value(), c.service);
    if (c.service) {
      EXPECT_EQ(configTwice->path, configOnce->path);
    }
  }
}

TEST_F(RegistrationTest, ARegistrationThatMayNotWriteTheMachineFailsAndChangesNothing) {
  const std::optional<Account> nobody = Nobody();
  if (!nobody || geteuid() != 0) GTEST_SKIP() << "needs root and the user 'nobody'";
  // Registered as root first, so that the refused runs have something they could damage and
  // -UnregServer has something to remove.
  ASSERT_EQ(RunZandroAs({"-Service"}).code, 0);
  const std::vector<std::string> registry = DumpClassesKey("");
  struct Case {
    const char* sw;
    int status;
  };
  // The cases share one registration, unlike the run-twice test: each must leave it untouched, so
  // each also finds it whole.
  const Case cases[] = {
      // Opening HKCR\AppID for writing is refused: ERROR_ACCESS_DENIED.
      {"-Service", 5},
      {"-RegServer", 5},
      // Removal passes over every failure.
      {"-UnregServer", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sw);
    const Finished r = RunZandroAs({c.sw}, nobody);
    EXPECT_EQ(r.code, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_THAT(r.err, HasSubstr("zandro: Win32 error 5: Access is denied. (exit status 5)"));
    }
    // This matters most for -UnregServer, whose status 0 does not tell whether anything was
    // removed; only the unchanged dump and the service entry show that nothing was.
    EXPECT_EQ(DumpClassesKey(""), registry);
    EXPECT_TRUE(ZandroServiceConfig().has_value());
  }
}

}  // namespace
}  // namespace server_testing
