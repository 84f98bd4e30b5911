// Type-library registration against a real registry under a fresh
// TAVRIK_ROOT: what RegisterTypeLib writes, that UnRegisterTypeLib removes
// exactly that, lookups through the registry, and libraries embedded in an
// executable (rsrc_sample embeds the contract's zandro.tlb).
#include "platform/typelib/typelib_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib.h"
#include "testing/typelib_testing.h"
#include "platform/registry/registry.h"
#include "testing/resources_testing.h"
#include "testing/root_testing.h"

namespace {

// The contract's identities (interface/zandro.idl).
constexpr char kLibId[] = "{371914AC-3F4F-4734-A89C-79F3FB730C19}";
// The same identity as kLibId in binary form: the calls take a GUID, while the expected registry
// paths are built from the string. The two must be changed together, or the snapshots and the
// unregister calls would speak of different libraries.
constexpr GUID kLibIdGuid = {0x371914AC, 0x3F4F, 0x4734, {0xA8, 0x9C, 0x79, 0xF3, 0xFB, 0x73, 0x0C, 0x19}};
struct ContractInterface {
  const char* iid;
  const char* name;
};
// The contract interfaces that registration must write. The library holds seven types (the
// embedded-library test counts them), so the exact comparison with ContractEntries also shows that
// the other three leave no Interface key.
const ContractInterface kInterfaces[] = {
    {"{0E2B4BA4-A8B7-4BA8-9D24-47C0B9C8069A}", "ITavrikUser"},
    {"{12D67FD4-ACBA-4199-8052-6D7350D5C4DA}", "ITavrikUserCollection"},
    {"{C88C6438-6CEA-42C3-90BF-0C99373FAC47}", "ITavrikLicMgr"},
    {"{79C8E732-BC90-4977-8E76-508545245D31}", "_ITavrikUserCollectionEvents"},
};
constexpr char kMarshaller[] = "{00020424-0000-0000-C000-000000000046}";

// Returns a temporary, so U(path).c_str() is valid just until the end of the full expression. Pass
// it straight into a call, as the tests do, and do not keep the pointer.
std::u16string U(const std::string& s) { return Utf8ToUtf16(s); }

// Deleter for the Ptr alias below: a Ptr owns one reference and gives it back with Release.
// unique_ptr does not run its deleter for a null pointer, so a failed load can be wrapped as well.
template <class T>
struct Released {
  void operator()(T* p) const { p->Release(); }
};
template <class T>
using Ptr = std::unique_ptr<T, Released<T>>;

// HKCR as "path" -> "" for each key and "path @name" -> text for each value
// ("@" alone is the default value).
using Snapshot = std::map<std::string, std::string>;

// Records one key, then its values, then recurses into its subkeys, so that two snapshots can be
// compared as plain maps. It returns void because ASSERT_EQ needs that; a failed open ends just
// the call it happens in.
void Walk(HKEY key, const std::string& path, Snapshot* out) {
  (*out)[path] = "";
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // The length and size are in-out arguments: capacity going in, actual length coming out. They
    // are set anew in each round, since otherwise a short name would leave too little room for a
    // longer one.
    DWORD nameLength = 256, type = 0, bytes = 0;
    BYTE data[2048];
    bytes = sizeof data;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
    // The stored size counts bytes and includes the terminating NUL, so it is halved for UTF-16
    // units and the NUL is trimmed below. A value of another type is recorded as "type N", which
    // makes it differ from the expected text.
    std::string text = type == REG_SZ ? Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(data), bytes / 2))
                                      : "type " + std::to_string(type);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    (*out)[path + " @" + Utf16ToUtf8(std::u16string(name, nameLength))] = text;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
    const std::string childName = Utf16ToUtf8(std::u16string(name, length));
    // The root has an empty path, and its children get no leading backslash. Keys therefore read
    // "TypeLib\..." exactly as ContractEntries spells them.
    Walk(child, path.empty() ? childName : path + "\\" + childName, out);
    RegCloseKey(child);
  }
}

Snapshot TakeSnapshot() {
  Snapshot s;
  Walk(HKEY_CLASSES_ROOT, "", &s);
  return s;
}

