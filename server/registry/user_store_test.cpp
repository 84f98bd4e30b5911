// The registry store: the register's form in HKEY_LOCAL_MACHINE, what a
// load makes of registers it did not write itself, what a save writes and
// leaves alone, and that a server killed in the middle of a save leaves a
// register one save wrote whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/base/utf.h"
#include "platform/service/eventlog.h"
#include "platform/registry/registry.h"
#include "server/registry/user_testing.h"
#include "testing/process_testing.h"

namespace {

using namespace registry_testing;

constexpr char kProductKey[] = "Software\\Kestrane\\Tavrik 6.0";
constexpr char kUsersKey[] = "Software\\Kestrane\\Tavrik 6.0\\Users";

using Bytes = std::string;
using Sids = std::vector<std::u16string>;

// The stored form of a SID: its UTF-16LE code units and one zero unit.
Bytes Stored(std::u16string_view sid) {
  Bytes b(reinterpret_cast<const char*>(sid.data()), sid.size() * 2);
  b.append(2, '\0');
  return b;
}
Bytes Dword(DWORD v) { return Bytes(reinterpret_cast<const char*>(&v), 4); }

struct Value {
  DWORD type = REG_NONE;
  Bytes data;
  bool operator==(const Value&) const = default;
};
void PrintTo(const Value& v, std::ostream* os) {
  *os << "type " << v.type << ", " << v.data.size() << " bytes:";
  for (unsigned char b : v.data) *os << ' ' << std::hex << static_cast<int>(b) << std::dec;
}

// Creates the product key, as installation does.
void CreateProductKey() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void Put(const char* name, DWORD type, const Bytes& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUsersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const UniqueHKEY owner(key);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
}

// The value under Users, or nullopt.
std::optional<Value> Get(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kUsersKey, &key) != ERROR_SUCCESS) return std::nullopt;
  const UniqueHKEY owner(key);
  DWORD size = 0;
  Value v;
  if (RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  v.data.resize(size);
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(v.data.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

// The SIDs a collection lists, in order.
Sids ListOf(const CTavrikUserCollection& c) {
  Sids out;
  for (IDispatch* entry : c.Users()) out.push_back(SidOf(entry));
  return out;
}

// What a fresh collection loads from the registry now. (Its destruction
// saves the same register back, as a server's orderly end does.)
Sids Load() {
  Collection c;
  return ListOf(c);
}

// A user of another making: whether it answers ITavrikUser, what its SID
// is, and whether reading it fails can all change after it was added.
// `onRead`, when set, runs (once) inside the next get_SID.
class CChangingUser : public ITavrikUser {
 public:
  explicit CChangingUser(std::u16string s) : sid(std::move(s)) {}
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        (answers && IsEqualIID(iid, IID_ITavrikUser))) {
      *ppv = static_cast<ITavrikUser*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override {
    const LONG n = --refs;
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT get_Name(BSTR* pVal) override { return get_SID(pVal); }
  HRESULT put_Name(BSTR) override { return S_OK; }
  HRESULT get_SID(BSTR* pVal) override {
    *pVal = nullptr;
    if (onRead) std::exchange(onRead, nullptr)();
    if (FAILED(sidResult)) return sidResult;
    *pVal = SysAllocStringView(sid);
    return S_OK;
  }
  HRESULT put_SID(BSTR v) override {
    sid = BstrView(v);
    return S_OK;
  }

  std::u16string sid;
  bool answers = true;
  HRESULT sidResult = S_OK;
  std::function<void()> onRead;

 private:
  virtual ~CChangingUser() = default;
  LONG refs = 0;
};

// A new CChangingUser; the pointer holds the caller's reference.
CComPtr<CChangingUser> MakeChangingUser(std::u16string sid) { return CComPtr<CChangingUser>(new CChangingUser(sid)); }

class StoreTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(SetUserStore(nullptr), nullptr) << "the process's own store, no test store left installed";
  }

  static HRESULT Add(ITavrikUserCollection* c, std::u16string_view sid, std::u16string_view name = u"") {
    CComPtr<ITavrikUser> user = MakeUser(sid);
    if (!name.empty()) {
      EXPECT_EQ(user->put_Name(CComBSTR(name)), S_OK);
    }
    return c->Add(CComPtr<IDispatch>(user));
  }
};

TEST_F(StoreTest, RegisterSurvivesARestartInOrderWithoutNames) {
  CreateProductKey();
  const Sids sids = {u"S-1-5-32-544", u"S-1-5-18", u"S-1-1-0"};
  {
    Collection c;
    for (const std::u16string& sid : sids) ASSERT_EQ(Add(&c, sid, u"Set by the adding component"), S_OK);
  }
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(3)}));
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(std::to_string(i).c_str()), (Value{REG_BINARY, Stored(sids[i])})) << i;
  }

  Collection restarted;
  EXPECT_EQ(ListOf(restarted), sids);
  for (IDispatch* entry : restarted.Users()) {
    // Only the SID is kept: Name shows the looked-up account again.
    CComQIPtr<ITavrikUser> user(entry);
    CComBSTR name, expected;
    ASSERT_EQ(user->get_Name(&name), S_OK);
    ASSERT_EQ(MakeUser(SidOf(entry))->get_Name(&expected), S_OK);
    EXPECT_EQ(Utf8(name.View()), Utf8(expected.View()));
  }
}

