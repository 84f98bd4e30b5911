// Resources embedded in executables: string tables, registry scripts, the
// compiled type library, any file a manifest names (see cmake/resources.cmake
// and rsrc_format.h for how they get there). They are read back from the
// running program (module handle nullptr, or GetModuleHandle(nullptr)) or
// from any executable file on disk opened as a data file.
//
// Compatibility: the Win32 resource calls and their contracts, because the
// server's module, the registrar and LoadTypeLib are written against them.
// Types and names are integer ids (MAKEINTRESOURCE) or strings compared
// without regard to case, "#123" standing for id 123. Failures answer
// nullptr/0 with GetLastError: ERROR_RESOURCE_DATA_NOT_FOUND (the module has
// no resources), ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND. A file that is not a well-formed 64-bit ELF
// executable, or whose resources are damaged, fails to open with
// ERROR_BAD_EXE_FORMAT; it never crashes the caller.
//
// Language choice of FindResource and LoadString (FindResourceEx with
// language 0): the neutral language, then US English (1033, this system's
// only user-interface language), then any English, then the first language
// the module has.
#pragma once

#include <cstdint>

#include "platform/base/kernel.h"
#include "platform/base/process.h"
#include "platform/base/types.h"

// ---- handles and ids
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;
using LANGID = WORD;

inline bool IS_INTRESOURCE(const void* p) { return reinterpret_cast<uintptr_t>(p) <= 0xFFFF; }
inline LPSTR MAKEINTRESOURCEA(WORD id) { return reinterpret_cast<LPSTR>(static_cast<uintptr_t>(id)); }
inline LPWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(id)); }

// A MAKEINTRESOURCE value that the A and the W forms both take.
struct IntResource {
  WORD id;
  operator LPCSTR() const { return MAKEINTRESOURCEA(id); }
  operator LPCWSTR() const { return MAKEINTRESOURCEW(id); }
};
// Standard types.
inline constexpr IntResource RT_STRING{6};
inline constexpr IntResource RT_RCDATA{10};

// ---- opening executables as data files
constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// Opens an executable file for its resources only (this platform loads no
// code modules: flags without one of the data-file flags give
// ERROR_NOT_SUPPORTED). The resources are read once, at open; the handle is
// good for FindResource, LoadResource, LoadString and FreeLibrary, not for
// GetModuleFileName. Each call answers a new handle. hFile must be nullptr.
// A missing file gives ERROR_MOD_NOT_FOUND, as LoadLibrary does.
HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Releases a handle from LoadLibraryEx; every pointer into its resources dies
// with it. The running program's own handle is accepted and stays valid.
// Anything else: FALSE with ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE hLibModule);

// ---- finding and reading resources
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// wLanguage 0: the language choice above; any other: exactly that language.
HRSRC FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, LANGID wLanguage);
HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, LANGID wLanguage);
// The resource's bytes: read-only, valid while the module is (the running
// program's for the whole process). A handle that did not come from
// FindResource on this module gives nullptr (or 0) with ERROR_INVALID_HANDLE.
HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID LockResource(HGLOBAL hResData);
DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Nothing to free; answers FALSE as on Windows.
BOOL FreeResource(HGLOBAL hResData);

// ---- string tables
// Copies string uID into lpBuffer, at most cchBufferMax - 1 characters and a
// terminating zero, and answers the characters copied. The A form converts
// to UTF-8 and counts bytes, never cutting a character in two; the W form
// never cuts a surrogate pair. A string that is absent (or empty) answers 0
// with lpBuffer emptied. W form with cchBufferMax 0: *(LPCWSTR*)lpBuffer
// receives a read-only pointer to the string's text in the module (not
// zero-terminated) and the answer is its length. A form with cchBufferMax 0,
// or a null buffer: 0 with ERROR_INVALID_PARAMETER.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
