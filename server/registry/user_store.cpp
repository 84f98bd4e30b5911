// The registry store: the register as "count" and numbered REG_BINARY
// values in the key Users of the product key under HKEY_LOCAL_MACHINE.
//
// Ownership: key and transaction handles are held by UniqueHKEY and
// UniqueHTRANSACTION and closed on every path; the collection's entries are
// borrowed, and a save takes a reference of its own on each for as long as
// it reads them.
#include "server/registry/user_store.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "server/registry/user.h"
#include "server/registry/user_collection.h"

namespace {

static_assert(std::endian::native == std::endian::little, "SIDs are stored as UTF-16LE code units");

constexpr char kProductKey[] = "Software\\Kestrane\\Tavrik 6.0";
constexpr char kUsersKey[] = "Users";
constexpr char kCountValue[] = "count";

// The value name of a position: decimal digits, no sign, no leading zeros,
// written into a buffer of the caller's (a save names a thousand values).
const char* PositionName(DWORD position, char (&buffer)[11]) {
  char* p = buffer + sizeof buffer - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + position % 10);
    position /= 10;
  } while (position != 0);
  return p;
}

// True when `name` is exactly a position's value name.
bool ParsePosition(const char* name, DWORD length, DWORD* position) {
  if (length == 0 || length > 10 || (length > 1 && name[0] == '0')) return false;
  uint64_t v = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *position = static_cast<DWORD>(v);
  return true;
}

