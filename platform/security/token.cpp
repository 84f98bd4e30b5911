// Tokens. A token handle lives in the process's handle table (platform/base),
// which holds the one owning reference to each token; a reader takes a shared
// reference for the length of its call, so CloseHandle on another thread
// cannot free a token under it.
#include "platform/security/token.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/security/account.h"
#include "platform/security/internal.h"

using namespace security_internal;

namespace {

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
constexpr DWORD kElevatedAdministrators = kEnabledGroup | SE_GROUP_OWNER;
constexpr ACCESS_MASK kReadRights = TOKEN_QUERY | TOKEN_QUERY_SOURCE | READ_CONTROL;

struct Group {
  SidBuffer sid;
  DWORD attributes;
};

struct Token {
  ACCESS_MASK access = 0;
  SidBuffer user;
  SidBuffer primaryGroup;
  std::vector<Group> groups;
  TOKEN_ELEVATION_TYPE elevation = TokenElevationTypeDefault;
};

const tavrik::HandleKind kTokenHandle{"token"};

bool IsAdministratorGroupName(const std::string& name) {
  return name == "sudo" || name == "wheel" || name == "admin";
}

HRESULT BuildToken(uid_t uid, gid_t gid, const gid_t* groups, size_t count, Token* out) {
  Token t;
  t.user = MakeSid(SECURITY_UNIX_AUTHORITY, {SECURITY_UNIX_USER_RID, static_cast<DWORD>(uid)});
  t.primaryGroup = MakeSid(SECURITY_UNIX_AUTHORITY, {SECURITY_UNIX_GROUP_RID, static_cast<DWORD>(gid)});

  std::vector<gid_t> unixGroups{gid};
  for (size_t i = 0; i < count; ++i) {
    if (std::find(unixGroups.begin(), unixGroups.end(), groups[i]) == unixGroups.end()) unixGroups.push_back(groups[i]);
  }

  DWORD administrators = 0;  // absent
  if (uid == 0) {
    administrators = kElevatedAdministrators;
    t.elevation = TokenElevationTypeFull;
  } else {
    AccountDatabase& db = CurrentAccountDatabase();
    for (gid_t g : unixGroups) {
      std::string name;
      const int err = db.GroupName(static_cast<uint32_t>(g), &name);
      // A group without a name is no administrator group; a database that
      // fails cannot tell us, and guessing either way would be wrong.
      if (err == ENOENT) continue;
      if (err != 0) return HResultFromErrno(err);
      if (IsAdministratorGroupName(name)) {
        administrators = SE_GROUP_USE_FOR_DENY_ONLY;
        t.elevation = TokenElevationTypeLimited;
        break;
      }
    }
  }

  t.groups.push_back({MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}), kEnabledGroup});
  for (gid_t g : unixGroups) {
    t.groups.push_back(
        {MakeSid(SECURITY_UNIX_AUTHORITY, {SECURITY_UNIX_GROUP_RID, static_cast<DWORD>(g)}), kEnabledGroup});
  }
  if (administrators != 0) {
    t.groups.push_back(
        {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}), administrators});
  }
  t.groups.push_back({MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}), kEnabledGroup});
  t.groups.push_back({MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}), kEnabledGroup});
  *out = std::move(t);
  return S_OK;
}

HRESULT BuildProcessToken(Token* out) {
  std::vector<gid_t> groups;
  for (;;) {
    const int n = getgroups(0, nullptr);
    if (n < 0) return HResultFromErrno(errno);
    groups.resize(static_cast<size_t>(n));
    const int got = getgroups(n, groups.data());
    if (got >= 0) {
      groups.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != EINVAL) return HResultFromErrno(errno);  // EINVAL: the list grew meanwhile
  }
  return BuildToken(geteuid(), getegid(), groups.data(), groups.size(), out);
}

HANDLE Insert(std::shared_ptr<const Token> token) {
  return tavrik::InsertHandle(kTokenHandle, std::const_pointer_cast<Token>(std::move(token)));
}

std::shared_ptr<const Token> Find(HANDLE h) { return tavrik::ReferenceHandleAs<const Token>(h, kTokenHandle); }

