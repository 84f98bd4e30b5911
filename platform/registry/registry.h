// The Windows registry API over durable hive files.
//
// Keys form a tree per hive; key and value names are case-insensitive and
// case-preserving; values are typed byte strings. The calls, their arguments,
// sizes and Win32 result codes are those of the Windows registry functions,
// because the server, the registrar and the tools are written against them.
//
// Storage. Machine state lives under $TAVRIK_ROOT (unset: /var/lib/tavrik):
//   registry/machine.db            HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT is its
//                                  key SOFTWARE\Classes (a view, not a copy).
//                                  Mode 0644: only its owner (root on an
//                                  installed system) writes it, anyone reads.
//   registry/users/<uid>/user.db   HKEY_CURRENT_USER of that uid; the folder is
//                                  the user's own (0700), users/ is sticky 1777.
// HKEY_USERS lists the user hives as S-1-22-1-<uid> (the Unix-user SID form).
// Folders and hives are created on first use. The folders are reached
// without following links (platform/base/machine_paths.h): a link in place
// of one, or a user's folder owned by someone else, makes the hive
// unavailable (ERROR_ACCESS_DENIED); a relative TAVRIK_ROOT answers
// ERROR_BAD_PATHNAME. A hive already open in the process is not checked again. Each hive is an SQLite database
// in WAL mode, shared safely by any number of processes; every write that
// returns ERROR_SUCCESS is committed (synchronous=FULL: it survives a crash
// of the writer and of the machine).
//
// Names. The "ANSI" (A) forms take and give UTF-8: our ANSI code page is
// UTF-8. Text is stored as UTF-16, so a REG_SZ written through the A form
// reads back through the W form as UTF-16 and vice versa; sizes are in bytes
// of the form used. Names compare after mapping every UTF-16 code unit to its
// simple uppercase (the C library's Unicode tables, as Windows maps each code
// unit through its upcase table); surrogates compare as they are.
//
// Access. A handle carries the rights it was opened with: reading values needs
// KEY_QUERY_VALUE, writing or deleting values KEY_SET_VALUE, enumerating
// subkeys KEY_ENUMERATE_SUB_KEYS. As on Windows, creating and deleting
// subkeys is checked against the hive, not the handle. A hive the process
// cannot write answers ERROR_ACCESS_DENIED to every write and to an open that
// asks for write rights; reads still work.
//
// Processes: handles belong to the process that opened them. In a child
// created with fork() the parent's handles answer ERROR_INVALID_HANDLE, and a
// hive the parent had open at the fork answers ERROR_REGISTRY_IO_FAILED (its
// SQLite locks did not come across); a child that execs starts afresh.
//
// Not supported: symbolic links (REG_OPTION_CREATE_LINK is refused with
// ERROR_INVALID_PARAMETER), security descriptors (lpSecurityAttributes is
// ignored; the hive file's owner and mode decide who writes). Keys created
// on the way to a new key get the same volatility as the key itself.
#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "platform/base/hresult.h"
#include "platform/base/types.h"

// ---- types
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using PVOID = void*;
using LPCBYTE = const BYTE*;

// Predefined keys. Their values are Windows's: the 32-bit constants
// sign-extended to pointer width. The zero-extended forms are accepted too.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003u)));

// ---- value types
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// ---- access rights
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
constexpr REGSAM GENERIC_ALL = 0x10000000;
constexpr REGSAM GENERIC_EXECUTE = 0x20000000;
constexpr REGSAM GENERIC_WRITE = 0x40000000;
constexpr REGSAM GENERIC_READ = 0x80000000;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// ---- create options and dispositions
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
// Kept in the hive but removed at the first open after the machine restarts.
constexpr DWORD REG_OPTION_VOLATILE = 0x1;
constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// ---- limits (characters, not counting the terminating zero)
constexpr DWORD REG_MAX_KEY_NAME = 255;      // one path component
constexpr DWORD REG_MAX_VALUE_NAME = 16383;

// ---- opening, creating, closing keys
LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
// Closing a predefined key is a no-op that succeeds.
LSTATUS RegCloseKey(HKEY hKey);
// Waits until every committed write of the key's hive is on disk.
LSTATUS RegFlushKey(HKEY hKey);

// ---- values
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// ---- deleting keys
// RegDeleteKey removes a key without subkeys (ERROR_ACCESS_DENIED otherwise);
// RegDeleteTree removes the subkey with everything below it, or, with a null
// or empty subkey, everything below hKey (values included) but not hKey.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// ---- enumeration and key information
// Subkeys come in name order (compared as above), values in the order they
// were first written. Asking a handle for index 0, 1, 2, ... costs about the
// same for every index: the handle reads ahead a batch of items and goes on
// from the last one it read. A change of the hive made in this process
// since (through any handle, or a committed transaction) makes the next
// call look the index up afresh, so the items that follow are those a new
// enumeration would give; a change made by another process may show only
// from the next batch on, so an enumeration that runs across changes may
// skip or repeat items, but never fails because of them. Index 0 always
// reads the key as it is now.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// Lengths of names and classes are in characters of the form used (UTF-8
// bytes for the A form) without the terminating zero; lpcbMaxValueLen is in
// bytes as the same form would return the data.
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);