// The positions the load reads, in order: 0 to count-1, less those the key
// certainly lacks. A damaged count (four thousand million, say) would have
// the load ask for values that are not there for hours while the server
// starts; a missing position is skipped anyway, so when the key holds fewer
// values than "count" names, only the positions it does hold are read, and
// the load makes exactly the list the full walk would.
std::vector<DWORD> PositionsToRead(HKEY users, DWORD count) {
  std::vector<DWORD> positions;
  DWORD values = 0;
  if (RegQueryInfoKeyA(users, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr) == ERROR_SUCCESS &&
      count <= values) {
    positions.resize(count);
    for (DWORD i = 0; i < count; ++i) positions[i] = i;
    return positions;
  }
  for (DWORD index = 0;; ++index) {
    char name[16];
    DWORD length = sizeof name;
    const LSTATUS st = RegEnumValueA(users, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_MORE_DATA) continue;  // a name too long to be a position
    if (st != ERROR_SUCCESS) break;
    DWORD position = 0;
    if (ParsePosition(name, length, &position) && position < count) positions.push_back(position);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

// The SID stored under `name`: the data as UTF-16 code units up to the first
// zero unit or the end (a trailing odd byte ignored); the type is not
// checked. nullopt when the value is missing or cannot be read.
std::optional<std::u16string> ReadStoredSid(HKEY users, const char* name) {
  DWORD size = 0;
  if (RegQueryValueExA(users, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> data;
  try {
    data.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  DWORD read = size;
  // A zero-byte value reads as the empty text, like data that holds only the
  // terminating zero: it loads as a user with an empty SID.
  BYTE none = 0;
  if (RegQueryValueExA(users, name, nullptr, nullptr, size ? data.data() : &none, &read) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::u16string text(data.size() / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
  const size_t zero = text.find(u'\0');
  if (zero != std::u16string::npos) text.resize(zero);
  return text;
}

// An entry's SID as the save read it; `read` is false when the entry is not
// a user or would not tell (counted, but no value is written for it).
struct SavedSid {
  bool read = false;
  CComBSTR sid;  // null for an empty SID
};

SavedSid CurrentSid(IDispatch* entry) {
  SavedSid saved;
  CComQIPtr<ITavrikUser> user(entry);
  if (user && SUCCEEDED(user->get_SID(&saved.sid))) saved.read = true;
  return saved;
}

// The register in the machine's registry.
class RegistryUserStore final : public UserStore {
 public:
  void Load(CTavrikUserCollection& users) override {
    HKEY product = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kProductKey, &product) != ERROR_SUCCESS) return;
    // Compatibility: the load is otherwise done with the product key here
    // and would close it; it is kept open instead, for the saves to come
    // (see m_hiveHolder), and a later load, of a collection made again,
    // takes its place. Nothing is read or written through it afterwards.
    m_hiveHolder.reset(product);
    HKEY usersKey = nullptr;
    if (RegOpenKeyA(product, kUsersKey, &usersKey) != ERROR_SUCCESS) return;
    const UniqueHKEY usersOwner(usersKey);

    // Four bytes, whatever the type; anything longer answers ERROR_MORE_DATA.
    DWORD count = 0;
    DWORD size = sizeof count;
    if (RegQueryValueExA(usersKey, kCountValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size) !=
        ERROR_SUCCESS) {
      return;
    }
    std::vector<DWORD> positions;
    try {
      positions = PositionsToRead(usersKey, count);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (DWORD i : positions) {
      std::optional<std::u16string> sid;
      try {
        char name[11];
        sid = ReadStoredSid(usersKey, PositionName(i, name));
      } catch (const std::bad_alloc&) {
        continue;
      }
      if (!sid) continue;  // missing or unreadable: the list closes up
      CComPtr<ITavrikUser> user;
      if (FAILED(CreateTavrikUser(*sid, &user))) continue;
      users.AppendLoadedUser(user, *sid);  // no duplicate test; the list takes its own reference
    }
  }

  // Reads every entry's SID first, then writes the whole register in one
  // registry transaction: a reader, or the next load after the server was
  // killed at any moment, finds the old register or the new one, never a
  // "count" that disagrees with the values. Reading first also means no
  // call leaves the process while the transaction holds the hive's write
  // lock.
  void Save(const CTavrikUserCollection& users) override {
    try {
      const uint64_t mine = ++t_saves;
      // The list as it is now, each entry with a reference of the save's
      // own: an entry's get_SID may call back into the collection, which
      // may remove (and release) entries not yet read.
      const std::vector<CComPtr<IDispatch>> entries(users.Users().begin(), users.Users().end());
      std::vector<SavedSid> sids;
      sids.reserve(entries.size());
      for (const CComPtr<IDispatch>& entry : entries) sids.push_back(CurrentSid(entry));
      // A save that started while ours was reading (a client called back
      // into the collection from an entry's get_SID) saw a newer list and
      // has already written it; ours would put the older one back.
      if (t_saves != mine) return;
      Write(sids);
    } catch (...) {
      // Nothing is reported; the register on disk stays as it was.
    }
  }

 private:
  static void Write(const std::vector<SavedSid>& sids) {
    HTRANSACTION txn = nullptr;
    if (RegCreateTransaction(&txn) != ERROR_SUCCESS) return;
    const UniqueHTRANSACTION txnOwner(txn);  // closing it uncommitted rolls every write back
    HKEY product = nullptr;
    if (RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, kProductKey, 0, MAXIMUM_ALLOWED, &product, txn, nullptr) !=
        ERROR_SUCCESS) {
      return;  // never created here: that belongs to installation
    }
    const UniqueHKEY productOwner(product);
    HKEY usersKey = nullptr;
    if (RegCreateKeyTransactedA(product, kUsersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                &usersKey, nullptr, txn, nullptr) != ERROR_SUCCESS) {
      return;
    }
    const UniqueHKEY usersOwner(usersKey);
    const DWORD count = static_cast<DWORD>(sids.size());
    if (RegSetValueExA(usersKey, kCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count) !=
        ERROR_SUCCESS) {
      return;
    }
    for (DWORD i = 0; i < count; ++i) {
      const SavedSid& saved = sids[i];
      if (!saved.read) continue;  // counted, but no value written for it
      // The code units and one zero unit: 2·L + 2 bytes.
      static constexpr OLECHAR kEmpty[1] = {0};
      const OLECHAR* units = saved.sid ? static_cast<const OLECHAR*>(saved.sid) : kEmpty;
      char name[11];
      RegSetValueExA(usersKey, PositionName(i, name), 0, REG_BINARY, reinterpret_cast<const BYTE*>(units),
                     static_cast<DWORD>((saved.sid.Length() + 1) * sizeof(OLECHAR)));
    }
    RegCommitTransaction(txn);  // a failed commit leaves the old register, unreported
  }

  // Saves begun on this thread; nested saves run on the thread of the one
  // they interrupt.
  static inline thread_local uint64_t t_saves = 0;

  // The product key as the load opened it, held so that the machine hive
  // stays open between saves: when the last handle into a hive closes, its
  // database folds the write-ahead log into the file and syncs it, which
  // would cost every save several more disk syncs than its own commit.
  // Holding it changes nothing a reader or writer of the register sees:
  // every save opens the product key afresh inside its transaction, so a
  // key removed while the server runs is missed by the next save (which
  // then writes nothing) and a key made again is found; and an open handle
  // keeps no one from removing the key.
  UniqueHKEY m_hiveHolder;
};

RegistryUserStore g_processStore;
std::atomic<UserStore*> g_replacement{nullptr};

}  // namespace

UserStore& CurrentUserStore() {
  UserStore* replacement = g_replacement.load();
  return replacement ? *replacement : g_processStore;
}

UserStore* SetUserStore(UserStore* store) { return g_replacement.exchange(store); }

void LoadUsers(CTavrikUserCollection& users) { CurrentUserStore().Load(users); }
void SaveUsers(const CTavrikUserCollection& users) { CurrentUserStore().Save(users); }
