// The standard automation interfaces and the type-information records they
// describe: ITypeInfo, ITypeLib, IEnumVARIANT, connection points, class
// factories, ISupportErrorInfo.
//
// Compatibility: IIDs, member order (vtable slots), record fields and enum
// values are those of OLE Automation, so late-bound and marshalled callers see
// exactly what they would on Windows.
#pragma once

#include "platform/base/unknwn.h"
#include "platform/base/variant.h"

// ---- IIDs of the standard interfaces
inline constexpr IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeComp = {0x00020403, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IEnumVARIANT = {0x00020404, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The four connection IIDs differ only in the last digit of the first field, 4 to 7, and the
// enumerator of points (5) comes before the point itself (6). A swapped digit still compiles and
// shows up only as QueryInterface answering for the wrong interface.
inline constexpr IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
// The standard OLE Automation library (stdole2.tlb, version 2.0).
inline constexpr GUID LIBID_STDOLE2 = {0x00020430, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The automation (type-library) marshaller named by ProxyStubClsid32.
inline constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ---- enumerations of type information
enum TYPEKIND : int {
  // Values run from 0, so TKIND_MAX is 8: the number of kinds, usable as an exclusive bound but
  // not as a kind.
  TKIND_ENUM = 0, TKIND_RECORD, TKIND_MODULE, TKIND_INTERFACE, TKIND_DISPATCH,
  TKIND_COCLASS, TKIND_ALIAS, TKIND_UNION, TKIND_MAX
};
enum FUNCKIND : int { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL, FUNC_NONVIRTUAL, FUNC_STATIC, FUNC_DISPATCH };
// Each kind is its own bit because these values are matched against the wFlags mask of Invoke. A
// caller that cannot tell a method call from a property read may pass 1 | 2 = 3.
enum INVOKEKIND : int { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
enum CALLCONV : int {
  // CC_MSCPASCAL and CC_PASCAL are two names for the value 2, so a switch may have a case for only
  // one of them.
  CC_FASTCALL = 0, CC_CDECL = 1, CC_MSCPASCAL = 2, CC_PASCAL = 2, CC_MACPASCAL = 3, CC_STDCALL = 4,
  CC_FPFASTCALL = 5, CC_SYSCALL = 6, CC_MPWCDECL = 7, CC_MPWPASCAL = 8, CC_MAX = 9
};
enum SYSKIND : int { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
// Tells which kind of result a name lookup through ITypeComp produced, and so which pointer the
// caller may read and must release.
enum DESCKIND : int { DESCKIND_NONE = 0, DESCKIND_FUNCDESC, DESCKIND_VARDESC, DESCKIND_TYPECOMP, DESCKIND_IMPLICITAPPOBJ };

constexpr WORD LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4, LIBFLAG_FHASDISKIMAGE = 0x8;

// Bits for TYPEATTR::wTypeFlags, combined with OR: a dual, automation-compatible interface carries
// 0x40 | 0x100 = 0x140. Bit positions are not shared between the flag families: "hidden" is 0x10
// here, 0x40 in FUNCFLAG and 0x4 in LIBFLAG.
constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1, TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FLICENSED = 0x4,
               TYPEFLAG_FPREDECLID = 0x8, TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FCONTROL = 0x20,
               TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FNONEXTENSIBLE = 0x80, TYPEFLAG_FOLEAUTOMATION = 0x100,
               TYPEFLAG_FRESTRICTED = 0x200, TYPEFLAG_FAGGREGATABLE = 0x400, TYPEFLAG_FREPLACEABLE = 0x800,
               TYPEFLAG_FDISPATCHABLE = 0x1000, TYPEFLAG_FREVERSEBIND = 0x2000, TYPEFLAG_FPROXY = 0x4000;

constexpr WORD FUNCFLAG_FRESTRICTED = 0x1, FUNCFLAG_FSOURCE = 0x2, FUNCFLAG_FBINDABLE = 0x4,
               FUNCFLAG_FREQUESTEDIT = 0x8, FUNCFLAG_FDISPLAYBIND = 0x10, FUNCFLAG_FDEFAULTBIND = 0x20,
               FUNCFLAG_FHIDDEN = 0x40, FUNCFLAG_FUSESGETLASTERROR = 0x80, FUNCFLAG_FDEFAULTCOLLELEM = 0x100,
               FUNCFLAG_FUIDEFAULT = 0x200, FUNCFLAG_FNONBROWSABLE = 0x400, FUNCFLAG_FREPLACEABLE = 0x800,
               FUNCFLAG_FIMMEDIATEBIND = 0x1000;

// Bits for PARAMDESC::wParamFlags. An [out, retval] parameter has 0x2 | 0x8 = 0xA; an optional
// [in] parameter with a default has 0x1 | 0x10 | 0x20 = 0x31.
constexpr USHORT PARAMFLAG_NONE = 0x0, PARAMFLAG_FIN = 0x1, PARAMFLAG_FOUT = 0x2, PARAMFLAG_FLCID = 0x4,
                 PARAMFLAG_FRETVAL = 0x8, PARAMFLAG_FOPT = 0x10, PARAMFLAG_FHASDEFAULT = 0x20,
                 PARAMFLAG_FHASCUSTDATA = 0x40;

// Flags of one interface within a coclass. The default event interface carries 0x1 | 0x2 = 0x3, so
// testing for FDEFAULT alone does not single out the incoming default.
constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1, IMPLTYPEFLAG_FSOURCE = 0x2, IMPLTYPEFLAG_FRESTRICTED = 0x4,
              IMPLTYPEFLAG_FDEFAULTVTABLE = 0x8;

// Stands for "no member": passed to ITypeInfo::GetDocumentation, it asks for the documentation of
// the type itself.
constexpr MEMBERID MEMBERID_NIL = DISPID_UNKNOWN;

// ---- type-information records
struct ARRAYDESC;
struct PARAMDESCEX;
struct VARDESC;
struct ITypeComp;
struct ITypeLib;

// A recursive description of a type. Read vt first, since it selects the valid union member; for a
// plain type such as VT_I4 none is valid. A pointer to a long is vt = VT_PTR with lptdesc leading
// to a second TYPEDESC whose vt is VT_I4.
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;    // VT_PTR, VT_SAFEARRAY: the pointed-to type
    ARRAYDESC* lpadesc;   // VT_CARRAY
    // A handle, not a pointer: it has meaning only to the ITypeInfo that supplied it, whose
    // GetRefTypeInfo turns it into the referenced type.
    HREFTYPE hreftype;    // VT_USERDEFINED
  };
  VARTYPE vt;
};

struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};

struct PARAMDESC {
  // Holds the default value and is meaningful only when wParamFlags has PARAMFLAG_FHASDEFAULT.
  PARAMDESCEX* pparamdescex;
  USHORT wParamFlags;
};

struct ELEMDESC {
  TYPEDESC tdesc;
  // Both views begin with a pointer-sized field followed by a USHORT, so wIDLFlags and wParamFlags
  // occupy the same storage. Changing the width of either first field would break that overlay.
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};

// One function of a type. lprgelemdescParam points to cParams elements and lprgscode to cScodes;
// the return type is kept apart in elemdescFunc and is not counted in cParams.
struct FUNCDESC {
  MEMBERID memid;
  SCODE* lprgscode;
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  SHORT cParamsOpt;
  // With 8-byte pointers, slot 7 (the first after the IDispatch methods) gives 56. The SHORT caps
  // this at slot 4095, offset 32760.
  SHORT oVft;  // byte offset of the vtable slot: slot * sizeof(void*)
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
};

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  // The three counts bound the indexes accepted by ITypeInfo: cFuncs for GetFuncDesc, cVars for
  // GetVarDesc, cImplTypes for GetRefTypeOfImplType and GetImplTypeFlags. Valid indexes run from 0
  // to count - 1.
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  // Meaningful only when typekind is TKIND_ALIAS; it then describes the type being renamed.
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

// ---- ITypeInfo / ITypeLib
struct ITypeInfo : IUnknown {
  // The record stays the property of the type info and must go back through ReleaseTypeAttr on the
  // same object. GetFuncDesc and GetVarDesc pair with their own release methods in the same way.
  virtual HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) = 0;
  virtual HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) = 0;
  // The member's own name comes first, followed by its parameter names. The caller frees each
  // returned BSTR.
  virtual HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) = 0;
  // For a dual interface, index -1 (0xFFFFFFFF as UINT) is a special request for the other half of
  // the pair, so a range check must let it through.
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) = 0;
  // pvInstance is untyped, so it must really point to an instance of the interface described here.
  // Arguments in pDispParams are stored last to first.
  virtual HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                         VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
  virtual HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                   DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                              WORD* pwOrdinal) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT AddressOfMember(MEMBERID memid, INVOKEKIND invKind, void** ppv) = 0;
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) = 0;
  virtual HRESULT GetMops(MEMBERID memid, BSTR* pBstrMops) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* pTypeAttr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* pFuncDesc) = 0;
  virtual void ReleaseVarDesc(VARDESC* pVarDesc) = 0;

 protected:
  // Protected, so nobody can delete through an interface pointer and lifetime stays with Release.
  // Non-virtual, because a virtual destructor would add vtable entries and shift the slots of
  // derived interfaces.
  ~ITypeInfo() = default;
};
TAVRIK_INTERFACE_ID(ITypeInfo, IID_ITypeInfo);

