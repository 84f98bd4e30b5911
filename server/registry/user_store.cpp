// The registry store: the register as "count" and numbered REG_BINARY
// values in the key Users of the product key under HKEY_LOCAL_MACHINE.
//
// What a save costs. The store keeps an image of the Users key as it left
// it (or as the load found it): per position the bytes stored there, and
// the stamp of the list entry that reported them (see the collection's
// Stamps). A save asks only the entries it does not know (new ones, those
// at positions whose stamp moved to an entry it did not know, entries that
// are not user objects of this process, all of them once a known user's SID
// changed), writes only the values whose bytes differ from the image, and
// "count" only when it differs: an Add at the end writes its value and
// "count", a Remove at position i the values from i on. What ends up stored
// is byte for byte what writing every value would give, stale values
// included, because the image is trusted only while the key's last-write
// time is the one the store's own last commit gave it; when another writer
// touched the key, or the last save failed, the save writes every value.
//
// While a save serving a client's call waits for the disk, the apartment
// goes on serving other calls (as it does while it waits for an outgoing
// call), so one client's Add or Remove does not hold up the others' reads.
// A save that starts meanwhile waits for the one in flight before it
// compares with the image; the newer register is always the one written
// last.
//
// Ownership: key and transaction handles are held by UniqueHKEY and
// UniqueHTRANSACTION and closed on every path; the collection's entries are
// borrowed, and a save takes a reference of its own on each entry it asks
// for as long as it reads it.
#include "server/registry/user_store.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/registry/registry.h"
#include "platform/rpc/objbase.h"
#include "platform/service/eventlog.h"
#include "server/registry/user.h"
#include "server/registry/user_collection.h"

namespace {

static_assert(std::endian::native == std::endian::little, "SIDs are stored as UTF-16LE code units");

constexpr char kProductKey[] = "Software\\Kestrane\\Tavrik 6.0";
constexpr char kUsersKey[] = "Users";
constexpr char kCountValue[] = "count";

// The value name of a position: decimal digits, no sign, no leading zeros,
// written into a buffer of the caller's (a save names many values).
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
bool ParsePosition(const char16_t* name, DWORD length, DWORD* position) {
  if (length == 0 || length > 10 || (length > 1 && name[0] == u'0')) return false;
  uint64_t v = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (name[i] < u'0' || name[i] > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - u'0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *position = static_cast<DWORD>(v);
  return true;
}

// The stored form of a SID: its code units and one zero unit (2·L + 2
// bytes). A null BSTR is the empty SID.
std::string StoredForm(const OLECHAR* units, size_t length) {
  std::string bytes((length + 1) * sizeof(OLECHAR), '\0');
  if (length != 0) std::memcpy(bytes.data(), units, length * sizeof(OLECHAR));
  return bytes;
}

// Whether `bytes` is exactly the stored form of `sid`.
bool IsStoredForm(std::string_view bytes, std::u16string_view sid) {
  const size_t units = sid.size() * sizeof(char16_t);
  return bytes.size() == units + sizeof(char16_t) && std::memcmp(bytes.data(), sid.data(), units) == 0 &&
         bytes[units] == 0 && bytes[units + 1] == 0;
}

// The SID a load makes of stored data: its code units up to the first zero
// unit or the end (a trailing odd byte ignored); the type is not checked.
// Into a string of the caller's, whose storage is reused.
void LoadedText(std::string_view data, std::u16string* text) {
  text->resize(data.size() / 2);
  if (!text->empty()) std::memcpy(text->data(), data.data(), text->size() * 2);
  text->resize(SidText(*text).size());
}

uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The key's last-write time; false when it cannot be read.
bool LastWriteTime(HKEY key, uint64_t* time) {
  FILETIME ft{};
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &ft) != ERROR_SUCCESS) {
    return false;
  }
  *time = FileTimeValue(ft);
  return true;
}

// ---- reports

// "ERROR_BADDB (0x800703F9 ...)": a registry status for a report.
std::string StatusText(LSTATUS st) { return DescribeHResult(HRESULT_FROM_WIN32(static_cast<DWORD>(st))); }