// ---- every value of a key in one read (ours; Windows has no such call)
// For a reader of a whole key of many values, where RegEnumValue's cost per
// call (a handle lookup, a cursor, copies into the caller's buffers) would
// be most of the work. Hands `visit` what RegEnumValueW gives for index 0,
// 1, 2, ... in that order, read by one query on one snapshot of the hive:
// the name as stored (UTF-16, cchName code units, zero-terminated), the
// type, and the data as stored (the W form's bytes: text types are not
// converted to UTF-8; null when cbData is 0). The views are valid only
// during that call of `visit`, which answers false to stop the reading
// (the call still succeeds). `visit` runs while the key's hive is locked
// for this process: it must not call the registry. An exception thrown by
// it passes through, leaving nothing held.
// Needs KEY_QUERY_VALUE. Answers as RegEnumValueW does for a bad handle,
// missing rights (ERROR_ACCESS_DENIED) or a deleted key
// (ERROR_KEY_DELETED), and a failed read with its code; *pcVisited (if not
// null) is then the number of values handed out before it, which stand.
struct RegValueView {
  LPCWSTR name;
  DWORD cchName;
  DWORD type;
  const BYTE* data;
  DWORD cbData;
};
using RegValueVisitor = bool (*)(void* context, const RegValueView& value);
LSTATUS RegVisitValues(HKEY hKey, RegValueVisitor visit, void* context, LPDWORD pcVisited);
// The same with any callable taking a const RegValueView& and answering bool.
template <typename Visit>
LSTATUS RegVisitValues(HKEY hKey, Visit&& visit, LPDWORD pcVisited = nullptr) {
  auto trampoline = [](void* context, const RegValueView& value) -> bool {
    return (*static_cast<std::remove_reference_t<Visit>*>(context))(value);
  };
  return RegVisitValues(hKey, +trampoline, &visit, pcVisited);
}

// ---- transactions
// A transaction groups registry writes and makes them visible at once. Keys
// opened or created with a transaction (and keys opened below such a key) read
// and write inside it: they see its uncommitted writes, nobody else does until
// RegCommitTransaction. Its reads before its first write on a hive all see
// that hive as it was at the first of them (one snapshot, so a reader gets a
// consistent view of many values); the first write takes the hive as it is
// then. While a transaction holds writes on a hive, other
// writers of that hive wait (up to a few seconds, then ERROR_TRANSACTIONAL_CONFLICT).
// A process that ends before the commit leaves every hive as it was.
// Commit and rollback end the transaction: its keys then answer
// ERROR_TRANSACTION_NOT_ACTIVE (closing them still succeeds). Closing an
// active transaction rolls it back. A transaction spanning two hives commits
// each hive atomically, one after the other.
//
// These four calls stand in for CreateTransaction, CommitTransaction,
// RollbackTransaction and CloseHandle of the Windows transaction manager;
// they return Win32 codes directly instead of BOOL and GetLastError.
struct HTRANSACTION__;
using HTRANSACTION = HTRANSACTION__*;
LSTATUS RegCreateTransaction(HTRANSACTION* phTransaction);
LSTATUS RegCommitTransaction(HTRANSACTION hTransaction);
LSTATUS RegRollbackTransaction(HTRANSACTION hTransaction);
LSTATUS RegCloseTransaction(HTRANSACTION hTransaction);

LSTATUS RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                PHKEY phkResult, LPDWORD lpdwDisposition, HTRANSACTION hTransaction,
                                PVOID pExtendedParemeter);
LSTATUS RegCreateKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                PHKEY phkResult, LPDWORD lpdwDisposition, HTRANSACTION hTransaction,
                                PVOID pExtendedParemeter);
LSTATUS RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID pExtendedParameter);
LSTATUS RegOpenKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult,
                              HTRANSACTION hTransaction, PVOID pExtendedParameter);
LSTATUS RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved,
                                HTRANSACTION hTransaction, PVOID pExtendedParameter);
LSTATUS RegDeleteKeyTransactedW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved,
                                HTRANSACTION hTransaction, PVOID pExtendedParameter);

// ---- where the machine hive lives
// The file that holds HKEY_LOCAL_MACHINE ($TAVRIK_ROOT/registry/machine.db),
// for messages about its contents: not checked, and not a way around the
// calls above.
std::string RegMachineHiveFile();

// ---- owning wrappers
// Each holds one handle and closes it when destroyed; predefined keys may be
// held too (closing them does nothing).
struct RegKeyCloser {
  void operator()(HKEY h) const { RegCloseKey(h); }
};
using UniqueHKEY = std::unique_ptr<HKEY__, RegKeyCloser>;

struct RegTransactionCloser {
  void operator()(HTRANSACTION h) const { RegCloseTransaction(h); }
};
using UniqueHTRANSACTION = std::unique_ptr<HTRANSACTION__, RegTransactionCloser>;