struct ITypeLib : IUnknown {
  // Returns the count directly, not an HRESULT, so it must not be tested with SUCCEEDED or FAILED.
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  virtual HRESULT GetTypeComp(ITypeComp** ppTComp) = 0;
  // The index is signed, unlike in GetTypeInfo, because -1 asks for the documentation of the
  // library itself.
  virtual HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                   BSTR* pBstrHelpFile) = 0;
  virtual HRESULT IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) = 0;
  // pcFound works both ways: on entry the capacity of ppTInfo and rgMemId, on return the number of
  // matches written. Each returned ITypeInfo must be released.
  virtual HRESULT FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                           USHORT* pcFound) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

 protected:
  ~ITypeLib() = default;
};
TAVRIK_INTERFACE_ID(ITypeLib, IID_ITypeLib);

// ---- enumerators, connection points, class objects, error info
struct IEnumVARIANT : IUnknown {
  // Returns S_FALSE when fewer than celt items remain, which still passes SUCCEEDED, so loops must
  // compare with S_OK or use the fetched count. The caller clears the VARIANTs received.
  virtual HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
  virtual HRESULT Skip(ULONG celt) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** ppEnum) = 0;

 protected:
  ~IEnumVARIANT() = default;
};
TAVRIK_INTERFACE_ID(IEnumVARIANT, IID_IEnumVARIANT);

