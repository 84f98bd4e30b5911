// The Win32 registry calls: handles, hives, transactions and the A/W forms.
//
// Ownership: the process-wide State owns the handle tables. A key handle owns
// a reference on its KeyObj, which owns a reference on its Hive (and on its
// Transaction, if any); a hive's file connection closes when the last key
// using it closes. Predefined keys are resolved afresh at every call and own
// nothing between calls.
//
// Locking: State::mu guards the tables only and is never held across SQLite
// work. Each hive's main connection is guarded by Hive::mu; each transaction's
// connections by Transaction::mu.
#include "platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/log.h"
#include "platform/base/machine_paths.h"
#include "platform/base/utf.h"
#include "platform/registry/hive.h"

namespace tavrik::registry {
namespace {

// ---- hives

struct Hive {
  std::string path;  // empty for a stand-in
  std::mutex mu;
  // Serves the operations outside transactions, one at a time, since a Session holds `mu` for its
  // whole life.
  std::unique_ptr<Conn> main;  // guarded by mu
  // A connection a finished transaction left idle, handed to the next one
  // instead of opening the file again (guarded by mu).
  std::unique_ptr<Conn> spare;
  // Makes Session::Start ignore a key's transaction: an in-memory database belongs to one
  // connection, so a second connection would not see its keys.
  bool standin = false;
};

// One transaction's use of one hive. Session::Start adds it on the first operation there and
// FinishTxn ends it. Members are destroyed in reverse order, so the connection goes before the
// reference on its hive.
struct TxnPart {
  std::shared_ptr<Hive> hive;
  std::unique_ptr<Conn> conn;
  // Keys whose last-write time this transaction already set.
  std::unordered_set<int64_t> touched;
};

// Shared by its handle and by the keys opened in it, so it can outlive RegCloseTransaction. It
// starts active with no parts, which means that no file is opened until a key in it is used.
struct Transaction {
  std::mutex mu;
  // Goes from true to false once, in FinishTxn, and is not set again. Session::Start then refuses
  // the keys that still refer to this transaction.
  bool active = true;                          // guarded by mu
  // At most one part per hive, in the order of first use, which is also the order in which
  // FinishTxn commits them.
  std::vector<std::unique_ptr<TxnPart>> parts;  // guarded by mu
};

// What a key handle stands for.
struct KeyObj {
  // Code that starts a Session must turn away `users_root` keys first, because Start dereferences
  // this pointer.
  std::shared_ptr<Hive> hive;  // null for the HKEY_USERS root
  // The default is the hive's root key. Resolve relies on it for the machine and user hives, and
  // EnterUserHive for the hive it enters.
  int64_t id = kRootKeyId;
  // Specific rights only; NormaliseAccess has already replaced the generic bits. CheckAccess
  // compares against this.
  REGSAM access = 0;
  std::shared_ptr<Transaction> txn;  // null outside a transaction
  bool users_root = false;
};

// Tables shared by all threads of the process. Key and transaction handles are separate maps fed
// by one counter, so a value that names a key cannot also name a transaction.
struct State {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<KeyObj>> keys;
  std::unordered_map<uintptr_t, std::shared_ptr<Transaction>> txns;
  // Weak, so the map does not keep a hive open: the keys and transaction parts do. An entry may
  // have expired, and readers must lock() it and expect null.
  std::map<std::string, std::weak_ptr<Hive>> hives;
  std::set<std::string> inherited;  // hive files open in the parent at fork()
  uintptr_t next = 0x1000;