// Says what the store could not do, naming the machine hive's file: on
// standard error through the log helper, and as an error entry of the
// Application event log under kRegisterEventSource. Never fails the caller.
void Report(DWORD eventId, const std::string& what) {
  const std::string text = "register in " + RegMachineHiveFile() + ": " + what;
  tavrik::log::Error("%s", text.c_str());
  HANDLE source = RegisterEventSourceA(nullptr, kRegisterEventSource);
  if (source == nullptr) return;
  LPCSTR strings[] = {text.c_str()};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, eventId, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

// A positional value as the load enumerates it: its data is `size` bytes
// at `offset` of the buffer the enumeration filled.
struct StoredValue {
  DWORD position = 0;
  DWORD type = REG_NONE;
  uint64_t offset = 0;
  uint32_t size = 0;
};

// Every value of `users` whose name is a position, in position order, their
// data one after another in *pool as the A form hands it out (which the
// register has always been read through), and the number of values the key
// holds, read in one pass over the key. The read's failure, with *values the
// number of values read before it.
// `expected` is the number of positional values "count" announces.
LSTATUS ReadPositionalValues(HKEY users, DWORD expected, std::vector<StoredValue>* out, std::string* pool,
                             DWORD* values) {
  std::vector<size_t> texts;  // entries of *out whose type the A form converts
  LSTATUS st = RegVisitValues(
      users,
      [&](const RegValueView& v) {
        DWORD position = 0;
        if (!ParsePosition(v.name, v.cchName, &position)) return true;
        if (out->empty()) {
          // A register's values are alike in size: room for as many as
          // "count" says of this one's size, so that the pool is neither
          // copied nor touched twice as it grows (room never used is never
          // touched). Best effort, and bounded whatever "count" says.
          try {
            // The bounds are those of a very large register (a million
            // users, 64 MiB of SIDs): a damaged "count" reserves no more,
            // and a larger register grows past them as any vector does.
            const size_t n = std::min<size_t>(expected, size_t{1} << 20);
            out->reserve(n);
            pool->reserve(std::min<size_t>(n * (size_t{v.cbData} + 8), size_t{64} << 20));
          } catch (const std::bad_alloc&) {
          }
        }
        if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) texts.push_back(out->size());
        out->push_back(StoredValue{position, v.type, pool->size(), v.cbData});
        if (v.cbData != 0) pool->append(reinterpret_cast<const char*>(v.data), v.cbData);  // data is null when empty
        return true;
      },
      values);
  if (st != ERROR_SUCCESS) return st;
  // A register holds REG_BINARY values; text under a position's name (a
  // hand edit) is read as the A form gives it, in UTF-8, once the pass is
  // done (the registry cannot be called during it). Same snapshot: the key
  // was opened in the load's transaction.
  for (size_t at : texts) {
    StoredValue& v = (*out)[at];
    char name[11];
    DWORD type = REG_NONE;
    DWORD cb = 0;
    const char* n = PositionName(v.position, name);
    st = RegQueryValueExA(users, n, nullptr, &type, nullptr, &cb);
    std::string data(cb, '\0');
    if (st == ERROR_SUCCESS) st = RegQueryValueExA(users, n, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &cb);
    if (st != ERROR_SUCCESS) return st;
    data.resize(cb);
    v.type = type;
    v.offset = pool->size();
    v.size = cb;
    pool->append(data);
  }
  if (!std::is_sorted(out->begin(), out->end(),
                      [](const StoredValue& a, const StoredValue& b) { return a.position < b.position; })) {
    std::sort(out->begin(), out->end(),
              [](const StoredValue& a, const StoredValue& b) { return a.position < b.position; });
  }
  return ERROR_SUCCESS;
}

// ---- the image of the Users key

// Per position: what the entry there reported, and what the key holds.
enum : uint8_t {
  kRead = 1,   // bytes are the stored form of the SID the entry reported when last asked
  kLocal = 2,  // that entry is a user object of this process (IsTavrikUserObject)
  kDisk = 4,   // the key's value at this position is REG_BINARY holding exactly bytes
};