TEST_F(StoreTest, RemovalLeavesTheStaleHigherValueUnread) {
  CreateProductKey();
  {
    Collection c;
    for (const char16_t* sid : {u"S-1-5-21-1-2-3-1001", u"S-1-5-21-1-2-3-1002", u"S-1-5-21-1-2-3-1003"}) {
      ASSERT_EQ(Add(&c, sid), S_OK);
    }
    ASSERT_EQ(c.Remove(0), S_OK);
    // Written by the removal itself, not only at the end.
    EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(2)}));
    EXPECT_EQ(Get("0"), (Value{REG_BINARY, Stored(u"S-1-5-21-1-2-3-1002")}));
    EXPECT_EQ(Get("1"), (Value{REG_BINARY, Stored(u"S-1-5-21-1-2-3-1003")}));
    EXPECT_EQ(Get("2"), (Value{REG_BINARY, Stored(u"S-1-5-21-1-2-3-1003")})) << "stale, left in place";
  }
  EXPECT_EQ(Load(), (Sids{u"S-1-5-21-1-2-3-1002", u"S-1-5-21-1-2-3-1003"}));
}

// Registers written by someone else: what the load makes of them.
TEST_F(StoreTest, LoadOfHandWrittenRegisters) {
  struct Entry {
    const char* name;
    DWORD type;
    Bytes data;
  };
  struct Case {
    const char* what;
    std::vector<Entry> values;
    Sids expected;
    bool reported = false;  // as a register that could not be read whole
  };
  const Bytes a = Stored(u"S-1-5-18"), b = Stored(u"S-1-1-0"), c = Stored(u"S-1-5-32-544");
  const Bytes unterminated = a.substr(0, a.size() - 2);
  const Case cases[] = {
      {"three in order", {{"count", REG_DWORD, Dword(3)}, {"0", REG_BINARY, a}, {"1", REG_BINARY, b}, {"2", REG_BINARY, c}},
       {u"S-1-5-18", u"S-1-1-0", u"S-1-5-32-544"}},
      {"count 3 with only 0 and 2: the list closes up",
       {{"count", REG_DWORD, Dword(3)}, {"0", REG_BINARY, a}, {"2", REG_BINARY, c}},
       {u"S-1-5-18", u"S-1-5-32-544"}, true},
      {"no terminating zero: up to the end of the data",
       {{"count", REG_DWORD, Dword(1)}, {"0", REG_BINARY, unterminated}},
       {u"S-1-5-18"}},
      {"a trailing odd byte is ignored",
       {{"count", REG_DWORD, Dword(1)}, {"0", REG_BINARY, unterminated + "S"}},
       {u"S-1-5-18"}},
      {"text ends at the first zero unit",
       {{"count", REG_DWORD, Dword(1)}, {"0", REG_BINARY, a + Stored(u"junk")}},
       {u"S-1-5-18"}},
      {"the same SID under two numbers: two entries",
       {{"count", REG_DWORD, Dword(2)}, {"0", REG_BINARY, a}, {"1", REG_BINARY, a}},
       {u"S-1-5-18", u"S-1-5-18"}},
      {"a zero-byte value loads as an empty SID",
       {{"count", REG_DWORD, Dword(3)}, {"0", REG_BINARY, a}, {"1", REG_BINARY, ""}, {"2", REG_BINARY, b}},
       {u"S-1-5-18", u"", u"S-1-1-0"}},
      {"types are not checked", {{"count", REG_BINARY, Dword(2)}, {"0", REG_NONE, a}, {"1", REG_DWORD, b}},
       {u"S-1-5-18", u"S-1-1-0"}},
      {"an 8-byte count: nothing", {{"count", REG_QWORD, Dword(1) + Dword(0)}, {"0", REG_BINARY, a}}, {}, true},
      {"no count: nothing", {{"0", REG_BINARY, a}}, {}, true},
      {"values at count and above are not read",
       {{"count", REG_DWORD, Dword(1)}, {"0", REG_BINARY, a}, {"1", REG_BINARY, b}},
       {u"S-1-5-18"}},
      {"names are decimal without leading zeros",
       {{"count", REG_DWORD, Dword(2)}, {"00", REG_BINARY, a}, {"01", REG_BINARY, b}, {"1", REG_BINARY, c}},
       {u"S-1-5-32-544"}, true},
      // Damaged: four thousand million positions, two values. The load must
      // not take hours over the missing ones.
      {"a huge count with few values",
       {{"count", REG_DWORD, Dword(0xFFFFFFFF)}, {"0", REG_BINARY, a}, {"4000000000", REG_BINARY, b}},
       {u"S-1-5-18", u"S-1-1-0"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    security_testing::FreshRoot root;
    CreateProductKey();
    for (const Entry& e : k.values) Put(e.name, e.type, e.data);
    testing::internal::CaptureStderr();
    Collection loaded;
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ListOf(loaded), k.expected);
    EXPECT_EQ(lines.find("register in " + RegMachineHiveFile() + ": load") != std::string::npos, k.reported) << lines;
    for (const Entry& e : k.values) EXPECT_EQ(Get(e.name), (Value{e.type, e.data})) << "the load changes nothing";
  }
}

TEST_F(StoreTest, WithoutTheProductKeyTheRegisterLivesInMemoryOnly) {
  {
    Collection c;
    ASSERT_EQ(Add(&c, u"S-1-5-18"), S_OK);
    ASSERT_EQ(Add(&c, u"S-1-1-0"), S_OK);
    ASSERT_EQ(c.Remove(0), S_OK);
    EXPECT_EQ(ListOf(c), Sids{u"S-1-1-0"});
  }
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Kestrane", &key), ERROR_FILE_NOT_FOUND)
      << "the store never creates the product key";
  EXPECT_EQ(Load(), Sids{});
}

// The product key the load keeps open is not where saves write: each save
// opens the key afresh, so a key removed while the server runs takes the
// register out of the registry, and one made again receives the next save.
TEST_F(StoreTest, SavesFollowTheProductKeyAsItIsAtEachSave) {
  CreateProductKey();
  Collection c;
  ASSERT_EQ(Add(&c, u"S-1-5-18"), S_OK);
  ASSERT_EQ(Get("count"), (Value{REG_DWORD, Dword(1)}));

  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Kestrane"), ERROR_SUCCESS);
  ASSERT_EQ(Add(&c, u"S-1-1-0"), S_OK) << "a save that finds no product key is not reported";
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kProductKey, &key), ERROR_FILE_NOT_FOUND) << "and creates none";

  CreateProductKey();
  ASSERT_EQ(Add(&c, u"S-1-5-32-544"), S_OK);
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(3)}));
  EXPECT_EQ(Get("2"), (Value{REG_BINARY, Stored(u"S-1-5-32-544")}));
}