  // The caller holds `mu`. Values run 0x1000, 0x1004, 0x1008 and so on. After 0x7FFFEFFC the next
  // one is 0x100000000, whose upper half of 1 is a form that IsPredefined rejects. The counter
  // does not go back, so a closed handle's value is not given out again by this State.
  uintptr_t NewHandleValue() {
    uintptr_t v = next;
    next += 4;
    // Stay clear of the predefined keys' range.
    if (next >= 0x7FFFF000u && next < 0x100000000ull) next = 0x100000000ull;
    return v;
  }
};

// A child of fork() starts with empty tables: what its parent had open stays
// untouched (and leaks) rather than being used or closed from two processes.
// The hives its parent had open are refused in the child: SQLite's lock
// bookkeeping for them came across the fork with the parent's locks missing,
// and a connection built on it would run without some of its locks. A child
// that execs starts clean.
State* g_state = nullptr;
// Guards both the creation of the State and the registration of the fork handlers, so that each
// happens once.
std::once_flag g_state_once;

// Taken by the forking thread, so that no other thread is halfway through changing the tables when
// the child receives its copy of them.
void LockBeforeFork() { g_state->mu.lock(); }
void UnlockInParent() { g_state->mu.unlock(); }
void ResetStateInChild() {
  State* old = g_state;  // its mutex stays locked: only this thread survives
  auto* fresh = new State;
  // Refusals are passed on: a hive that was open in the grandparent stays refused in a grandchild,
  // even if the process between them did not use it.
  fresh->inherited = old->inherited;
  for (const auto& [path, hive] : old->hives) {
    // An expired entry means that the hive and its connection were gone before the fork, so the
    // child may open that file itself.
    if (!hive.expired()) fresh->inherited.insert(path);
  }
  g_state = fresh;
}

State& S() {
  std::call_once(g_state_once, [] {
    // Must come before pthread_atfork: the handlers dereference g_state without checking it.
    g_state = new State;
    pthread_atfork(LockBeforeFork, UnlockInParent, ResetStateInChild);
  });
  return *g_state;
}

// ---- where the hives live

// users/ is sticky and writable by all, like /tmp: each user makes a folder
// of their own in it.
constexpr paths::FolderRule kUsersFolder{01777, paths::kAnyOwner, false, 0};

std::string UsersDir() { return paths::MachineRoot() + "/registry/users"; }

// The status of a system call on a hive's folder or file that failed with
// `err`. Missing and refused are outcomes the callers act on; anything
// else is logged with the call and the path.
LSTATUS FileFailure(const char* call, const std::string& path, int err) {
  // ENOTDIR counts as missing, since a path that runs through something other than a folder cannot
  // hold the file. EROFS counts as refused, because a read-only file system forbids creating but
  // not reading.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      log::SystemError(call, path, err);
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A folder fault that no hive may be used under: a link or a wrong owner in
// the way, or a root that is not an absolute path. Logged.
LSTATUS RefusedFolder(const paths::FolderError& e) {
  log::Error("registry: %s", e.text.c_str());
  // Only a relative root is a bad path; the other refused kinds are reported as a denial.
  return e.kind == paths::FolderError::kRelative ? ERROR_BAD_PATHNAME : ERROR_ACCESS_DENIED;
}

// Makes the registry's folders (the root and registry/ 0755, users/ 1777)
// as far as this process may. What it may not make is left to the checks
// of the hive file that follow (which find it missing: a process that may
// not set up the machine's state reads a stand-in).
LSTATUS PrepareFolders() {
  paths::FolderError e;
  if (SUCCEEDED(paths::EnsureFolder(UsersDir(), kUsersFolder, &e))) return ERROR_SUCCESS;
  if (e.kind == paths::FolderError::kUnsafe || e.kind == paths::FolderError::kRelative) return RefusedFolder(e);
  return ERROR_SUCCESS;
}

// Makes sure the hive file exists (creating it with `mode` when `create`).
// ERROR_FILE_NOT_FOUND: it does not exist and cannot or may not be created.
LSTATUS EnsureHiveFile(const std::string& file, mode_t mode, bool create) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the file's place is not a regular file and
  // gives ERROR_ACCESS_DENIED.
  if (lstat(file.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (errno != ENOENT) return FileFailure("stat", file, errno);
  if (!create) return ERROR_FILE_NOT_FOUND;
  // O_CREAT with O_EXCL lets exactly one of several processes create the file; the others get
  // EEXIST and are handled below.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd >= 0) {
    // The umask cuts the mode given to open(). With a umask of 077 a 0644 machine hive would come
    // out as 0600, and other users could not read it.
    fchmod(fd, mode);
    close(fd);
    return ERROR_SUCCESS;
  }
  // Someone else created the file after the lstat above, which is as good as having created it
  // here.
  if (errno == EEXIST) return ERROR_SUCCESS;
  LSTATUS s = FileFailure("open", file, errno);
  return s == ERROR_ACCESS_DENIED ? ERROR_FILE_NOT_FOUND : s;
}

std::string MachineHiveFile() { return paths::MachineRoot() + "/registry/machine.db"; }

LSTATUS MachineHivePath(std::string* file) {
  LSTATUS st = PrepareFolders();
  if (st != ERROR_SUCCESS) return st;
  *file = MachineHiveFile();
  // Readable by all, writable by the owner: a process of another user can read machine settings
  // but not change the file.
  return EnsureHiveFile(*file, 0644, true);
}

// The user's own folder must be a real folder owned by that user, so that
// nobody else can have planted the hive or its WAL files.
LSTATUS UserHivePath(uid_t uid, bool create, std::string* file) {
  // The shared folders are set up only when the caller may create; looking for a hive otherwise
  // leaves the disk as it is.
  if (create) {
    LSTATUS st = PrepareFolders();
    if (st != ERROR_SUCCESS) return st;
  }
  const std::string dir = UsersDir() + "/" + std::to_string(uid);
  const paths::FolderRule own{0700, uid, false, 0};
  paths::FolderError e;
  if (FAILED(paths::OpenFolder(dir, own, create, nullptr, &e))) {
    switch (e.kind) {
      case paths::FolderError::kMissing:
        return ERROR_FILE_NOT_FOUND;
      case paths::FolderError::kNotFolder:
        // A non-folder at the user's own path blocks it and is refused. If an earlier part of the
        // path is no folder, there can be no hive below it, so it is simply missing.
        return e.at == dir ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
      case paths::FolderError::kSystem: {
        const LSTATUS s = FileFailure(e.call, e.at, e.err);
        // A folder this process may not make: the hive is missing for it.
        return create && s == ERROR_ACCESS_DENIED && std::strcmp(e.call, "mkdir") == 0 ? ERROR_FILE_NOT_FOUND : s;
      }
      default:
        return RefusedFolder(e);
    }
  }
  *file = dir + "/user.db";
  return EnsureHiveFile(*file, 0600, create);
}

LSTATUS NewStandin(bool machine, std::shared_ptr<Hive>* out) {
  auto h = std::make_shared<Hive>();
  h->standin = true;
  LSTATUS st = Conn::Open(std::string(), machine, &h->main);
  if (st != ERROR_SUCCESS) return st;
  *out = std::move(h);
  return ERROR_SUCCESS;
}

// The hive in `file` when this process already has it open.
std::shared_ptr<Hive> OpenedHive(const std::string& file) {
  State& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.hives.find(file);
  // Null stands both for a file not opened so far and for one whose last user has gone.
  return it == s.hives.end() ? nullptr : it->second.lock();
}

// The hive in `file`, shared with every other user of it in this process.
LSTATUS OpenHive(const std::string& file, bool machine, std::shared_ptr<Hive>* out) {
  // State::mu is taken twice with Conn::Open in between, because SQLite work must not run under
  // it. Two threads can therefore both open the file, and the second look at the map decides whose
  // hive is kept.
  State& s = S();
  {
    std::lock_guard lk(s.mu);
    // Refused for the whole life of a forked child; `inherited` is not emptied again short of an
    // exec.
    if (s.inherited.count(file) != 0) return ERROR_REGISTRY_IO_FAILED;
    auto it = s.hives.find(file);
    if (it != s.hives.end()) {
      if (auto h = it->second.lock()) {
        *out = std::move(h);
        return ERROR_SUCCESS;
      }
    }
  }
  auto h = std::make_shared<Hive>();
  h->path = file;
  LSTATUS st = Conn::Open(file, machine, &h->main);
  if (st == ERROR_FILE_NOT_FOUND) return NewStandin(machine, out);  // a file not yet set up, which we may not write
  if (st != ERROR_SUCCESS) return st;
  std::lock_guard lk(s.mu);
  // Adds an empty entry for a new path. Locking that gives null, just as for a hive that was
  // closed, so both cases go on to store `h`.
  auto& slot = s.hives[file];
  // `h` was declared before `lk`, so the hive that lost the race closes its connection after
  // State::mu has been released.
  if (auto other = slot.lock()) {
    *out = std::move(other);  // another thread was quicker; use its connection
    return ERROR_SUCCESS;
  }
  // The table takes a weak reference; the strong one goes to the caller, whose key keeps the hive
  // open.
  slot = h;
  *out = std::move(h);
  return ERROR_SUCCESS;
}

LSTATUS MachineHive(std::shared_ptr<Hive>* out) {
  // An open hive needs none of the folder and file checks below.
  if (auto open = OpenedHive(MachineHiveFile())) {
    *out = std::move(open);
    return ERROR_SUCCESS;
  }
  std::string file;
  LSTATUS st = MachineHivePath(&file);
  if (st == ERROR_FILE_NOT_FOUND) return NewStandin(true, out);
  if (st != ERROR_SUCCESS) return st;
  return OpenHive(file, true, out);
}

LSTATUS UserHive(uid_t uid, bool create, std::shared_ptr<Hive>* out) {
  std::string file;
  // There is no shortcut for an open hive as in MachineHive: the folder and its owner are checked
  // at each call, also when the hive is open already.
  LSTATUS st = UserHivePath(uid, create, &file);
  if (st == ERROR_FILE_NOT_FOUND && create) return NewStandin(false, out);
  if (st != ERROR_SUCCESS) return st;
  return OpenHive(file, false, out);
}

// ---- access rights

constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

// Turns a requested mask into specific rights. Unknown bits are dropped and generic ones expanded:
// GENERIC_READ alone becomes KEY_READ. MAXIMUM_ALLOWED depends on the hive, KEY_ALL_ACCESS when
// writable and KEY_READ when not. `writable` limits nothing else, so callers must refuse explicit
// write rights themselves.
REGSAM NormaliseAccess(REGSAM sam, bool writable) {
  REGSAM r = sam & (KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER);
  if (sam & GENERIC_READ) r |= KEY_READ;
  if (sam & GENERIC_WRITE) r |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) r |= KEY_EXECUTE;
  if (sam & GENERIC_ALL) r |= KEY_ALL_ACCESS;
  if (sam & MAXIMUM_ALLOWED) r |= writable ? KEY_ALL_ACCESS : KEY_READ;
  return r;
}

// Recognises the four predefined values whether widened to 64 bits with zeros or with the sign
// bit: 0x80000002 and 0xFFFFFFFF80000002 both give which = 2. Anything from 0x80000004 up is
// treated as an ordinary handle. `*which` is left unset when the result is false.
bool IsPredefined(HKEY h, int* which) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  const uint32_t low = static_cast<uint32_t>(v);
  const bool form_ok = (v >> 32) == 0 || (v >> 32) == 0xFFFFFFFFu;
  if (!form_ok || low < 0x80000000u || low > 0x80000003u) return false;
  *which = static_cast<int>(low - 0x80000000u);
  return true;
}

// ---- sessions: the connection an operation on a key goes through

class Session {
 public:
  // Chooses connection and lock for one operation. The lock order is Transaction::mu, then
  // Hive::mu, and FinishTxn follows it too. The object keeps raw pointers, so `k` or a copy of it
  // must outlive the session, and conn() may be used only after Start has succeeded.
  LSTATUS Start(const KeyObj& k) {
    if (k.txn && !k.hive->standin) {
      lock_ = std::unique_lock(k.txn->mu);
      // Checked under the transaction's lock, so the transaction cannot be finished by another
      // thread while this operation runs.
      if (!k.txn->active) return ERROR_TRANSACTION_NOT_ACTIVE;
      for (auto& p : k.txn->parts) {
        if (p->hive == k.hive) part_ = p.get();
      }
      if (part_ == nullptr) {
        auto p = std::make_unique<TxnPart>();
        p->hive = k.hive;
        {
          std::lock_guard hive_lock(k.hive->mu);
          // Leaves `spare` null, so two transactions cannot end up with the same connection. The
          // hive's lock is needed just for this move.
          p->conn = std::move(k.hive->spare);
        }
        if (!p->conn) {
          LSTATUS st = Conn::Open(k.hive->path, false, &p->conn);  // an existing hive: nothing created
          if (st != ERROR_SUCCESS) return st;
        }
        // The part is recorded only once it has a connection. A failed open leaves nothing behind,
        // and the next operation tries again.
        part_ = p.get();
        k.txn->parts.push_back(std::move(p));
      }
      conn_ = part_->conn.get();
    } else {
      // lock_ is a member, so the hive stays locked until the Session is destroyed, not just until
      // Start returns.
      lock_ = std::unique_lock(k.hive->mu);
      conn_ = k.hive->main.get();
    }
    return ERROR_SUCCESS;
  }
  Conn& conn() { return *conn_; }
  bool in_txn() const { return part_ != nullptr; }
  // in_txn() tells the connection that this write is one step of a larger transaction, whose
  // commit is left to FinishTxn.
  LSTATUS Begin(bool single = false) { return conn_->BeginWrite(in_txn(), single); }
  LSTATUS End(LSTATUS st) { return conn_->EndWrite(in_txn(), st); }
  // Sets the key's last-write time; inside a transaction once per key.
  LSTATUS Touch(int64_t key) {
    // insert() reports false in `second` when the key was there before. Setting ten values on one
    // key in a transaction thus writes its time once; outside a transaction each write sets it.
    if (part_ != nullptr && !part_->touched.insert(key).second) return ERROR_SUCCESS;
    return conn_->Touch(key);
  }
  // After a failed lookup: a deleted starting key explains it better.
  LSTATUS Explain(int64_t key, LSTATUS st) {
    // Only the two "nothing there" results are ambiguous. Real errors and success pass through
    // without another query.
    if (st != ERROR_FILE_NOT_FOUND && st != ERROR_NO_MORE_ITEMS) return st;
    LSTATUS alive = conn_->KeyAlive(key);
    return alive == ERROR_SUCCESS ? st : alive;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  Conn* conn_ = nullptr;
  TxnPart* part_ = nullptr;
};

// ---- handles

LSTATUS ClassesRootId(const std::shared_ptr<Hive>& hive, int64_t* id) {
  // Works on the main connection under Hive::mu without a Session, so the caller must not hold
  // that lock already.
  std::lock_guard lk(hive->mu);
  Conn& c = *hive->main;
  int64_t sw = 0;
  LSTATUS st = c.FindChild(kRootKeyId, FoldName(u"SOFTWARE"), &sw);
  if (st == ERROR_SUCCESS) {
    st = c.FindChild(sw, FoldName(u"Classes"), id);
    if (st == ERROR_SUCCESS) return st;
  }
  // Creation is tried only when a key is missing and the hive can be written; in a read-only hive
  // the missing status is the answer.
  if (st != ERROR_FILE_NOT_FOUND || c.read_only()) return st;
  // Created with the machine hive's first writer; recreated if someone removed it.
  st = c.BeginWrite(false);
  if (st != ERROR_SUCCESS) return st;
  // Looked up again because another process may have created either key between the first look and
  // the write lock. Each one is inserted only if it is still missing.
  st = c.FindChild(kRootKeyId, FoldName(u"SOFTWARE"), &sw);
  if (st == ERROR_FILE_NOT_FOUND) st = c.InsertKey(kRootKeyId, u"SOFTWARE", nullptr, false, &sw);
  if (st == ERROR_SUCCESS) {
    st = c.FindChild(sw, FoldName(u"Classes"), id);
    if (st == ERROR_FILE_NOT_FOUND) st = c.InsertKey(sw, u"Classes", nullptr, false, id);
  }
  // All outcomes after BeginWrite pass through here, failed ones included, so the write is closed
  // either way.
  return c.EndWrite(false, st);
}

// Turns a handle into the key it stands for. Predefined handles build a new KeyObj, opening the
// hive if needed, and do so before State::mu is taken: OpenHive locks that mutex itself, and it is
// not recursive.
LSTATUS Resolve(HKEY h, std::shared_ptr<KeyObj>* out) {
  int which = 0;
  if (IsPredefined(h, &which)) {
    auto k = std::make_shared<KeyObj>();
    // Full rights, so CheckAccess does not refuse a predefined key.
    k->access = KEY_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;
    LSTATUS st = ERROR_SUCCESS;
    switch (which) {
      case 0:  // HKEY_CLASSES_ROOT
        st = MachineHive(&k->hive);
        if (st == ERROR_SUCCESS) st = ClassesRootId(k->hive, &k->id);
        break;
      case 1:  // HKEY_CURRENT_USER
        // The process's own hive, hence `create` is true and a first use sets up the folder and
        // the file.
        st = UserHive(geteuid(), true, &k->hive);
        break;
      case 2:  // HKEY_LOCAL_MACHINE
        st = MachineHive(&k->hive);
        break;
      default:  // HKEY_USERS
        k->users_root = true;
        break;
    }
    if (st != ERROR_SUCCESS) return st;
    *out = std::move(k);
    return ERROR_SUCCESS;
  }
  State& s = S();
  // The reference is copied under the lock, so the KeyObj stays alive for this call even if
  // another thread closes the handle meanwhile.
  std::lock_guard lk(s.mu);
  auto it = s.keys.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.keys.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// The table becomes an owner of the key until RegCloseKey. This takes State::mu, so it is called
// after the operation's Session has ended.
HKEY NewKeyHandle(std::shared_ptr<KeyObj> k) {
  State& s = S();
  std::lock_guard lk(s.mu);
  uintptr_t v = s.NewHandleValue();
  s.keys.emplace(v, std::move(k));
  return reinterpret_cast<HKEY>(v);
}

// A null handle fails like an unknown one, as handle values start above zero. A transaction that
// was committed or rolled back still resolves until its handle is closed; its `active` flag is
// what stops further use.
LSTATUS ResolveTxn(HTRANSACTION h, std::shared_ptr<Transaction>* out) {
  State& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.txns.find(reinterpret_cast<uintptr_t>(h));
  if (it == s.txns.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// ---- paths

LSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  // Results are views into `path` and do not outlive it. A leading backslash is an error, while
  // doubled and trailing ones are skipped, so the parts are never empty.
  parts->clear();
  if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
  size_t i = 0;
  // The position may equal the size: that last pass finds no backslash and an empty component,
  // pushes nothing and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find(u'\\', i);
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) {
      if (j - i > REG_MAX_KEY_NAME) return ERROR_INVALID_PARAMETER;
      parts->push_back(path.substr(i, j - i));
    }
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

// "S-1-22-1-<uid>" (any case of the S) names the hive of that Unix user.
bool ParseUserSid(std::u16string_view name, uid_t* uid) {
  constexpr std::u16string_view kPrefix = u"-1-22-1-";
  // The prefix has 8 characters and the S is one more, so a name needs at least 10 to leave room
  // for a digit. This also keeps the index and substr calls below in range.
  if (name.size() <= kPrefix.size() + 1 || (name[0] != u'S' && name[0] != u's')) return false;
  if (name.substr(1, kPrefix.size()) != kPrefix) return false;
  std::u16string_view digits = name.substr(1 + kPrefix.size());
  // One spelling per uid: `S-1-22-1-1000` is accepted, `S-1-22-1-01000` is not. Ten digits are
  // enough for a 32-bit number and cannot overflow the 64-bit sum.
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == u'0')) return false;
  uint64_t v = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
  }
  // 4294967294 is the largest uid taken. The next value is (uid_t)-1, which Unix calls use to mean
  // "no user".
  if (v > 0xFFFFFFFEull) return false;
  *uid = static_cast<uid_t>(v);
  return true;
}

// Finds the users by reading the folder anew at each call, so hives that other processes made show
// up. If the folder cannot be opened the list is empty.
std::vector<uid_t> ListUserHives() {
  std::vector<uid_t> uids;
  int fd = -1;
  paths::FolderError e;
  if (FAILED(paths::OpenFolder(UsersDir(), kUsersFolder, false, &fd, &e))) {
    // Called for its log entry; the status is dropped because this function has no way to return
    // one.
    if (e.kind == paths::FolderError::kUnsafe || e.kind == paths::FolderError::kRelative) RefusedFolder(e);
    return uids;
  }
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(fd);
    return uids;
  }
  while (dirent* entry = readdir(d)) {
    // The folder name is run through ParseUserSid so that listing and opening agree on what a uid
    // looks like. `.`, `..`, `abc` and `0100` all drop out here.
    std::u16string name = u"S-1-22-1-" + Utf8ToUtf16(entry->d_name);
    uid_t uid;
    if (!ParseUserSid(name, &uid)) continue;
    struct stat st{};
    const std::string file = std::string(entry->d_name) + "/user.db";
    // Looked up relative to the folder that is already open and without following a link. A user's
    // folder that holds no regular user.db is not listed.
    if (fstatat(dirfd(d), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) uids.push_back(uid);
  }
  closedir(d);
  // readdir promises no order, but EnumKeyW picks entries by index and needs the same order at
  // each call. The order is numeric: 9 comes before 10.
  std::sort(uids.begin(), uids.end());
  return uids;
}

std::u16string UserSidName(uid_t uid) { return u"S-1-22-1-" + Utf8ToUtf16(std::to_string(uid)); }

// Under HKEY_USERS the first component picks the hive; the rest is a path in it.
LSTATUS EnterUserHive(const KeyObj& users, std::vector<std::u16string_view>* parts, bool create,
                      std::shared_ptr<KeyObj>* base) {
  uid_t uid;
  // A name that is no valid SID is reported as a missing key. `parts` must not be empty here; both
  // callers see to that.
  if (!ParseUserSid(parts->front(), &uid)) return ERROR_FILE_NOT_FOUND;
  auto k = std::make_shared<KeyObj>();
  LSTATUS st = UserHive(uid, create && uid == geteuid(), &k->hive);
  if (st != ERROR_SUCCESS) return st;
  // The rights and the transaction of the HKEY_USERS handle carry over to the hive's root, from
  // which the caller walks the remaining components.
  k->access = users.access;
  k->txn = users.txn;
  parts->erase(parts->begin());
  *base = std::move(k);
  return ERROR_SUCCESS;
}

// ---- operations on UTF-16 names

LSTATUS OpenW(const KeyObj& from, std::u16string_view sub, REGSAM sam, std::shared_ptr<Transaction> txn,
              std::shared_ptr<KeyObj>* out) {
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  // Keeps the entered hive's root key alive while `base` points at it.
  std::shared_ptr<KeyObj> entered;
  const KeyObj* base = &from;
  if (from.users_root) {
    // Opening HKEY_USERS with an empty name gives another root key, without a hive and with
    // MAXIMUM_ALLOWED reduced to reading.
    if (parts.empty()) {
      auto k = std::make_shared<KeyObj>();
      k->users_root = true;
      k->access = NormaliseAccess(sam, false);
      k->txn = txn;
      *out = std::move(k);
      return ERROR_SUCCESS;
    }
    st = EnterUserHive(from, &parts, false, &entered);
    if (st != ERROR_SUCCESS) return st;
    base = entered.get();
  }
  // The copy takes the transaction chosen by the caller, which may differ from the one on the
  // handle. It must be declared before `s`, whose lock and pointers lie in objects that it keeps
  // alive.
  KeyObj probe = *base;
  probe.txn = txn;
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  int64_t id = base->id;
  for (auto part : parts) {
    st = s.conn().FindChild(id, FoldName(part), &id);
    if (st != ERROR_SUCCESS) return id == base->id ? s.Explain(id, st) : st;
  }
  // FindChild has vouched for a key reached by name; a key named by its handle alone may have been
  // deleted in the meantime.
  if (parts.empty() && (st = s.conn().KeyAlive(id)) != ERROR_SUCCESS) return st;
  const bool writable = !s.conn().read_only();
  // A write right asked for by name fails at open time on a read-only hive, so a handle does not
  // promise a write that cannot happen.
  if ((sam & (kWriteRights | GENERIC_WRITE | GENERIC_ALL)) != 0 && !writable) return ERROR_ACCESS_DENIED;
  auto k = std::make_shared<KeyObj>();
  k->hive = base->hive;
  k->id = id;
  k->access = NormaliseAccess(sam, writable);
  k->txn = std::move(txn);
  *out = std::move(k);
  return ERROR_SUCCESS;
}

LSTATUS CreateW(const KeyObj& from, std::u16string_view sub, const std::u16string* klass, DWORD options, REGSAM sam,
                std::shared_ptr<Transaction> txn, std::shared_ptr<KeyObj>* out, DWORD* disposition) {
  if (options & ~(REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK)) {
    return ERROR_INVALID_PARAMETER;  // symbolic links are not supported
  }
  // Applies to the keys this call creates. An existing key is opened as it is, whichever kind was
  // asked for.
  const bool want_volatile = (options & REG_OPTION_VOLATILE) != 0;
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  std::shared_ptr<KeyObj> entered;
  const KeyObj* base = &from;
  if (from.users_root) {
    if (parts.empty()) return ERROR_ACCESS_DENIED;  // HKEY_USERS itself holds only hives
    // Passing true lets the first key that a user creates under their own SID set up their hive.
    st = EnterUserHive(from, &parts, true, &entered);
    if (st != ERROR_SUCCESS) return st;
    base = entered.get();
  }
  KeyObj probe = *base;
  probe.txn = txn;
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  Conn& c = s.conn();

  // Most calls find every component; walk without writing first.
  int64_t id = base->id;
  // This walk stops at the first missing component without taking the write lock, so opening
  // existing keys does not wait for other writers.
  size_t found = 0;
  for (; found < parts.size(); ++found) {
    int64_t child = 0;
    st = c.FindChild(id, FoldName(parts[found]), &child);
    if (st == ERROR_FILE_NOT_FOUND) break;
    if (st != ERROR_SUCCESS) return st;
    id = child;
  }
  DWORD disp = REG_OPENED_EXISTING_KEY;
  if (found == parts.size()) {
    if ((st = c.KeyAlive(id)) != ERROR_SUCCESS) return st;
    if ((sam & (kWriteRights | GENERIC_WRITE | GENERIC_ALL)) != 0 && c.read_only()) return ERROR_ACCESS_DENIED;
  } else {
    if ((st = s.Begin()) != ERROR_SUCCESS) return st;
    // Walk again under the write lock: another writer may have changed things.
    id = base->id;
    // Index of the first component to create, counted afresh under the lock. With two of four
    // present it stops at 2 and the insert loop runs for 2 and 3; with all present it reaches 4
    // and nothing is inserted.
    size_t i = 0;
    for (; i < parts.size() && st == ERROR_SUCCESS; ++i) {
      int64_t child = 0;
      st = c.FindChild(id, FoldName(parts[i]), &child);
      if (st == ERROR_FILE_NOT_FOUND) {
        st = ERROR_SUCCESS;
        break;
      }
      id = child;
    }
    if (st == ERROR_SUCCESS && i < parts.size()) {
      bool parent_volatile = false;
      st = c.KeyVolatile(id, &parent_volatile);
      // Would leave a lasting key without its parent once the volatile one goes. Keys further down
      // need no check, as they are created with the same flag.
      if (st == ERROR_SUCCESS && parent_volatile && !want_volatile) st = ERROR_CHILD_MUST_BE_VOLATILE;
      if (st == ERROR_SUCCESS) st = s.Touch(id);
      for (; i < parts.size() && st == ERROR_SUCCESS; ++i) {
        const bool last = i + 1 == parts.size();
        // `id` moves on to the key just made, which becomes the parent of the next one. Keys in
        // between get no class.
        st = c.InsertKey(id, parts[i], last ? klass : nullptr, want_volatile, &id);
      }
      disp = REG_CREATED_NEW_KEY;
    } else if (st == ERROR_SUCCESS) {
      st = c.KeyAlive(id);
    }
    // The session may be inside a transaction, in which case the new keys become visible to others
    // only when RegCommitTransaction commits.
    if ((st = s.End(st)) != ERROR_SUCCESS) return st;
  }
  auto k = std::make_shared<KeyObj>();
  k->hive = base->hive;
  k->id = id;
  k->access = NormaliseAccess(sam, !c.read_only());
  k->txn = std::move(txn);
  *out = std::move(k);
  if (disposition != nullptr) *disposition = disp;
  return ERROR_SUCCESS;
}

// Finds the key `sub` names below `from`, and its parent.
LSTATUS Walk(Session& s, const KeyObj& from, const std::vector<std::u16string_view>& parts, int64_t* id,
             int64_t* parent) {
  // `up` trails one step behind `cur`. For `A\B` the result is B's id with A's as the parent; for
  // an empty path the parent stays 0.
  int64_t cur = from.id, up = 0;
  for (auto part : parts) {
    up = cur;
    LSTATUS st = s.conn().FindChild(cur, FoldName(part), &cur);
    // Explain applies when the failing lookup started at the handle's key, the one id that was not
    // looked up just now.
    if (st != ERROR_SUCCESS) return up == from.id ? s.Explain(up, st) : st;
  }
  *id = cur;
  *parent = up;
  return ERROR_SUCCESS;
}

LSTATUS DeleteKeyW(const KeyObj& from, std::u16string_view sub, std::shared_ptr<Transaction> txn, bool tree) {
  std::vector<std::u16string_view> parts;
  LSTATUS st = SplitPath(sub, &parts);
  if (st != ERROR_SUCCESS) return st;
  // Comes before the copy and the Session, since this kind of key has no hive.
  if (from.users_root) return ERROR_ACCESS_DENIED;  // hives are not deleted through HKEY_USERS
  KeyObj probe = from;
  // `probe` now holds this function's reference on the transaction. It outlives `s`, so the mutex
  // that the session has locked still exists when it is unlocked.
  probe.txn = std::move(txn);
  Session s;
  if ((st = s.Start(probe)) != ERROR_SUCCESS) return st;
  Conn& c = s.conn();
  if (tree && parts.empty()) {
    // Everything below the key goes, the key stays.
    constexpr REGSAM kNeed = KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE;
    // Emptying a key reads its subkeys and values as well as deleting them, so the handle needs
    // all three rights together.
    if ((from.access & kNeed) != kNeed) return ERROR_ACCESS_DENIED;
    if ((st = c.KeyAlive(from.id)) != ERROR_SUCCESS) return st;
    if ((st = s.Begin()) != ERROR_SUCCESS) return st;
    st = c.ClearKey(from.id);
    if (st == ERROR_SUCCESS) st = s.Touch(from.id);
    return s.End(st);
  }
  // Look before taking the write lock: a missing key reads as missing even
  // where nothing may be written, and without waiting for other writers.
  int64_t id = 0, parent = 0;
  if ((st = Walk(s, from, parts, &id, &parent)) != ERROR_SUCCESS) return st;
  if ((st = s.Begin()) != ERROR_SUCCESS) return st;
  // Repeated under the write lock: the key may have been deleted, or deleted and made again under
  // another id, since the first walk.
  st = Walk(s, from, parts, &id, &parent);
  if (st == ERROR_SUCCESS && parts.empty()) st = c.ParentOf(id, &parent);  // the handle's own key
  if (st == ERROR_SUCCESS && id == kRootKeyId) st = ERROR_ACCESS_DENIED;
  if (st == ERROR_SUCCESS && !tree) {
    // Without `tree` a key that has subkeys is refused and left as it was; with it the question is
    // not asked and the key goes together with what lies below.
    bool children = false;
    st = c.HasChildren(id, &children);
    if (st == ERROR_SUCCESS && children) st = ERROR_ACCESS_DENIED;
  }
  if (st == ERROR_SUCCESS) st = c.DeleteKey(id);
  // Losing a subkey changes the parent, so its time moves. This comes after the deletion, as a
  // failed deletion must leave the parent's time alone.
  if (st == ERROR_SUCCESS && parent != 0) st = s.Touch(parent);
  return s.End(st);
}

LSTATUS CheckAccess(const KeyObj& k, REGSAM need) {
  // All the bits in `need` must be present; having some of them is not enough.
  return (k.access & need) == need ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS QueryValueW(const KeyObj& k, std::u16string_view name, DWORD* type, std::string* data) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  // The HKEY_USERS root has subkeys but no values, and no hive to ask. The access check above
  // still comes first.
  if (k.users_root) return ERROR_FILE_NOT_FOUND;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  st = s.conn().GetValue(k.id, FoldName(name), type, data);
  // A missing value on a deleted key is reported as the deleted key.
  return s.Explain(k.id, st);
}

LSTATUS SetValueW(const KeyObj& k, std::u16string_view name, DWORD type, const void* data, size_t size) {
  LSTATUS st = CheckAccess(k, KEY_SET_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_ACCESS_DENIED;
  // The limit is in UTF-16 units, also for the A form, whose name was converted before it got
  // here.
  if (name.size() > REG_MAX_VALUE_NAME) return ERROR_INVALID_PARAMETER;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  // The time stamp goes first: should the value write then fail, a newer
  // stamp is all that remains, so no savepoint is needed around the two.
  if ((st = s.Begin(true)) != ERROR_SUCCESS) return st;
  // In a transaction this does nothing from the second write to the same key onwards.
  st = s.Touch(k.id);
  if (st == ERROR_SUCCESS) st = s.conn().SetValue(k.id, name, type, data, size);
  return s.End(st);
}

LSTATUS DeleteValueW(const KeyObj& k, std::u16string_view name) {
  LSTATUS st = CheckAccess(k, KEY_SET_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_ACCESS_DENIED;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  DWORD type;
  std::string data;
  // Looks first, so that deleting a missing value reports it without taking the write lock. Type
  // and data are thrown away.
  if ((st = s.Explain(k.id, s.conn().GetValue(k.id, FoldName(name), &type, &data))) != ERROR_SUCCESS) return st;
  if ((st = s.Begin()) != ERROR_SUCCESS) return st;
  // Another writer may have removed the value since the look above, so the status counts again and
  // the time is touched only after a real deletion.
  st = s.Explain(k.id, s.conn().DeleteValue(k.id, FoldName(name)));
  if (st == ERROR_SUCCESS) st = s.Touch(k.id);
  return s.End(st);
}

LSTATUS EnumKeyW(const KeyObj& k, DWORD index, SubkeyRecord* rec) {
  LSTATUS st = CheckAccess(k, KEY_ENUMERATE_SUB_KEYS);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) {
    // The list is rebuilt for each index. A hive that appears or goes between two calls can
    // therefore shift the entries that follow it.
    std::vector<uid_t> uids = ListUserHives();
    if (index >= uids.size()) return ERROR_NO_MORE_ITEMS;
    rec->name = UserSidName(uids[index]);
    rec->klass.clear();
    // These entries carry neither a class nor a time, so the record's old contents are overwritten
    // with empty ones.
    rec->mtime = 0;
    return ERROR_SUCCESS;
  }
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  return s.Explain(k.id, s.conn().EnumSubkey(k.id, index, rec));
}

LSTATUS EnumValueW(const KeyObj& k, DWORD index, ValueRecord* rec) {
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  if (k.users_root) return ERROR_NO_MORE_ITEMS;
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  return s.Explain(k.id, s.conn().EnumValue(k.id, index, rec));
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::u16string U16FromBytes(const std::string& bytes) {
  // Rounds down: 5 bytes give 2 units and the odd last byte is ignored, so the copy below cannot
  // read past the data.
  std::u16string s(bytes.size() / 2, u'\0');
  if (!s.empty()) memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Value data as the A form hands it out: text types in UTF-8.
std::string AnsiData(DWORD type, const std::string& raw) {
  return IsStringType(type) ? Utf16ToUtf8(U16FromBytes(raw)) : raw;
}

// Lengths in the A form: UTF-8 bytes.
LSTATUS QueryInfoW(const KeyObj& k, bool ansi, KeyInfoRecord* info) {
  // Needs only KEY_QUERY_VALUE, also for the subkey counts.
  LSTATUS st = CheckAccess(k, KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return st;
  *info = KeyInfoRecord{};
  if (k.users_root) {
    std::vector<uid_t> uids = ListUserHives();
    info->subkeys = static_cast<DWORD>(uids.size());
    for (uid_t u : uids) {
      // SID names are plain ASCII, so this length serves the A and the W form alike. For uid 1000
      // it is 9 + 4 = 13.
      info->max_subkey_len = std::max<DWORD>(info->max_subkey_len, static_cast<DWORD>(UserSidName(u).size()));
    }
    return ERROR_SUCCESS;
  }
  Session s;
  if ((st = s.Start(k)) != ERROR_SUCCESS) return st;
  if ((st = s.conn().QueryInfo(k.id, info)) != ERROR_SUCCESS) return st;
  // The stored maxima count UTF-16 and cannot simply be converted: `abc` is longer than `éé` in
  // units (3 to 2) but shorter in UTF-8 bytes (3 to 4). So all names and values are read and
  // measured again.
  if (ansi) {
    info->max_class_len = static_cast<DWORD>(Utf16ToUtf8(info->klass).size());
    std::vector<std::u16string> names;
    if ((st = s.conn().AllSubkeyNames(k.id, &names)) != ERROR_SUCCESS) return st;
    info->max_subkey_len = 0;
    for (auto& n : names) info->max_subkey_len = std::max<DWORD>(info->max_subkey_len, Utf16ToUtf8(n).size());
    std::vector<ValueRecord> values;
    if ((st = s.conn().AllValues(k.id, &values)) != ERROR_SUCCESS) return st;
    info->max_value_name_len = info->max_value_len = 0;
    for (auto& v : values) {
      info->max_value_name_len = std::max<DWORD>(info->max_value_name_len, Utf16ToUtf8(v.name).size());
      // Measured on the converted data, the same form that QueryValueCommon returns. A REG_SZ
      // holding `A` and its zero is 4 bytes as stored and 2 here; binary types keep their size.
      info->max_value_len = std::max<DWORD>(info->max_value_len, AnsiData(v.type, v.data).size());
    }
  }
  return ERROR_SUCCESS;
}

// ---- argument helpers

std::u16string W(LPCSTR s) { return s == nullptr ? std::u16string() : Utf8ToUtf16(s); }
// No copy is made: the view is valid only as long as the caller's string. Null is taken as the
// empty name.
std::u16string_view Wv(LPCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s, WcsLen(s)); }

// Splits the 64-bit time into two halves: 0x100000002 gives low 2 and high 1. A null `ft` means
// the caller does not want it.
void SetFileTime(PFILETIME ft, uint64_t t) {
  if (ft == nullptr) return;
  ft->dwLowDateTime = static_cast<DWORD>(t);
  ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// Copies value data out with the size contract of RegQueryValueEx.
LSTATUS CopyData(const std::string& bytes, LPBYTE data, LPDWORD cb) {
  // The size is handed back in a 32-bit DWORD, so larger data is refused before the cast could cut
  // it.
  if (bytes.size() > 0xFFFFFFFFull) return ERROR_NOT_ENOUGH_MEMORY;
  const DWORD need = static_cast<DWORD>(bytes.size());
  if (cb == nullptr) return ERROR_SUCCESS;  // the caller wanted only the type
  if (data == nullptr) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  // Nothing is copied when the buffer is too small, not even a part. With 6 bytes to return and
  // room for 4, `*cb` becomes 6, so the caller can try again with the right size.
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  if (need != 0) memcpy(data, bytes.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

// Copies a name into a character buffer whose size counts the terminating
// zero; on success the size becomes the length without it.
template <typename Ch>
LSTATUS CopyName(const std::basic_string<Ch>& name, Ch* buf, LPDWORD cch) {
  // `abc` needs room for 4 characters, and on success `*cch` becomes 3. When it does not fit, both
  // the buffer and `*cch` are left as they were.
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::copy(name.begin(), name.end(), buf);
  buf[name.size()] = Ch{};
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Converts a stored UTF-16 name to the caller's character type, so the enumeration templates can
// share one body. Only the two specialisations below exist; another type fails to link.
template <typename Ch>
std::basic_string<Ch> Form(const std::u16string& s);
template <>
std::u16string Form<char16_t>(const std::u16string& s) {
  return s;
}
template <>
std::string Form<char>(const std::u16string& s) {
  return Utf16ToUtf8(s);
}

// ---- shared bodies of the A and W forms

LSTATUS OpenKeyCommon(HKEY hKey, std::u16string_view sub, REGSAM sam, PHKEY out, HTRANSACTION htxn,
                      bool transacted) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  // The default is the transaction of the handle itself, so a plain open below a transacted key
  // stays inside that transaction.
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  std::shared_ptr<KeyObj> k;
  // OpenW has returned and its session has let go of its locks before NewKeyHandle takes
  // State::mu.
  if ((st = OpenW(*base, sub, sam, txn, &k)) != ERROR_SUCCESS) return st;
  *out = NewKeyHandle(std::move(k));
  return ERROR_SUCCESS;
}

LSTATUS CreateKeyCommon(HKEY hKey, const std::u16string* sub, const std::u16string* klass, DWORD options,
                        REGSAM sam, PHKEY out, LPDWORD disposition, HTRANSACTION htxn, bool transacted) {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  if (disposition != nullptr) *disposition = 0;
  // Unlike OpenKeyCommon, which is given an empty view for a null name, creating insists on a
  // name, though it may be empty.
  if (sub == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  std::shared_ptr<KeyObj> k;
  DWORD disp = 0;
  if ((st = CreateW(*base, *sub, klass, options, sam, txn, &k, &disp)) != ERROR_SUCCESS) return st;
  *out = NewKeyHandle(std::move(k));
  if (disposition != nullptr) *disposition = disp;
  return ERROR_SUCCESS;
}

LSTATUS DeleteKeyCommon(HKEY hKey, const std::u16string* sub, bool tree, HTRANSACTION htxn, bool transacted) {
  std::shared_ptr<KeyObj> base;
  LSTATUS st = Resolve(hKey, &base);
  if (st != ERROR_SUCCESS) return st;
  // Checked after Resolve, so an invalid handle is reported ahead of a missing name.
  if (!tree && sub == nullptr) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<Transaction> txn = base->txn;
  if (transacted) {
    if ((st = ResolveTxn(htxn, &txn)) != ERROR_SUCCESS) return st;
  }
  return DeleteKeyW(*base, sub != nullptr ? std::u16string_view(*sub) : std::u16string_view(), txn, tree);
}

LSTATUS QueryValueCommon(HKEY hKey, std::u16string_view name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD cb, bool ansi) {
  // A buffer without a size cannot be filled within bounds. A size without a buffer is fine and
  // asks how much room is needed.
  if (reserved != nullptr || (data != nullptr && cb == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  DWORD t = REG_NONE;
  std::string raw;
  if (st == ERROR_SUCCESS) st = QueryValueW(*k, name, &t, &raw);
  // On failure the outputs are set to REG_NONE and 0, so a caller who ignores the status does not
  // go on with old contents.
  if (st != ERROR_SUCCESS) {
    if (type != nullptr) *type = REG_NONE;
    if (cb != nullptr) *cb = 0;
    return st;
  }
  // Converted before CopyData, so the size that is checked and reported is that of the UTF-8 data.
  if (ansi) raw = AnsiData(t, raw);
  st = CopyData(raw, data, cb);
  // Set also with ERROR_MORE_DATA, so the caller learns the type along with the size that is
  // needed.
  if (type != nullptr) *type = t;
  return st;
}

LSTATUS SetValueCommon(HKEY hKey, std::u16string_view name, DWORD type, const BYTE* data, DWORD cb, bool ansi) {
  // Null data is allowed when the size is 0, and stores an empty value.
  if (data == nullptr && cb != 0) return ERROR_NOACCESS;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  // Text given in the A form is stored as UTF-16, the one form kept in the hive, and the size
  // passed on counts its bytes. `AB` with its zero arrives as 3 bytes and is stored as 6. No
  // terminating zero is added here.
  if (ansi && IsStringType(type)) {
    std::u16string w = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), cb));
    return SetValueW(*k, name, type, w.data(), w.size() * 2);
  }
  return SetValueW(*k, name, type, data, cb);
}

LSTATUS DeleteValueCommon(HKEY hKey, std::u16string_view name) {
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  if (st != ERROR_SUCCESS) return st;
  return DeleteValueW(*k, name);
}

// Shared by both forms, with Ch choosing the text type. A class buffer is optional, but needs its
// size when given.
template <typename Ch>
LSTATUS EnumKeyCommon(HKEY hKey, DWORD index, Ch* name, LPDWORD cch_name, LPDWORD reserved, Ch* klass,
                      LPDWORD cch_class, PFILETIME ft) {
  if (name == nullptr || cch_name == nullptr || reserved != nullptr || (klass != nullptr && cch_class == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  SubkeyRecord rec;
  if (st == ERROR_SUCCESS) st = EnumKeyW(*k, index, &rec);
  if (st != ERROR_SUCCESS) return st;
  const auto n = Form<Ch>(rec.name);
  const auto c = Form<Ch>(rec.klass);
  // Both sizes are checked before either copy, so ERROR_MORE_DATA leaves the name, the class and
  // their sizes untouched.
  if (n.size() + 1 > *cch_name) return ERROR_MORE_DATA;
  if (klass != nullptr && c.size() + 1 > *cch_class) return ERROR_MORE_DATA;
  CopyName(n, name, cch_name);
  if (klass != nullptr) CopyName(c, klass, cch_class);
  else if (cch_class != nullptr) *cch_class = static_cast<DWORD>(c.size());
  SetFileTime(ft, rec.mtime);
  return ERROR_SUCCESS;
}

template <typename Ch>
LSTATUS EnumValueCommon(HKEY hKey, DWORD index, Ch* name, LPDWORD cch_name, LPDWORD reserved, LPDWORD type,
                        LPBYTE data, LPDWORD cb) {
  if (name == nullptr || cch_name == nullptr || reserved != nullptr || (data != nullptr && cb == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  ValueRecord rec;
  if (st == ERROR_SUCCESS) st = EnumValueW(*k, index, &rec);
  if (st != ERROR_SUCCESS) return st;
  const auto n = Form<Ch>(rec.name);
  if (n.size() + 1 > *cch_name) return ERROR_MORE_DATA;
  // The A form converts the data together with the name, so its size agrees with what
  // RegQueryValueExA reports for the same value.
  const std::string bytes = std::is_same_v<Ch, char> ? AnsiData(rec.type, rec.data) : rec.data;
  st = CopyData(bytes, data, cb);
  if (type != nullptr) *type = rec.type;
  // The name is copied only when the data fitted too. With too small a data buffer the caller gets
  // the type and the needed size, and repeats the call with the same index.
  if (st == ERROR_SUCCESS) CopyName(n, name, cch_name);
  return st;
}

template <typename Ch>
LSTATUS QueryInfoCommon(HKEY hKey, Ch* klass, LPDWORD cch_class, LPDWORD reserved, LPDWORD subkeys,
                        LPDWORD max_subkey, LPDWORD max_class, LPDWORD values, LPDWORD max_value_name,
                        LPDWORD max_value, LPDWORD sd, PFILETIME ft) {
  if (reserved != nullptr || (klass != nullptr && cch_class == nullptr)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  KeyInfoRecord info;
  if (st == ERROR_SUCCESS) st = QueryInfoW(*k, std::is_same_v<Ch, char>, &info);
  if (st != ERROR_SUCCESS) return st;
  const auto c = Form<Ch>(info.klass);
  if (klass != nullptr) {
    // Here a class that does not fit reports its length, unlike in EnumKeyCommon. The length
    // leaves out the zero, so the buffer must have one character more. The other outputs are not
    // written in this case.
    if (c.size() + 1 > *cch_class) {
      *cch_class = static_cast<DWORD>(c.size());
      return ERROR_MORE_DATA;
    }
    CopyName(c, klass, cch_class);
  } else if (cch_class != nullptr) {
    *cch_class = static_cast<DWORD>(c.size());
  }
  if (subkeys != nullptr) *subkeys = info.subkeys;
  if (max_subkey != nullptr) *max_subkey = info.max_subkey_len;
  if (max_class != nullptr) *max_class = info.max_class_len;
  if (values != nullptr) *values = info.values;
  if (max_value_name != nullptr) *max_value_name = info.max_value_name_len;
  if (max_value != nullptr) *max_value = info.max_value_len;
  // No security descriptor is stored for a key, so its size is reported as 0.
  if (sd != nullptr) *sd = 0;
  SetFileTime(ft, info.mtime);
  return ERROR_SUCCESS;
}

// Keeps null apart from the empty string, which W and Wv do not: CreateKeyCommon and
// DeleteKeyCommon treat the two differently.
std::optional<std::u16string> OptW(LPCSTR s) {
  return s == nullptr ? std::nullopt : std::optional<std::u16string>(Utf8ToUtf16(s));
}
std::optional<std::u16string> OptW(LPCWSTR s) {
  return s == nullptr ? std::nullopt : std::optional<std::u16string>(std::u16string(Wv(s)));
}
// Points into the optional, so the wrappers below hold it in a local variable for the length of
// the call.
const std::u16string* Ptr(const std::optional<std::u16string>& o) { return o ? &*o : nullptr; }

}  // namespace
}  // namespace tavrik::registry

using namespace tavrik::registry;

// ---- opening, creating, closing keys

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKeyCommon(hKey, W(lpSubKey), samDesired, phkResult, nullptr, false);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  return OpenKeyCommon(hKey, Wv(lpSubKey), samDesired, phkResult, nullptr, false);
}

// The old form hands back the same handle for an empty name.
LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  // The caller gets back its own handle after a check that it resolves. With a null phkResult the
  // Ex form reports the error.
  if (phkResult != nullptr && (lpSubKey == nullptr || *lpSubKey == '\0')) {
    std::shared_ptr<KeyObj> k;
    LSTATUS st = Resolve(hKey, &k);
    *phkResult = st == ERROR_SUCCESS ? hKey : nullptr;
    return st;
  }
  return RegOpenKeyExA(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  if (phkResult != nullptr && (lpSubKey == nullptr || *lpSubKey == u'\0')) {
    std::shared_ptr<KeyObj> k;
    LSTATUS st = Resolve(hKey, &k);
    *phkResult = st == ERROR_SUCCESS ? hKey : nullptr;
    return st;
  }
  return RegOpenKeyExW(hKey, lpSubKey, 0, MAXIMUM_ALLOWED, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition, nullptr,
                         false);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition, nullptr,
                         false);
}

// The old form: a predefined key with an empty name is handed back as is.
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult) {
  int which;
  // The handle is returned without opening its hive, so a problem with the hive shows only at the
  // first real use.
  if (phkResult != nullptr && IsPredefined(hKey, &which) && (lpSubKey == nullptr || *lpSubKey == '\0')) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  // Ordinary handles with an empty or null name come here and get a new handle to the same key,
  // which must be closed on its own.
  return RegCreateKeyExA(hKey, lpSubKey != nullptr ? lpSubKey : "", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
  int which;
  if (phkResult != nullptr && IsPredefined(hKey, &which) && (lpSubKey == nullptr || *lpSubKey == u'\0')) {
    *phkResult = hKey;
    return ERROR_SUCCESS;
  }
  return RegCreateKeyExW(hKey, lpSubKey != nullptr ? lpSubKey : u"", 0, nullptr, REG_OPTION_NON_VOLATILE,
                         MAXIMUM_ALLOWED, nullptr, phkResult, nullptr);
}

LSTATUS RegCloseKey(HKEY hKey) {
  int which;
  // Predefined keys have no table entry, so closing one succeeds and changes nothing, however
  // often it is done.
  if (IsPredefined(hKey, &which)) return ERROR_SUCCESS;
  // Declared before the lock guard and so destroyed after it. Dropping the last reference may
  // close the hive's SQLite connection, which must not happen under State::mu.
  std::shared_ptr<KeyObj> gone;  // released after the table lock
  State& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.keys.find(reinterpret_cast<uintptr_t>(hKey));
  if (it == s.keys.end()) return ERROR_INVALID_HANDLE;
  gone = std::move(it->second);
  s.keys.erase(it);
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey) {
  // Every commit is already synced (synchronous=FULL); this only checks the key.
  std::shared_ptr<KeyObj> k;
  LSTATUS st = Resolve(hKey, &k);
  // For the HKEY_USERS root a successful Resolve is all there is to check; Start would need a
  // hive.
  if (st != ERROR_SUCCESS || k->users_root) return st;
  Session s;
  if ((st = s.Start(*k)) != ERROR_SUCCESS) return st;
  return s.conn().KeyAlive(k->id);
}

// ---- values

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValueCommon(hKey, W(lpValueName), lpReserved, lpType, lpData, lpcbData, true);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
  return QueryValueCommon(hKey, Wv(lpValueName), lpReserved, lpType, lpData, lpcbData, false);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return SetValueCommon(hKey, W(lpValueName), dwType, lpData, cbData, true);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  return SetValueCommon(hKey, Wv(lpValueName), dwType, lpData, cbData, false);
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return DeleteValueCommon(hKey, W(lpValueName)); }

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) { return DeleteValueCommon(hKey, Wv(lpValueName)); }

// ---- deleting keys

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, nullptr, false);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, nullptr, false);
}

// The access mask and the reserved value are ignored; the Ex form deletes just like the plain one.
LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyA(hKey, lpSubKey); }

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) { return RegDeleteKeyW(hKey, lpSubKey); }

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), true, nullptr, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  // Here a null name is meaningful: it empties the key of the handle and keeps the key itself.
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), true, nullptr, false);
}

