// Type libraries and the machine registry: registering a library (and its
// automation interfaces, for the marshaller) under HKEY_CLASSES_ROOT, removing
// that registration, finding a registered library, and loading a library
// embedded in an executable.
//
// Compatibility: the registry layout and calls of OLE Automation, because
// the registration must look to clients, the reg tool and the remoting layer
// as Windows writes it:
//
//   TypeLib\{libid}\<major>.<minor>             default: help string, else name
//       FLAGS                                   default: the library flags, decimal
//       HELPDIR                                 default: the help folder (may be empty)
//       <lcid>\<win16|win32|win64|mac>          default: the library's full path
//   Interface\{iid}                             default: the interface name
//       ProxyStubClsid, ProxyStubClsid32        default: {00020424-0000-0000-C000-000000000046}
//       TypeLib                                 default: {libid}; Version = "<major>.<minor>"
//
// Versions and the lcid are written in hexadecimal without leading zeros, as
// Windows does; GUIDs in upper-case braced form. Interfaces registered are the
// dispinterfaces and the dual and [oleautomation] interfaces of the library;
// coclasses are not registered. Every value is REG_SZ. A path to an
// executable loads its "TYPELIB" resource 1; "<path>\N" (or "<path>/N")
// loads resource N, as LoadTypeLib does on Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/oaidl.h"

// ---- loading with registration
enum REGKIND : int { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };

// LoadTypeLib, then, for REGKIND_REGISTER, RegisterTypeLib with the path as
// given and its folder as help folder; a failed registration fails the call
// (and releases the library). REGKIND_DEFAULT registers nothing here: a load
// never writes the machine registry as a side effect.
HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib);

// ---- machine registration
// Writes the entries above for ptlib, in one registry transaction: either all
// of them are written or none. szHelpDir may be nullptr (HELPDIR empty).
// E_INVALIDARG for a null library or an empty path; TYPE_E_REGISTRYACCESS
// when the registry cannot be written (not root on an installed system);
// the library's own failure when it cannot be read.
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);

// Removes what RegisterTypeLib wrote for that library version, lcid and
// system kind, and nothing else: the <syskind> key; the <lcid> key and the
// version key (with FLAGS and HELPDIR) when no other registration is left in
// them; the {libid} key when it is empty; every Interface\{iid} whose TypeLib
// names this library and version (found in the registry, so that a library
// file changed or deleted since registration leaves nothing behind). In one
// transaction. TYPE_E_REGISTRYACCESS when that registration does not exist or
// the registry cannot be written.
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// ---- lookups for remoting
// The type information of interface riid as its registration says:
// Interface\{iid}\TypeLib and its Version, LoadRegTypeLib, GetTypeInfoOfGuid.
// *ppTInfo holds one reference for the caller. REGDB_E_IIDNOTREG when the
// interface is not registered with a type library; the failure of
// LoadRegTypeLib or GetTypeInfoOfGuid otherwise; *ppTInfo cleared on failure.
HRESULT FindTypeInfoForIID(REFIID riid, ITypeInfo** ppTInfo);

// ---- used by LoadTypeLib and LoadRegTypeLib (typelib.cpp)
// The bytes of a type library named by path: a library file, an executable's
// TYPELIB resource 1, or "<executable>\N" / "<executable>/N" for resource N.
// Failures are those of LoadTypeLib: TYPE_E_CANTLOADLIBRARY for a missing or
// unreadable file and for an executable without that resource, TYPE_E_IOERROR,
// TYPE_E_INVDATAREAD for a resource too large to be a library.
HRESULT ReadTypeLibSource(const std::string& path, std::vector<uint8_t>* bytes);

// The library HKCR\TypeLib registers for libid with this major version and
// a minor version at least wVerMinor (that minor exactly, else the highest),
// for lcid (then its primary language, then 0). A library is loaded once per
// file and shared while the file stays unchanged. TYPE_E_LIBNOTREGISTERED
// when nothing fits; the load's failure when the registered file does not
// load.
HRESULT LoadRegisteredTypeLib(REFGUID libid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib);