struct Image {
  // Whether the kDisk flags, `count` and `mtime` describe the key: only
  // after a load or a save that committed, until another writer moves the
  // key's last-write time.
  bool diskTrusted = false;
  uint64_t mtime = 0;
  bool countOnDisk = false;  // "count" is a REG_DWORD of 4 bytes holding `count`
  DWORD count = 0;
  // The list as the last load or save found it: its entries' stamps, and
  // per position (also beyond the list, for values left from longer
  // registers) the flags and bytes above. The bytes of every position sit
  // in one buffer, `pool`, each position naming its stretch (a slot): no
  // allocation per position, and a removal that moves the later positions
  // down moves their slots, not their bytes. Stretches no slot names any
  // more are dropped when they outgrow the ones in use (Compact).
  struct Slot {
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  std::vector<uint64_t> stamps;
  std::vector<uint8_t> flags;
  std::vector<Slot> slots;
  std::string pool;
  // UserSidChangesAfterRead() when the entries were asked.
  uint64_t sidChanges = 0;
  // Positions below stamps.size() not in step (not kRead, kLocal and
  // kDisk): a save looks at them every time.
  size_t unknown = 0;
  // Moves at every change of the image.
  uint64_t version = 0;

  void CountUnknown() {
    unknown = 0;
    for (size_t i = 0; i < stamps.size(); ++i) unknown += flags[i] != (kRead | kLocal | kDisk);
  }
  void Forget() {
    *this = Image{};
  }
  std::string_view Bytes(size_t i) const { return std::string_view(pool).substr(slots[i].offset, slots[i].size); }
  // A slot holding a copy of `b` (which must not lie in the pool).
  Slot Put(std::string_view b) {
    const Slot slot{pool.size(), static_cast<uint32_t>(b.size())};
    pool.append(b);
    return slot;
  }
  // Drops what no slot names once that is more than what they name.
  void Compact() {
    uint64_t live = 0;
    for (const Slot& slot : slots) live += slot.size;
    if (pool.size() <= 2 * live + 65536) return;
    std::string kept;
    kept.reserve(live);
    for (Slot& slot : slots) {
      const uint64_t offset = kept.size();
      kept.append(pool, slot.offset, slot.size);
      slot.offset = offset;
    }
    pool.swap(kept);
  }
};

// What a save writes, planned on the apartment's thread and carried out in
// one registry transaction (possibly on another thread).
struct Plan {
  size_t n = 0;  // the list's length
  size_t p = 0;  // the first position whose entry is not the one the image has there
  // For positions p..n-1: the image position whose entry moved here, or
  // kAsk when the entry was asked now.
  static constexpr size_t kAsk = SIZE_MAX;
  std::vector<size_t> from;
  std::vector<uint64_t> stamps;  // the entries' stamps at positions p..n-1
  // Entries whose bytes this save takes anew, by position (also below p),
  // in position order: those it asks, and below p known ones whose value
  // is not on disk.
  struct Asked {
    size_t position;
    bool ask;       // to be asked (else `bytes` is known)
    bool answered;  // answers ITavrikUser and gave its SID
    bool local;
    std::string bytes;
  };
  std::vector<Asked> asked;
  uint64_t sidChanges = 0;
};

// How much lower the writer of a save that serves a call runs than the
// apartment's thread (a nice value, added to the process's).
constexpr int kWriterNice = 10;

// Whether the save is serving a client's call: only then may the apartment
// serve other calls while the save waits for the disk.
bool ServingACall() {
  CALLER_IDENTITY caller{};
  return CoGetCallerIdentity(&caller) == S_OK;
}

// The register in the machine's registry.
class RegistryUserStore final : public UserStore {
 public:
  // Reads the whole key in one read transaction: "count", the key's
  // last-write time, and every value in one enumeration, from which the
  // positions below "count" load in order (a huge damaged count costs no
  // more than the values there are).
  void Load(CTavrikUserCollection& users) override {
    std::unique_lock lock(m_mu);
    m_idle.wait(lock, [this] { return !m_busy; });
    m_image.Forget();
    ++m_image.version;
    // A step that fails, reported with its status; absent keys are a
    // register not set up (no product key) or not yet saved (no Users).
    auto failed = [](const char* step, LSTATUS st) {
      Report(kEventRegisterUnreadable, std::string("load: ") + step + ": " + StatusText(st) + "; nothing loaded");
    };
    HKEY product = nullptr;
    LSTATUS st = RegOpenKeyA(HKEY_LOCAL_MACHINE, kProductKey, &product);
    if (st != ERROR_SUCCESS) {
      if (st != ERROR_FILE_NOT_FOUND) failed("cannot open the product key", st);
      return;
    }
    // Compatibility: the load is otherwise done with the product key here
    // and would close it; it is kept open instead, for the saves to come
    // (see m_hiveHolder), and a later load, of a collection made again,
    // takes its place. Nothing is read or written through it afterwards.
    m_hiveHolder.reset(product);
    HTRANSACTION txn = nullptr;
    if ((st = RegCreateTransaction(&txn)) != ERROR_SUCCESS) return failed("cannot start a transaction", st);
    const UniqueHTRANSACTION txnOwner(txn);  // only read: closing it ends the snapshot
    HKEY usersKey = nullptr;
    st = RegOpenKeyTransactedA(product, kUsersKey, 0, KEY_READ, &usersKey, txn, nullptr);
    if (st != ERROR_SUCCESS) {
      if (st != ERROR_FILE_NOT_FOUND) failed("cannot open the Users key", st);
      return;
    }
    const UniqueHKEY usersOwner(usersKey);

    // Four bytes, whatever the type; anything longer answers ERROR_MORE_DATA.
    DWORD count = 0;
    DWORD size = sizeof count;
    DWORD countType = REG_NONE;
    st = RegQueryValueExA(usersKey, kCountValue, nullptr, &countType, reinterpret_cast<BYTE*>(&count), &size);
    if (st != ERROR_SUCCESS) {
      // A key without "count" and without values is an empty register.
      DWORD any = 0;
      const LSTATUS info = RegQueryInfoKeyA(usersKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &any,
                                            nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_MORE_DATA) {
        Report(kEventRegisterUnreadable, "load: \"count\" is longer than four bytes; nothing loaded");
      } else if (st != ERROR_FILE_NOT_FOUND) {
        failed("cannot read \"count\"", st);
      } else if (info != ERROR_SUCCESS) {
        failed("cannot read the Users key", info);
      } else if (any != 0) {
        Report(kEventRegisterUnreadable, "load: the Users key holds " + std::to_string(any) +
                                             " values but no \"count\"; nothing loaded");
      }
      return;
    }
    uint64_t mtime = 0;
    DWORD values = 0;
    std::vector<StoredValue> stored;
    try {
      if (!LastWriteTime(usersKey, &mtime)) return failed("cannot read the Users key's last-write time", ERROR_BADDB);
      if ((st = ReadPositionalValues(usersKey, count, &stored, &m_image.pool, &values)) != ERROR_SUCCESS) {
        Report(kEventRegisterUnreadable, "load: reading the Users key's values failed at value " +
                                             std::to_string(values) + " (\"count\" is " + std::to_string(count) +
                                             "): " + StatusText(st) + "; nothing loaded");
        return;
      }
      Image& image = m_image;
      // Positions the image follows: those below the number of values the
      // key holds (so a damaged count or name costs no memory; a save
      // writes any position beyond when it gets there). Every list
      // position is among them: the list is shorter than the key's values.
      image.flags.assign(std::min<size_t>(values, stored.empty() ? 0 : stored.back().position + size_t{1}), 0);
      image.slots.resize(image.flags.size());
      // The list: the values below "count", in order, the gaps closed. A
      // list position is never beyond the value it loads from, so what the
      // key holds there has been seen when its entry is appended.
      size_t toList = 0, units = 0;
      for (const StoredValue& v : stored) {
        if (v.position >= count) continue;
        ++toList;
        units += v.size / 2;
      }
      users.ReserveLoaded(toList, units);
      image.stamps.reserve(toList);
      {
        // Held across the appends (each takes it again, which for the holder
        // costs no atomic operation). Nobody else can reach the collection yet.
        const CTavrikUserCollection::ObjectLock appending(&users);
        std::u16string sid;
        for (StoredValue& v : stored) {
          const bool listed = v.position < count;
          if (listed) LoadedText(std::string_view(image.pool).substr(v.offset, v.size), &sid);
          if (v.type == REG_BINARY && v.position < image.flags.size()) {
            image.flags[v.position] = kDisk;
            image.slots[v.position] = Image::Slot{v.offset, v.size};
          }
          if (!listed) continue;
          CComPtr<ITavrikUser> user;
          if (FAILED(CreateTavrikUser(sid, &user))) continue;
          // No duplicate test; the list takes its own reference.
          if (FAILED(users.AppendLoadedUser(user, sid))) continue;
          const size_t at = image.stamps.size();
          image.stamps.push_back(users.Stamps().back());
          if (at >= image.flags.size()) {  // cannot happen (one snapshot gives both); kept safe all the same
            image.flags.resize(at + 1, 0);
            image.slots.resize(at + 1);
          }
          const bool same = (image.flags[at] & kDisk) && IsStoredForm(image.Bytes(at), sid);
          if (!same) image.slots[at] = image.Put(StoredForm(sid.data(), sid.size()));
          image.flags[at] = static_cast<uint8_t>(kRead | kLocal | (same ? kDisk : 0));
        }
      }
      // Missing or unloadable positions below "count": the register is not
      // whole (a hand-made one with gaps included).
      if (image.stamps.size() < count) {
        Report(kEventRegisterUnreadable, "load: \"count\" is " + std::to_string(count) + " but " +
                                             std::to_string(image.stamps.size()) +
                                             " users could be loaded (the others are missing or unreadable)");
      }
      image.countOnDisk = countType == REG_DWORD && size == sizeof count;
      image.count = count;
      image.mtime = mtime;
      image.sidChanges = UserSidChangesAfterRead();
      image.CountUnknown();
      image.diskTrusted = true;
    } catch (const std::bad_alloc&) {
      m_image.Forget();  // what was appended stays listed; the next save writes it all
      Report(kEventRegisterUnreadable, "load: out of memory; " + std::to_string(users.Users().size()) +
                                           " users loaded");
    }
    ++m_image.version;
  }