// What `after` has that `before` has not, or has differently.
Snapshot Added(const Snapshot& before, const Snapshot& after) {
  Snapshot added;
  for (const auto& [k, v] : after) {
    auto it = before.find(k);
    // The comparison runs one way: an entry missing from `after` is not reported. To look for
    // removed or altered entries, call it with the arguments swapped, as the layout test does.
    if (it == before.end() || it->second != v) added[k] = v;
  }
  return added;
}

// Creates the key with any missing parents, or opens it when it is there. Without a value it
// leaves just the key; with a value and a null name it sets the default value. A second call on
// the same path adds a named value such as Version.
void SetKey(const std::string& path, const std::optional<std::string>& value, const char* name = nullptr) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    // The size passed for a string value has to include its terminating NUL, hence size() + 1.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                             static_cast<DWORD>(value->size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// Every test starts on an empty machine that has HKCR\TypeLib and
// HKCR\Interface, as every Windows machine does.
class TypeLibRegistry : public ::testing::Test {
 protected:
  // Both parent keys must exist before a test takes its first snapshot. Otherwise registration
  // would create them, and they would show up as additions that ContractEntries does not list.
  void SetUp() override {
    SetKey("TypeLib", std::nullopt);
    SetKey("Interface", std::nullopt);
    tlb_ = ZANDRO_TLB;
    sample_ = rsrc::testing::BinDir() + "/rsrc_sample";
  }
  // Hands over the reference that LoadTypeLib returned. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value; callers that go on to use the library
  // assert the result themselves.
  Ptr<ITypeLib> Load(const std::string& path) {
    ITypeLib* lib = nullptr;
    EXPECT_EQ(LoadTypeLib(U(path).c_str(), &lib), S_OK) << path;
    return Ptr<ITypeLib>(lib);
  }

  // What registering the contract from `path` writes.
  static Snapshot ContractEntries(const std::string& path, const std::string& helpDir) {
    // Lists keys as well as values, since Walk records both. The {libid} key has no default value,
    // so it appears without an "@" entry. The contract has lcid 0 and system win32, which gives
    // the path 1.0\0\win32.
    const std::string lib = std::string("TypeLib\\") + kLibId;
    Snapshot s{
        {lib, ""},
        {lib + "\\1.0", ""},
        {lib + "\\1.0 @", "ZANDRO 1.0 Type Library"},
        {lib + "\\1.0\\FLAGS", ""},
        {lib + "\\1.0\\FLAGS @", "0"},
        {lib + "\\1.0\\HELPDIR", ""},
        {lib + "\\1.0\\HELPDIR @", helpDir},
        {lib + "\\1.0\\0", ""},
        {lib + "\\1.0\\0\\win32", ""},
        {lib + "\\1.0\\0\\win32 @", path},
    };
    for (const ContractInterface& i : kInterfaces) {
      const std::string key = std::string("Interface\\") + i.iid;
      s[key] = "";
      s[key + " @"] = i.name;
      s[key + "\\ProxyStubClsid"] = "";
      s[key + "\\ProxyStubClsid @"] = kMarshaller;
      s[key + "\\ProxyStubClsid32"] = "";
      s[key + "\\ProxyStubClsid32 @"] = kMarshaller;
      s[key + "\\TypeLib"] = "";
      s[key + "\\TypeLib @"] = kLibId;
      s[key + "\\TypeLib @Version"] = "1.0";
    }
    return s;
  }

  // LoadRegTypeLib consults the machine registry when the process table has
  // no answer: each test's own, never the machine's real state.
  tavrik_testing::FreshRoot fresh_{"tavrik-typelib"};
  // Initialised from fresh_, so it has to stay declared after it: members are constructed in
  // declaration order.
  const std::string root_ = fresh_.path();
  std::string tlb_;
  std::string sample_;
};

TEST_F(TypeLibRegistry, RegisterWritesTheWindowsLayoutAndNothingElse) {
  Ptr<ITypeLib> lib = Load(sample_);
  ASSERT_TRUE(lib);
  const Snapshot before = TakeSnapshot();
  // The path passed here is what the win32 value must hold, even though the library came out of an
  // executable's resource. Comparing the whole difference catches extra keys as well as missing
  // ones.
  ASSERT_EQ(RegisterTypeLib(lib.get(), U(sample_).c_str(), u"/opt/help"), S_OK);
  EXPECT_EQ(Added(before, TakeSnapshot()), ContractEntries(sample_, "/opt/help"));
  EXPECT_TRUE(Added(TakeSnapshot(), before).empty()) << "nothing was removed";

  // Registering again changes nothing; a null help folder is an empty one.
  ASSERT_EQ(RegisterTypeLib(lib.get(), U(sample_).c_str(), nullptr), S_OK);
  EXPECT_EQ(Added(before, TakeSnapshot()), ContractEntries(sample_, ""));
}

