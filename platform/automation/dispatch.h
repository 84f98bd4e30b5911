// Late-bound calls driven by type information: the engine behind
// ITypeInfo::Invoke, DispInvoke and DispGetIDsOfNames, and DispCallFunc, which
// calls a vtable slot by signature through libffi.
//
// Compatibility: argument conversion and results are those of OLE Automation
// dispatch (DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH with the argument index
// in *puArgErr, DISP_E_MEMBERNOTFOUND, DISP_E_PARAMNOTOPTIONAL, ...), so
// callers written against Windows behave the same here.
#pragma once

#include "platform/automation/oaidl.h"

// Calls slot oVft / sizeof(void*) of the interface at pvInstance with the given
// arguments (by value, types in prgvt) and stores the return value in
// *pvargResult as type vtReturn. The HRESULT is that of the call machinery,
// not of the member (the member's HRESULT is the result when vtReturn is
// VT_HRESULT).
HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                     VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult);

// The whole of ITypeInfo::Invoke: finds the member of ptinfo by memid and
// wFlags, converts the arguments to the declared parameter types, calls the
// vtable slot of pvInstance (or IDispatch::Invoke on it for a dispinterface),
// and hands [out, retval] to pVarResult. Every implementation of
// ITypeInfo::Invoke forwards here.
HRESULT TypeInfoInvoke(ITypeInfo* ptinfo, void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr);

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);
HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