// ---- enumeration and key information

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return EnumKeyCommon<char>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
  return EnumKeyCommon<char16_t>(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass,
                                 lpftLastWriteTime);
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueCommon<char>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return EnumValueCommon<char16_t>(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData,
                                   lpcbData);
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return QueryInfoCommon<char>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen, lpcbMaxClassLen,
                               lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen, lpcbSecurityDescriptor,
                               lpftLastWriteTime);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
  return QueryInfoCommon<char16_t>(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                                   lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                                   lpcbSecurityDescriptor, lpftLastWriteTime);
}

// ---- transactions

LSTATUS RegCreateTransaction(HTRANSACTION* phTransaction) {
  if (phTransaction == nullptr) return ERROR_INVALID_PARAMETER;
  State& s = S();
  std::lock_guard lk(s.mu);
  // Taken from the counter that also serves the key handles. The transaction itself starts on a
  // hive's file later, with the first Session that needs it.
  uintptr_t v = s.NewHandleValue();
  s.txns.emplace(v, std::make_shared<Transaction>());
  *phTransaction = reinterpret_cast<HTRANSACTION>(v);
  return ERROR_SUCCESS;
}

namespace tavrik::registry {
namespace {

// Ends the transaction; its connections close once the parts are dropped.
LSTATUS FinishTxn(Transaction& t, bool commit) {
  // Held to the end, so a Session of another thread has either finished its operation before this
  // or finds the transaction inactive after it.
  std::lock_guard lk(t.mu);
  if (!t.active) return ERROR_TRANSACTION_NOT_ACTIVE;
  // Cleared before the commits, so the transaction is over even if one of them fails; it cannot be
  // committed a second time.
  t.active = false;
  LSTATUS result = ERROR_SUCCESS;
  for (auto& p : t.parts) {
    // Parts are committed one by one until one fails; the rest are then rolled back. If the second
    // of three fails, the first is committed, the third is rolled back and the second's error is
    // the result.
    if (commit && result == ERROR_SUCCESS) {
      result = p->conn->CommitTxn();
    } else {
      p->conn->RollbackTxn();
    }
    // Kept for the next transaction on this hive, unless one already is.
    if (p->conn->idle()) {
      std::lock_guard hive_lock(p->hive->mu);
      // Moving the connection leaves the part's pointer null. A connection that is not kept stays
      // in the part and closes with it below.
      if (!p->hive->spare) p->hive->spare = std::move(p->conn);
    }
  }
  // Outside the loop, after hive_lock has gone: dropping a part may release the last reference on
  // its hive, and with it the mutex that was locked there.
  t.parts.clear();
  return result;
}

}  // namespace
}  // namespace tavrik::registry

