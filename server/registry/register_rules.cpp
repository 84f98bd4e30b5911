#include "server/registry/register_rules.h"

#include <pwd.h>
#include <syslog.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/base/log.h"
#include "platform/rpc/objbase.h"

namespace {

std::mutex g_observerLock;
std::function<void(const AuditRecord&)> g_observer;

// SIDs in the audit trail are cut here: enough for any real SID, and a
// refused caller cannot flood the journal.
constexpr size_t kAuditedSidLength = 256;

const char* ActionName(RegisterAction action) {
  switch (action) {
    case RegisterAction::kRemove:
      return "Remove";
    case RegisterAction::kSetSid:
      return "SID change";
    case RegisterAction::kSetName:
      return "Name change";
    case RegisterAction::kAddOwnObject:
      return "Add of a caller's own user object";
  }
  return "change";
}

// Printable ASCII as it is; every other code unit (line breaks included, so
// that a caller's text cannot forge a line of the trail) as \uXXXX; the
// backslash doubled.
std::string Printable(std::u16string_view text) {
  std::string out;
  const size_t shown = std::min(text.size(), kAuditedSidLength);
  for (size_t i = 0; i < shown; ++i) {
    const char16_t c = text[i];
    if (c == u'\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  if (shown < text.size()) out += "...(" + std::to_string(text.size()) + " units)";
  return out;
}

std::string AccountOf(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

void Audit(RegisterAction action, bool refused, std::u16string_view sid) {
  AuditRecord record{action, refused, Printable(sid), "this process", -1, -1, {}};
  CALLER_IDENTITY caller{};
  if (SUCCEEDED(CoGetCallerIdentity(&caller))) {
    record.account = AccountOf(caller.uid);
    record.uid = caller.uid;
    record.pid = caller.pid;
  }
  record.line = std::string("audit: ") + ActionName(action) + (refused ? " refused" : " done") + " for SID \"" +
                record.sid + "\", caller " + record.account + " (uid " + std::to_string(record.uid) + ", pid " +
                std::to_string(record.pid) + ")";
  if (refused) {
    tavrik::log::Warning("%s", record.line.c_str());
  } else {
    tavrik::log::Info("%s", record.line.c_str());
  }
  syslog(LOG_AUTHPRIV | (refused ? LOG_WARNING : LOG_NOTICE), "%s", record.line.c_str());
  std::function<void(const AuditRecord&)> observer;
  {
    std::lock_guard<std::mutex> hold(g_observerLock);
    observer = g_observer;
  }
  if (observer) observer(record);
}

}  // namespace

std::u16string_view SidText(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

std::u16string_view SidText(std::u16string_view text) {
  static_assert(std::endian::native == std::endian::little, "the first unit sits in the low bits of a word");
  constexpr uint64_t kOnes = 0x0001000100010001ull;
  constexpr uint64_t kHighs = 0x8000800080008000ull;
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    // A unit's high bit is set here when that unit is zero, or (only above
    // a zero unit) borrowed from one: the lowest one set is the first zero.
    const uint64_t zeros = (w - kOnes) & ~w & kHighs;
    if (zeros != 0) return text.substr(0, i + static_cast<size_t>(std::countr_zero(zeros)) / 16);
  }
  for (; i < text.size(); ++i) {
    if (text[i] == u'\0') return text.substr(0, i);
  }
  return text;
}

bool SidLengthAllowed(std::u16string_view sid) {
  if (sid.size() <= kMaxSidLength) return true;  // no need to look for a zero unit: a start asks for every user
  return SidText(sid).size() <= kMaxSidLength;
}

HRESULT AdmitRegisterChange(RegisterAction action, std::u16string_view sid) {
  // Compatibility: the server's call security admits every caller to every
  // member, and no member was refused to anyone. This is the safe form of
  // that rule: changing the register is for administrators (the console
  // that prunes it refuses anyone else), while the printing component and
  // listeners, which run as ordinary users, only create, add and read. A
  // caller in another process who is not an administrator is refused before
  // anything changes; admitting anyone would let any local user empty the
  // register or rewrite its entries. No caller at all (a direct call in
  // this process, from a thread that serves no call or is no apartment) is
  // the server itself.
  BOOL isAdministrator = FALSE;
  const HRESULT caller = CoIsCallerAdministrator(&isAdministrator);
  if (caller == RPC_E_CALL_COMPLETE || caller == CO_E_NOTINITIALIZED) return S_OK;
  if (SUCCEEDED(caller) && isAdministrator) return S_OK;
  Audit(action, true, sid);
  return E_ACCESSDENIED;
}

void AuditRemoval(std::u16string_view sid) { Audit(RegisterAction::kRemove, false, sid); }

void SetAuditObserverForTesting(std::function<void(const AuditRecord&)> observer) {
  std::lock_guard<std::mutex> hold(g_observerLock);
  g_observer = std::move(observer);
}
