// The service-manager calls of a client (service.h): handles, the database
// through internal/database.h, and everything about running services
// through the supervisor (internal/client.h).

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/client.h"
#include "internal/database.h"
#include "internal/protocol.h"
#include "internal/runtime.h"
#include "platform/base/kernel.h"
#include "platform/service/service.h"
#include "platform/service/supervisor.h"

namespace {

using namespace tavrik::service;

const tavrik::HandleKind kManagerKind{"service manager"};
const tavrik::HandleKind kServiceKind{"service"};

struct ManagerObject {
  DWORD access = 0;
};

struct ServiceObject {
  std::string name;  // as stored
  DWORD access = 0;
};

// Rights only the machine's administrator gets (runtime::MayManage).
constexpr DWORD kManagerAdminRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_MODIFY_BOOT_CONFIG |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD kServiceAdminRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                      SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

// What a generic right stands for, as Windows maps it for services.
DWORD MapServiceRights(DWORD access) {
  if (access & GENERIC_ALL) access |= SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ) access |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                       SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) access |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE) access |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                          SERVICE_USER_DEFINED_CONTROL;
  return access;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

SC_HANDLE FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

std::shared_ptr<ManagerObject> Manager(SC_HANDLE h) {
  return tavrik::ReferenceHandleAs<ManagerObject>(reinterpret_cast<HANDLE>(h), kManagerKind);
}

std::shared_ptr<ServiceObject> Service(SC_HANDLE h) {
  return tavrik::ReferenceHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(h), kServiceKind);
}

SC_HANDLE NewServiceHandle(const std::string& name, DWORD access) {
  auto obj = std::make_shared<ServiceObject>();
  obj->name = name;
  obj->access = access;
  return reinterpret_cast<SC_HANDLE>(tavrik::InsertHandle(kServiceKind, obj));
}

// The list of a double-zero-ended text (nullptr: none).
std::vector<std::string> MultiStringList(LPCSTR text) {
  std::vector<std::string> list;
  if (!text) return list;
  while (*text) {
    list.emplace_back(text);
    text += std::strlen(text) + 1;
  }
  return list;
}

bool ValidType(DWORD type) {
  const DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  return base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
}

// Boot and system start are for drivers, which this machine has none of.
bool ValidStart(DWORD start) {
  return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED;
}

bool ValidErrorControl(DWORD e) { return e <= SERVICE_ERROR_CRITICAL; }

// A request about a running service, answered by the supervisor. With
// `start` false and no supervisor running, nothing runs: *status is the
// stopped record and the answer ERROR_SERVICE_NOT_ACTIVE.
DWORD AskSupervisor(const protocol::Message& request, bool start, SERVICE_STATUS* status) {
  client::Connection conn;
  DWORD rc = client::Connect(start, &conn);
  if (rc != ERROR_SUCCESS) return rc;
  return conn.Call(request, status);
}

}  // namespace

// ---- the manager and its database

SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
  if (lpMachineName && *lpMachineName) return FailHandle(RPC_S_SERVER_UNAVAILABLE);
  if (lpDatabaseName && strcasecmp(lpDatabaseName, SERVICES_ACTIVE_DATABASEA) != 0) {
    return FailHandle(ERROR_DATABASE_DOES_NOT_EXIST);
  }
  if (dwDesiredAccess & GENERIC_ALL) dwDesiredAccess |= SC_MANAGER_ALL_ACCESS;
  if ((dwDesiredAccess & kManagerAdminRights) && !runtime::MayManage(geteuid())) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  auto obj = std::make_shared<ManagerObject>();
  obj->access = dwDesiredAccess;
  return reinterpret_cast<SC_HANDLE>(tavrik::InsertHandle(kManagerKind, obj));
}

SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                         LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies,
                         LPCSTR lpServiceStartName, LPCSTR lpPassword) {
  (void)lpPassword;  // no accounts to log on to: never looked at, never kept
  auto manager = Manager(hSCManager);
  if (!manager) return FailHandle(ERROR_INVALID_HANDLE);
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return FailHandle(ERROR_ACCESS_DENIED);
  if (!lpServiceName || database::CheckName(lpServiceName) != ERROR_SUCCESS) return FailHandle(ERROR_INVALID_NAME);
  if (!ValidType(dwServiceType) || !ValidStart(dwStartType) || !ValidErrorControl(dwErrorControl) ||
      !lpBinaryPathName || !*lpBinaryPathName || lpdwTagId || (lpLoadOrderGroup && *lpLoadOrderGroup)) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  dwDesiredAccess = MapServiceRights(dwDesiredAccess);
  if ((dwDesiredAccess & kServiceAdminRights) && !runtime::MayManage(geteuid())) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  database::Config c;
  c.name = lpServiceName;
  c.displayName = lpDisplayName && *lpDisplayName ? lpDisplayName : lpServiceName;
  c.type = dwServiceType;
  c.start = dwStartType;
  c.errorControl = dwErrorControl;
  c.imagePath = lpBinaryPathName;
  c.dependencies = MultiStringList(lpDependencies);
  for (const std::string& d : c.dependencies) {
    if (database::CheckName(d) != ERROR_SUCCESS) return FailHandle(ERROR_INVALID_PARAMETER);
  }
  c.objectName = lpServiceStartName && *lpServiceStartName ? lpServiceStartName : "LocalSystem";
  const DWORD rc = database::Create(c);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  return NewServiceHandle(c.name, dwDesiredAccess);
}

SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
  if (!Manager(hSCManager)) return FailHandle(ERROR_INVALID_HANDLE);
  if (!lpServiceName || database::CheckName(lpServiceName) != ERROR_SUCCESS) return FailHandle(ERROR_INVALID_NAME);
  dwDesiredAccess = MapServiceRights(dwDesiredAccess);
  database::Config c;
  const DWORD rc = database::Read(lpServiceName, &c);
  if (rc != ERROR_SUCCESS) return FailHandle(rc);
  if ((dwDesiredAccess & kServiceAdminRights) && !runtime::MayManage(geteuid())) {
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  return NewServiceHandle(c.name, dwDesiredAccess);
}

BOOL DeleteService(SC_HANDLE hService) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & DELETE)) return Fail(ERROR_ACCESS_DENIED);
  protocol::Message m;
  m.kind = protocol::Kind::kDelete;
  m.name = s->name;
  SERVICE_STATUS status{};
  const DWORD rc = AskSupervisor(m, true, &status);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
  HANDLE h = reinterpret_cast<HANDLE>(hSCObject);
  if (!tavrik::ReferenceHandle(h, kManagerKind) && !tavrik::ReferenceHandle(h, kServiceKind)) {
    return Fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(h);
}

// ---- configuration

BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                         LPDWORD pcbBytesNeeded) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_QUERY_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  database::Config c;
  const DWORD rc = database::Read(s->name, &c);
  if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : rc);
  std::string deps;
  for (const std::string& d : c.dependencies) {
    deps += d;
    deps.push_back('\0');
  }
  deps.push_back('\0');
  const size_t needed = sizeof(QUERY_SERVICE_CONFIGA) + c.imagePath.size() + 1 + 1 /* group */ + deps.size() +
                        c.objectName.size() + 1 + c.displayName.size() + 1;
  *pcbBytesNeeded = static_cast<DWORD>(needed);
  if (!lpServiceConfig || cbBufSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  char* text = reinterpret_cast<char*>(lpServiceConfig + 1);
  auto place = [&text](const std::string& s, size_t size) {
    char* at = text;
    std::memcpy(at, s.data(), s.size());
    std::memset(at + s.size(), 0, size - s.size());
    text += size;
    return at;
  };
  lpServiceConfig->dwServiceType = c.type;
  lpServiceConfig->dwStartType = c.start;
  lpServiceConfig->dwErrorControl = c.errorControl;
  lpServiceConfig->dwTagId = 0;
  lpServiceConfig->lpBinaryPathName = place(c.imagePath, c.imagePath.size() + 1);
  lpServiceConfig->lpLoadOrderGroup = place("", 1);
  lpServiceConfig->lpDependencies = place(deps, deps.size());
  lpServiceConfig->lpServiceStartName = place(c.objectName, c.objectName.size() + 1);
  lpServiceConfig->lpDisplayName = place(c.displayName, c.displayName.size() + 1);
  return TRUE;
}

