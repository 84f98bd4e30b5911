// The in-memory form of a type library: what idlc builds from IDL, what the
// writer serialises into the binary format of typelib_format.h, and what the
// loader reads back (validated) before it serves ITypeLib and ITypeInfo.
//
// Compatibility: the model carries exactly what ITypeLib/ITypeInfo report
// (TLIBATTR, TYPEATTR, FUNCDESC, names and documentation); a field added here
// must be added to the binary format too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/oaidl.h"

namespace tlb {

// A type as a chain of VARTYPEs read outward in: {VT_PTR, VT_BSTR} is BSTR*,
// {VT_PTR, VT_PTR, VT_USERDEFINED} is IFoo**. The last element is never VT_PTR;
// href is meaningful only when the last element is VT_USERDEFINED.
struct TypeRef {
  std::vector<VARTYPE> chain;
  HREFTYPE href = 0;
};

// HREFTYPEs: a local type is its index in TypeLibModel::types; an imported
// type is kImportedHref | its index in TypeLibModel::importedTypes.
constexpr HREFTYPE kImportedHref = 0x80000000u;

struct ParamModel {
  std::optional<std::u16string> name;  // absent for the unnamed value of a property put
  USHORT flags = PARAMFLAG_NONE;       // PARAMFLAG_F*
  TypeRef type;
};

struct FuncModel {
  MEMBERID memid = 0;
  INVOKEKIND invkind = INVOKE_FUNC;
  FUNCKIND funckind = FUNC_PUREVIRTUAL;  // FUNC_DISPATCH for dispinterface members
  CALLCONV callconv = CC_STDCALL;
  int16_t vtableSlot = -1;               // absolute slot (IUnknown's are 0..2); -1 for FUNC_DISPATCH
  WORD flags = 0;                        // FUNCFLAG_F*
  std::u16string name;
  std::optional<std::u16string> doc;     // helpstring
  DWORD helpContext = 0;
  TypeRef ret;                           // {VT_HRESULT} for every contract member
  std::vector<ParamModel> params;
  int16_t cParamsOpt = 0;
};

struct ImplTypeModel {
  HREFTYPE href = 0;
  INT flags = 0;  // IMPLTYPEFLAG_F*
};

struct TypeModel {
  TYPEKIND kind = TKIND_INTERFACE;
  GUID guid = GUID_NULL;
  std::u16string name;
  std::optional<std::u16string> doc;
  DWORD helpContext = 0;
  WORD flags = 0;  // TYPEFLAG_F*
  WORD verMajor = 0;
  WORD verMinor = 0;
  WORD cbSizeVft = 0;  // bytes: number of vtable slots * sizeof(void*); 0 for coclasses
  std::vector<FuncModel> funcs;
  std::vector<ImplTypeModel> impls;  // base interface, or a coclass's interfaces
};

struct ImportLibModel {
  GUID libid = GUID_NULL;
  WORD verMajor = 0;
  WORD verMinor = 0;
  std::u16string name;  // as written in importlib(), e.g. u"stdole2.tlb"
};

struct ImportedTypeModel {
  uint32_t lib = 0;  // index into TypeLibModel::imports
  GUID guid = GUID_NULL;
  std::u16string name;
};

struct TypeLibModel {
  GUID libid = GUID_NULL;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN32;
  WORD libFlags = 0;
  WORD verMajor = 0;
  WORD verMinor = 0;
  std::u16string name;
  std::optional<std::u16string> doc;
  DWORD helpContext = 0;
  std::optional<std::u16string> helpFile;
  std::vector<ImportLibModel> imports;
  std::vector<ImportedTypeModel> importedTypes;
  std::vector<TypeModel> types;
};

}  // namespace tlb