TEST_F(StoreTest, EmptyListWritesCountZeroAndNoValue) {
  CreateProductKey();
  { Collection c; }
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(0)}));
  EXPECT_EQ(Get("0"), std::nullopt);

  // Over a longer register: only "count" changes.
  Put("count", REG_DWORD, Dword(1));
  Put("0", REG_BINARY, Stored(u"S-1-5-18"));
  {
    Collection c;
    ASSERT_EQ(c.Remove(0), S_OK);
  }
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(0)}));
  EXPECT_EQ(Get("0"), (Value{REG_BINARY, Stored(u"S-1-5-18")}));
}

// An entry that no longer answers ITavrikUser, or cannot give its SID, is
// counted but gets no value: its position keeps what it held.
TEST_F(StoreTest, EntriesWithoutASidAreCountedAndPassedOver) {
  CreateProductKey();
  Collection c;
  CComPtr<CChangingUser> gone = MakeChangingUser(u"S-1-5-21-1-2-3-1001");
  CComPtr<CChangingUser> failing = MakeChangingUser(u"S-1-5-21-1-2-3-1002");
  ASSERT_EQ(Add(&c, u"S-1-5-18"), S_OK);
  ASSERT_EQ(c.Add(CComPtr<IDispatch>(gone.p)), S_OK);
  ASSERT_EQ(c.Add(CComPtr<IDispatch>(failing.p)), S_OK);
  ASSERT_EQ(Add(&c, u"S-1-1-0"), S_OK);

  ASSERT_EQ(c.Remove(3), S_OK);
  ASSERT_EQ(Add(&c, u"S-1-5-32-544"), S_OK);  // saved [S-1-5-18, gone, failing, S-1-5-32-544]
  gone->sid = u"S-1-5-21-9-9-9-1";
  gone->answers = false;
  failing->sid = u"S-1-5-21-9-9-9-2";
  failing->sidResult = E_FAIL;
  c.Remove(3);  // its rebuild meets the failing SID and stops unsaved
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(4)}));
  SaveUsers(c);
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(3)}));
  EXPECT_EQ(Get("0"), (Value{REG_BINARY, Stored(u"S-1-5-18")}));
  EXPECT_EQ(Get("1"), (Value{REG_BINARY, Stored(u"S-1-5-21-1-2-3-1001")})) << "left as it was";
  EXPECT_EQ(Get("2"), (Value{REG_BINARY, Stored(u"S-1-5-21-1-2-3-1002")})) << "left as it was";
  EXPECT_EQ(Get("3"), (Value{REG_BINARY, Stored(u"S-1-5-32-544")})) << "stale";

  // Answering again, with its changed SID: the next save writes that.
  gone->answers = true;
  failing->sidResult = S_OK;
  SaveUsers(c);
  EXPECT_EQ(Get("1"), (Value{REG_BINARY, Stored(u"S-1-5-21-9-9-9-1")}));
  EXPECT_EQ(Get("2"), (Value{REG_BINARY, Stored(u"S-1-5-21-9-9-9-2")}));
}

// A client that calls back into the collection while a save reads an
// entry's SID (a user object in another process answers get_SID while its
// server serves other calls) makes a newer save inside the older one. The
// register must end as the newer one: the older save must not write its
// older list over it.
TEST_F(StoreTest, SaveInsideASaveLeavesTheNewerRegister) {
  CreateProductKey();
  Collection c;
  CComPtr<CChangingUser> caller = MakeChangingUser(u"S-1-5-21-1-2-3-1001");
  ASSERT_EQ(Add(&c, u"S-1-5-18"), S_OK);
  ASSERT_EQ(c.Add(CComPtr<IDispatch>(caller.p)), S_OK);
  HRESULT nested = E_UNEXPECTED;
  caller->onRead = [&] { nested = Add(&c, u"S-1-1-0"); };
  SaveUsers(c);
  EXPECT_EQ(nested, S_OK);
  EXPECT_EQ(ListOf(c), (Sids{u"S-1-5-18", u"S-1-5-21-1-2-3-1001", u"S-1-1-0"}));
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(3)}));
  EXPECT_EQ(Get("2"), (Value{REG_BINARY, Stored(u"S-1-1-0")}));

  // The callback removes an entry the older save has not read yet, and the
  // collection gives back the last reference on it: the older save still
  // holds its own while it reads.
  caller->onRead = [&] { nested = c.Remove(2); };
  SaveUsers(c);
  EXPECT_EQ(nested, S_OK);
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(2)}));
}

