// LookupAccountSid over three sources: a fixed table of well-known SIDs, the
// Unix account database (through the replaceable AccountDatabase) and the
// machine's own accounts under the machine SID. Of all this only the machine
// SID is remembered between calls (it never changes); names are not.
#include "platform/security/account.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/security/machine.h"
#include "platform/security/internal.h"

using namespace security_internal;

namespace {

// ---- the system account database

// NSS modules report "no such entry" in several ways besides a null result.
bool MeansNotFound(int err) { return err == ENOENT || err == ESRCH || err == EBADF || err == EPERM; }

// Runs one reentrant NSS lookup, growing the buffer while it answers ERANGE
// (a group with many members can need far more than the size hint).
template <typename Entry, typename Lookup>
int NssLookup(int sizeHint, Lookup lookup, std::string* name) {
  constexpr size_t kMaxBuffer = size_t{64} << 20;
  const long hint = sysconf(sizeHint);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    Entry entry;
    Entry* result = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return MeansNotFound(rc) ? ENOENT : rc;
    if (!result) return ENOENT;
    if constexpr (std::is_same_v<Entry, passwd>) {
      *name = entry.pw_name;
    } else {
      *name = entry.gr_name;
    }
    return 0;
  }
}

class SystemAccountDatabase final : public AccountDatabase {
 public:
  int UserName(uint32_t uid, std::string* name) override {
    return NssLookup<passwd>(
        _SC_GETPW_R_SIZE_MAX,
        [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); }, name);
  }
  int GroupName(uint32_t gid, std::string* name) override {
    return NssLookup<group>(
        _SC_GETGR_R_SIZE_MAX,
        [gid](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); }, name);
  }
};

SystemAccountDatabase g_system;
std::atomic<AccountDatabase*> g_replacement{nullptr};

// ---- well-known SIDs

constexpr char kNtAuthority[] = "NT AUTHORITY";
constexpr char kBuiltin[] = "BUILTIN";

struct WellKnown {
  BYTE authority;
  BYTE count;
  DWORD subs[2];
  const char* name;
  const char* domain;
  SID_NAME_USE use;
};

constexpr WellKnown kWellKnown[] = {
    {0, 1, {0}, "NULL SID", "", SidTypeWellKnownGroup},
    {1, 1, {0}, "Everyone", "", SidTypeWellKnownGroup},
    {2, 1, {0}, "LOCAL", "", SidTypeWellKnownGroup},
    {2, 1, {1}, "CONSOLE LOGON", "", SidTypeWellKnownGroup},
    {3, 1, {0}, "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {3, 1, {1}, "CREATOR GROUP", "", SidTypeWellKnownGroup},
    {3, 1, {2}, "CREATOR OWNER SERVER", "", SidTypeWellKnownGroup},
    {3, 1, {3}, "CREATOR GROUP SERVER", "", SidTypeWellKnownGroup},
    {3, 1, {4}, "OWNER RIGHTS", "", SidTypeWellKnownGroup},
    {5, 1, {1}, "DIALUP", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {2}, "NETWORK", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {3}, "BATCH", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {4}, "INTERACTIVE", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {6}, "SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {7}, "ANONYMOUS LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {8}, "PROXY", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {9}, "ENTERPRISE DOMAIN CONTROLLERS", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {10}, "SELF", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {11}, "Authenticated Users", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {12}, "RESTRICTED", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {13}, "TERMINAL SERVER USER", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {14}, "REMOTE INTERACTIVE LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {15}, "This Organization", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {18}, "SYSTEM", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {19}, "LOCAL SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {20}, "NETWORK SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {5, 1, {32}, kBuiltin, kBuiltin, SidTypeDomain},
    {5, 2, {32, 544}, "Administrators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 545}, "Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 546}, "Guests", kBuiltin, SidTypeAlias},
    {5, 2, {32, 547}, "Power Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 548}, "Account Operators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 549}, "Server Operators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 550}, "Print Operators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 551}, "Backup Operators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 552}, "Replicator", kBuiltin, SidTypeAlias},
    {5, 2, {32, 554}, "Pre-Windows 2000 Compatible Access", kBuiltin, SidTypeAlias},
    {5, 2, {32, 555}, "Remote Desktop Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 556}, "Network Configuration Operators", kBuiltin, SidTypeAlias},
    {5, 2, {32, 558}, "Performance Monitor Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 559}, "Performance Log Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 562}, "Distributed COM Users", kBuiltin, SidTypeAlias},
    {5, 2, {32, 573}, "Event Log Readers", kBuiltin, SidTypeAlias},
};

