// The event log (eventlog.h).
//
// Stored format, one entry per line, fields separated by one tab:
//   time-in-microseconds pid type category event-id source user data count string...
// where data is the raw data in hexadecimal (empty when none), count the
// number of strings that follow, and every text field escapes "\" as "\\",
// a tab as "\t", a line feed as "\n" and a carriage return as "\r". A writer
// appends its whole line in one write under an exclusive flock of the file;
// a write that fails half-way is cut off again before the lock is released,
// so the file only ever holds whole entries.

#include "platform/service/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/runtime.h"
#include "platform/base/errors.h"
#include "platform/base/machine_paths.h"

namespace {

const tavrik::HandleKind kEventSourceKind{"event source"};
constexpr char kLogFile[] = "Application.log";

struct EventSource {
  std::string name;
};

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

void Escape(const std::string& in, std::string* out) {
  for (char c : in) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        out->push_back(c);
    }
  }
}

bool Unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out->push_back(in[i]);
      continue;
    }
    if (++i >= in.size()) return false;
    switch (in[i]) {
      case '\\':
        out->push_back('\\');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      default:
        return false;
    }
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// One stored line (without its line feed) into an entry.
bool ParseLine(const std::string& line, tavrik::eventlog::Entry* e) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 9) return false;
  uint64_t time = 0, pid = 0, type = 0, category = 0, id = 0, count = 0;
  if (!ParseNumber(fields[0], INT64_MAX, &time) || !ParseNumber(fields[1], UINT32_MAX, &pid) ||
      !ParseNumber(fields[2], 0xFFFF, &type) || !ParseNumber(fields[3], 0xFFFF, &category) ||
      !ParseNumber(fields[4], UINT32_MAX, &id) || !ParseNumber(fields[8], 0xFFFF, &count) ||
      fields.size() != 9 + count) {
    return false;
  }
  e->timeMicros = static_cast<int64_t>(time);
  e->pid = static_cast<uint32_t>(pid);
  e->type = static_cast<WORD>(type);
  e->category = static_cast<WORD>(category);
  e->eventId = static_cast<DWORD>(id);
  if (!Unescape(fields[5], &e->source) || !Unescape(fields[6], &e->user)) return false;
  const std::string& hex = fields[7];
  if (hex.size() % 2 != 0) return false;
  e->data.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const char* hi = std::strchr(kHex, hex[i]);
    const char* lo = std::strchr(kHex, hex[i + 1]);
    if (!hi || !lo || !*hi || !*lo) return false;
    e->data.push_back(static_cast<BYTE>(((hi - kHex) << 4) | (lo - kHex)));
  }
  e->strings.assign(count, std::string());
  for (uint64_t i = 0; i < count; ++i) {
    if (!Unescape(fields[9 + i], &e->strings[i])) return false;
  }
  return true;
}

int SyslogPriority(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE || type == EVENTLOG_AUDIT_FAILURE) return LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
  return LOG_INFO;
}

// Appends `line` whole, or leaves the file as it was.
DWORD AppendLine(const std::string& line) {
  // The log's folder belongs to the machine's owner (or root) and nobody
  // else writes it; only they make it. The file is opened in it without
  // following a link.
  const uid_t owner = tavrik::service::runtime::MachineOwner();
  const bool mayMake = geteuid() == 0 || geteuid() == owner;
  int dir = -1;
  const HRESULT hr = tavrik::paths::OpenFolder(tavrik::eventlog::ApplicationLogFolder(),
                                               tavrik::paths::FolderRule{0755, owner, true, 022}, mayMake, &dir);
  if (FAILED(hr)) return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? ERROR_ACCESS_DENIED : HRESULT_CODE(hr);
  const int fd = openat(dir, kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int openErr = errno;
  close(dir);
  if (fd < 0) return Win32FromErrno(openErr);
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return Win32FromErrno(err);
    }
  }
  struct stat st{};
  DWORD rc = fstat(fd, &st) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
  size_t done = 0;
  while (rc == ERROR_SUCCESS && done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = n < 0 ? Win32FromErrno(errno) : ERROR_WRITE_FAULT;
      if (ftruncate(fd, st.st_size) != 0) {
        // Nothing more to do: the reader skips a line it cannot parse.
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  flock(fd, LOCK_UN);
  close(fd);
  return rc;
}

}  // namespace

// ---- writing

HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto source = std::make_shared<EventSource>();
  source->name = lpSourceName;
  return tavrik::InsertHandle(kEventSourceKind, source);
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  if (!tavrik::ReferenceHandle(hEventLog, kEventSourceKind)) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(hEventLog);
}

BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid, WORD wNumStrings,
                  DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData) {
  auto source = tavrik::ReferenceHandleAs<EventSource>(hEventLog, kEventSourceKind);
  if (!source) return Fail(ERROR_INVALID_HANDLE);
  if (wType != EVENTLOG_SUCCESS && wType != EVENTLOG_ERROR_TYPE && wType != EVENTLOG_WARNING_TYPE &&
      wType != EVENTLOG_INFORMATION_TYPE && wType != EVENTLOG_AUDIT_SUCCESS && wType != EVENTLOG_AUDIT_FAILURE) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((wNumStrings > 0 && !lpStrings) || (dwDataSize > 0 && !lpRawData)) return Fail(ERROR_INVALID_PARAMETER);
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (!lpStrings[i]) return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string user;
  if (lpUserSid) {
    LPSTR text = nullptr;
    if (!IsValidSid(lpUserSid) || !ConvertSidToStringSidA(lpUserSid, &text)) return Fail(ERROR_INVALID_PARAMETER);
    user = text;
    LocalFree(text);
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string line = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  line += '\t' + std::to_string(getpid()) + '\t' + std::to_string(wType) + '\t' + std::to_string(wCategory) + '\t' +
          std::to_string(dwEventID) + '\t';
  Escape(source->name, &line);
  line += '\t';
  Escape(user, &line);
  line += '\t';
  const BYTE* data = static_cast<const BYTE*>(lpRawData);
  for (DWORD i = 0; i < dwDataSize; ++i) {
    line.push_back(kHex[data[i] >> 4]);
    line.push_back(kHex[data[i] & 0xF]);
  }
  line += '\t' + std::to_string(wNumStrings);
  std::string text;
  for (WORD i = 0; i < wNumStrings; ++i) {
    line += '\t';
    Escape(lpStrings[i], &line);
    if (i > 0) text += ' ';
    text += lpStrings[i];
  }
  line += '\n';

  // The journal's copy first: it reaches syslog also when the file cannot
  // be written. The program's name is syslog's identifier; the source
  // leads the text.
  if (dwEventID != 0) {
    syslog(LOG_USER | SyslogPriority(wType), "%s: [event %u] %s", source->name.c_str(), dwEventID, text.c_str());
  } else {
    syslog(LOG_USER | SyslogPriority(wType), "%s: %s", source->name.c_str(), text.c_str());
  }
  const DWORD rc = AppendLine(line);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// ---- reading

namespace tavrik::eventlog {

std::string ApplicationLogFolder() { return tavrik::paths::MachineRoot() + "/eventlog"; }
std::string ApplicationLogPath() { return ApplicationLogFolder() + "/" + kLogFile; }

namespace {

// Reads from *offset to the last whole line, handing entries on. false when
// the sink asked to stop.
bool ReadFrom(int fd, off_t* offset, uint64_t* record, std::string* partial,
              const std::function<bool(const Entry&)>& sink, HRESULT* hr) {
  char buf[65536];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, *offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      *hr = HResultFromErrno(errno);
      return false;
    }
    if (n == 0) return true;
    *offset += n;
    partial->append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t nl = partial->find('\n', start);
      if (nl == std::string::npos) break;
      Entry e;
      if (ParseLine(partial->substr(start, nl - start), &e)) {
        e.record = ++*record;
        if (!sink(e)) {
          partial->erase(0, nl + 1);
          return false;
        }
      }
      start = nl + 1;
    }
    partial->erase(0, start);
  }
}

}  // namespace

HRESULT ReadLog(const std::string& path, const std::function<bool(const Entry&)>& sink) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? S_OK : HResultFromErrno(errno);
  off_t offset = 0;
  uint64_t record = 0;
  std::string partial;
  HRESULT hr = S_OK;
  ReadFrom(fd, &offset, &record, &partial, sink, &hr);
  close(fd);
  return hr;
}

HRESULT FollowLog(const std::string& path, const std::function<bool(const Entry&)>& sink, int stopFd) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return HResultFromErrno(errno);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  int fd = -1;
  off_t offset = 0;
  uint64_t record = 0;
  std::string partial;
  HRESULT hr = S_OK;
  bool folderWatched = false;
  bool rootWatched = false;
  for (;;) {
    if (fd < 0) {
      // Watch first, then open: an entry written in between is read.
      if (!folderWatched && inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
        folderWatched = true;
      }
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) inotify_add_watch(watch, path.c_str(), IN_MODIFY);
      if (fd < 0 && errno != ENOENT) {
        hr = HResultFromErrno(errno);
        break;
      }
      if (fd < 0 && !folderWatched && !rootWatched) {
        // Not even the folder exists: watch the machine root for it, then
        // look for the folder once more, since it may have been made (and
        // the entry written) after the folder's watch failed and before
        // this one began, and no event would then ever come.
        const size_t up = folder.rfind('/');
        const std::string root = up == std::string::npos ? "." : folder.substr(0, up);
        if (inotify_add_watch(watch, root.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
          hr = HResultFromErrno(errno);
          break;
        }
        rootWatched = true;
        continue;
      }
    }
    if (fd >= 0 && !ReadFrom(fd, &offset, &record, &partial, sink, &hr)) break;
    pollfd fds[2] = {{watch, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      hr = HResultFromErrno(errno);
      break;
    }
    if (stopFd >= 0 && fds[1].revents) break;
    alignas(inotify_event) char buf[4096];
    while (read(watch, buf, sizeof buf) > 0) {
    }
  }
  if (fd >= 0) close(fd);
  close(watch);
  return hr;
}

}  // namespace tavrik::eventlog