// An orderly end writes the register once more, even without a change: a
// register in a form the load accepts comes out in the form the save writes.
TEST_F(StoreTest, WrittenAtDestructionWithoutAChange) {
  CreateProductKey();
  Put("count", REG_BINARY, Dword(1));
  const Bytes terminated = Stored(u"S-1-5-18");
  Put("0", REG_BINARY, terminated.substr(0, terminated.size() - 2));
  {
    Collection c;
    EXPECT_EQ(ListOf(c), Sids{u"S-1-5-18"});
    EXPECT_EQ(Get("count"), (Value{REG_BINARY, Dword(1)})) << "not before the end";
  }
  EXPECT_EQ(Get("count"), (Value{REG_DWORD, Dword(1)}));
  EXPECT_EQ(Get("0"), (Value{REG_BINARY, Stored(u"S-1-5-18")}));
}

// ---- saves against a writer that rewrites everything

// Every value of the Users key, by name.
using KeyContents = std::map<std::string, Value>;

KeyContents ReadUsersKey() {
  KeyContents out;
  HKEY key = nullptr;
  if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kUsersKey, &key) != ERROR_SUCCESS) return out;
  const UniqueHKEY owner(key);
  for (DWORD i = 0;; ++i) {
    char name[64];
    BYTE data[1024];
    DWORD cch = sizeof name, cb = sizeof data, type = REG_NONE;
    const LSTATUS st = RegEnumValueA(key, i, name, &cch, nullptr, &type, data, &cb);
    if (st == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(st, ERROR_SUCCESS);
    if (st != ERROR_SUCCESS) break;
    out[std::string(name, cch)] = Value{type, Bytes(reinterpret_cast<const char*>(data), cb)};
  }
  return out;
}

void PrintTo(const KeyContents& key, std::ostream* os) {
  for (const auto& [name, value] : key) {
    *os << "\n  " << name << ": ";
    PrintTo(value, os);
  }
}

// The reference: what a save that writes every value leaves. An entry that
// does not answer (nullopt) is counted and gets no value.
void FullRewrite(const std::vector<std::optional<std::u16string>>& entries, KeyContents* key) {
  (*key)["count"] = Value{REG_DWORD, Dword(static_cast<DWORD>(entries.size()))};
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) (*key)[std::to_string(i)] = Value{REG_BINARY, Stored(*entries[i])};
  }
}

// The reference load: "count" when it fits in four bytes, then the values
// below it that are there, as text up to the first zero unit.
Sids ReferenceLoad(const KeyContents& key) {
  Sids out;
  const auto count = key.find("count");
  if (count == key.end() || count->second.data.size() > 4) return out;
  DWORD n = 0;
  std::memcpy(&n, count->second.data.data(), count->second.data.size());
  std::vector<std::pair<DWORD, std::u16string>> found;
  for (const auto& [name, value] : key) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name[0] == '0') ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const uint64_t position = std::stoull(name);
    if (position >= n) continue;
    std::u16string text(value.data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), value.data.data(), text.size() * 2);
    found.emplace_back(static_cast<DWORD>(position), text.substr(0, text.find(u'\0')));
  }
  std::sort(found.begin(), found.end());
  for (auto& [position, text] : found) out.push_back(text);
  return out;
}

