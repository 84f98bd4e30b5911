// The event log: information, warning and error entries that programs write
// under an event source, kept in the machine's Application log and
// mirrored to syslog (so the system journal shows them too).
//
// Compatibility: the Win32 event-log writing calls (names, arguments, types,
// Win32 error codes). The log is a file of our own under the machine root,
// $TAVRIK_ROOT/eventlog/Application.log (unset: /var/lib/tavrik/...): one
// entry per line, fields separated by tabs, text fields escaped (see
// eventlog.cpp), appended whole under a lock by each writer, so concurrent
// writers in any number of processes lose nothing and never interleave.
// Readers skip a line they cannot parse. The file belongs to the machine
// root's owner and is readable by everyone; a process that may not write it
// still reaches syslog (ReportEventA then answers ERROR_ACCESS_DENIED).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/kernel.h"
#include "platform/base/types.h"
#include "platform/security/sid.h"

// ---- entry types
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// ---- writing
// A handle for writing entries under lpSourceName (closed with
// DeregisterEventSource). lpUNCServerName must be null or empty: another
// machine gives nullptr with RPC_S_SERVER_UNAVAILABLE. A null or empty
// source: nullptr with ERROR_INVALID_PARAMETER. The log file is opened at
// the first entry, not here.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);

// Appends one entry: the time now, the handle's source, wType (one of the
// types above; another value gives ERROR_INVALID_PARAMETER), wCategory,
// dwEventID, the user's SID when given, wNumStrings insertion strings and
// dwDataSize bytes of data. The entry is written whole or not at all, and
// sent to syslog (facility user; LOG_ERR for errors and audit failures,
// LOG_WARNING for warnings, LOG_INFO otherwise) under the source's name. Errors: ERROR_INVALID_HANDLE,
// ERROR_INVALID_PARAMETER (null strings or data with a non-zero count, a
// SID that is not valid), ERROR_ACCESS_DENIED (the log cannot be written by
// this process; syslog still got the entry), ERROR_DISK_FULL and the other
// errno mappings of a failed write.
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);

// Closes a handle from RegisterEventSourceA; an unknown handle gives FALSE
// with ERROR_INVALID_HANDLE.
BOOL DeregisterEventSource(HANDLE hEventLog);

// ---- reading (the eventlog tool and tests)
namespace tavrik::eventlog {

struct Entry {
  uint64_t record = 0;        // 1 for the first entry of the file, then on
  int64_t timeMicros = 0;     // when it was written, microseconds since 1970 (UTC)
  WORD type = 0;
  WORD category = 0;
  DWORD eventId = 0;
  uint32_t pid = 0;           // the writing process
  std::string source;
  std::string user;           // SID text, empty when none was given
  std::vector<std::string> strings;
  std::vector<BYTE> data;
};

// The Application log's file under the machine root, and its folder.
std::string ApplicationLogPath();
std::string ApplicationLogFolder();

// Reads the log from its start, handing every entry to `sink` in the order
// written (newest last); a `sink` answering false stops the walk. S_OK also
// when the log does not exist yet (nothing read).
HRESULT ReadLog(const std::string& path, const std::function<bool(const Entry&)>& sink);

// ReadLog, then waits for entries appended later and hands them on as they
// come, until `sink` answers false, `stopFd` (when not -1) becomes readable,
// or a failure. Sleeps in the kernel between entries (inotify), never
// spins; a log created after the call started is picked up.
HRESULT FollowLog(const std::string& path, const std::function<bool(const Entry&)>& sink, int stopFd = -1);

}  // namespace tavrik::eventlog