BOOL ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR lpPassword,
                          LPCSTR lpDisplayName) {
  (void)lpPassword;
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  if ((dwServiceType != SERVICE_NO_CHANGE && !ValidType(dwServiceType)) ||
      (dwStartType != SERVICE_NO_CHANGE && !ValidStart(dwStartType)) ||
      (dwErrorControl != SERVICE_NO_CHANGE && !ValidErrorControl(dwErrorControl)) || lpdwTagId ||
      (lpLoadOrderGroup && *lpLoadOrderGroup) || (lpBinaryPathName && !*lpBinaryPathName)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  database::Config c;
  DWORD rc = database::Read(s->name, &c);
  if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : rc);
  if (dwServiceType != SERVICE_NO_CHANGE) c.type = dwServiceType;
  if (dwStartType != SERVICE_NO_CHANGE) c.start = dwStartType;
  if (dwErrorControl != SERVICE_NO_CHANGE) c.errorControl = dwErrorControl;
  if (lpBinaryPathName) c.imagePath = lpBinaryPathName;
  if (lpDependencies) {
    c.dependencies = MultiStringList(lpDependencies);
    for (const std::string& d : c.dependencies) {
      if (database::CheckName(d) != ERROR_SUCCESS) return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  if (lpServiceStartName) c.objectName = *lpServiceStartName ? lpServiceStartName : "LocalSystem";
  if (lpDisplayName) c.displayName = *lpDisplayName ? lpDisplayName : c.name;
  rc = database::Update(c);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

// ---- running services

BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  if (dwNumServiceArgs > protocol::kMaxItems - 1 || (dwNumServiceArgs > 0 && !lpServiceArgVectors)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // What the database alone refuses needs no supervisor (it checks again).
  database::Config c;
  DWORD rc = database::Read(s->name, &c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);  // deleted since opened
  if (rc != ERROR_SUCCESS) return Fail(rc);
  if (c.deleteFlag) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (c.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  protocol::Message m;
  m.kind = protocol::Kind::kStart;
  m.name = s->name;
  size_t total = 0;
  for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
    if (!lpServiceArgVectors[i]) return Fail(ERROR_INVALID_PARAMETER);
    m.args.emplace_back(lpServiceArgVectors[i]);
    total += m.args.back().size() + 4;
    if (m.args.back().size() > protocol::kMaxText || total > protocol::kMaxFrame / 2) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  SERVICE_STATUS status{};
  rc = AskSupervisor(m, true, &status);
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  DWORD right = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      right = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
      right = SERVICE_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      right = SERVICE_INTERROGATE;
      break;
    default:
      if (dwControl < 128 || dwControl > 255) return Fail(ERROR_INVALID_SERVICE_CONTROL);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  if (!(s->access & right)) return Fail(ERROR_ACCESS_DENIED);
  protocol::Message m;
  m.kind = protocol::Kind::kControl;
  m.name = s->name;
  m.code = dwControl;
  SERVICE_STATUS status{};
  DWORD rc = AskSupervisor(m, false, &status);
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    // No supervisor: nothing runs. The entry may be gone meanwhile.
    database::Config c;
    const DWORD read = database::Read(s->name, &c);
    if (read != ERROR_SUCCESS) return Fail(read);
    status = SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    runtime::LastStop(s->name, &status.dwWin32ExitCode, &status.dwServiceSpecificExitCode);
  }
  *lpServiceStatus = status;
  return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

namespace {

// The status of s and its process id (0 when none runs).
DWORD QueryStatus(const ServiceObject& s, SERVICE_STATUS* status, DWORD* pid) {
  protocol::Message m;
  m.kind = protocol::Kind::kQuery;
  m.name = s.name;
  *pid = 0;
  client::Connection conn;
  DWORD rc = client::Connect(false, &conn);
  if (rc == ERROR_SUCCESS) {
    rc = conn.Call(m, status, -1, pid);
    // The handle's entry was deleted since it was opened: answered as the
    // calls that read the database answer it, whether or not a supervisor
    // happens to run at this moment.
    return rc == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : rc;
  }
  if (rc != ERROR_SERVICE_NOT_ACTIVE) return rc;
  // No supervisor: nothing runs.
  database::Config c;
  rc = database::Read(s.name, &c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
  *status = SERVICE_STATUS{c.type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  runtime::LastStop(s.name, &status->dwWin32ExitCode, &status->dwServiceSpecificExitCode);
  return rc;
}

}  // namespace

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (!(s->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS status{};
  DWORD pid = 0;
  const DWORD rc = QueryStatus(*s, &status, &pid);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  *lpServiceStatus = status;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                          LPDWORD pcbBytesNeeded) {
  auto s = Service(hService);
  if (!s) return Fail(ERROR_INVALID_HANDLE);
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
  if (!(s->access & SERVICE_QUERY_STATUS)) return Fail(ERROR_ACCESS_DENIED);
  if (!pcbBytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS status{};
  DWORD pid = 0;
  const DWORD rc = QueryStatus(*s, &status, &pid);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  const SERVICE_STATUS_PROCESS out{status.dwServiceType,  status.dwCurrentState,
                                   status.dwControlsAccepted, status.dwWin32ExitCode,
                                   status.dwServiceSpecificExitCode, status.dwCheckPoint,
                                   status.dwWaitHint,     pid,
                                   0};
  std::memcpy(lpBuffer, &out, sizeof out);
  return TRUE;
}

// ---- this system's own calls

namespace tavrik::service {

DWORD StartServiceForActivation(const std::string& service, const std::string& params, int timeoutMs) {
  ActivationRequest request;
  const DWORD rc = request.Begin(service, params);
  return rc == ERROR_SUCCESS ? request.Finish(timeoutMs) : rc;
}

ActivationRequest::ActivationRequest() = default;
ActivationRequest::~ActivationRequest() = default;

DWORD ActivationRequest::Begin(const std::string& service, const std::string& params) {
  if (database::CheckName(service) != ERROR_SUCCESS) return ERROR_INVALID_NAME;
  if (params.size() > protocol::kMaxText) return ERROR_INVALID_PARAMETER;
  // A service that is not in the database needs no supervisor to say so.
  database::Config c;
  const DWORD read = database::Read(service, &c);
  if (read != ERROR_SUCCESS) return read;
  protocol::Message m;
  m.kind = protocol::Kind::kActivate;
  m.name = service;
  m.params = params;
  auto conn = std::make_unique<client::Connection>();
  DWORD rc = client::Connect(true, conn.get());
  if (rc == ERROR_SUCCESS) rc = conn->Send(m);
  if (rc == ERROR_SUCCESS) conn_ = std::move(conn);
  return rc;
}

int ActivationRequest::fd() const { return conn_ ? conn_->fd() : -1; }

DWORD ActivationRequest::Finish(int timeoutMs) {
  if (!conn_) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS status{};
  const DWORD rc = conn_->Receive(&status, timeoutMs);
  conn_.reset();
  return rc;
}

pid_t RunningSupervisor() {
  client::Connection conn;
  return client::Connect(false, &conn) == ERROR_SUCCESS ? conn.supervisor() : 0;
}

}  // namespace tavrik::service