  void Save(const CTavrikUserCollection& users) override {
    try {
      const uint64_t mine = ++t_saves;
      for (;;) {
        Plan plan;
        uint64_t version = 0;
        if (!Prepare(users, &plan, &version)) return;
        // Ask the entries the image does not know. Each one keeps a
        // reference of the save's own while it answers: its get_SID may
        // call back into the collection, which may remove (and release)
        // entries not yet read.
        AskEntries(users, &plan);
        // A save that started while ours was asking (a client called back
        // into the collection from an entry's get_SID) saw a newer list
        // and has already written it; ours would put the older one back.
        if (t_saves != mine) return;
        std::unique_lock lock(m_mu);
        m_idle.wait(lock, [this] { return !m_busy; });
        // A save in flight below us finished meanwhile and changed the
        // image: plan again against it.
        if (m_image.version != version) continue;
        m_busy = true;
        lock.unlock();
        Run(std::move(plan));
        return;
      }
    } catch (...) {
      // The register on disk stays as it was.
      Report(kEventSaveRolledBack, "save: out of memory; the register on disk is the last one saved");
    }
  }

 private:
  // Finds what the save has to ask: the first position whose entry
  // changed, where each later entry's SID can be taken from, and which
  // entries must be asked. False when there is nothing to plan with.
  bool Prepare(const CTavrikUserCollection& users, Plan* plan, uint64_t* version) {
    std::unique_lock lock(m_mu);
    m_idle.wait(lock, [this] { return !m_busy; });
    const Image& image = m_image;
    *version = image.version;
    const std::vector<uint64_t>& stamps = users.Stamps();
    const size_t n = users.Users().size();
    if (stamps.size() != n) return false;
    plan->n = n;
    plan->sidChanges = UserSidChangesAfterRead();
    const bool stable = plan->sidChanges == image.sidChanges;
    auto known = [&](size_t j) { return stable && (image.flags[j] & (kRead | kLocal)) == (kRead | kLocal); };
    const size_t same = std::min(n, image.stamps.size());
    size_t p = 0;
    while (p < same && stamps[p] == image.stamps[p]) ++p;
    plan->p = p;
    // Below p the entries are those the image has; ask those it does not
    // know, and rewrite those whose value is not on disk.
    if (!stable || image.unknown != 0) {
      for (size_t i = 0; i < p; ++i) {
        if (!known(i)) {
          plan->asked.push_back(Plan::Asked{i, true, false, false, {}});
        } else if (!(image.flags[i] & kDisk)) {
          plan->asked.push_back(Plan::Asked{i, false, true, true, std::string(image.Bytes(i))});
        }
      }
    }
    // From p on: entries moved down (found further on in the image, since
    // stamps increase along both lists) or new.
    plan->from.resize(n - p);
    plan->stamps.assign(stamps.begin() + static_cast<ptrdiff_t>(p), stamps.end());
    size_t j = p;
    for (size_t i = p; i < n; ++i) {
      while (j < image.stamps.size() && image.stamps[j] < stamps[i]) ++j;
      if (j < image.stamps.size() && image.stamps[j] == stamps[i] && known(j)) {
        plan->from[i - p] = j;
      } else {
        plan->from[i - p] = Plan::kAsk;
        plan->asked.push_back(Plan::Asked{i, true, false, false, {}});
      }
    }
    return true;
  }