// The list as a save would read it now.
std::vector<std::optional<std::u16string>> Entries(const CTavrikUserCollection& c) {
  std::vector<std::optional<std::u16string>> out;
  for (IDispatch* entry : c.Users()) {
    CComQIPtr<ITavrikUser> user(entry);
    CComBSTR sid;
    if (user && SUCCEEDED(user->get_SID(&sid))) {
      out.emplace_back(std::u16string(sid.View()));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// Whether a Remove's rebuild of the index reaches its save: every entry
// that answers ITavrikUser gives its SID.
bool RebuildSaves(const CTavrikUserCollection& c) {
  for (IDispatch* entry : c.Users()) {
    CComQIPtr<ITavrikUser> user(entry);
    CComBSTR sid;
    if (user && FAILED(user->get_SID(&sid))) return false;
  }
  return true;
}

// Adds, removes, SID changes of listed users (of this process and of
// another making), users that stop answering, other writers changing the
// key, failed rebuilds and restarts, in random order from registers of
// every odd kind: after each step the key holds exactly what a save that
// rewrites every value would have left, stale values included, and every
// restart loads what the reference load reads.
TEST_F(StoreTest, SavesLeaveWhatAFullRewriteLeaves) {
  struct Start {
    const char* what;
    std::vector<std::pair<const char*, Value>> values;  // empty: no Users key
  };
  const Bytes a = Stored(u"S-1-5-18"), b = Stored(u"S-1-5-21-7-8-9-1001");
  const Start starts[] = {
      {"no register", {}},
      {"count 3 with 0 and 2, a stale 5",
       {{"count", {REG_DWORD, Dword(3)}}, {"0", {REG_BINARY, a}}, {"2", {REG_BINARY, b}}, {"5", {REG_BINARY, a}}}},
      {"unterminated, junk after the zero, a string type, an odd byte",
       {{"count", {REG_BINARY, Dword(4)}},
        {"0", {REG_BINARY, a.substr(0, a.size() - 2)}},
        {"1", {REG_BINARY, b + "junk"}},
        {"2", {REG_SZ, b}},
        {"3", {REG_BINARY, a + "x"}}}},
      {"written out of order, a huge count",
       {{"3", {REG_BINARY, b}}, {"1", {REG_BINARY, a}}, {"count", {REG_DWORD, Dword(0xFFFFFFFF)}},
        {"0", {REG_BINARY, b}}}},
      {"an 8-byte count over values", {{"count", {REG_QWORD, Dword(2) + Dword(0)}}, {"0", {REG_BINARY, a}}}},
  };
  const std::u16string pool[] = {u"S-1-5-18", u"S-1-1-0", u"S-1-5-32-544", u"S-1-5-21-7-8-9-1001",
                                 u"S-1-5-21-7-8-9-1002", u"S-1-5-21-1004336348-1177238915-682003330-1003",
                                 u"", u"S-1-5-21-7-8-9-100"};
  std::mt19937 random(20240612);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.what);
    security_testing::FreshRoot root;
    CreateProductKey();
    KeyContents model;
    for (const auto& [name, value] : start.values) {
      Put(name, value.type, value.data);
      model[name] = value;
    }
    auto c = std::make_unique<Collection>();
    ASSERT_EQ(ListOf(*c), ReferenceLoad(model));
    std::vector<CComPtr<CChangingUser>> foreign;
    for (int step = 0; step < 250; ++step) {
      std::string what;
      const LONG count = static_cast<LONG>(c->Users().size());
      switch (pick(9)) {
        case 0:
        case 1: {
          what = "add";
          const std::u16string& sid = pool[pick(std::size(pool))];
          ASSERT_EQ(Add(c.get(), sid), S_OK);
          if (static_cast<LONG>(c->Users().size()) > count) FullRewrite(Entries(*c), &model);
          break;
        }
        case 2: {
          what = "add a user of another making";
          CComPtr<CChangingUser> user = MakeChangingUser(pool[pick(std::size(pool))] + u"-x");
          foreign.push_back(user);
          ASSERT_EQ(c->Add(CComPtr<IDispatch>(user.p)), S_OK);
          if (static_cast<LONG>(c->Users().size()) > count) FullRewrite(Entries(*c), &model);
          break;
        }
        case 3:
        case 4: {
          const LONG at = count == 0 ? 0 : static_cast<LONG>(pick(static_cast<size_t>(count) + 1));
          what = "remove " + std::to_string(at);
          const HRESULT hr = c->Remove(at);
          ASSERT_EQ(hr, at < count ? S_OK : E_FAIL);
          if (hr == S_OK && RebuildSaves(*c)) FullRewrite(Entries(*c), &model);
          break;
        }
        case 5: {
          if (count == 0) break;
          const size_t at = pick(static_cast<size_t>(count));
          what = "change the SID at " + std::to_string(at);
          CComQIPtr<ITavrikUser> user(c->Users()[at]);
          if (user) user->put_SID(CComBSTR(pool[pick(std::size(pool))] + u"-" + Utf8ToUtf16(std::to_string(step))));
          break;
        }
        case 6: {
          if (foreign.empty()) break;
          what = "a user of another making changes";
          CChangingUser& user = *foreign[pick(foreign.size())];
          switch (pick(3)) {
            case 0: user.answers = !user.answers; break;
            case 1: user.sidResult = user.sidResult == S_OK ? E_FAIL : S_OK; break;
            default: user.sid += u"9";
          }
          break;
        }
        case 7: {
          const std::string name = pick(4) == 0 ? std::string("count") : std::to_string(pick(static_cast<size_t>(count) + 3));
          what = "another writer sets " + name;
          const Value value = pick(2) == 0 ? Value{REG_DWORD, Dword(static_cast<DWORD>(pick(5)))}
                                           : Value{REG_BINARY, Stored(pool[pick(std::size(pool))])};
          Put(name.c_str(), value.type, value.data);
          model[name] = value;
          break;
        }
        default: {
          if (pick(2) == 0) {
            what = "save";
            SaveUsers(*c);
            FullRewrite(Entries(*c), &model);
          } else {
            what = "restart";
            FullRewrite(Entries(*c), &model);  // the final save, as the collection goes
            c.reset();
            foreign.clear();
            c = std::make_unique<Collection>();
            ASSERT_EQ(ListOf(*c), ReferenceLoad(model)) << "step " << step;
          }
        }
      }
      ASSERT_EQ(ReadUsersKey(), model) << "step " << step << ": " << what;
    }
    c.reset();
  }
}

// ---- a server killed while it saves

constexpr char kCrashLogVariable[] = "TAVRIK_STORE_CRASH_LOG";

std::string Join(const Sids& sids) {
  std::string line;
  for (const std::u16string& sid : sids) line += (line.empty() ? "" : ",") + Utf8(sid);
  return line;
}

// The child: adds and removes users through the collection and the
// process's own store until it is killed. Before each change it appends the
// register that the change's save will write to the log, one line each, so
// the log's last two lines are the register on disk before and after the
// save in flight. Runs only when the crash test starts it.
TEST(StoreCrashChild, DISABLED_AddsAndRemovesUntilKilled) {
  const char* logPath = std::getenv(kCrashLogVariable);
  if (!logPath) GTEST_SKIP() << "started by StoreTest.KillsDuringSavesLeaveAWholeRegister";
  const int log = open(logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log, 0);
  Collection c;
  Sids list = ListOf(c);
  std::mt19937 random(static_cast<unsigned>(getpid()));
  const std::u16string prefix = u"S-1-5-21-" + Utf8ToUtf16(std::to_string(getpid())) + u"-";
  for (unsigned n = 0;; ++n) {
    const bool add = list.size() < 2 || (list.size() < 6 && random() % 2 == 0);
    std::u16string sid;
    LONG position = 0;
    if (add) {
      sid = prefix + Utf8ToUtf16(std::to_string(n));
      list.push_back(sid);
    } else {
      position = static_cast<LONG>(random() % list.size());
      list.erase(list.begin() + position);
    }
    const std::string line = Join(list) + "\n";
    ASSERT_EQ(write(log, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    if (add) {
      CComPtr<ITavrikUser> user = MakeUser(sid);
      ASSERT_EQ(c.Add(CComPtr<IDispatch>(user)), S_OK);
    } else {
      ASSERT_EQ(c.Remove(position), S_OK);
    }
  }
}

// The child process: this test program run again for the test above;
// killed and reaped when the object goes, whatever happened.
class CrashChild : public tavrik_testing::ChildProcess {
 public:
  explicit CrashChild(const std::string& logPath) {
    Options options;
    options.program = "/proc/self/exe";
    options.argv = {"store-crash-child", "--gtest_filter=StoreCrashChild.DISABLED_AddsAndRemovesUntilKilled",
                    "--gtest_also_run_disabled_tests"};
    options.env = {std::string(kCrashLogVariable) + "=" + logPath};
    options.stdoutPath = "/dev/null";
    options.stderrPath = "/dev/null";
    Start(options);
  }
  bool started() const { return pid() > 0; }
};

// The complete lines of the log, each a register.
std::vector<Sids> ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // a line cut short
  std::vector<Sids> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) {
    Sids sids;
    std::istringstream fields(line);
    for (std::string sid; std::getline(fields, sid, ',');) sids.push_back(Utf8ToUtf16(sid));
    lines.push_back(std::move(sids));
  }
  return lines;
}

std::string Show(const Sids& sids) { return "[" + Join(sids) + "]"; }

// Without the transaction a kill between "count" and the last value leaves
// a register no save wrote (after Remove(0) of three, the third user is
// lost for good). Killed at random moments, the child must always leave the
// register its last save wrote, or the one the save in flight was writing.
TEST_F(StoreTest, KillsDuringSavesLeaveAWholeRegister) {
  constexpr int kKills = 50;
  CreateProductKey();
  const std::string logPath = root_.path() + "/saves.log";
  std::mt19937 random(20240611);
  Sids onDisk;  // the register when the next child starts
  int inFlightWon = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    { std::ofstream truncate(logPath); }
    CrashChild child(logPath);
    ASSERT_TRUE(child.started());
    // Let it reach its loop (its first line is logged), then a little more.
    for (int waited = 0; ReadLog(logPath).empty(); ++waited) {
      ASSERT_FALSE(child.Ended()) << "the child ended by itself";
      ASSERT_LT(waited, 30000) << "the child never started its loop";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 25000));
    const std::optional<int> status = child.Kill();
    ASSERT_EQ(status, 128 + SIGKILL) << "killed by the test, not ended by itself";

    std::vector<Sids> states = ReadLog(logPath);
    states.insert(states.begin(), onDisk);
    const Sids& before = states[states.size() - 2];  // the last save that finished
    const Sids& inFlight = states.back();            // the one the kill may have cut
    const Sids now = Load();
    EXPECT_TRUE(now == before || now == inFlight)
        << "loaded " << Show(now) << ", allowed " << Show(before) << " or " << Show(inFlight);
    if (now == inFlight && now != before) ++inFlightWon;
    onDisk = now;
  }
  RecordProperty("kills_after_the_commit_of_the_save_in_flight", inFlightWon);
}