TEST_F(TypeLibRegistry, HexadecimalNamesOtherSystemsAndPlainInterfaces) {
  // The sample library: version 1.2, lcid 0x409, win64, flags 0xA; IWidgetEx
  // made a plain interface, which is not registered.
  tlb::TypeLibModel model = tlb::testing::SampleModel();
  // 0x1A is 26, so a decimal key name would be "26.2" and an upper-case one "1A.2". The expected
  // "1a.2" tells both apart from the right form.
  model.verMajor = 0x1A;
  for (tlb::TypeModel& t : model.types) {
    // Clearing the flags takes away the automation flag that qualifies this interface for
    // registration. The count of 0 further down depends on this step.
    if (t.name == u"IWidgetEx") t.flags = 0;
  }
  ITypeLib* raw = nullptr;
  ASSERT_EQ(CreateTypeLibFromModel(model, &raw), S_OK);
  Ptr<ITypeLib> lib(raw);
  const Snapshot before = TakeSnapshot();
  ASSERT_EQ(RegisterTypeLib(lib.get(), u"/x/sample.tlb", u"/x"), S_OK);
  const Snapshot added = Added(before, TakeSnapshot());
  const std::string libKey = "TypeLib\\" + GuidToString(tlb::testing::kSampleLibId);
  EXPECT_EQ(added.at(libKey + "\\1a.2\\409\\win64 @"), "/x/sample.tlb");
  // Unlike versions and lcid, FLAGS is written in decimal: 0xA, which is 8 + 2, becomes "10".
  EXPECT_EQ(added.at(libKey + "\\1a.2\\FLAGS @"), "10");
  EXPECT_EQ(added.at(libKey + "\\1a.2 @"), Utf16ToUtf8(*model.doc));
  EXPECT_EQ(added.count("Interface\\" + GuidToString(tlb::testing::kIID_IWidget)), 1u);
  EXPECT_EQ(added.at("Interface\\" + GuidToString(tlb::testing::kDIID_WidgetEvents) + "\\TypeLib @Version"), "1a.2");
  EXPECT_EQ(added.count("Interface\\" + GuidToString(tlb::testing::kIID_IWidgetEx)), 0u) << "not an automation interface";
  EXPECT_EQ(added.count("Interface\\" + GuidToString(tlb::testing::kCLSID_Widget)), 0u) << "coclasses are not registered";

  // Removal is given numbers and no library object, so it has to rebuild the same hexadecimal key
  // names from 0x1A, 2 and 0x409. Equality with the first snapshot shows that nothing stays
  // behind.
  ASSERT_EQ(UnRegisterTypeLib(tlb::testing::kSampleLibId, 0x1A, 2, 0x409, SYS_WIN64), S_OK);
  EXPECT_EQ(TakeSnapshot(), before);
}

