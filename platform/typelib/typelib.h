// Type libraries: loading our binary format from a file, from memory or from
// a model, and finding a library by LIBID and version.
//
// Compatibility: LoadTypeLib and LoadRegTypeLib keep their Win32 contracts
// (TYPE_E_* results, *pptlib cleared on failure). A damaged or truncated file
// answers a TYPE_E_ error and never crashes the caller.
#pragma once

#include <cstddef>
#include <string>

#include "platform/automation/oaidl.h"
#include "platform/typelib/typelib_model.h"

// ---- loading
// Loads the library stored at szFile (a .tlb file).
HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// Loads a library from bytes in our binary format (the bytes are copied).
HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib);
// Serves an in-memory model directly (tests, built-in libraries).
HRESULT CreateTypeLibFromModel(const tlb::TypeLibModel& model, ITypeLib** pptlib);

// ---- finding a library by identity
// Returns the library registered for (libid, major, minor), or the built-in
// standard automation library for LIBID_STDOLE2. TYPE_E_LIBNOTREGISTERED when
// nothing is registered.
HRESULT LoadRegTypeLib(REFGUID libid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
// Records, for this process only, which file holds (libid, major, minor).
// LoadRegTypeLib consults these records first, then the machine registry
// (HKEY_CLASSES_ROOT\TypeLib, see typelib_registry.h).
HRESULT RegisterTypeLibForProcess(REFGUID libid, WORD wVerMajor, WORD wVerMinor, const std::string& path);