// ---- damage is reported

// What the store reported while `action` ran: its lines on standard error
// and the texts of the entries it added to the Application event log.
struct Reports {
  std::string lines;
  std::vector<std::string> events;
};
std::vector<std::string> RegisterEvents() {
  std::vector<std::string> texts;
  tavrik::eventlog::ReadLog(tavrik::eventlog::ApplicationLogPath(), [&](const tavrik::eventlog::Entry& e) {
    if (e.source == kRegisterEventSource && e.type == EVENTLOG_ERROR_TYPE && !e.strings.empty()) {
      texts.push_back(e.strings[0]);
    }
    return true;
  });
  return texts;
}
Reports Reported(const std::function<void()>& action) {
  const size_t before = RegisterEvents().size();
  testing::internal::CaptureStderr();
  action();
  Reports r;
  r.lines = testing::internal::GetCapturedStderr();
  std::vector<std::string> all = RegisterEvents();
  r.events.assign(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end());
  return r;
}

std::u16string NumberedSid(size_t i) { return u"S-1-5-21-1111111111-2222222222-3333333333-" + Utf8ToUtf16(std::to_string(1000 + i)); }

// A register of n numbered users written in one transaction, every handle
// closed afterwards (so the hive's file is closed too).
void WriteRegister(DWORD n) {
  CreateProductKey();
  HTRANSACTION t = nullptr;
  ASSERT_EQ(RegCreateTransaction(&t), ERROR_SUCCESS);
  const UniqueHTRANSACTION txn(t);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, kUsersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr,
                                    t, nullptr),
            ERROR_SUCCESS);
  const UniqueHKEY users(k);
  ASSERT_EQ(RegSetValueExA(k, "count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n), ERROR_SUCCESS);
  for (DWORD i = 0; i < n; ++i) {
    const Bytes b = Stored(NumberedSid(i));
    ASSERT_EQ(RegSetValueExA(k, std::to_string(i).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(b.data()),
                             static_cast<DWORD>(b.size())),
              ERROR_SUCCESS);
  }
  ASSERT_EQ(RegCommitTransaction(t), ERROR_SUCCESS);
}

// The store keeps the bytes of its image in one buffer and drops those no
// position names any more once they outgrow the rest: rounds that change
// every SID (each save takes every value anew) go past that point several
// times, and removals then move the later positions down. After each save
// the key holds what a full rewrite leaves, and a restart loads it.
TEST_F(StoreTest, SavesStayExactWhileTheImageDropsOldBytes) {
  security_testing::FreshRoot root;
  WriteRegister(400);
  auto c = std::make_unique<Collection>();
  KeyContents model = ReadUsersKey();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    for (IDispatch* entry : c->Users()) {
      CComQIPtr<ITavrikUser> user(entry);
      CComBSTR sid;
      ASSERT_EQ(user->get_SID(&sid), S_OK);
      ASSERT_EQ(user->put_SID(CComBSTR(std::u16string(sid.View()) + Utf8ToUtf16(std::to_string(round % 10)))), S_OK);
    }
    SaveUsers(*c);
    FullRewrite(Entries(*c), &model);
    ASSERT_EQ(ReadUsersKey(), model);
    ASSERT_EQ(c->Remove(static_cast<LONG>(round * 37)), S_OK);
    FullRewrite(Entries(*c), &model);
    ASSERT_EQ(ReadUsersKey(), model);
  }
  c.reset();
  c = std::make_unique<Collection>();
  EXPECT_EQ(ListOf(*c), ReferenceLoad(model));
}