LSTATUS RegCommitTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  LSTATUS st = ResolveTxn(hTransaction, &t);
  // The handle stays in the table after this; the caller still has to close it with
  // RegCloseTransaction.
  return st != ERROR_SUCCESS ? st : FinishTxn(*t, true);
}

LSTATUS RegRollbackTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  LSTATUS st = ResolveTxn(hTransaction, &t);
  return st != ERROR_SUCCESS ? st : FinishTxn(*t, false);
}

LSTATUS RegCloseTransaction(HTRANSACTION hTransaction) {
  std::shared_ptr<Transaction> t;
  {
    State& s = S();
    std::lock_guard lk(s.mu);
    auto it = s.txns.find(reinterpret_cast<uintptr_t>(hTransaction));
    if (it == s.txns.end()) return ERROR_INVALID_HANDLE;
    // Taken out of the table first, then finished outside the block, because the rollback is
    // SQLite work and must not run under State::mu. Keys opened in the transaction may still share
    // it and fail from then on with ERROR_TRANSACTION_NOT_ACTIVE.
    t = std::move(it->second);
    s.txns.erase(it);
  }
  FinishTxn(*t, false);  // a no-op when already committed or rolled back
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                LPDWORD lpdwDisposition, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  // The last argument makes hTransaction count even when hKey already belongs to another
  // transaction, and makes an invalid one fail the call.
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition,
                         hTransaction, true);
}

LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                LPDWORD lpdwDisposition, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  auto klass = OptW(lpClass);
  return CreateKeyCommon(hKey, Ptr(sub), Ptr(klass), dwOptions, samDesired, phkResult, lpdwDisposition,
                         hTransaction, true);
}

LSTATUS RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID) {
  return OpenKeyCommon(hKey, W(lpSubKey), samDesired, phkResult, hTransaction, true);
}

LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID) {
  return OpenKeyCommon(hKey, Wv(lpSubKey), samDesired, phkResult, hTransaction, true);
}

LSTATUS RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM, DWORD, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  // Deletes a single key without subkeys, as RegDeleteKeyA does, but on the transaction's
  // connection, so a rollback brings the key back.
  return DeleteKeyCommon(hKey, Ptr(sub), false, hTransaction, true);
}

LSTATUS RegDeleteKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD, HTRANSACTION hTransaction, PVOID) {
  auto sub = OptW(lpSubKey);
  return DeleteKeyCommon(hKey, Ptr(sub), false, hTransaction, true);
}