  static void AskEntries(const CTavrikUserCollection& users, Plan* plan) {
    std::vector<CComPtr<IDispatch>> entries(plan->asked.size());
    for (size_t k = 0; k < entries.size(); ++k) {
      if (plan->asked[k].ask) entries[k] = users.Users()[plan->asked[k].position];
    }
    for (size_t k = 0; k < entries.size(); ++k) {
      Plan::Asked& a = plan->asked[k];
      if (!a.ask) continue;
      CComQIPtr<ITavrikUser> user(entries[k].p);
      CComBSTR sid;
      a.local = IsTavrikUserObject(entries[k]);
      if (user && SUCCEEDED(user->get_SID(&sid))) {
        a.answered = true;
        a.bytes = StoredForm(sid.m_str, sid.Length());
      }
    }
  }

  // Carries the plan out, on another thread while the apartment serves
  // other calls when the save serves a client's call, else right here.
  void Run(Plan plan) {
    int done = -1;
    if (ServingACall()) done = eventfd(0, EFD_CLOEXEC);
    int apartment = -1;
    if (done >= 0 && FAILED(CoGetApartmentFd(&apartment))) apartment = -1;
    if (done < 0 || apartment < 0) {
      if (done >= 0) close(done);
      Write(plan);
      return;
    }
    std::thread writer;
    try {
      writer = std::thread([this, &plan, done] {
        // Below the apartment's thread: the calls it serves meanwhile come
        // first when both want the processor.
        const auto self = static_cast<id_t>(gettid());
        setpriority(PRIO_PROCESS, self, std::min(19, getpriority(PRIO_PROCESS, self) + kWriterNice));
        Write(plan);
        const uint64_t one = 1;
        while (write(done, &one, sizeof one) < 0 && errno == EINTR) {
        }
      });
    } catch (...) {
      close(done);
      Write(plan);
      return;
    }
    for (;;) {
      // Calls already taken in (with the one this save serves, say) wait in
      // the apartment's queue, not on its descriptor: serve those first.
      CoPumpApartment();
      pollfd fds[2] = {{done, POLLIN, 0}, {apartment, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) break;
    }
    writer.join();
    close(done);
  }

  // The bytes the entry at `position` reports, as planned, into *bytes
  // (which may point into the image's pool); false for an entry that does
  // not answer (nothing is written for it).
  bool Desired(const Plan& plan, size_t position, size_t* askedAt, std::string_view* bytes) const {
    while (*askedAt < plan.asked.size() && plan.asked[*askedAt].position < position) ++*askedAt;
    if (*askedAt < plan.asked.size() && plan.asked[*askedAt].position == position) {
      const Plan::Asked& a = plan.asked[*askedAt];
      if (a.answered) *bytes = a.bytes;
      return a.answered;
    }
    const size_t j = position < plan.p ? position : plan.from[position - plan.p];
    *bytes = m_image.Bytes(j);
    return true;
  }

  // One registry transaction: "count" if it changed, then the values that
  // differ from the image (all of them when the image cannot be trusted),
  // committed at once when every write succeeded, else rolled back and
  // reported. A reader, or the next load after the server was killed at any
  // moment, finds the old register or the new one, never a "count" that
  // disagrees with the values. Updates the image after the commit, then
  // lets the next save go on.
  void Write(const Plan& plan) {
    bool committed = false;
    uint64_t mtime = 0;
    bool full = false;
    std::vector<uint8_t> written;  // per position: 1 written
    std::string failure;
    try {
      committed = Transact(plan, &mtime, &full, &written, &failure);
    } catch (...) {
      committed = false;
      failure = "out of memory";
    }
    if (!committed && !failure.empty()) {
      Report(kEventSaveRolledBack, "save of " + std::to_string(plan.n) + " users rolled back: " + failure +
                                       "; the register on disk is the last one saved");
    }
    std::lock_guard lock(m_mu);
    try {
      if (committed) {
        Update(plan, mtime, full, written);
      } else {
        m_image.diskTrusted = false;
      }
    } catch (...) {
      m_image.Forget();
    }
    ++m_image.version;
    m_busy = false;
    m_idle.notify_all();
  }

  // False when nothing was committed: *failure then says why, or is empty
  // when there is no product key (the register lives in memory only).
  bool Transact(const Plan& plan, uint64_t* mtime, bool* full, std::vector<uint8_t>* written,
                std::string* failure) {
    const Image& image = m_image;  // stable: no other save changes it while this one is busy
    auto fail = [failure](const std::string& step, LSTATUS st) {
      *failure = step + ": " + StatusText(st);
      return false;
    };
    HTRANSACTION txn = nullptr;
    LSTATUS st = RegCreateTransaction(&txn);
    if (st != ERROR_SUCCESS) return fail("cannot start a transaction", st);
    const UniqueHTRANSACTION txnOwner(txn);  // closing it uncommitted rolls every write back
    HKEY product = nullptr;
    st = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, kProductKey, 0, MAXIMUM_ALLOWED, &product, txn, nullptr);
    if (st == ERROR_FILE_NOT_FOUND) return false;  // never created here: that belongs to installation
    if (st != ERROR_SUCCESS) return fail("cannot open the product key", st);
    const UniqueHKEY productOwner(product);
    HKEY usersKey = nullptr;
    st = RegCreateKeyTransactedA(product, kUsersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                 &usersKey, nullptr, txn, nullptr);
    if (st != ERROR_SUCCESS) return fail("cannot create or open the Users key", st);
    const UniqueHKEY usersOwner(usersKey);
    // The image holds only if nobody wrote the key since our last commit.
    uint64_t before = 0;
    *full = !image.diskTrusted || !LastWriteTime(usersKey, &before) || before != image.mtime;
    const DWORD count = static_cast<DWORD>(plan.n);
    if (*full || !image.countOnDisk || image.count != count) {
      st = RegSetValueExA(usersKey, kCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
      if (st != ERROR_SUCCESS) return fail("cannot write \"count\"", st);
    }
    written->assign(plan.n, 0);
    // The first write that fails ends the save: nothing after it is written
    // and the transaction is rolled back.
    LSTATUS putFailed = ERROR_SUCCESS;
    size_t failedAt = 0;
    auto put = [&](size_t i, std::string_view bytes) {
      if (putFailed != ERROR_SUCCESS) return;
      char name[11];
      const LSTATUS r = RegSetValueExA(usersKey, PositionName(static_cast<DWORD>(i), name), 0, REG_BINARY,
                                       reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
      if (r == ERROR_SUCCESS) {
        (*written)[i] = 1;
      } else {
        putFailed = r;
        failedAt = i;
      }
    };
    auto onDisk = [&](size_t i, std::string_view bytes) {
      return !*full && i < image.flags.size() && (image.flags[i] & kDisk) && image.Bytes(i) == bytes;
    };
    size_t askedAt = 0;
    if (*full) {
      for (size_t i = 0; i < plan.n; ++i) {
        std::string_view bytes;
        if (Desired(plan, i, &askedAt, &bytes)) put(i, bytes);
      }
    } else {
      // Below p only the entries asked now can differ; from p on, any.
      for (const Plan::Asked& a : plan.asked) {
        if (a.position >= plan.p) break;
        if (a.answered && !onDisk(a.position, a.bytes)) put(a.position, a.bytes);
      }
      for (size_t i = plan.p; i < plan.n; ++i) {
        std::string_view bytes;
        if (Desired(plan, i, &askedAt, &bytes) && !onDisk(i, bytes)) put(i, bytes);
      }
    }
    if (putFailed != ERROR_SUCCESS) return fail("cannot write the value \"" + std::to_string(failedAt) + "\"", putFailed);
    if (!LastWriteTime(usersKey, mtime)) return fail("cannot read the Users key's last-write time", ERROR_BADDB);
    st = RegCommitTransaction(txn);
    if (st != ERROR_SUCCESS) return fail("the commit failed", st);  // the old register stays
    return true;
  }

  // The image after a committed save. Positions below p keep their entries;
  // from p on each position takes its entry's bytes (copied: a source
  // further on may still be needed as what that position holds on disk).
  void Update(const Plan& plan, uint64_t mtime, bool full, const std::vector<uint8_t>& written) {
    Image& image = m_image;
    const size_t n = plan.n;
    const size_t positions = std::max(n, image.flags.size());
    std::vector<Image::Slot> moved(n - plan.p);
    std::vector<uint8_t> movedFlags(n - plan.p, 0);
    size_t askedAt = 0;
    for (size_t i = plan.p; i < n; ++i) {
      std::string_view bytes;
      const bool answers = Desired(plan, i, &askedAt, &bytes);
      const size_t from = plan.from[i - plan.p];
      const bool local = from == Plan::kAsk ? plan.asked[askedAt].local : (image.flags[from] & kLocal);
      if (answers) {
        const bool onDisk = written[i] == 1 || (written[i] == 0 && !full);
        // An entry moved down brings its slot along; an answer now is copied in.
        moved[i - plan.p] = from == Plan::kAsk ? image.Put(bytes) : image.slots[from];
        movedFlags[i - plan.p] = static_cast<uint8_t>(kRead | (local ? kLocal : 0) | (onDisk ? kDisk : 0));
      } else if (i < image.flags.size()) {
        // Not answering: the position keeps what it holds.
        moved[i - plan.p] = image.slots[i];
        movedFlags[i - plan.p] = static_cast<uint8_t>(full ? 0 : image.flags[i] & kDisk);
      }
    }
    image.flags.resize(positions, 0);
    image.slots.resize(positions);
    for (size_t i = plan.p; i < n; ++i) {
      image.slots[i] = moved[i - plan.p];
      image.flags[i] = movedFlags[i - plan.p];
    }
    // Entries asked below p: their answers are what the value holds now.
    for (const Plan::Asked& a : plan.asked) {
      if (a.position >= plan.p) break;
      const size_t i = a.position;
      if (a.answered) {
        const bool onDisk = written[i] == 1 || (written[i] == 0 && !full);
        image.slots[i] = image.Put(a.bytes);
        image.flags[i] = static_cast<uint8_t>(kRead | (a.local ? kLocal : 0) | (onDisk ? kDisk : 0));
      } else {
        image.flags[i] = static_cast<uint8_t>(full ? 0 : image.flags[i] & kDisk);
      }
    }
    if (full) {
      // Written below p where known; beyond the list nothing is known.
      for (size_t i = 0; i < plan.p; ++i) {
        if ((image.flags[i] & kRead) && written[i] == 1) image.flags[i] |= kDisk;
        else if (written[i] != 0 || !(image.flags[i] & kRead)) image.flags[i] &= static_cast<uint8_t>(~kDisk);
      }
      for (size_t i = n; i < positions; ++i) image.flags[i] = 0;
    } else {
      for (size_t i = n; i < positions; ++i) image.flags[i] &= kDisk;  // no entry there any more
    }
    image.stamps.resize(n);
    std::copy(plan.stamps.begin(), plan.stamps.end(), image.stamps.begin() + static_cast<ptrdiff_t>(plan.p));
    image.countOnDisk = true;
    image.count = static_cast<DWORD>(n);
    image.mtime = mtime;
    image.sidChanges = plan.sidChanges;
    image.CountUnknown();
    image.Compact();
    image.diskTrusted = true;
  }

  // Saves begun on this thread; nested saves run on the thread of the one
  // they interrupt.
  static inline thread_local uint64_t t_saves = 0;

  std::mutex m_mu;
  std::condition_variable m_idle;
  bool m_busy = false;  // a save's write is in flight (guarded by m_mu)
  Image m_image;        // guarded by m_mu; stable while m_busy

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
