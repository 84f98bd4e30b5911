// The error table: every HRESULT and Win32 code this system meets, with its
// symbolic names, the text Windows' FormatMessage gives for it, and the errno
// values that map onto it. One row per code; lookups in every direction read
// the same rows, so a name, a text and a mapping cannot drift apart.
#include "platform/base/errors.h"

#include <cerrno>
#include <cstdio>
#include <initializer_list>

namespace {

constexpr DWORD kNoWin32 = 0xFFFFFFFFu;

struct ErrorRow {
  HRESULT hr;              // the HRESULT (HRESULT_FROM_WIN32 of the code for Win32 rows)
  const char* hr_name;     // its own symbolic name, or nullptr when it only has a Win32 name
  DWORD win32;             // the Win32 code, or kNoWin32
  const char* win32_name;  // nullptr when the row has no Win32 code
  const char* text;        // FormatMessage text, ending in "\r\n"
  int errnos[4];           // errno values that map to this Win32 code (0-terminated)
};

constexpr HRESULT W(DWORD code) { return HRESULT_FROM_WIN32(code); }

// Rows with a Win32 code give that code's system text. S_FALSE shares the
// value 1 with ERROR_INVALID_FUNCTION, and FormatMessage answers with that
// text; callers that print it get what Windows prints.
//
// CONNECT_E_* have no entry in the system message table (FormatMessage
// fails for them on Windows); their texts are the documented descriptions.
const ErrorRow kErrors[] = {
    // ---- generic HRESULTs
    {S_OK, "S_OK", ERROR_SUCCESS, "ERROR_SUCCESS", "The operation completed successfully.\r\n", {0}},
    {S_FALSE, "S_FALSE", kNoWin32, nullptr, "Incorrect function.\r\n", {0}},
    {E_NOTIMPL, "E_NOTIMPL", kNoWin32, nullptr, "Not implemented\r\n", {0}},
    {E_NOINTERFACE, "E_NOINTERFACE", kNoWin32, nullptr, "No such interface supported\r\n", {0}},
    {E_POINTER, "E_POINTER", kNoWin32, nullptr, "Invalid pointer\r\n", {0}},
    {E_ABORT, "E_ABORT", kNoWin32, nullptr, "Operation aborted\r\n", {0}},
    {E_FAIL, "E_FAIL", kNoWin32, nullptr, "Unspecified error\r\n", {0}},
    {E_UNEXPECTED, "E_UNEXPECTED", kNoWin32, nullptr, "Catastrophic failure\r\n", {0}},
    {E_ACCESSDENIED, "E_ACCESSDENIED", ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "Access is denied.\r\n",
     {EACCES, EPERM, EROFS, EISDIR}},
    {E_HANDLE, "E_HANDLE", ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "The handle is invalid.\r\n", {EBADF}},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY",
     "Not enough memory resources are available to complete this operation.\r\n", {0}},
    {E_INVALIDARG, "E_INVALIDARG", ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER",
     "The parameter is incorrect.\r\n", {EINVAL, ERANGE, EDOM}},