TEST_F(TypeLibRegistry, UnregisterRemovesExactlyWhatRegisterWrote) {
  const std::string lib = std::string("TypeLib\\") + kLibId;
  const std::string other = "Interface\\{00000000-1111-2222-3333-444444444444}";
  // Seeds the values shared by one version with the very texts the registration below will write.
  // Different texts would be overwritten and not restored by unregistering, and the comparison of
  // `after` with `before` would fail.
  auto sameVersion = [&] {
    SetKey(lib + "\\1.0", "ZANDRO 1.0 Type Library");
    SetKey(lib + "\\1.0\\FLAGS", "0");
    SetKey(lib + "\\1.0\\HELPDIR", "");
  };
  // Each case plants foreign entries first, then the contract is registered and unregistered over
  // them. What remains must be the planted entries. The cases share one registry, so the loop has
  // to clear it at its end.
  struct Case {
    const char* what;
    std::function<void()> alsoThere;  // written before registration
  } const cases[] = {
      {"only this registration", [] {}},
      {"another library's interface", [&] {
         SetKey(other, "IOther");
         SetKey(other + "\\TypeLib", "{00000000-1111-2222-3333-555555555555}");
         SetKey(other + "\\TypeLib", "1.0", "Version");
       }},
      {"another version of the library", [&] { SetKey(lib + "\\1.1\\0\\win32", "/elsewhere/zandro.tlb"); }},
      // Registrations of the same version share its key, FLAGS and HELPDIR.
      {"another lcid of this version", [&] {
         sameVersion();
         SetKey(lib + "\\1.0\\409\\win32", "/elsewhere/zandro.tlb");
       }},
      {"another system of this lcid", [&] {
         sameVersion();
         SetKey(lib + "\\1.0\\0\\win64", "/elsewhere/zandro.tlb");
       }},
      {"an interface key that registration takes over", [&] {
         // This interface key names version 1.1 until registration rewrites it to 1.0.
         // Unregistering 1.0 then removes it as its own, so the earlier entry does not come back.
         SetKey(std::string("Interface\\") + kInterfaces[0].iid + "\\TypeLib", kLibId);
         SetKey(std::string("Interface\\") + kInterfaces[0].iid + "\\TypeLib", "1.1", "Version");
       }},
  };
  Ptr<ITypeLib> contract = Load(tlb_);
  ASSERT_TRUE(contract);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Snapshot empty = TakeSnapshot();
    c.alsoThere();
    Snapshot before = TakeSnapshot();
    ASSERT_EQ(RegisterTypeLib(contract.get(), U(tlb_).c_str(), nullptr), S_OK);
    // Registration overwrote the interface key of the last case.
    ASSERT_EQ(UnRegisterTypeLib(kLibIdGuid, 1, 0, 0, SYS_WIN32), S_OK);
    Snapshot after = TakeSnapshot();
    if (std::string(c.what).starts_with("an interface key")) {
      for (const std::string& k : {std::string("Interface\\") + kInterfaces[0].iid,
                                   std::string("Interface\\") + kInterfaces[0].iid + "\\TypeLib",
                                   std::string("Interface\\") + kInterfaces[0].iid + "\\TypeLib @",
                                   std::string("Interface\\") + kInterfaces[0].iid + "\\TypeLib @Version"}) {
        // Drops the taken-over key from the expectation: its four entries are gone after
        // unregistering, while the rest of `before` must still match.
        before.erase(k);
      }
    }
    EXPECT_EQ(after, before);
    // Back to the empty machine for the next case.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "TypeLib"), ERROR_SUCCESS);
    // Deleting the tree removes the named key too, so both parents are created again. The
    // assertion after that stops the test if a case would start from a different state.
    ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Interface"), ERROR_SUCCESS);
    SetKey("TypeLib", std::nullopt);
    SetKey("Interface", std::nullopt);
    ASSERT_EQ(TakeSnapshot(), empty);
  }
}

