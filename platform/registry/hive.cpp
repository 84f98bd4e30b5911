// One SQLite connection to a hive and the primitive operations on it.
//
// Durability: WAL mode with synchronous=FULL, so the WAL is synced at every
// commit and a write that returned ERROR_SUCCESS survives a crash of the
// machine as well as of the writer; a writer killed mid-transaction leaves
// only uncommitted WAL frames, which every reader ignores. The extra sync per
// commit is what callers pay for a single write; a transaction pays it once.
//
// Sharing: writes take SQLite's write lock with BEGIN IMMEDIATE and wait for
// it up to kBusyMillis. The WAL and its index are kept after the last
// connection closes (persistent WAL) so that a process that may only read the
// hive (the machine hive is 0644) can still open it when no writer is around.
#include "internal/hive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <ctime>
#include <locale.h>

namespace tavrik::registry {

static_assert(std::endian::native == std::endian::little, "names are stored as UTF-16LE");

namespace {

constexpr int kBusyMillis = 5000;

std::atomic<const char*> g_vfs{nullptr};
constexpr int64_t kApplicationId = 0x54565247;  // 'TVRG'
constexpr int64_t kSchemaVersion = 1;

// The C library's Unicode case tables; "C.UTF-8" is built into the C library
// on every system we support. Without it only ASCII letters are mapped.
locale_t CaseLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char16_t UpcaseUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  locale_t loc = CaseLocale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  wint_t up = towupper_l(static_cast<wint_t>(c), loc);
  // A mapping out of the BMP cannot replace one code unit; keep the unit.
  return up <= 0xFFFF ? static_cast<char16_t>(up) : c;
}

std::u16string U16FromBlob(const void* p, int bytes) {
  std::u16string s;
  if (p == nullptr || bytes < 2) return s;
  s.resize(static_cast<size_t>(bytes) / 2);
  memcpy(s.data(), p, s.size() * 2);
  return s;
}

std::string ReadBootId() {
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return {};
  std::string id(buf, static_cast<size_t>(n));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

// A cached prepared statement, reset and unbound when the scope ends.
class Stmt {
 public:
  Stmt(Conn& c, const char* sql) : s_(c.Prepare(sql, &rc_)) {}
  ~Stmt() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  LSTATUS error() const { return StatusFromSqlite(rc_); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
  // A zero-length blob is bound as such, never as NULL.
  void Blob(int i, const void* p, size_t n) { sqlite3_bind_blob64(s_, i, n != 0 ? p : "", n, SQLITE_STATIC); }
  void Blob(int i, const std::string& s) { Blob(i, s.data(), s.size()); }
  void Name(int i, std::u16string_view s) { Blob(i, s.data(), s.size() * 2); }
  int Step() { return sqlite3_step(s_); }
  int64_t ColInt(int c) { return sqlite3_column_int64(s_, c); }
  // A blob column in place, valid until the next step (null when empty).
  const void* ColBlob(int c) { return sqlite3_column_blob(s_, c); }
  int ColSize(int c) { return sqlite3_column_bytes(s_, c); }
  std::string ColBytes(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p != nullptr && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::u16string ColName(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    return U16FromBlob(p, sqlite3_column_bytes(s_, c));
  }
  // The same into a string of the caller's, reusing its storage.
  void ColBytesInto(int c, std::string* out) {
    const void* p = sqlite3_column_blob(s_, c);
    const int n = sqlite3_column_bytes(s_, c);
    if (p != nullptr && n > 0) {
      out->assign(static_cast<const char*>(p), static_cast<size_t>(n));
    } else {
      out->clear();
    }
  }
  void ColNameInto(int c, std::u16string* out) {
    const void* p = sqlite3_column_blob(s_, c);
    const int n = sqlite3_column_bytes(s_, c);
    if (p != nullptr && n >= 2) {
      out->resize(static_cast<size_t>(n) / 2);
      memcpy(out->data(), p, out->size() * 2);
    } else {
      out->clear();
    }
  }

 private:
  int rc_ = SQLITE_OK;
  sqlite3_stmt* s_;
};

std::string FoldName(std::u16string_view name) {
  std::string out;
  out.resize(name.size() * 2);
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t u = UpcaseUnit(name[i]);
    out[2 * i] = static_cast<char>(u >> 8);
    out[2 * i + 1] = static_cast<char>(u & 0xFF);
  }
  return out;
}

void SetHiveVfsForTesting(const char* vfs_name) { g_vfs.store(vfs_name); }

LSTATUS StatusFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_TRANSACTIONAL_CONFLICT;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
      return ERROR_BADDB;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CONSTRAINT:
      // The only constraint a well-formed call can meet is the parent key
      // having gone (foreign key); callers refine where they know better.
      return ERROR_KEY_DELETED;
    default:  // I/O errors, full disk, cannot open, protocol errors
      return ERROR_REGISTRY_IO_FAILED;
  }
}

uint64_t FileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kEpochDelta = 11644473600ull;  // seconds from 1601 to 1970
  return (static_cast<uint64_t>(ts.tv_sec) + kEpochDelta) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

Conn::~Conn() {
  // A child of fork() must not close what its parent opened: SQLite's lock
  // bookkeeping belongs to the parent, and closing could checkpoint or unlink
  // files under the parent's feet. Such a connection is left alone.
  if (getpid() != opener_) return;
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

sqlite3_stmt* Conn::Prepare(const char* sql, int* rc) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  *rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (*rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  stmts_.emplace(sql, st);
  return st;
}

LSTATUS Conn::Exec(const char* sql) {
  return StatusFromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

// The transaction brackets run on every write; keep them prepared.
LSTATUS Conn::Run(const char* sql) {
  Stmt q(*this, sql);
  if (!q.ok()) return q.error();
  int rc = q.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::Open(const std::string& path, bool machine, std::unique_ptr<Conn>* out) {
  // Processes that open a new hive at the same instant race to set it up
  // (WAL mode, schema); SQLite answers some of the losers "busy" at once,
  // without waiting. The loser opens again once the winner is done.
  LSTATUS st = ERROR_TRANSACTIONAL_CONFLICT;
  int pause_ms = 1;
  for (int waited = 0; st == ERROR_TRANSACTIONAL_CONFLICT && waited <= kBusyMillis; waited += pause_ms) {
    if (waited > 0) {
      const timespec pause{0, pause_ms * 1000000L};
      nanosleep(&pause, nullptr);
      pause_ms = std::min(pause_ms * 2, 50);
    }
    st = OpenOnce(path, machine, false, out);
  }
  return st;
}

LSTATUS Conn::OpenSibling(FileId checked, const std::string& path, std::unique_ptr<Conn>* out) {
  struct stat st{};
  const bool same = checked.ino != 0 && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    st.st_dev == checked.dev && st.st_ino == checked.ino;
  if (!same) return Open(path, false, out);
  const LSTATUS rc = OpenOnce(path, false, true, out);
  return rc == ERROR_TRANSACTIONAL_CONFLICT ? Open(path, false, out) : rc;
}

LSTATUS Conn::OpenOnce(const std::string& path, bool machine, bool checked, std::unique_ptr<Conn>* out) {
  out->reset();
  std::unique_ptr<Conn> c(new Conn);
  c->opener_ = getpid();
  const bool in_memory = path.empty();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  flags |= in_memory ? SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY : SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(in_memory ? ":memory:" : path.c_str(), &c->db_, flags, in_memory ? nullptr : g_vfs.load());
  if (rc != SQLITE_OK) {
    LSTATUS st = (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_REGISTRY_IO_FAILED : StatusFromSqlite(rc);
    return st;  // c's destructor closes the half-open handle
  }
  LSTATUS st = c->Init(in_memory, machine, checked);
  if (st != ERROR_SUCCESS) return st;
  struct stat file{};
  if (!in_memory && stat(path.c_str(), &file) == 0) {
    c->dev_ = file.st_dev;
    c->ino_ = file.st_ino;
  }
  *out = std::move(c);
  return ERROR_SUCCESS;
}

LSTATUS Conn::Init(bool in_memory, bool machine, bool checked) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyMillis);
  read_only_ = sqlite3_db_readonly(db_, "main") == 1;
  LSTATUS st;
  if ((st = Exec("PRAGMA foreign_keys=ON")) != ERROR_SUCCESS) return st;
  if ((st = Exec("PRAGMA cell_size_check=ON")) != ERROR_SUCCESS) return st;
  if ((st = Exec("PRAGMA trusted_schema=OFF")) != ERROR_SUCCESS) return st;
  if (!read_only_ && !in_memory) {
    int on = 1;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  }

  auto read_int = [this](const char* sql, int64_t* v) -> LSTATUS {
    Stmt q(*this, sql);
    if (!q.ok()) return q.error();
    int rc = q.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_BADDB : StatusFromSqlite(rc);
    *v = q.ColInt(0);
    return ERROR_SUCCESS;
  };
  int64_t app = 0;
  if ((st = read_int("PRAGMA application_id", &app)) != ERROR_SUCCESS) return st;

  if (app == 0) {
    // A new file (or one being initialised by another process right now).
    if (read_only_) {
      int64_t tables = 0;
      if ((st = read_int("SELECT count(*) FROM sqlite_schema", &tables)) != ERROR_SUCCESS) return st;
      return tables == 0 ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
    }
    if (!in_memory) {
      Stmt wal(*this, "PRAGMA journal_mode=WAL");
      if (!wal.ok()) return wal.error();
      int rc = wal.Step();
      if (rc != SQLITE_ROW) return StatusFromSqlite(rc);
    }
    if ((st = Exec("BEGIN IMMEDIATE")) != ERROR_SUCCESS) return st;
    st = read_int("PRAGMA application_id", &app);
    if (st == ERROR_SUCCESS && app == 0) {
      int64_t tables = 0;
      st = read_int("SELECT count(*) FROM sqlite_schema", &tables);
      if (st == ERROR_SUCCESS && tables != 0) st = ERROR_BADDB;
      if (st == ERROR_SUCCESS) {
        st = Exec(
            "CREATE TABLE meta(name TEXT PRIMARY KEY, value);"
            "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
            " fold BLOB NOT NULL, name BLOB NOT NULL, class BLOB,"
            " volatile INTEGER NOT NULL DEFAULT 0, mtime INTEGER NOT NULL DEFAULT 0,"
            " UNIQUE(parent, fold));"
            "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
            " fold BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
            " UNIQUE(key, fold));"
            "CREATE INDEX keys_volatile ON keys(volatile) WHERE volatile <> 0;"
            "CREATE INDEX vals_order ON vals(key);"
            "INSERT INTO keys(id, parent, fold, name) VALUES(1, NULL, x'', x'');"
            "PRAGMA application_id=1414943303;"
            "PRAGMA user_version=1;");
        static_assert(kApplicationId == 1414943303);
      }
      if (st == ERROR_SUCCESS) st = Touch(kRootKeyId);
      // Every hive has its Software\Classes from the start, so that the
      // classes view never has to create it in the middle of other work.
      int64_t software = 0, classes = 0;
      if (st == ERROR_SUCCESS) st = InsertKey(kRootKeyId, machine ? u"SOFTWARE" : u"Software", nullptr, false, &software);
      if (st == ERROR_SUCCESS) st = InsertKey(software, u"Classes", nullptr, false, &classes);
    } else if (st == ERROR_SUCCESS && app != kApplicationId) {
      st = ERROR_BADDB;
    }
    if (st == ERROR_SUCCESS) st = Exec("COMMIT");
    if (st != ERROR_SUCCESS) {
      Exec("ROLLBACK");
      return st;
    }
    app = kApplicationId;
  }
  if (app != kApplicationId) return ERROR_BADDB;
  int64_t version = 0;
  if ((st = read_int("PRAGMA user_version", &version)) != ERROR_SUCCESS) return st;
  if (version < 1 || version > kSchemaVersion) return ERROR_BADDB;
  // Every table we use must be there with the columns we use: preparing the
  // statements checks that, and a hive that fails it is not ours. A file
  // another connection of this process has checked (and given its index
  // and its boot's volatile keys) is not checked again.
  if (!checked) {
    Stmt probe(*this, "SELECT id, parent, fold, name, class, volatile, mtime FROM keys WHERE id=1");
    if (!probe.ok()) return ERROR_BADDB;
    int rc = probe.Step();
    if (rc == SQLITE_DONE) return ERROR_BADDB;  // no root key
    if (rc != SQLITE_ROW) return StatusFromSqlite(rc);
    Stmt probe2(*this, "SELECT key, fold, name, type, data FROM vals LIMIT 0");
    if (!probe2.ok()) return ERROR_BADDB;
    Stmt probe3(*this, "SELECT name, value FROM meta LIMIT 0");
    if (!probe3.ok()) return ERROR_BADDB;
  }
  if (!checked && !read_only_ && (st = AddValueOrder()) != ERROR_SUCCESS) return st;
  if ((st = Exec("PRAGMA synchronous=FULL")) != ERROR_SUCCESS) return st;
  // The WAL stays on disk between uses; after a checkpoint it shrinks back
  // to this size instead of keeping the largest transaction's.
  if ((st = Exec("PRAGMA journal_size_limit=4194304")) != ERROR_SUCCESS) return st;

  if (!checked && !read_only_ && !in_memory) {
    // Volatile keys live until the machine restarts: the first writer to open
    // the hive in a new boot removes them.
    std::string boot = ReadBootId();
    if (!boot.empty()) {
      std::string stored;
      {
        Stmt q(*this, "SELECT value FROM meta WHERE name='boot'");
        if (!q.ok()) return q.error();
        int rc = q.Step();
        if (rc == SQLITE_ROW) stored = q.ColBytes(0);
        else if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
      }
      if (stored != boot) {
        if ((st = Exec("BEGIN IMMEDIATE")) != ERROR_SUCCESS) return st;
        st = Exec("DELETE FROM keys WHERE volatile <> 0");
        if (st == ERROR_SUCCESS) {
          Stmt u(*this, "INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?1)");
          if (!u.ok()) {
            st = u.error();
          } else {
            u.Blob(1, boot);
            st = StatusFromSqlite(u.Step());
          }
        }
        if (st == ERROR_SUCCESS) st = Exec("COMMIT");
        if (st != ERROR_SUCCESS) {
          Exec("ROLLBACK");
          return st;
        }
      }
    }
  }
  if (in_memory) read_only_ = true;
  return ERROR_SUCCESS;
}

// ---- write brackets

LSTATUS Conn::BeginRead() {
  if (txn_open_) return ERROR_SUCCESS;
  LSTATUS st = Run("BEGIN");
  if (st != ERROR_SUCCESS) return st;
  txn_open_ = true;
  wrote_ = false;
  return ERROR_SUCCESS;
}

LSTATUS Conn::BeginWrite(bool in_txn, bool single) {
  if (read_only_) return ERROR_ACCESS_DENIED;
  if (!in_txn) return Run("BEGIN IMMEDIATE");
  if (txn_open_ && !wrote_) {
    // Only reads so far: their snapshot ends here, as a write lock cannot
    // be taken on a snapshot another writer has moved past.
    txn_open_ = false;
    if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
  }
  if (!txn_open_) {
    LSTATUS st = Run("BEGIN IMMEDIATE");
    if (st != ERROR_SUCCESS) return st;
    txn_open_ = true;
    wrote_ = true;
  }
  if (txn_lost()) return ERROR_REGISTRY_IO_FAILED;
  // One statement is atomic by itself; several need a savepoint to undo.
  savepoint_ = !single;
  return savepoint_ ? Run("SAVEPOINT op") : ERROR_SUCCESS;
}

LSTATUS Conn::EndWrite(bool in_txn, LSTATUS status) {
  if (!in_txn) {
    if (status == ERROR_SUCCESS) {
      LSTATUS st = Run("COMMIT");
      if (st == ERROR_SUCCESS) return ERROR_SUCCESS;
      status = st;
    }
    if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
    return status;
  }
  if (txn_lost()) return status != ERROR_SUCCESS ? status : ERROR_REGISTRY_IO_FAILED;
  if (!savepoint_) return status;
  if (status == ERROR_SUCCESS) {
    LSTATUS st = Run("RELEASE op");
    if (st == ERROR_SUCCESS) return ERROR_SUCCESS;
    status = st;
  }
  if (!txn_lost()) {
    Run("ROLLBACK TO op");
    Run("RELEASE op");
  }
  return status;
}

bool Conn::idle() const { return !txn_open_ && sqlite3_get_autocommit(db_) != 0; }

bool Conn::txn_lost() const { return txn_open_ && sqlite3_get_autocommit(db_) != 0; }

LSTATUS Conn::CommitTxn() {
  if (!txn_open_) return ERROR_SUCCESS;
  txn_open_ = false;
  if (!wrote_) {  // a snapshot for reads: nothing to commit
    if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
    return ERROR_SUCCESS;
  }
  wrote_ = false;
  if (sqlite3_get_autocommit(db_)) return ERROR_REGISTRY_IO_FAILED;  // SQLite already rolled it back
  LSTATUS st = Run("COMMIT");
  if (st != ERROR_SUCCESS && !sqlite3_get_autocommit(db_)) Run("ROLLBACK");
  return st;
}

void Conn::RollbackTxn() {
  if (!txn_open_) return;
  txn_open_ = false;
  wrote_ = false;
  if (!sqlite3_get_autocommit(db_)) Run("ROLLBACK");
}

// ---- reads

LSTATUS Conn::KeyAlive(int64_t id) {
  Stmt q(*this, "SELECT 1 FROM keys WHERE id=?1");
  if (!q.ok()) return q.error();
  q.Int(1, id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StatusFromSqlite(rc);
}

LSTATUS Conn::FindChild(int64_t parent, const std::string& fold, int64_t* child) {
  Stmt q(*this, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
  if (!q.ok()) return q.error();
  q.Int(1, parent);
  q.Blob(2, fold);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *child = q.ColInt(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : StatusFromSqlite(rc);
}

LSTATUS Conn::KeyVolatile(int64_t id, bool* is_volatile) {
  Stmt q(*this, "SELECT volatile FROM keys WHERE id=?1");
  if (!q.ok()) return q.error();
  q.Int(1, id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *is_volatile = q.ColInt(0) != 0;
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StatusFromSqlite(rc);
}

LSTATUS Conn::ParentOf(int64_t id, int64_t* parent) {
  Stmt q(*this, "SELECT coalesce(parent, 0) FROM keys WHERE id=?1");
  if (!q.ok()) return q.error();
  q.Int(1, id);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *parent = q.ColInt(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StatusFromSqlite(rc);
}

LSTATUS Conn::GetValue(int64_t key, const std::string& fold, DWORD* type, std::string* data) {
  Stmt q(*this, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  q.Blob(2, fold);
  int rc = q.Step();
  if (rc == SQLITE_ROW) {
    *type = static_cast<DWORD>(q.ColInt(0));
    *data = q.ColBytes(1);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : StatusFromSqlite(rc);
}

LSTATUS Conn::EnumSubkeys(int64_t key, DWORD offset, const std::string* after, size_t limit,
                          std::vector<SubkeyRecord>* out, bool* last) {
  size_t used = 0;  // rows already in *out are overwritten, keeping their storage
  Stmt q(*this, after != nullptr
                    ? "SELECT fold, name, class, mtime FROM keys WHERE parent=?1 AND fold>?2 ORDER BY fold LIMIT ?3"
                    : "SELECT fold, name, class, mtime FROM keys WHERE parent=?1 ORDER BY fold LIMIT ?3 OFFSET ?2");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  if (after != nullptr) {
    q.Blob(2, *after);
  } else {
    q.Int(2, offset);
  }
  q.Int(3, static_cast<int64_t>(limit));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    SubkeyRecord& r = used < out->size() ? (*out)[used] : out->emplace_back();
    ++used;
    q.ColBytesInto(0, &r.fold);
    q.ColNameInto(1, &r.name);
    q.ColNameInto(2, &r.klass);
    r.mtime = static_cast<uint64_t>(q.ColInt(3));
  }
  out->resize(used);
  *last = out->size() < limit;
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::EnumValues(int64_t key, DWORD offset, const int64_t* after, size_t limit, size_t max_bytes,
                         std::vector<ValueRecord>* out, bool* last) {
  size_t used = 0;  // rows already in *out are overwritten, keeping their storage
  Stmt q(*this, after != nullptr
                    ? "SELECT rowid, name, type, data FROM vals WHERE key=?1 AND rowid>?2 ORDER BY rowid LIMIT ?3"
                    : "SELECT rowid, name, type, data FROM vals WHERE key=?1 ORDER BY rowid LIMIT ?3 OFFSET ?2");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  q.Int(2, after != nullptr ? *after : offset);
  q.Int(3, static_cast<int64_t>(limit));
  size_t bytes = 0;
  int rc = SQLITE_DONE;
  while (bytes < max_bytes && (rc = q.Step()) == SQLITE_ROW) {
    ValueRecord& r = used < out->size() ? (*out)[used] : out->emplace_back();
    ++used;
    r.rowid = q.ColInt(0);
    q.ColNameInto(1, &r.name);
    r.type = static_cast<DWORD>(q.ColInt(2));
    q.ColBytesInto(3, &r.data);
    bytes += r.data.size() + r.name.size() * 2;
  }
  out->resize(used);
  *last = rc == SQLITE_DONE && used < limit;
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::VisitValues(int64_t key, RegValueVisitor visit, void* context, DWORD* visited) {
  *visited = 0;
  Stmt q(*this, "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  // The name is copied out (into storage reused from row to row): a blob
  // in SQLite's page need not be aligned for UTF-16 code units. The data is
  // handed out as bytes, in place.
  std::u16string name;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    q.ColNameInto(0, &name);
    // Blob, then size: SQLite's documented order, which converts nothing.
    const void* data = q.ColBlob(2);
    const int dataBytes = q.ColSize(2);
    RegValueView v;
    v.name = name.c_str();
    v.cchName = static_cast<DWORD>(name.size());
    v.type = static_cast<DWORD>(q.ColInt(1));
    v.data = data != nullptr && dataBytes > 0 ? static_cast<const BYTE*>(data) : nullptr;
    v.cbData = v.data != nullptr ? static_cast<DWORD>(dataBytes) : 0;
    ++*visited;
    if (!visit(context, v)) return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::QueryInfo(int64_t key, unsigned parts, KeyInfoRecord* out) {
  {
    Stmt q(*this, "SELECT class, mtime FROM keys WHERE id=?1");
    if (!q.ok()) return q.error();
    q.Int(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StatusFromSqlite(rc);
    out->klass = q.ColName(0);
    out->mtime = static_cast<uint64_t>(q.ColInt(1));
  }
  if (parts & kInfoSubkeys) {
    Stmt q(*this,
           "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(class)), 0)"
           " FROM keys WHERE parent=?1");
    if (!q.ok()) return q.error();
    q.Int(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return StatusFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    out->subkeys = static_cast<DWORD>(q.ColInt(0));
    out->max_subkey_len = static_cast<DWORD>(q.ColInt(1) / 2);
    out->max_class_len = static_cast<DWORD>(q.ColInt(2) / 2);
  }
  if (parts & kInfoValues) {
    Stmt q(*this,
           "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
           " FROM vals WHERE key=?1");
    if (!q.ok()) return q.error();
    q.Int(1, key);
    int rc = q.Step();
    if (rc != SQLITE_ROW) return StatusFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
    out->values = static_cast<DWORD>(q.ColInt(0));
    out->max_value_name_len = static_cast<DWORD>(q.ColInt(1) / 2);
    out->max_value_len = static_cast<DWORD>(q.ColInt(2));
  }
  return ERROR_SUCCESS;
}

LSTATUS Conn::DataVersion(int64_t* version) {
  Stmt q(*this, "PRAGMA data_version");
  if (!q.ok()) return q.error();
  int rc = q.Step();
  if (rc != SQLITE_ROW) return StatusFromSqlite(rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
  *version = q.ColInt(0);
  return ERROR_SUCCESS;
}

LSTATUS Conn::AllValues(int64_t key, std::vector<ValueRecord>* out) {
  out->clear();
  Stmt q(*this, "SELECT name, type, data FROM vals WHERE key=?1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    out->push_back(ValueRecord{q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)});
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::AllSubkeyNames(int64_t key, std::vector<std::u16string>* out) {
  out->clear();
  Stmt q(*this, "SELECT name FROM keys WHERE parent=?1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back(q.ColName(0));
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

// ---- the value order index

// Older hives lack vals_order; their first writer adds it. Enumeration works
// without it, only slower, so a hive where it cannot be added now (another
// writer holds the lock) is used as it is.
LSTATUS Conn::AddValueOrder() {
  {
    Stmt q(*this, "SELECT 1 FROM sqlite_schema WHERE type='index' AND name='vals_order'");
    if (!q.ok()) return q.error();
    int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  }
  if (Exec("BEGIN IMMEDIATE") != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (Exec("CREATE INDEX IF NOT EXISTS vals_order ON vals(key)") != ERROR_SUCCESS || Exec("COMMIT") != ERROR_SUCCESS) {
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  }
  return ERROR_SUCCESS;
}

// ---- writes

LSTATUS Conn::InsertKey(int64_t parent, std::u16string_view name, const std::u16string* klass, bool is_volatile,
                        int64_t* id) {
  Stmt q(*this, "INSERT INTO keys(parent, fold, name, class, volatile, mtime) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!q.ok()) return q.error();
  const std::string fold = FoldName(name);
  q.Int(1, parent);
  q.Blob(2, fold);
  q.Name(3, name);
  if (klass != nullptr) q.Name(4, *klass);
  q.Int(5, is_volatile ? 1 : 0);
  q.Int(6, static_cast<int64_t>(FileTimeNow()));
  int rc = q.Step();
  if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  *id = sqlite3_last_insert_rowid(db_);
  return ERROR_SUCCESS;
}

LSTATUS Conn::SetValue(int64_t key, std::u16string_view name, DWORD type, const void* data, size_t size) {
  Stmt q(*this,
         "INSERT INTO vals(key, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  if (!q.ok()) return q.error();
  const std::string fold = FoldName(name);
  q.Int(1, key);
  q.Blob(2, fold);
  q.Name(3, name);
  q.Int(4, type);
  q.Blob(5, data, size);
  int rc = q.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::DeleteValue(int64_t key, const std::string& fold) {
  Stmt q(*this, "DELETE FROM vals WHERE key=?1 AND fold=?2");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  q.Blob(2, fold);
  int rc = q.Step();
  if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  return sqlite3_changes(db_) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

LSTATUS Conn::HasChildren(int64_t key, bool* yes) {
  Stmt q(*this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  int rc = q.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return StatusFromSqlite(rc);
  *yes = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

LSTATUS Conn::DeleteKey(int64_t key) {
  assert(key != kRootKeyId);
  Stmt q(*this, "DELETE FROM keys WHERE id=?1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  int rc = q.Step();
  if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  return sqlite3_changes(db_) == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

LSTATUS Conn::ClearKey(int64_t key) {
  {
    Stmt q(*this, "DELETE FROM keys WHERE parent=?1");
    if (!q.ok()) return q.error();
    q.Int(1, key);
    int rc = q.Step();
    if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  }
  Stmt q(*this, "DELETE FROM vals WHERE key=?1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  int rc = q.Step();
  return rc == SQLITE_DONE ? ERROR_SUCCESS : StatusFromSqlite(rc);
}

LSTATUS Conn::Touch(int64_t key) {
  Stmt q(*this, "UPDATE keys SET mtime=?2 WHERE id=?1");
  if (!q.ok()) return q.error();
  q.Int(1, key);
  q.Int(2, static_cast<int64_t>(FileTimeNow()));
  int rc = q.Step();
  if (rc != SQLITE_DONE) return StatusFromSqlite(rc);
  return sqlite3_changes(db_) == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

}  // namespace tavrik::registry