// A damaged hive is served as far as it can be read, and always reported
// with the hive's file, on standard error and in the event log.
TEST_F(StoreTest, DamagedHivesAreReported) {
  constexpr DWORD kUsers = 1000;
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> damage;
  };
  const Case cases[] = {
      {"the page holding a user's value overwritten",
       [](const std::string& file) {
         std::ifstream in(file, std::ios::binary);
         const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         const size_t at = all.find(Stored(NumberedSid(kUsers / 2)));
         ASSERT_NE(at, std::string::npos) << "the value is in the file";
         std::string junk(4096, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
         const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(at / 4096 * 4096)), 4096);
         close(fd);
       }},
      {"the file truncated to half", [](const std::string& file) {
         struct stat st{};
         ASSERT_EQ(stat(file.c_str(), &st), 0);
         ASSERT_EQ(truncate(file.c_str(), st.st_size / 2), 0);
       }},
      {"the file truncated to its first page", [](const std::string& file) {
         ASSERT_EQ(truncate(file.c_str(), 4096), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    security_testing::FreshRoot root;
    WriteRegister(kUsers);
    const std::string file = RegMachineHiveFile();
    unlink((file + "-wal").c_str());  // folded into the file when the hive closed
    unlink((file + "-shm").c_str());
    c.damage(file);
    size_t loaded = 0;
    const Reports r = Reported([&] {
      Collection restarted;
      loaded = restarted.Users().size();
    });
    EXPECT_LT(loaded, kUsers);
    EXPECT_NE(r.lines.find("error: register in " + file + ": load"), std::string::npos) << r.lines;
    ASSERT_FALSE(r.events.empty());
    EXPECT_NE(r.events[0].find(file), std::string::npos) << r.events[0];
  }
}

// The register as "count" and the values below it hold it now (a value
// missing or in another form: "?").
Sids OnDisk() {
  Sids out;
  const std::optional<Value> count = Get("count");
  if (!count || count->data.size() != sizeof(DWORD)) return {u"?"};
  DWORD n = 0;
  std::memcpy(&n, count->data.data(), sizeof n);
  for (DWORD i = 0; i < n; ++i) {
    const std::optional<Value> v = Get(std::to_string(i).c_str());
    if (!v || v->data.size() < 2 || v->data.size() % 2 != 0) {
      out.push_back(u"?");
    } else {
      out.emplace_back(reinterpret_cast<const char16_t*>(v->data.data()), v->data.size() / 2 - 1);
    }
  }
  return out;
}

// A file layer under the registry whose writes fail on demand: the
// countdown-th write (or sync) from now fails, and every later one while
// `all` is set; and reads whose bytes hold `poison` come back damaged (the
// page overwritten with junk, wherever SQLite keeps it). Registered as SQLite's default, so the hives
// opened afterwards go through it.
struct FailingWrites {
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  static inline int countdown = -1;
  static inline bool all = false;
  static inline int fired = 0;
  static inline std::string poison;
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static bool Trip() {
    if (countdown < 0) return false;
    if (countdown == 0) {
      ++fired;
      if (!all) countdown = -1;
      return true;
    }
    --countdown;
    return false;
  }
  static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static void Install() {
    if (real == nullptr) {
      real = sqlite3_vfs_find(nullptr);
      vfs = *real;
      vfs.zName = "tavrik-failing-writes";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
      vfs.pNext = nullptr;
      vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        File* ff = reinterpret_cast<File*>(f);
        ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
        const int rc = real->xOpen(real, name, ff->real, flags, out);
        ff->base.pMethods = ff->real->pMethods != nullptr ? &methods : nullptr;
        return rc;
      };
      methods.iVersion = 3;
      methods.xClose = [](sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); };
      methods.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
        const int rc = R(f)->pMethods->xRead(R(f), p, n, o);
        if (rc != SQLITE_OK || poison.empty()) return rc;
        const std::string_view bytes(static_cast<const char*>(p), static_cast<size_t>(n));
        if (bytes.find(poison) == std::string_view::npos) return rc;
        ++fired;
        for (int i = 0; i < n; ++i) static_cast<unsigned char*>(p)[i] = static_cast<unsigned char>((i * 7919 + 13) & 0xFF);
        return SQLITE_OK;
      };
      methods.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
        return Trip() ? SQLITE_IOERR_WRITE : R(f)->pMethods->xWrite(R(f), p, n, o);
      };
      methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return R(f)->pMethods->xTruncate(R(f), n); };
      methods.xSync = [](sqlite3_file* f, int fl) { return Trip() ? SQLITE_IOERR_FSYNC : R(f)->pMethods->xSync(R(f), fl); };
      methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); };
      methods.xLock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); };
      methods.xUnlock = [](sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); };
      methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); };
      methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); };
      methods.xSectorSize = [](sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); };
      methods.xDeviceCharacteristics = [](sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); };
      methods.xShmMap = [](sqlite3_file* f, int i, int sz, int ext, void volatile** pp) {
        return R(f)->pMethods->xShmMap(R(f), i, sz, ext, pp);
      };
      methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); };
      methods.xShmBarrier = [](sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); };
      methods.xShmUnmap = [](sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); };
      methods.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** pp) {
        *pp = nullptr;  // every page through xRead and xWrite
        return SQLITE_OK;
      };
      methods.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
    }
    sqlite3_vfs_register(&vfs, 1);
  }
  static void Uninstall() {
    countdown = -1;
    poison.clear();
    sqlite3_vfs_register(real, 1);
  }
};