// Lays out a structure of `head` bytes followed by the given SIDs. `fill`
// writes the structure, given where each SID landed in the caller's buffer.
// Everything is copied bytewise: the caller's buffer need not be aligned.
template <typename Fill>
BOOL WriteWithSids(size_t head, const std::vector<const SidBuffer*>& sids, LPVOID info, DWORD length,
                   PDWORD returned, Fill fill) {
  size_t needed = head;
  for (const SidBuffer* s : sids) needed += s->size();
  if (needed > length) {
    *returned = static_cast<DWORD>(needed);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* base = static_cast<BYTE*>(info);
  std::vector<PSID> where;
  size_t offset = head;
  for (const SidBuffer* s : sids) {
    std::memcpy(base + offset, s->data(), s->size());
    where.push_back(base + offset);
    offset += s->size();
  }
  fill(base, where);
  *returned = static_cast<DWORD>(needed);
  return TRUE;
}

template <typename T>
void Store(BYTE* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
BOOL WriteFixed(const T& value, LPVOID info, DWORD length, PDWORD returned) {
  return WriteWithSids(sizeof value, {}, info, length, returned,
                       [&](BYTE* base, const std::vector<PSID>&) { Store(base, value); });
}

BOOL WriteSidStructure(const SidBuffer& sid, LPVOID info, DWORD length, PDWORD returned) {
  // TOKEN_OWNER and TOKEN_PRIMARY_GROUP: one pointer to the SID behind it.
  return WriteWithSids(sizeof(PSID), {&sid}, info, length, returned,
                       [](BYTE* base, const std::vector<PSID>& where) { Store(base, where[0]); });
}

bool IsMember(const Token& t, const void* sid) {
  const DWORD len = GetLengthSid(const_cast<void*>(sid));
  auto same = [&](const SidBuffer& s) { return s.size() == len && std::memcmp(s.data(), sid, len) == 0; };
  if (same(t.user)) return true;
  for (const Group& g : t.groups) {
    if ((g.attributes & SE_GROUP_ENABLED) && !(g.attributes & SE_GROUP_USE_FOR_DENY_ONLY) && same(g.sid)) return true;
  }
  return false;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (token) *token = nullptr;
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((access & ~(kReadRights | MAXIMUM_ALLOWED)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto t = std::make_shared<Token>();
  const HRESULT hr = BuildProcessToken(t.get());
  if (FAILED(hr)) {
    SetLastError(Win32FromHResult(hr));
    return FALSE;
  }
  t->access = (access & MAXIMUM_ALLOWED) ? kReadRights : access;
  *token = Insert(std::move(t));
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, PHANDLE token) {
  if (token) *token = nullptr;
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetLastError(thread == GetCurrentThread() ? ERROR_NO_TOKEN : ERROR_INVALID_HANDLE);
  return FALSE;
}

HRESULT CreateTokenForIdentity(uid_t uid, gid_t gid, const gid_t* groups, size_t count, HANDLE* token) {
  if (!token) return E_POINTER;
  *token = nullptr;
  if (!groups && count > 0) return E_INVALIDARG;
  auto t = std::make_shared<Token>();
  const HRESULT hr = BuildToken(uid, gid, groups, count, t.get());
  if (FAILED(hr)) return hr;
  t->access = TOKEN_QUERY;
  *token = Insert(std::move(t));
  return S_OK;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returned) {
  if (!returned || (!info && length > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::shared_ptr<const Token> t = Find(token);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(t->access & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  switch (infoClass) {
    case TokenUser:
      return WriteWithSids(sizeof(TOKEN_USER), {&t->user}, info, length, returned,
                           [](BYTE* base, const std::vector<PSID>& where) {
                             Store(base, TOKEN_USER{{where[0], 0}});
                           });
    case TokenOwner:
      return WriteSidStructure(t->user, info, length, returned);
    case TokenPrimaryGroup:
      return WriteSidStructure(t->primaryGroup, info, length, returned);
    case TokenGroups: {
      std::vector<const SidBuffer*> sids;
      for (const Group& g : t->groups) sids.push_back(&g.sid);
      const size_t head = std::max(sizeof(TOKEN_GROUPS),
                                   offsetof(TOKEN_GROUPS, Groups) + t->groups.size() * sizeof(SID_AND_ATTRIBUTES));
      return WriteWithSids(head, sids, info, length, returned, [&](BYTE* base, const std::vector<PSID>& where) {
        Store(base + offsetof(TOKEN_GROUPS, GroupCount), static_cast<DWORD>(t->groups.size()));
        for (size_t i = 0; i < t->groups.size(); ++i) {
          Store(base + offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES),
                SID_AND_ATTRIBUTES{where[i], t->groups[i].attributes});
        }
      });
    }
    case TokenElevationType:
      return WriteFixed(t->elevation, info, length, returned);
    case TokenElevation:
      return WriteFixed(TOKEN_ELEVATION{t->elevation == TokenElevationTypeFull ? 1u : 0u}, info, length, returned);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, PBOOL isMember) {
  if (isMember) *isMember = FALSE;
  if (!isMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  std::shared_ptr<const Token> t;
  if (!token) {
    auto own = std::make_shared<Token>();
    const HRESULT hr = BuildProcessToken(own.get());
    if (FAILED(hr)) {
      SetLastError(Win32FromHResult(hr));
      return FALSE;
    }
    t = std::move(own);
  } else {
    t = Find(token);
    if (!t) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (!(t->access & TOKEN_QUERY)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  *isMember = IsMember(*t, sid) ? TRUE : FALSE;
  return TRUE;
}