TEST_F(TypeLibRegistry, UnregisteringWhatIsNotRegisteredChangesNothing) {
  Ptr<ITypeLib> contract = Load(tlb_);
  ASSERT_EQ(RegisterTypeLib(contract.get(), U(tlb_).c_str(), nullptr), S_OK);
  const Snapshot before = TakeSnapshot();
  struct Case {
    WORD major, minor;
    LCID lcid;
    SYSKIND sys;
  } const cases[] = {{1, 1, 0, SYS_WIN32}, {2, 0, 0, SYS_WIN32}, {1, 0, 0x409, SYS_WIN32}, {1, 0, 0, SYS_WIN64}};
  for (const Case& c : cases) {
    EXPECT_EQ(UnRegisterTypeLib(kLibIdGuid, c.major, c.minor, c.lcid, c.sys), TYPE_E_REGISTRYACCESS);
  }
  EXPECT_EQ(UnRegisterTypeLib(tlb::testing::kSampleLibId, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
  // 9 is not a SYSKIND value. It has no key name to look for, so the answer is an argument error
  // instead of a missing registration.
  EXPECT_EQ(UnRegisterTypeLib(kLibIdGuid, 1, 0, 0, static_cast<SYSKIND>(9)), E_INVALIDARG);
  EXPECT_EQ(TakeSnapshot(), before);
}

TEST_F(TypeLibRegistry, CallerMistakes) {
  Ptr<ITypeLib> contract = Load(tlb_);
  const Snapshot before = TakeSnapshot();
  EXPECT_EQ(RegisterTypeLib(nullptr, u"/x.tlb", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(contract.get(), nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(RegisterTypeLib(contract.get(), u"", nullptr), E_INVALIDARG);
  EXPECT_EQ(TakeSnapshot(), before);
}

TEST_F(TypeLibRegistry, LoadRegTypeLibReadsTheRegistry) {
  ITypeLib* raw = nullptr;
  EXPECT_EQ(LoadRegTypeLib(kLibIdGuid, 1, 0, 0, &raw), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(raw, nullptr);

  // 1.0 and 1.5 are the contract (as a file and embedded); 1.2 names a file
  // that is gone, so choosing it shows as TYPE_E_CANTLOADLIBRARY.
  const std::string lib = std::string("TypeLib\\") + kLibId;
  SetKey(lib + "\\1.0\\0\\win32", tlb_);
  SetKey(lib + "\\1.2\\0\\win32", root_ + "/gone.tlb");
  // A registered path may carry a resource number. This one goes through the executable's resource
  // 1, so a result from 1.5 also covers that route.
  SetKey(lib + "\\1.5\\0\\win32", sample_ + "/1");
  SetKey(lib + "\\FLAGS", "0");  // not a version: passed over
  struct Case {
    WORD major, minor;
    LCID lcid;
    HRESULT hr;
  } const cases[] = {
      {1, 0, 0, S_OK},
      {1, 0, 0x0409, S_OK},                 // lcid 409, then 9, then 0
      {1, 0, LOCALE_SYSTEM_DEFAULT, S_OK},
      {1, 1, 0, S_OK},                      // the highest minor: 1.5
      {1, 2, 0, TYPE_E_CANTLOADLIBRARY},    // exactly 1.2
      {1, 5, 0, S_OK},
      {1, 6, 0, TYPE_E_LIBNOTREGISTERED},
      {2, 0, 0, TYPE_E_LIBNOTREGISTERED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " lcid " + std::to_string(c.lcid));
    // A non-null junk pointer shows whether a failing call clears its output; starting from null
    // would hide an untouched argument.
    raw = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadRegTypeLib(kLibIdGuid, c.major, c.minor, c.lcid, &raw), c.hr);
    // Takes ownership just where success is expected, so the junk pointer or a null is not
    // released. The 1.2 row shows that an exact match whose file is gone fails, with no fallback
    // to the loadable 1.5.
    Ptr<ITypeLib> lib(SUCCEEDED(c.hr) ? raw : nullptr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    ASSERT_NE(raw, nullptr);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == kLibIdGuid);
    lib->ReleaseTLibAttr(attr);
  }

  // One library object per unchanged file.
  ITypeLib* a = nullptr;
  ITypeLib* b = nullptr;
  ASSERT_EQ(LoadRegTypeLib(kLibIdGuid, 1, 0, 0, &a), S_OK);
  ASSERT_EQ(LoadRegTypeLib(kLibIdGuid, 1, 0, 0, &b), S_OK);
  // Each call returns a reference of its own even though the object is shared, so both are
  // released.
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
}

TEST_F(TypeLibRegistry, FindTypeInfoForIIDFollowsTheInterfaceRegistration) {
  Ptr<ITypeLib> lib = Load(sample_);
  ASSERT_EQ(RegisterTypeLib(lib.get(), U(sample_).c_str(), nullptr), S_OK);
  for (const ContractInterface& i : kInterfaces) {
    SCOPED_TRACE(i.name);
    GUID iid;
    ASSERT_TRUE(GuidFromString(i.iid, &iid));
    ITypeInfo* raw = nullptr;
    // The lookup goes from the interface key to library id and version, loads that library and
    // asks it for the type. Checking GUID and name shows that the right type came back, not just
    // some type of the library.
    ASSERT_EQ(FindTypeInfoForIID(iid, &raw), S_OK);
    Ptr<ITypeInfo> info(raw);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == iid);
    info->ReleaseTypeAttr(attr);
    BSTR name = nullptr;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(BstrToUtf8(name), i.name);
    SysFreeString(name);
  }

  struct Case {
    const char* what;
    GUID iid;
    HRESULT hr;
  } const cases[] = {
      {"not registered", {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}, REGDB_E_IIDNOTREG},
      {"registered without a library", {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 9}}, REGDB_E_IIDNOTREG},
      {"its library not registered", {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 10}}, TYPE_E_LIBNOTREGISTERED},
      {"not in its library", {0x12345678, 0, 0, {1, 2, 3, 4, 5, 6, 7, 11}}, TYPE_E_ELEMENTNOTFOUND},
  };
  // The rows fail one step later each time: no key, a key without TypeLib, a TypeLib naming an
  // unregistered library, and finally the registered contract, which has no such type. The last
  // row relies on the registration made at the start of this test.
  SetKey("Interface\\" + GuidToString(cases[1].iid), "IBare");
  SetKey("Interface\\" + GuidToString(cases[2].iid) + "\\TypeLib", "{00000000-1111-2222-3333-555555555555}");
  SetKey("Interface\\" + GuidToString(cases[2].iid) + "\\TypeLib", "1.0", "Version");
  SetKey("Interface\\" + GuidToString(cases[3].iid) + "\\TypeLib", kLibId);
  SetKey("Interface\\" + GuidToString(cases[3].iid) + "\\TypeLib", "1.0", "Version");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ITypeInfo* raw = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(FindTypeInfoForIID(c.iid, &raw), c.hr);
    EXPECT_EQ(raw, nullptr);
  }
  EXPECT_EQ(FindTypeInfoForIID(cases[0].iid, nullptr), E_POINTER);
}

TEST_F(TypeLibRegistry, LoadTypeLibOfAnExecutableReadsItsEmbeddedLibrary) {
  const std::vector<uint8_t> file = rsrc::testing::ReadBytes(tlb_);
  struct Case {
    std::string path;
    HRESULT hr;
  } const cases[] = {
      {sample_, S_OK},
      {sample_ + "\\1", S_OK},
      {sample_ + "/1", S_OK},
      {sample_ + "\\2", TYPE_E_CANTLOADLIBRARY},    // no such resource
      {sample_ + "\\0", TYPE_E_CANTLOADLIBRARY},    // not a resource number
      {sample_ + "\\x1", TYPE_E_CANTLOADLIBRARY},
      {"/proc/self/exe", TYPE_E_CANTLOADLIBRARY},  // a program without a library
      {root_ + "/missing\\1", TYPE_E_CANTLOADLIBRARY},
      {tlb_, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ITypeLib* raw = reinterpret_cast<ITypeLib*>(1);
    // On success the library's id and type count are compared with the contract's, whether it came
    // from the file, the plain executable path or a numbered resource. On failure the junk pointer
    // must have become null.
    EXPECT_EQ(LoadTypeLib(U(c.path).c_str(), &raw), c.hr);
    Ptr<ITypeLib> lib(SUCCEEDED(c.hr) ? raw : nullptr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(attr->guid == kLibIdGuid);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    lib->ReleaseTLibAttr(attr);
    EXPECT_EQ(lib->GetTypeInfoCount(), 7u);
  }
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ReadTypeLibSource(sample_, &bytes), S_OK);
  EXPECT_EQ(bytes, file) << "the embedded library is the file, byte for byte";
}

TEST_F(TypeLibRegistry, LoadTypeLibExRegistersOnlyWhenAsked) {
  const Snapshot before = TakeSnapshot();
  ITypeLib* raw = nullptr;
  ASSERT_EQ(LoadTypeLibEx(U(sample_).c_str(), REGKIND_NONE, &raw), S_OK);
  raw->Release();
  ASSERT_EQ(LoadTypeLibEx(U(sample_).c_str(), REGKIND_DEFAULT, &raw), S_OK);
  raw->Release();
  EXPECT_EQ(TakeSnapshot(), before);

  ASSERT_EQ(LoadTypeLibEx(U(sample_).c_str(), REGKIND_REGISTER, &raw), S_OK);
  raw->Release();
  // The expected help folder is the path up to its last slash: "/a/b/rsrc_sample" gives "/a/b".
  const std::string dir = sample_.substr(0, sample_.rfind('/'));
  EXPECT_EQ(Added(before, TakeSnapshot()), ContractEntries(sample_, dir));

  raw = reinterpret_cast<ITypeLib*>(1);
  // 7 is outside REGKIND. The path is good, so the error can come just from the kind, and the
  // output still has to be cleared.
  EXPECT_EQ(LoadTypeLibEx(U(sample_).c_str(), static_cast<REGKIND>(7), &raw), E_INVALIDARG);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(LoadTypeLibEx(U(sample_).c_str(), REGKIND_NONE, nullptr), E_POINTER);
}

}  // namespace