// A save whose writes fail is rolled back and reported: the register on disk
// stays the last one saved, and the next save that can write writes the
// list whole. Faults at every write of the save in turn, one at a time
// (the rest of the save goes through) or from there on.
TEST_F(StoreTest, AFailingSaveIsRolledBackAndReported) {
  FailingWrites::Install();
  struct Restore {
    ~Restore() { FailingWrites::Uninstall(); }
  } restore;
  // Long SIDs, so that a full rewrite holds more than SQLite's page cache
  // and writes pages while the values are being set, not only at the commit.
  auto sidOf = [](size_t i) { return NumberedSid(i) + std::u16string(3000, u'7'); };
  constexpr size_t kUsers = 400;
  CreateProductKey();
  Collection c;
  for (size_t i = 0; i < kUsers; ++i) ASSERT_EQ(Add(&c, sidOf(i)), S_OK);
  int reported = 0, committed = 0;
  const std::string file = RegMachineHiveFile();
  for (int round = 0; round < 24; ++round) {
    const bool all = round % 2 == 1;
    const int at = (round / 2) * (round / 2) * 3;  // 0, 3, 12, 27, ... writes go through first
    SCOPED_TRACE("fault at write " + std::to_string(at) + (all ? " and after" : " only"));
    const Sids before = OnDisk();
    // Another writer's touch makes the save write every value.
    Put("touched", REG_DWORD, Dword(static_cast<DWORD>(round)));
    const Sids wanted = [&] {
      Sids s = ListOf(c);
      std::rotate(s.begin(), s.begin() + 1, s.end());
      return s;
    }();
    FailingWrites::fired = 0;
    FailingWrites::all = all;
    FailingWrites::countdown = at;
    const Reports r = Reported([&] {
      // Remove(0) and Add at the end: every position changes.
      CComPtr<IDispatch> first = c.Users()[0];
      ASSERT_EQ(c.Remove(0), S_OK);
      ASSERT_EQ(c.Add(first), S_OK) << "a failing save changes nothing a client sees";
    });
    FailingWrites::countdown = -1;
    EXPECT_EQ(ListOf(c), wanted);
    if (FailingWrites::fired == 0) {
      EXPECT_EQ(r.lines, "");
      break;  // the saves got through without meeting the fault
    }
    if (!r.events.empty()) {
      ++reported;
      EXPECT_NE(r.lines.find("error: register in " + file + ": save of "), std::string::npos) << r.lines;
      EXPECT_NE(r.events.back().find("rolled back"), std::string::npos) << r.events.back();
    } else {
      ++committed;
    }
    // Whole registers only: the one before, or one of the two saves' lists.
    const Sids onDisk = OnDisk();
    Sids removed = ListOf(c);
    removed.pop_back();
    EXPECT_TRUE(onDisk == before || onDisk == wanted || onDisk == removed) << "a register no save wrote whole";
    // The Remove's save may fail and the Add's write the list whole; a
    // last save that failed is never silent.
    if (r.events.empty()) {
      EXPECT_EQ(onDisk, wanted) << "a save that did not get through is reported";
    }
  }
  EXPECT_GT(reported, 0);
  // Nothing failing: the next save writes the list whole.
  SaveUsers(c);
  EXPECT_EQ(Load(), ListOf(c));
}

// A save that cannot write one value (its page reads back damaged) while
// the others go through is not committed in part: without the rollback "count"
// and the values before it would be the new register and the rest the old.
TEST_F(StoreTest, AValueThatCannotBeWrittenRollsTheWholeSaveBack) {
  FailingWrites::Install();
  struct Restore {
    ~Restore() { FailingWrites::Uninstall(); }
  } restore;
  constexpr size_t kUsers = 600;
  CreateProductKey();
  Collection c;
  for (size_t i = 0; i < kUsers; ++i) ASSERT_EQ(Add(&c, NumberedSid(i)), S_OK);
  const Sids before = OnDisk();
  ASSERT_EQ(before, ListOf(c));
  Put("touched", REG_DWORD, Dword(1));  // another writer: the next save writes every value
  FailingWrites::fired = 0;
  FailingWrites::poison = Stored(NumberedSid(kUsers / 2));
  const Reports r = Reported([&] { ASSERT_EQ(c.Remove(0), S_OK) << "what a client sees is unchanged"; });
  FailingWrites::poison.clear();
  ASSERT_GT(FailingWrites::fired, 0) << "the save met the damaged page";
  EXPECT_EQ(OnDisk(), before) << "the register on disk is the last one saved, whole";
  ASSERT_EQ(r.events.size(), 1u) << r.lines;
  EXPECT_NE(r.events[0].find("rolled back: cannot write the value"), std::string::npos) << r.events[0];
  EXPECT_NE(r.lines.find(r.events[0]), std::string::npos) << r.lines;
  // Readable again (another writer's change makes SQLite drop the pages it
  // keeps): the next save writes the list whole.
  Put("touched", REG_DWORD, Dword(2));
  SaveUsers(c);
  EXPECT_EQ(OnDisk(), ListOf(c));
}

}  // namespace