struct Account {
  std::string name;
  std::string domain;
  SID_NAME_USE use = SidTypeUnknown;
};

DWORD FromDatabase(int err) { return err == ENOENT ? ERROR_NONE_MAPPED : Win32FromErrno(err); }

// The host name up to its first dot, in capitals: the machine's domain name.
DWORD MachineDomainName(std::string* out) {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return Win32FromErrno(errno);
  std::string name(host, strnlen(host, sizeof host));
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  *out = std::move(name);
  return ERROR_SUCCESS;
}

// The three numbers of the machine SID after 21. The machine SID never
// changes once made (machine.h), so it is read from the registry once per
// machine root and kept for the life of the process; a failed read is tried
// again at the next lookup. Only the identity is kept: names are always
// asked for afresh.
HRESULT MachineDomainNumbers(DWORD (&numbers)[3]) {
  static std::mutex mu;
  static std::string root;  // empty: nothing kept yet
  static DWORD kept[3];
  const std::string current = MachineStateRoot();
  {
    std::lock_guard lock(mu);
    if (!root.empty() && root == current) {
      std::copy(std::begin(kept), std::end(kept), numbers);
      return S_OK;
    }
  }
  PSID raw = nullptr;
  const HRESULT hr = GetMachineSid(&raw);
  if (FAILED(hr)) return hr;
  const UniqueSid machine(raw);
  for (unsigned i = 0; i < 3; ++i) numbers[i] = SubAuthorityOf(machine.get(), i + 1);
  std::lock_guard lock(mu);
  root = current;  // never empty: an unset root is the default folder
  std::copy(std::begin(numbers), std::end(numbers), kept);
  return S_OK;
}

// S-1-5-21-<machine>[-RID]. Answers ERROR_NONE_MAPPED for another domain.
DWORD ResolveMachineAccount(const void* sid, Account* out) {
  DWORD machine[3];
  const HRESULT hr = MachineDomainNumbers(machine);
  if (FAILED(hr)) return Win32FromHResult(hr);
  for (unsigned i = 1; i < 4; ++i) {
    if (SubAuthorityOf(sid, i) != machine[i - 1]) return ERROR_NONE_MAPPED;
  }
  std::string domain;
  if (const DWORD err = MachineDomainName(&domain)) return err;
  if (SubAuthorityCountOf(sid) == 4) {
    out->name = domain;
    out->domain = std::move(domain);
    out->use = SidTypeDomain;
    return ERROR_SUCCESS;
  }
  // Root is the built-in administrator (500); every other user is 1000 +
  // uid. RID 1000 itself would be a second SID for root and is not mapped.
  const DWORD rid = SubAuthorityOf(sid, 4);
  uint32_t uid;
  if (rid == DOMAIN_USER_RID_ADMIN) {
    uid = 0;
  } else if (rid > 1000) {
    uid = rid - 1000;
  } else {
    return ERROR_NONE_MAPPED;
  }
  if (const int err = CurrentAccountDatabase().UserName(uid, &out->name)) return FromDatabase(err);
  out->domain = std::move(domain);
  out->use = SidTypeUser;
  return ERROR_SUCCESS;
}

