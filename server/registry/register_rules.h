// Who may change the register, and the audit trail of its changes.
//
// The server's call security admits every caller to every member; these
// rules are decided per call. Any local user may create users, set them
// before they are added, add them, read, enumerate and listen. Changing the
// register itself (removing a user, or changing the SID or the name of a
// user object the collection lists) is for administrators, and so is adding
// a user object the caller made itself (it stays in the caller's process,
// where the caller could change its SID once it is listed): a caller in
// another process who is not an administrator is refused with
// E_ACCESSDENIED before anything changes. A direct call in this process (a
// thread that serves no call, or is no apartment) is the server itself and
// is always admitted.
//
// The audit trail: every removal, and every refused attempt, gives one line
// through the log helper (standard error) and one entry in the system
// journal (syslog, facility authpriv), naming the action, the SID concerned
// and the caller's account, uid and pid.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/hresult.h"

// ---- SIDs
// The longest SID text accepted anywhere a SID enters the server (set on a
// user, read from an added user, loaded from the store), in UTF-16 code
// units up to the first zero unit. Real SIDs stay below 200; a longer text
// answers E_INVALIDARG.
constexpr size_t kMaxSidLength = 4096;

// The text of `text` up to its first zero code unit; null reads as empty.
std::u16string_view SidText(const char16_t* text);
// The same of a counted text (all of it when it holds no zero unit), looked
// at four units at a time: a start cuts every loaded SID this way.
std::u16string_view SidText(std::u16string_view text);
// Whether `sid` (up to its first zero unit) is within kMaxSidLength.
bool SidLengthAllowed(std::u16string_view sid);

// ---- the rule
enum class RegisterAction { kRemove, kSetSid, kSetName, kAddOwnObject };

// S_OK when the caller of the call this thread serves may perform `action`
// on the listed user whose SID is `sid`; otherwise E_ACCESSDENIED, with the
// refusal audited.
HRESULT AdmitRegisterChange(RegisterAction action, std::u16string_view sid);

// ---- the audit trail
// Records a removal that was admitted and done.
void AuditRemoval(std::u16string_view sid);

struct AuditRecord {
  RegisterAction action;
  bool refused;
  std::string sid;      // printable: control and non-ASCII units escaped, long texts cut
  std::string account;  // the caller's account name, "uid <n>" when unknown, "this process" without a caller
  long uid;             // -1 without a caller
  long pid;             // -1 without a caller
  std::string line;     // the text written to the log and the journal
};
// Tests: a function that sees every record as well (nullptr: none).
void SetAuditObserverForTesting(std::function<void(const AuditRecord&)> observer);