// Declared ahead because the enumerators, the point and its container refer to one another in a
// circle.
struct IConnectionPoint;
struct IConnectionPointContainer;

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;

 protected:
  ~IEnumConnections() = default;
};
TAVRIK_INTERFACE_ID(IEnumConnections, IID_IEnumConnections);

struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};
TAVRIK_INTERFACE_ID(IEnumConnectionPoints, IID_IEnumConnectionPoints);

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // The point holds a reference to the sink until Unadvise is called with the cookie returned
  // here. If the sink also holds the source, neither is freed before that call.
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

 protected:
  ~IConnectionPoint() = default;
};
TAVRIK_INTERFACE_ID(IConnectionPoint, IID_IConnectionPoint);

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};
TAVRIK_INTERFACE_ID(IConnectionPointContainer, IID_IConnectionPointContainer);

struct IClassFactory : IUnknown {
  // With a non-null pUnkOuter the object is aggregated, and riid must then be IID_IUnknown so that
  // the outer object gets the inner non-delegating IUnknown.
  virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  // Locks are counted: each TRUE needs a matching FALSE before the server may unload.
  virtual HRESULT LockServer(BOOL fLock) = 0;

 protected:
  ~IClassFactory() = default;
};
TAVRIK_INTERFACE_ID(IClassFactory, IID_IClassFactory);

struct ISupportErrorInfo : IUnknown {
  // The answer is S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so compare with S_OK.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};
TAVRIK_INTERFACE_ID(ISupportErrorInfo, IID_ISupportErrorInfo);
