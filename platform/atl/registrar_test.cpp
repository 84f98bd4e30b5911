// The registrar: what registration and unregistration leave in the
// registry, malformed scripts refused whole, a run that fails part-way
// leaving nothing, scripts read from an executable's resources.

#include "platform/atl/registrar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry_script.h"
#include "platform/base/utf.h"
#include "platform/registry/registry.h"
#include "testing/root_testing.h"

namespace {

using ::testing::HasSubstr;

// Tests the registrar end to end by running scripts and then reading the registry back through
// plain, untransacted calls, which show what a run has committed. The free functions read, probe
// and create keys, by default or always under HKEY_CLASSES_ROOT, and the fixture gives each case a
// fresh registry root and its own registrar, whose variables must be added before a script that
// names them. The cases go from registration and unregistration to malformed scripts, runs that
// fail part-way, a concurrent reader and scripts held in the test executable's resources. One case
// calls the parser directly, to give it bytes that UTF-16 text could not carry.
struct Value {
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// Returns nullopt when the key cannot be opened or the value cannot be read, so callers cannot
// tell a missing key from a missing value. A null `name` reads the default value.
std::optional<Value> Read(HKEY root, const std::string& path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
  Value v;
  DWORD size = 0;
  // Asks for type and size first, with no buffer; the second call fetches the bytes into a vector
  // of that size.
  LSTATUS rc = RegQueryValueExA(k, name, nullptr, &v.type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    v.data.resize(size);
    rc = RegQueryValueExA(k, name, nullptr, &v.type, v.data.data(), &size);
  }
  // Closed before the result is examined, so the handle is released on the failing path too.
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// A REG_SZ value as text; nullopt when absent or of another type.
std::optional<std::string> ReadSz(const std::string& path, const char* name = nullptr, HKEY root = HKEY_CLASSES_ROOT) {
  auto v = Read(root, path, name);
  // The check for empty data also protects the end() - 1 below, which drops the terminating zero
  // stored with the text.
  if (!v || v->type != REG_SZ || v->data.empty()) return std::nullopt;
  return std::string(v->data.begin(), v->data.end() - 1);
}

// Every failure to open counts as absent, not only "not found".
bool KeyExists(const std::string& path, HKEY root = HKEY_CLASSES_ROOT) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Stands in for another program writing to the registry outside the registrar. Missing parent keys
// are created on the way. Without `value` the key is only made; with a value but no `name`, the
// default value is set.
void CreateKey(const std::string& path, const char* value = nullptr, const char* name = nullptr) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  if (value) {
    // The size counts the terminating zero, which ReadSz expects and strips.
    EXPECT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             static_cast<DWORD>(strlen(value) + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(k);
}

class RegistrarTest : public ::testing::Test {
 protected:
  HRESULT Register(const std::string& script) { return registrar_.StringRegister(Utf8ToUtf16(script).c_str()); }
  HRESULT Unregister(const std::string& script) {
    return registrar_.StringUnregister(Utf8ToUtf16(script).c_str());
  }
  void AddVariable(const char16_t* name, const char16_t* value) {
    ASSERT_EQ(registrar_.AddReplacement(name, value), S_OK);
  }

  // Each case on empty machine state, also when the cases share a process.
  tavrik_testing::FreshRoot root_{"tavrik-registrar"};
  // Lives for one test, so variables added once stay in force for all of that test's Register and
  // Unregister calls.
  CRegObject registrar_;
};

// The one code expected for every refused script, whatever the fault; the cases tell faults apart
// by their message.
constexpr HRESULT kMalformed = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// The shape of a class registration, as servers write it.
constexpr char kClassScript[] =
    "HKCR\r\n"
    "{\r\n"
    "    %OBJECT_ID% = s '%OBJECT_NAME%'\r\n"
    "    {\r\n"
    "        CLSID = s '{%OBJECT_UID%}'\r\n"
    "    }\r\n"
    "    NoRemove CLSID\r\n"
    "    {\r\n"
    "        ForceRemove {%object_uid%} = s '%Object_Name%'\r\n"
    "        {\r\n"
    "            ProgID = s '%OBJECT_ID%'\r\n"
    "            ForceRemove 'Programmable'\r\n"
    "            val AppID = s {%APP_UID%}\r\n"
    "            'TypeLib' = s '{%TLB_UID%}'\r\n"
    "        }\r\n"
    "    }\r\n"
    "}\r\n";

// Where kClassScript puts its class: the braces come from the script, the digits from OBJECT_UID
// in AddClassVariables, and the two must agree.
constexpr char kClsidKey[] = "CLSID\\{11111111-2222-3333-4444-555555555555}";

// Supplies all the variables kClassScript names. The script spells some of them in another case,
// such as %object_uid%, so its use also tests that names match without regard to case.
void AddClassVariables(CRegObject* r) {
  r->AddReplacement(u"OBJECT_ID", u"Registrar.Sample.1");
  r->AddReplacement(u"OBJECT_NAME", u"Sample Class");
  r->AddReplacement(u"OBJECT_UID", u"11111111-2222-3333-4444-555555555555");
  r->AddReplacement(u"APP_UID", u"66666666-7777-8888-9999-AAAAAAAAAAAA");
  r->AddReplacement(u"TLB_UID", u"BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF");
}

// ---- registration

TEST_F(RegistrarTest, RegistersKeysWithTheirDefaultAndNamedValues) {
  AddClassVariables(&registrar_);
  ASSERT_EQ(Register(kClassScript), S_OK) << registrar_.GetLastErrorText();
  EXPECT_EQ(registrar_.GetLastErrorText(), "");

  struct Expected {
    std::string key;
    const char* name;
    std::optional<std::string> value;
  };
  const std::string clsid = kClsidKey;
  const Expected expected[] = {
      {"Registrar.Sample.1", nullptr, "Sample Class"},
      {"Registrar.Sample.1\\CLSID", nullptr, "{11111111-2222-3333-4444-555555555555}"},
      {clsid, nullptr, "Sample Class"},
      {clsid, "AppID", "{66666666-7777-8888-9999-AAAAAAAAAAAA}"},  // an unquoted word
      {clsid + "\\ProgID", nullptr, "Registrar.Sample.1"},
      {clsid + "\\TypeLib", nullptr, "{BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF}"},
  };
  for (const auto& e : expected) {
    // The null name is replaced by a word, because a null pointer must not be appended to a
    // string.
    SCOPED_TRACE(e.key + " " + (e.name ? e.name : "(default)"));
    EXPECT_EQ(ReadSz(e.key, e.name), e.value);
  }
  EXPECT_TRUE(KeyExists(clsid + "\\Programmable"));
  // The script's line for this key has no "= TYPE DATA", so the key exists while its default value
  // does not.
  EXPECT_EQ(ReadSz(clsid + "\\Programmable"), std::nullopt) << "no default value set";
}

TEST_F(RegistrarTest, ValueTypesQuotingAndRootKeys) {
  // Added as "Percent" and used as %PERCENT%. In '%PERCENT%%%' the variable gives 50 and the
  // remaining %% one percent sign; with '' read as one quote, the whole text becomes "it's 50%".
  AddVariable(u"Percent", u"50");
  const std::string script =
      "HKEY_CLASSES_ROOT { 'Registrar Types' = s 'it''s %PERCENT%%%'\n"
      "  { val Dec = d '4294967295'  val Hex = d 0x1F  val Bin = b '00FF10'  val Empty = b ''\n"
      "    val 'with blank' = s 'two\nlines' } }\n"
      "hklm { Software { 'Registrar Test' { val Where = s machine } } }\n";
  ASSERT_EQ(Register(script), S_OK) << registrar_.GetLastErrorText();

  EXPECT_EQ(ReadSz("Registrar Types"), "it's 50%");
  // The line break inside the quotes belongs to the value and does not end it.
  EXPECT_EQ(ReadSz("Registrar Types", "with blank"), "two\nlines");
  auto dec = Read(HKEY_CLASSES_ROOT, "Registrar Types", "Dec");
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->type, REG_DWORD);
  // 4294967295 is 0xFFFFFFFF, the largest number a REG_DWORD holds; the refused scripts further
  // down include the next one, 4294967296.
  EXPECT_EQ(dec->data, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  auto hex = Read(HKEY_CLASSES_ROOT, "Registrar Types", "Hex");
  ASSERT_TRUE(hex);
  // The number is stored low byte first, so 0x1F fills the first byte and the other three are
  // zero.
  EXPECT_EQ(hex->data, (std::vector<uint8_t>{0x1F, 0, 0, 0}));
  auto bin = Read(HKEY_CLASSES_ROOT, "Registrar Types", "Bin");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->type, REG_BINARY);
  EXPECT_EQ(bin->data, (std::vector<uint8_t>{0x00, 0xFF, 0x10}));
  auto empty = Read(HKEY_CLASSES_ROOT, "Registrar Types", "Empty");
  ASSERT_TRUE(empty);
  // A value of no bytes is still a value: Read must find it, unlike one that is absent.
  EXPECT_TRUE(empty->data.empty());
  // Covers the root key in lower case, an unquoted text, and a second root in the same script.
  EXPECT_EQ(ReadSz("Software\\Registrar Test", "Where", HKEY_LOCAL_MACHINE), "machine");
}

TEST_F(RegistrarTest, ForceRemoveMakesTheKeyAnewWhileOtherKeysKeepWhatTheyHold) {
  AddClassVariables(&registrar_);
  // Another program's additions: below the ForceRemove key, and below a
  // plain key.
  CreateKey(std::string(kClsidKey) + "\\Foreign", "theirs");
  // A named value directly on the ForceRemove key: making the key anew has to lose its values as
  // well as its subkeys.
  CreateKey(std::string(kClsidKey), "stale", "Stale");
  CreateKey("Registrar.Sample.1\\Foreign", "theirs");
  ASSERT_EQ(Register(kClassScript), S_OK) << registrar_.GetLastErrorText();

  // Both additions sat on or below the ForceRemove key and are gone. The one below
  // Registrar.Sample.1 stays, since a plain key line opens an existing key without clearing it.
  EXPECT_FALSE(KeyExists(std::string(kClsidKey) + "\\Foreign"));
  EXPECT_EQ(ReadSz(kClsidKey, "Stale"), std::nullopt);
  EXPECT_EQ(ReadSz("Registrar.Sample.1\\Foreign"), "theirs");
  EXPECT_TRUE(KeyExists("CLSID")) << "NoRemove changes nothing at registration";

  // Running it again gives the same registry.
  ASSERT_EQ(Register(kClassScript), S_OK);
  // The second run deletes and rebuilds the ForceRemove key, and finds the plain keys already
  // there.
  EXPECT_EQ(ReadSz(kClsidKey), "Sample Class");
  EXPECT_EQ(ReadSz("Registrar.Sample.1\\Foreign"), "theirs");
}

TEST_F(RegistrarTest, DeleteRemovesASubtreeAtRegistrationAndNothingAtUnregistration) {
  CreateKey("Registrar.Old\\Below\\Deeper", "x");
  CreateKey("Registrar.Kept", "y");
  // Registrar.Missing is never created, so registration must also accept a Delete line with
  // nothing to delete.
  const std::string script = "HKCR { Delete Registrar.Old  Delete Registrar.Missing  Delete Registrar.Kept }";
  // Unregistration has to come first, while the keys still exist; after registration there would
  // be nothing left to show that it spares them.
  ASSERT_EQ(Unregister(script), S_OK) << registrar_.GetLastErrorText();
  EXPECT_TRUE(KeyExists("Registrar.Old\\Below\\Deeper"));
  ASSERT_EQ(Register(script), S_OK) << registrar_.GetLastErrorText();
  EXPECT_FALSE(KeyExists("Registrar.Old"));
  EXPECT_FALSE(KeyExists("Registrar.Kept"));
}

// ---- unregistration

TEST_F(RegistrarTest, UnregistrationRemovesListedKeysAndValuesAndKeepsTheRest) {
  AddClassVariables(&registrar_);
  ASSERT_EQ(Register(kClassScript), S_OK);
  // A sibling the script does not list. It must survive, although its parent CLSID is a key line
  // of the script.
  CreateKey("CLSID\\{00000000-0000-0000-0000-00000000000A}", "another class");
  CreateKey("Registrar.Sample.1", "kept?", "ExtraValue");  // values do not keep a key

  ASSERT_EQ(Unregister(kClassScript), S_OK) << registrar_.GetLastErrorText();
  // Deleted in spite of ExtraValue: only remaining subkeys hold a key back, and its one subkey,
  // CLSID, is listed and removed first.
  EXPECT_FALSE(KeyExists("Registrar.Sample.1"));
  EXPECT_FALSE(KeyExists(kClsidKey));
  EXPECT_TRUE(KeyExists("CLSID")) << "NoRemove";
  EXPECT_TRUE(KeyExists("CLSID\\{00000000-0000-0000-0000-00000000000A}"));

  // Nothing left to remove: keys that do not exist are passed over.
  EXPECT_EQ(Unregister(kClassScript), S_OK) << registrar_.GetLastErrorText();
}

TEST_F(RegistrarTest, UnregistrationKeepsAKeyWithASubkeyTheScriptDoesNotList) {
  AddClassVariables(&registrar_);
  ASSERT_EQ(Register(kClassScript), S_OK);
  // Added after registration, because the ForceRemove line would have deleted it.
  CreateKey(std::string(kClsidKey) + "\\InprocHandler32", "someone else's");

  ASSERT_EQ(Unregister(kClassScript), S_OK) << registrar_.GetLastErrorText();
  // The listed ProgID, Programmable and TypeLib are removed first; InprocHandler32 is then the one
  // subkey left, and that count of 1 keeps the key.
  EXPECT_TRUE(KeyExists(kClsidKey));
  EXPECT_TRUE(KeyExists(std::string(kClsidKey) + "\\InprocHandler32"));
  EXPECT_FALSE(KeyExists(std::string(kClsidKey) + "\\ProgID"));
  EXPECT_FALSE(KeyExists(std::string(kClsidKey) + "\\Programmable"));
  EXPECT_EQ(ReadSz(kClsidKey, "AppID"), std::nullopt) << "a listed value goes";
  EXPECT_FALSE(KeyExists("Registrar.Sample.1"));
}

// ---- malformed scripts and failures

TEST_F(RegistrarTest, MalformedScriptsAreRefusedWholeNamingTheLine) {
  // Defined so that the case with %KNOWN' can fail only for its missing percent sign, not for an
  // unknown name.
  AddVariable(u"KNOWN", u"k");
  struct Case {
    std::string script;
    const char* reason;
  };
  const std::string first = "HKCR\n{\n Registrar.Probe = s 'x'\n";  // lines 1-3
  const Case cases[] = {
      {first + " Bad = s '%UNKNOWN%'\n}", "line 4: unknown variable %UNKNOWN%"},
      {first + " Bad = s '%KNOWN'\n}", "line 4: a variable is not closed"},
      {first + " Bad = s 'open\n}", "line 4: a quoted text is not closed"},
      {first + " Bad = s 'x'y\n}", "line 4: a quoted text must be followed"},
      {first + " B'ad = s 'x'\n}", "line 4: a quote inside the word"},
      {first + " Bad = q 'x'\n}", "line 4: unknown value type 'q'"},
      {first + " Bad = m 'x'\n}", "line 4: the value type 'm' (REG_MULTI_SZ) is not supported"},
      {first + " Bad = d '12x'\n}", "line 4: the number '12x'"},
      {first + " Bad = d '4294967296'\n}", "line 4: the number"},
      {first + " Bad = b 'ABC'\n}", "line 4: binary data"},
      {first + " Bad = b 'GG'\n}", "line 4: binary data"},
      {first + " Bad =\n}", "line 5: expected the data after the type '}'"},
      {first + " val Bad\n}", "line 4: the value 'Bad' has no '= TYPE DATA'"},
      {first + " Delete Bad { }\n}", "line 4: expected a key name, found '{'"},
      {first + " '' = s 'x'\n}", "line 4: empty key name"},
      {first + " Bad {\n}", "line 5: the '{' of line 2 is not closed"},
      {first, "line 3: the '{' of line 2 is not closed"},
      {first + "}\n}", "line 5: expected a root key (HKCR, HKCU, HKLM, HKU), found '}'"},
      {"HKXX { A }", "line 1: expected a root key"},
      {"HKCR A { }", "line 1: expected '{' after HKCR, found 'A'"},
      {"", "line 1: the script names no root key"},
      {"  \r\n\t", "line 1: the script names no root key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Unregistration parses the script the same way, so it must refuse it with the same code and
    // reason.
    for (bool reg : {true, false}) {
      EXPECT_EQ(reg ? Register(c.script) : Unregister(c.script), kMalformed);
      EXPECT_THAT(registrar_.GetLastErrorText(), HasSubstr(c.reason));
    }
    EXPECT_FALSE(KeyExists("Registrar.Probe"));
  }
  // The same first lines, well formed, do write.
  ASSERT_EQ(Register(first + "}"), S_OK) << registrar_.GetLastErrorText();
  // Shows that the absence checked above came from the refusal, and not from opening lines that
  // never write.
  EXPECT_TRUE(KeyExists("Registrar.Probe"));
}

TEST_F(RegistrarTest, BytesThatAreNotTextAreRefused) {
  // Scripts from resources arrive as bytes (a UTF-16 text has no such
  // faults left once converted).
  const std::string first = "HKCR\n{\n Probe = s 'x'\n";
  // Kept as an array so that sizeof knows the full length; a string built from a plain pointer
  // would end at the zero in the middle. The 1 taken off at its use is the literal's own closing
  // zero.
  static constexpr char kZero[] = " Bad = s 'a\0b'\n}";
  const struct {
    std::string script;
    const char* reason;
  } cases[] = {
      {first + std::string(kZero, sizeof kZero - 1), "line 4: the script holds a zero byte"},
      {first + " Bad = s '\xC3\x28'\n}", "line 4: the script is not well-formed UTF-8"},
      {first + " Bad = s '\xED\xA0\x80'\n}", "line 4: the script is not well-formed UTF-8"},  // a surrogate
      {first + " Bad = s '\xF0\x82\x82\xAC'\n}", "line 4: the script is not well-formed UTF-8"},  // overlong
      {first + " Bad = s '\xE2\x82'", "line 4: the script is not well-formed UTF-8"},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    tavrik::atl::ParsedScript parsed;
    std::string why;
    EXPECT_EQ(tavrik::atl::ParseRegistryScript(c.script, {}, &parsed, &why), kMalformed);
    EXPECT_THAT(why, HasSubstr(c.reason));
    // The first lines parse well, yet no partial tree may be handed out.
    EXPECT_TRUE(parsed.roots.empty());
  }
  // A byte-order mark, and text beyond ASCII, are fine.
  tavrik::atl::ParsedScript parsed;
  std::string why;
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow
  // it; joined, \x9F and e would be read as one escape.
  ASSERT_EQ(tavrik::atl::ParseRegistryScript("\xEF\xBB\xBFHKCR { 'Gr\xC3\xBC\xC3\x9F" "e' = s '\xE2\x82\xAC' }", {},
                                             &parsed, &why),
            S_OK)
      << why;
  ASSERT_EQ(parsed.roots.size(), 1u);
  ASSERT_EQ(parsed.roots[0].children.size(), 1u);
  EXPECT_EQ(parsed.roots[0].children[0].name, "Gr\xC3\xBC\xC3\x9F" "e");
}

TEST_F(RegistrarTest, NestingBeyondTheBoundIsRefused) {
  std::string deep = "HKCR ";
  std::string close;
  // Opens 200 nested keys, K0 to K199, far past the kMaxDepth of 64.
  for (int i = 0; i < 200; ++i) {
    deep += "{ K" + std::to_string(i) + " ";
    close += "} ";
  }
  EXPECT_EQ(Register(deep + "{ } " + close + "}"), kMalformed);
  EXPECT_THAT(registrar_.GetLastErrorText(), HasSubstr("nested deeper than"));
  // Even the outermost key, well inside the bound, is not written.
  EXPECT_FALSE(KeyExists("K0"));
}

TEST_F(RegistrarTest, ARunThatFailsPartWayLeavesNothingOfIt) {
  CreateKey("Registrar.Before", "old");
  const std::string tooLong(300, 'N');  // the registry refuses names over 255 characters
  const std::string registration =
      "HKCR { Registrar.Before = s 'new'  Registrar.New { val V = s 'x' }  '" + tooLong + "' }";
  // The first two items are carried out inside the transaction before the third fails, so the
  // checks below test the rollback and not an early refusal. The code is the registry's own, not
  // the one for malformed scripts.
  EXPECT_EQ(Register(registration), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  EXPECT_THAT(registrar_.GetLastErrorText(), HasSubstr("line 1: HKCR\\NNN"));
  EXPECT_EQ(ReadSz("Registrar.Before"), "old");
  EXPECT_FALSE(KeyExists("Registrar.New"));

  // Unregistration too: the removals before the failure come back.
  ASSERT_EQ(Register("HKCR { Registrar.New { val V = s 'x' } }"), S_OK);
  // Registrar.New is listed first and removed before the failure below Registrar.Before. The
  // overlong name fails with a code other than "not found", so it is not passed over like a
  // missing key.
  EXPECT_EQ(Unregister("HKCR { Registrar.New { val V = s 'x' }  Registrar.Before { '" + tooLong + "' } }"),
            HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
  // The value is back along with its key.
  EXPECT_EQ(ReadSz("Registrar.New", "V"), "x");
}

TEST_F(RegistrarTest, OtherReadersSeeARegistrationWholeOrNotAtAll) {
  constexpr int kKeys = 40;
  std::string script = "HKCR { Registrar.Atomic {";
  for (int i = 0; i < kKeys; ++i) script += " K" + std::to_string(i) + " = s 'v'";
  script += " } }";

  std::atomic<bool> done{false};
  // Needs no lock: the reader alone touches it while running, and the test looks at it after join.
  std::set<DWORD> seen;
  std::thread reader([&] {
    while (!done) {
      HKEY k = nullptr;
      if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "Registrar.Atomic", 0, KEY_READ, &k) != ERROR_SUCCESS) {
        // An absent key is recorded as 0, the state before the commit.
        seen.insert(0);
        continue;
      }
      DWORD n = 0;
      RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
      RegCloseKey(k);
      seen.insert(n);
    }
  });
  const HRESULT hr = Register(script);
  // Set whatever Register answered, and the thread is joined before the assertion: ASSERT_EQ
  // leaves the function on failure, and destroying a thread that is still joinable ends the
  // process.
  done = true;
  reader.join();
  ASSERT_EQ(hr, S_OK) << registrar_.GetLastErrorText();
  // A count in between, such as 17, would mean the reader saw part of the run.
  for (DWORD n : seen) EXPECT_TRUE(n == 0 || n == kKeys) << n << " keys seen in the middle of a registration";
}

// ---- scripts from resources

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink writes no closing zero, so the text is built from the returned length. A failure
  // gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(RegistrarTest, TheModuleUpdateRunsTheExecutablesScriptWithModule) {
  const _ATL_REGMAP_ENTRY table[] = {
      {u"CLSID", u"12345678-0000-0000-0000-000000000001"}, {u"NAME", u"From A Resource"}, {nullptr, nullptr}};
  const std::string key = "CLSID\\{12345678-0000-0000-0000-000000000001}";
  std::string why;
  // A null module handle stands for the running executable, so script 200 is read from the test
  // program's own resources.
  ASSERT_EQ(AtlUpdateRegistryFromResourceD(nullptr, 200, TRUE, table, &why), S_OK) << why;
  EXPECT_EQ(ReadSz(key), "From A Resource");
  // Compared with a path obtained independently of the registrar, through /proc.
  EXPECT_EQ(ReadSz(key + "\\LocalServer32"), ExecutablePath());

  ASSERT_EQ(AtlUpdateRegistryFromResourceD(nullptr, 200, FALSE, table, &why), S_OK) << why;
  EXPECT_FALSE(KeyExists(key));
  EXPECT_TRUE(KeyExists("CLSID"));
}

TEST_F(RegistrarTest, MissingOrMalformedScriptsAnswerWhy) {
  std::string why;
  // No resource has this number, so the lookup fails before any parsing, and the message still
  // names the resource.
  EXPECT_EQ(AtlUpdateRegistryFromResourceD(nullptr, 999, TRUE, nullptr, &why),
            HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_THAT(why, HasSubstr("REGISTRY 999: "));

  EXPECT_EQ(AtlUpdateRegistryFromResourceD(nullptr, 201, TRUE, nullptr, &why), kMalformed);
  EXPECT_THAT(why, HasSubstr("REGISTRY 201: line 6: unknown value type 'x'"));
  EXPECT_FALSE(KeyExists("Registrar.Test"));

  // Script 200 needs variables the caller did not give.
  EXPECT_EQ(AtlUpdateRegistryFromResourceD(nullptr, 200, TRUE, nullptr, &why), kMalformed);
  EXPECT_THAT(why, HasSubstr("unknown variable %CLSID%"));

  CRegObject registrar;
  // The file cannot be loaded, so the reason begins with its path instead of a resource number.
  EXPECT_EQ(registrar.ResourceRegister(u"/nonexistent/program", 200, u"REGISTRY"),
            HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_THAT(registrar.GetLastErrorText(), HasSubstr("/nonexistent/program"));
  // Bad arguments are turned away before anything is stored or parsed: a null name, an empty name
  // and a null script.
  EXPECT_EQ(registrar.AddReplacement(nullptr, u"x"), E_INVALIDARG);
  EXPECT_EQ(registrar.AddReplacement(u"", u"x"), E_INVALIDARG);
  EXPECT_EQ(registrar.StringRegister(nullptr), E_INVALIDARG);
}

}  // namespace