DWORD Resolve(const void* sid, Account* out) {
  const uint64_t authority = AuthorityOf(sid);
  const BYTE count = SubAuthorityCountOf(sid);
  for (const WellKnown& w : kWellKnown) {
    if (w.authority == authority && w.count == count && w.subs[0] == SubAuthorityOf(sid, 0) &&
        (count < 2 || w.subs[1] == SubAuthorityOf(sid, 1))) {
      out->name = w.name;
      out->domain = w.domain;
      out->use = w.use;
      return ERROR_SUCCESS;
    }
  }
  if (authority == 22 && count == 2) {
    const DWORD kind = SubAuthorityOf(sid, 0);
    const uint32_t id = SubAuthorityOf(sid, 1);
    AccountDatabase& db = CurrentAccountDatabase();
    if (kind == SECURITY_UNIX_USER_RID) {
      if (const int err = db.UserName(id, &out->name)) return FromDatabase(err);
      out->domain = "Unix User";
      out->use = SidTypeUser;
      return ERROR_SUCCESS;
    }
    if (kind == SECURITY_UNIX_GROUP_RID) {
      if (const int err = db.GroupName(id, &out->name)) return FromDatabase(err);
      out->domain = "Unix Group";
      out->use = SidTypeGroup;
      return ERROR_SUCCESS;
    }
  }
  if (authority == 5 && (count == 4 || count == 5) && SubAuthorityOf(sid, 0) == SECURITY_NT_NON_UNIQUE) {
    return ResolveMachineAccount(sid, out);
  }
  return ERROR_NONE_MAPPED;
}

template <typename Char>
std::basic_string<Char> Encode(const std::string& utf8) {
  if constexpr (std::is_same_v<Char, char>) {
    return utf8;
  } else {
    return Utf8ToUtf16(utf8);
  }
}

template <typename Char>
BOOL LookupAccountSidT(const Char* systemName, PSID sid, Char* name, LPDWORD cchName, Char* domain, LPDWORD cchDomain,
                       PSID_NAME_USE use) {
  // Clears what the caller gave room for, so no failure leaves a stale or
  // half-written string behind.
  auto fail = [&](DWORD code) {
    if (name && cchName && *cchName > 0) name[0] = 0;
    if (domain && cchDomain && *cchDomain > 0) domain[0] = 0;
    if (use) *use = SidTypeUnknown;
    SetLastError(code);
    return FALSE;
  };
  if (!cchName || !cchDomain || !use || (!name && *cchName > 0) || (!domain && *cchDomain > 0)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (systemName && systemName[0] != 0) return fail(ERROR_NOT_SUPPORTED);
  if (!IsValidSid(sid)) return fail(ERROR_INVALID_SID);

  Account account;
  if (const DWORD err = Resolve(sid, &account)) return fail(err);
  const std::basic_string<Char> n = Encode<Char>(account.name);
  const std::basic_string<Char> d = Encode<Char>(account.domain);
  const DWORD needName = static_cast<DWORD>(n.size() + 1);
  const DWORD needDomain = static_cast<DWORD>(d.size() + 1);
  if (*cchName < needName || *cchDomain < needDomain) {
    fail(ERROR_INSUFFICIENT_BUFFER);
    *cchName = needName;
    *cchDomain = needDomain;
    return FALSE;
  }
  std::memcpy(name, n.c_str(), needName * sizeof(Char));
  std::memcpy(domain, d.c_str(), needDomain * sizeof(Char));
  *cchName = needName - 1;
  *cchDomain = needDomain - 1;
  *use = account.use;
  return TRUE;
}

}  // namespace

AccountDatabase& CurrentAccountDatabase() {
  AccountDatabase* db = g_replacement.load(std::memory_order_acquire);
  return db ? *db : g_system;
}

AccountDatabase* SetAccountDatabase(AccountDatabase* db) {
  return g_replacement.exchange(db, std::memory_order_acq_rel);
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain,
                       LPDWORD cchDomain, PSID_NAME_USE use) {
  return LookupAccountSidT(systemName, sid, name, cchName, domain, cchDomain, use);
}

BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD cchName, LPSTR domain, LPDWORD cchDomain,
                       PSID_NAME_USE use) {
  return LookupAccountSidT(systemName, sid, name, cchName, domain, cchDomain, use);
}