    // ---- class objects, registration, activation
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", kNoWin32, nullptr,
     "Class does not support aggregation (or class object is remote)\r\n", {0}},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE", kNoWin32, nullptr,
     "ClassFactory cannot supply requested class\r\n", {0}},
    {REGDB_E_READREGDB, "REGDB_E_READREGDB", kNoWin32, nullptr, "Could not read key from registry\r\n", {0}},
    {REGDB_E_WRITEREGDB, "REGDB_E_WRITEREGDB", kNoWin32, nullptr, "Could not write key to registry\r\n", {0}},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", kNoWin32, nullptr, "Class not registered\r\n", {0}},
    {REGDB_E_IIDNOTREG, "REGDB_E_IIDNOTREG", kNoWin32, nullptr, "Interface not registered\r\n", {0}},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED", kNoWin32, nullptr, "CoInitialize has not been called.\r\n", {0}},
    {CO_E_ALREADYINITIALIZED, "CO_E_ALREADYINITIALIZED", kNoWin32, nullptr,
     "CoInitialize has already been called.\r\n", {0}},
    {CO_E_CLASSSTRING, "CO_E_CLASSSTRING", kNoWin32, nullptr, "Invalid class string\r\n", {0}},
    {CO_E_OBJNOTCONNECTED, "CO_E_OBJNOTCONNECTED", kNoWin32, nullptr, "Object is not connected to server\r\n", {0}},
    {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE", kNoWin32, nullptr, "Server execution failed\r\n", {0}},
    {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE", kNoWin32, nullptr, "Cannot change thread mode after it is set.\r\n",
     {0}},
    {RPC_E_SERVER_DIED, "RPC_E_SERVER_DIED", kNoWin32, nullptr,
     "The callee (server [not server application]) is not available and disappeared; all connections are "
     "invalid. The call may have executed.\r\n",
     {0}},
    {RPC_E_SERVER_DIED_DNE, "RPC_E_SERVER_DIED_DNE", kNoWin32, nullptr,
     "The callee (server [not server application]) is not available and disappeared; all connections are "
     "invalid. The call did not execute.\r\n",
     {0}},
    {RPC_E_SERVERFAULT, "RPC_E_SERVERFAULT", kNoWin32, nullptr, "The server threw an exception.\r\n", {0}},
    {RPC_E_DISCONNECTED, "RPC_E_DISCONNECTED", kNoWin32, nullptr,
     "The object invoked has disconnected from its clients.\r\n", {0}},
    {RPC_E_WRONG_THREAD, "RPC_E_WRONG_THREAD", kNoWin32, nullptr,
     "The application called an interface that was marshalled for a different thread.\r\n", {0}},
    {RPC_E_INVALID_DATA, "RPC_E_INVALID_DATA", kNoWin32, nullptr, "Received data is invalid.\r\n", {0}},
    {RPC_E_TOO_LATE, "RPC_E_TOO_LATE", kNoWin32, nullptr,
     "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot be changed "
     "once initialized.\r\n",
     {0}},

    // ---- connection points
    {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION", kNoWin32, nullptr,
     "There is no connection for this connection ID.\r\n", {0}},
    {CONNECT_E_ADVISELIMIT, "CONNECT_E_ADVISELIMIT", kNoWin32, nullptr,
     "This implementation's limit for advisory connections has been reached.\r\n", {0}},
    {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT", kNoWin32, nullptr, "Connection attempt failed.\r\n", {0}},

    // ---- dispatch
    {DISP_E_UNKNOWNINTERFACE, "DISP_E_UNKNOWNINTERFACE", kNoWin32, nullptr, "Unknown interface.\r\n", {0}},
    {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND", kNoWin32, nullptr, "Member not found.\r\n", {0}},
    {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND", kNoWin32, nullptr, "Parameter not found.\r\n", {0}},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH", kNoWin32, nullptr, "Type mismatch.\r\n", {0}},
    {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME", kNoWin32, nullptr, "Unknown name.\r\n", {0}},
    {DISP_E_NONAMEDARGS, "DISP_E_NONAMEDARGS", kNoWin32, nullptr, "No named arguments.\r\n", {0}},
    {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE", kNoWin32, nullptr, "Bad variable type.\r\n", {0}},
    {DISP_E_EXCEPTION, "DISP_E_EXCEPTION", kNoWin32, nullptr, "Exception occurred.\r\n", {0}},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW", kNoWin32, nullptr, "Out of present range.\r\n", {0}},
    {DISP_E_BADINDEX, "DISP_E_BADINDEX", kNoWin32, nullptr, "Invalid index.\r\n", {0}},
    {DISP_E_UNKNOWNLCID, "DISP_E_UNKNOWNLCID", kNoWin32, nullptr, "Unknown language.\r\n", {0}},
    {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT", kNoWin32, nullptr, "Invalid number of parameters.\r\n", {0}},
    {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL", kNoWin32, nullptr, "Parameter not optional.\r\n", {0}},
    {DISP_E_BADCALLEE, "DISP_E_BADCALLEE", kNoWin32, nullptr, "Invalid callee.\r\n", {0}},
    {DISP_E_NOTACOLLECTION, "DISP_E_NOTACOLLECTION", kNoWin32, nullptr, "Does not support a collection.\r\n", {0}},

    // ---- type libraries
    {TYPE_E_BUFFERTOOSMALL, "TYPE_E_BUFFERTOOSMALL", kNoWin32, nullptr, "Buffer too small.\r\n", {0}},
    {TYPE_E_INVDATAREAD, "TYPE_E_INVDATAREAD", kNoWin32, nullptr, "Old format or invalid type library.\r\n", {0}},
    {TYPE_E_UNSUPFORMAT, "TYPE_E_UNSUPFORMAT", kNoWin32, nullptr, "Old format or invalid type library.\r\n", {0}},
    {TYPE_E_REGISTRYACCESS, "TYPE_E_REGISTRYACCESS", kNoWin32, nullptr, "Error accessing the OLE registry.\r\n",
     {0}},
    {TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED", kNoWin32, nullptr, "Library not registered.\r\n", {0}},
    {TYPE_E_UNDEFINEDTYPE, "TYPE_E_UNDEFINEDTYPE", kNoWin32, nullptr, "Bound to unknown type.\r\n", {0}},
    {TYPE_E_QUALIFIEDNAMEDISALLOWED, "TYPE_E_QUALIFIEDNAMEDISALLOWED", kNoWin32, nullptr,
     "Qualified name disallowed.\r\n", {0}},
    {TYPE_E_INVALIDSTATE, "TYPE_E_INVALIDSTATE", kNoWin32, nullptr,
     "Invalid forward reference, or reference to uncompiled type.\r\n", {0}},
    {TYPE_E_WRONGTYPEKIND, "TYPE_E_WRONGTYPEKIND", kNoWin32, nullptr, "Type mismatch.\r\n", {0}},
    {TYPE_E_ELEMENTNOTFOUND, "TYPE_E_ELEMENTNOTFOUND", kNoWin32, nullptr, "Element not found.\r\n", {0}},
    {TYPE_E_AMBIGUOUSNAME, "TYPE_E_AMBIGUOUSNAME", kNoWin32, nullptr, "Ambiguous name.\r\n", {0}},
    {TYPE_E_BADMODULEKIND, "TYPE_E_BADMODULEKIND", kNoWin32, nullptr, "Wrong module kind for the operation.\r\n",
     {0}},
    {TYPE_E_IOERROR, "TYPE_E_IOERROR", kNoWin32, nullptr, "I/O Error.\r\n", {0}},
    {TYPE_E_CANTLOADLIBRARY, "TYPE_E_CANTLOADLIBRARY", kNoWin32, nullptr, "Error loading type library/DLL.\r\n",
     {0}},

    // ---- Win32 codes without an HRESULT name of their own
    {W(ERROR_INVALID_FUNCTION), nullptr, ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", "Incorrect function.\r\n",
     {0}},
    {W(ERROR_FILE_NOT_FOUND), nullptr, ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND",
     "The system cannot find the file specified.\r\n", {ENOENT}},
    {W(ERROR_PATH_NOT_FOUND), nullptr, ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND",
     "The system cannot find the path specified.\r\n", {ENOTDIR}},
    {W(ERROR_TOO_MANY_OPEN_FILES), nullptr, ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES",
     "The system cannot open the file.\r\n", {EMFILE, ENFILE}},
    {W(ERROR_NOT_ENOUGH_MEMORY), nullptr, ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY",
     "Not enough memory resources are available to process this command.\r\n", {ENOMEM}},
    {W(ERROR_INVALID_DATA), nullptr, ERROR_INVALID_DATA, "ERROR_INVALID_DATA", "The data is invalid.\r\n",
     {EILSEQ}},
    {W(ERROR_WRITE_FAULT), nullptr, ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT",
     "The system cannot write to the specified device.\r\n", {0}},
    {W(ERROR_READ_FAULT), nullptr, ERROR_READ_FAULT, "ERROR_READ_FAULT",
     "The system cannot read from the specified device.\r\n", {0}},
    {W(ERROR_GEN_FAILURE), nullptr, ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE",
     "A device attached to the system is not functioning.\r\n", {EIO}},
    {W(ERROR_SHARING_VIOLATION), nullptr, ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION",
     "The process cannot access the file because it is being used by another process.\r\n", {EBUSY, ETXTBSY}},
    {W(ERROR_HANDLE_EOF), nullptr, ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF", "Reached the end of the file.\r\n", {0}},
    {W(ERROR_NOT_SUPPORTED), nullptr, ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "The request is not supported.\r\n",
     {ENOTSUP, ENOSYS}},
    {W(ERROR_FILE_EXISTS), nullptr, ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", "The file exists.\r\n", {0}},
    {W(ERROR_BROKEN_PIPE), nullptr, ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE", "The pipe has been ended.\r\n", {EPIPE}},
    {W(ERROR_DISK_FULL), nullptr, ERROR_DISK_FULL, "ERROR_DISK_FULL", "There is not enough space on the disk.\r\n",
     {ENOSPC, EDQUOT}},
    {W(ERROR_INSUFFICIENT_BUFFER), nullptr, ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER",
     "The data area passed to a system call is too small.\r\n", {0}},
    {W(ERROR_INVALID_NAME), nullptr, ERROR_INVALID_NAME, "ERROR_INVALID_NAME",
     "The filename, directory name, or volume label syntax is incorrect.\r\n", {0}},
    {W(ERROR_INVALID_LEVEL), nullptr, ERROR_INVALID_LEVEL, "ERROR_INVALID_LEVEL",
     "The system call level is not correct.\r\n", {0}},
    {W(ERROR_MOD_NOT_FOUND), nullptr, ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND",
     "The specified module could not be found.\r\n", {0}},
    {W(ERROR_BAD_PATHNAME), nullptr, ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "The specified path is invalid.\r\n",
     {0}},
    {W(ERROR_ALREADY_EXISTS), nullptr, ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS",
     "Cannot create a file when that file already exists.\r\n", {EEXIST}},
    // The system text carries an insert: FormatMessage callers pass
    // FORMAT_MESSAGE_IGNORE_INSERTS and get the "%1" as it stands.
    {W(ERROR_BAD_EXE_FORMAT), nullptr, ERROR_BAD_EXE_FORMAT, "ERROR_BAD_EXE_FORMAT",
     "%1 is not a valid Win32 application.\r\n", {ENOEXEC}},
    {W(ERROR_FILENAME_EXCED_RANGE), nullptr, ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE",
     "The filename or extension is too long.\r\n", {ENAMETOOLONG}},
    {W(ERROR_MORE_DATA), nullptr, ERROR_MORE_DATA, "ERROR_MORE_DATA", "More data is available.\r\n", {0}},
    {W(ERROR_WAIT_TIMEOUT), nullptr, ERROR_WAIT_TIMEOUT, "ERROR_WAIT_TIMEOUT", "The wait operation timed out.\r\n",
     {ETIMEDOUT}},
    {W(ERROR_NO_MORE_ITEMS), nullptr, ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", "No more data is available.\r\n",
     {0}},
    {W(ERROR_MR_MID_NOT_FOUND), nullptr, ERROR_MR_MID_NOT_FOUND, "ERROR_MR_MID_NOT_FOUND",
     "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n", {0}},
    {W(ERROR_NOACCESS), nullptr, ERROR_NOACCESS, "ERROR_NOACCESS", "Invalid access to memory location.\r\n",
     {EFAULT}},
    {W(ERROR_NO_TOKEN), nullptr, ERROR_NO_TOKEN, "ERROR_NO_TOKEN",
     "An attempt was made to reference a token that does not exist.\r\n", {0}},
    {W(ERROR_BADDB), nullptr, ERROR_BADDB, "ERROR_BADDB", "The configuration registry database is corrupt.\r\n", {0}},
    {W(ERROR_BADKEY), nullptr, ERROR_BADKEY, "ERROR_BADKEY", "The configuration registry key is invalid.\r\n", {0}},
    {W(ERROR_CANTOPEN), nullptr, ERROR_CANTOPEN, "ERROR_CANTOPEN",
     "The configuration registry key could not be opened.\r\n", {0}},
    {W(ERROR_CANTREAD), nullptr, ERROR_CANTREAD, "ERROR_CANTREAD", "The configuration registry key could not be read.\r\n",
     {0}},
    {W(ERROR_CANTWRITE), nullptr, ERROR_CANTWRITE, "ERROR_CANTWRITE",
     "The configuration registry key could not be written.\r\n", {0}},
    {W(ERROR_REGISTRY_IO_FAILED), nullptr, ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED",
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write "
     "out, or flush, one of the files that contain the system's image of the registry.\r\n",
     {0}},
    {W(ERROR_KEY_DELETED), nullptr, ERROR_KEY_DELETED, "ERROR_KEY_DELETED",
     "Illegal operation attempted on a registry key that has been marked for deletion.\r\n", {0}},
    {W(ERROR_KEY_HAS_CHILDREN), nullptr, ERROR_KEY_HAS_CHILDREN, "ERROR_KEY_HAS_CHILDREN",
     "Cannot create a symbolic link in a registry key that already has subkeys or values.\r\n", {0}},
    {W(ERROR_CHILD_MUST_BE_VOLATILE), nullptr, ERROR_CHILD_MUST_BE_VOLATILE, "ERROR_CHILD_MUST_BE_VOLATILE",
     "Cannot create a stable subkey under a volatile parent key.\r\n", {0}},
    {W(ERROR_DEPENDENT_SERVICES_RUNNING), nullptr, ERROR_DEPENDENT_SERVICES_RUNNING,
     "ERROR_DEPENDENT_SERVICES_RUNNING",
     "A stop control has been sent to a service that other running services are dependent on.\r\n", {0}},
    {W(ERROR_INVALID_SERVICE_CONTROL), nullptr, ERROR_INVALID_SERVICE_CONTROL, "ERROR_INVALID_SERVICE_CONTROL",
     "The requested control is not valid for this service.\r\n", {0}},
    {W(ERROR_SERVICE_REQUEST_TIMEOUT), nullptr, ERROR_SERVICE_REQUEST_TIMEOUT, "ERROR_SERVICE_REQUEST_TIMEOUT",
     "The service did not respond to the start or control request in a timely fashion.\r\n", {0}},
    {W(ERROR_SERVICE_NO_THREAD), nullptr, ERROR_SERVICE_NO_THREAD, "ERROR_SERVICE_NO_THREAD",
     "A thread could not be created for the service.\r\n", {0}},
    {W(ERROR_SERVICE_DATABASE_LOCKED), nullptr, ERROR_SERVICE_DATABASE_LOCKED, "ERROR_SERVICE_DATABASE_LOCKED",
     "The service database is locked.\r\n", {0}},
    {W(ERROR_SERVICE_ALREADY_RUNNING), nullptr, ERROR_SERVICE_ALREADY_RUNNING, "ERROR_SERVICE_ALREADY_RUNNING",
     "An instance of the service is already running.\r\n", {0}},
    {W(ERROR_SERVICE_DISABLED), nullptr, ERROR_SERVICE_DISABLED, "ERROR_SERVICE_DISABLED",
     "The service cannot be started, either because it is disabled or because it has no enabled devices "
     "associated with it.\r\n",
     {0}},
    {W(ERROR_SERVICE_DOES_NOT_EXIST), nullptr, ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST",
     "The specified service does not exist as an installed service.\r\n", {0}},
    {W(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), nullptr, ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
     "ERROR_SERVICE_CANNOT_ACCEPT_CTRL", "The service cannot accept control messages at this time.\r\n", {0}},
    {W(ERROR_SERVICE_NOT_ACTIVE), nullptr, ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE",
     "The service has not been started.\r\n", {0}},
    {W(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), nullptr, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT", "The service process could not connect to the service controller.\r\n",
     {0}},
    {W(ERROR_DATABASE_DOES_NOT_EXIST), nullptr, ERROR_DATABASE_DOES_NOT_EXIST, "ERROR_DATABASE_DOES_NOT_EXIST",
     "The database specified does not exist.\r\n", {0}},
    {W(ERROR_SERVICE_SPECIFIC_ERROR), nullptr, ERROR_SERVICE_SPECIFIC_ERROR, "ERROR_SERVICE_SPECIFIC_ERROR",
     "The service has returned a service-specific error code.\r\n", {0}},
    {W(ERROR_PROCESS_ABORTED), nullptr, ERROR_PROCESS_ABORTED, "ERROR_PROCESS_ABORTED",
     "The process terminated unexpectedly.\r\n", {0}},
    {W(ERROR_SERVICE_DEPENDENCY_FAIL), nullptr, ERROR_SERVICE_DEPENDENCY_FAIL, "ERROR_SERVICE_DEPENDENCY_FAIL",
     "The dependency service or group failed to start.\r\n", {0}},
    {W(ERROR_SERVICE_MARKED_FOR_DELETE), nullptr, ERROR_SERVICE_MARKED_FOR_DELETE, "ERROR_SERVICE_MARKED_FOR_DELETE",
     "The specified service has been marked for deletion.\r\n", {0}},
    {W(ERROR_SERVICE_EXISTS), nullptr, ERROR_SERVICE_EXISTS, "ERROR_SERVICE_EXISTS",
     "The specified service already exists.\r\n", {0}},
    {W(ERROR_SERVICE_DEPENDENCY_DELETED), nullptr, ERROR_SERVICE_DEPENDENCY_DELETED,
     "ERROR_SERVICE_DEPENDENCY_DELETED", "The dependency service does not exist or has been marked for deletion.\r\n",
     {0}},
    {W(ERROR_SHUTDOWN_IN_PROGRESS), nullptr, ERROR_SHUTDOWN_IN_PROGRESS, "ERROR_SHUTDOWN_IN_PROGRESS",
     "A system shutdown is in progress.\r\n", {0}},
    {W(ERROR_NONE_MAPPED), nullptr, ERROR_NONE_MAPPED, "ERROR_NONE_MAPPED",
     "No mapping between account names and security IDs was done.\r\n", {0}},
    {W(ERROR_INVALID_SID), nullptr, ERROR_INVALID_SID, "ERROR_INVALID_SID", "The security ID structure is invalid.\r\n",
     {0}},
    {W(RPC_S_SERVER_UNAVAILABLE), nullptr, RPC_S_SERVER_UNAVAILABLE, "RPC_S_SERVER_UNAVAILABLE",
     "The RPC server is unavailable.\r\n", {0}},
    {W(ERROR_RESOURCE_DATA_NOT_FOUND), nullptr, ERROR_RESOURCE_DATA_NOT_FOUND, "ERROR_RESOURCE_DATA_NOT_FOUND",
     "The specified image file did not contain a resource section.\r\n", {0}},
    {W(ERROR_RESOURCE_TYPE_NOT_FOUND), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR_RESOURCE_TYPE_NOT_FOUND",
     "The specified resource type cannot be found in the image file.\r\n", {0}},
    {W(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr, ERROR_RESOURCE_NAME_NOT_FOUND, "ERROR_RESOURCE_NAME_NOT_FOUND",
     "The specified resource name cannot be found in the image file.\r\n", {0}},
    {W(ERROR_RESOURCE_LANG_NOT_FOUND), nullptr, ERROR_RESOURCE_LANG_NOT_FOUND, "ERROR_RESOURCE_LANG_NOT_FOUND",
     "The specified resource language ID cannot be found in the image file.\r\n", {0}},
    {W(ERROR_TRANSACTION_NOT_ACTIVE), nullptr, ERROR_TRANSACTION_NOT_ACTIVE, "ERROR_TRANSACTION_NOT_ACTIVE",
     "The requested operation was made in the context of a transaction that is no longer active.\r\n", {0}},
    {W(ERROR_TRANSACTIONAL_CONFLICT), nullptr, ERROR_TRANSACTIONAL_CONFLICT, "ERROR_TRANSACTIONAL_CONFLICT",
     "The function attempted to use a name that is reserved for use by another transaction.\r\n", {0}},
};

const ErrorRow* FindByHResult(HRESULT hr) {
  for (const ErrorRow& row : kErrors) {
    if (row.hr == hr) return &row;
  }
  return nullptr;
}

const ErrorRow* FindByWin32(DWORD code) {
  for (const ErrorRow& row : kErrors) {
    if (row.win32 == code) return &row;
  }
  return nullptr;
}

}  // namespace

const char* HResultName(HRESULT hr) {
  const ErrorRow* row = FindByHResult(hr);
  if (row == nullptr) return nullptr;
  return row->hr_name != nullptr ? row->hr_name : row->win32_name;
}

std::string HResultMessage(HRESULT hr) {
  if (const ErrorRow* row = FindByHResult(hr)) return row->text;
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && FAILED(hr)) return Win32Message(HRESULT_CODE(hr));
  return {};
}

std::string Win32Message(DWORD code) {
  const ErrorRow* row = FindByWin32(code);
  return row != nullptr ? row->text : std::string();
}

std::string DescribeHResult(HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
  std::string out = hex;
  if (const char* name = HResultName(hr)) {
    out += ' ';
    out += name;
  }
  std::string text = HResultMessage(hr);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) {
    out += ": ";
    out += text;
  }
  return out;
}

DWORD Win32FromErrno(int err) {
  if (err == 0) return ERROR_SUCCESS;
  for (const ErrorRow& row : kErrors) {
    for (int e : row.errnos) {
      if (e == 0) break;
      if (e == err) return row.win32;
    }
  }
  return ERROR_GEN_FAILURE;
}

HRESULT HResultFromErrno(int err) {
  if (err == ENOMEM) return E_OUTOFMEMORY;
  return HRESULT_FROM_WIN32(Win32FromErrno(err));
}
