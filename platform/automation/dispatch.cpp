// Late-bound calls: DispCallFunc through libffi, and the type-information
// driven Invoke that every ITypeInfo::Invoke, DispInvoke and IDispatchImpl
// end in.
//
// Ownership in TypeInfoInvoke: the caller's rgvarg stays the caller's. Every
// value we make while converting an [in] argument (a coerced BSTR, a
// QueryInterface'd pointer) lives in `owned` and is cleared when the call
// returns, on every path. The [out, retval] value is ours until it is moved
// into *pVarResult, and is cleared when the caller gave no result VARIANT.

#include "platform/automation/dispatch.h"

#include <ffi.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/base/inline_buffer.h"

namespace {

// ---- small owners for type-information records

class dispatch_TypeAttr {
 public:
  dispatch_TypeAttr() = default;
  dispatch_TypeAttr(const dispatch_TypeAttr&) = delete;
  dispatch_TypeAttr& operator=(const dispatch_TypeAttr&) = delete;
  ~dispatch_TypeAttr() {
    if (attr_) ti_->ReleaseTypeAttr(attr_);
  }
  HRESULT Load(ITypeInfo* ti) {
    ti_ = ti;
    HRESULT hr = ti->GetTypeAttr(&attr_);
    if (FAILED(hr)) attr_ = nullptr;
    else if (!attr_) hr = E_UNEXPECTED;
    return hr;
  }
  const TYPEATTR* operator->() const { return attr_; }

 private:
  ITypeInfo* ti_ = nullptr;  // borrowed; outlives this object
  TYPEATTR* attr_ = nullptr;
};

// A function description together with the type information that owns it
// (one reference held here, released after the FUNCDESC).
class dispatch_Func {
 public:
  dispatch_Func() = default;
  dispatch_Func(const dispatch_Func&) = delete;
  dispatch_Func& operator=(const dispatch_Func&) = delete;
  ~dispatch_Func() { Reset(); }
  void Reset() {
    if (fd_) owner_->ReleaseFuncDesc(fd_);
    if (owner_) owner_->Release();
    fd_ = nullptr;
    owner_ = nullptr;
  }
  // Takes over fd, which belongs to owner; adds a reference on owner.
  void Attach(ITypeInfo* owner, FUNCDESC* fd) {
    Reset();
    owner->AddRef();
    owner_ = owner;
    fd_ = fd;
  }
  ITypeInfo* owner() const { return owner_; }
  const FUNCDESC* operator->() const { return fd_; }
  const FUNCDESC* get() const { return fd_; }

 private:
  ITypeInfo* owner_ = nullptr;
  FUNCDESC* fd_ = nullptr;
};

class dispatch_TypeInfoRef {
 public:
  dispatch_TypeInfoRef() = default;
  dispatch_TypeInfoRef(const dispatch_TypeInfoRef&) = delete;
  dispatch_TypeInfoRef& operator=(const dispatch_TypeInfoRef&) = delete;
  ~dispatch_TypeInfoRef() {
    if (p_) p_->Release();
  }
  ITypeInfo** out() { return &p_; }
  ITypeInfo* get() const { return p_; }

 private:
  ITypeInfo* p_ = nullptr;
};

// Interfaces are nested at most this deep (and aliases chained at most this
// long); the loader rejects cycles, this guards against a foreign ITypeInfo.
constexpr int kMaxDepth = 32;

// ---- libffi types

// VARIANT goes by value as a 24-byte aggregate of three 8-byte integers: the
// union inside it has no ffi type, and describing a chunk as a double would
// move it into an SSE register class. Size and alignment are given up front,
// so libffi never writes to this shared object.
ffi_type* dispatch_VariantElements[] = {&ffi_type_uint64, &ffi_type_uint64, &ffi_type_uint64, nullptr};
ffi_type dispatch_VariantType = {sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, dispatch_VariantElements};
static_assert(sizeof(VARIANT) == 3 * sizeof(uint64_t) && alignof(VARIANT) == alignof(uint64_t));

ffi_type* dispatch_ArgType(VARTYPE vt) {
  if (vt & VT_BYREF) return &ffi_type_pointer;
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_PTR:
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_SAFEARRAY: return &ffi_type_pointer;
    case VT_VARIANT: return &dispatch_VariantType;
    default: return nullptr;
  }
}

ffi_type* dispatch_ReturnType(VARTYPE vt) {
  if (vt == VT_EMPTY || vt == VT_VOID) return &ffi_type_void;
  if (vt == VT_VARIANT) return nullptr;  // aggregates are not returned by value here
  return dispatch_ArgType(vt);
}

// ---- declared parameter types

// What a declared type asks of an argument. `vt` is the variant type of the
// value itself (VT_VARIANT for a VARIANT, VT_DISPATCH/VT_UNKNOWN for any
// interface pointer); byRef says the parameter is a pointer to that value.
struct dispatch_ParamType {
  VARTYPE vt = VT_EMPTY;
  bool byRef = false;
  bool specificInterface = false;  // an interface named by the library: QueryInterface for iid
  IID iid = IID_NULL;
};

HRESULT dispatch_Classify(ITypeInfo* ti, const TYPEDESC& td, dispatch_ParamType* out, int depth = 0);

// Resolves a VT_USERDEFINED reference: an interface, an enum (a 32-bit
// integer) or an alias of another type.
HRESULT dispatch_ClassifyUserDefined(ITypeInfo* ti, HREFTYPE href, dispatch_ParamType* out, int* pointerLevels,
                                     int depth) {
  if (depth > kMaxDepth) return TYPE_E_INVDATAREAD;
  dispatch_TypeInfoRef ref;
  HRESULT hr = ti->GetRefTypeInfo(href, ref.out());
  if (FAILED(hr)) return hr;
  dispatch_TypeAttr attr;
  hr = attr.Load(ref.get());
  if (FAILED(hr)) return hr;
  switch (attr->typekind) {
    case TKIND_ENUM:
      out->vt = VT_I4;
      return S_OK;
    case TKIND_ALIAS: {
      dispatch_ParamType inner;
      hr = dispatch_Classify(ref.get(), attr->tdescAlias, &inner, depth + 1);
      if (FAILED(hr)) return hr;
      if (inner.byRef) ++*pointerLevels;
      inner.byRef = false;
      *out = inner;
      return S_OK;
    }
    case TKIND_INTERFACE:
    case TKIND_DISPATCH: {
      // The interface itself is already a pointer: IFoo* is one level.
      --*pointerLevels;
      const bool dispatchable = attr->typekind == TKIND_DISPATCH ||
                                (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE)) != 0 ||
                                IsEqualIID(attr->guid, IID_IDispatch);
      out->vt = dispatchable ? VT_DISPATCH : VT_UNKNOWN;
      out->specificInterface = !IsEqualIID(attr->guid, IID_IUnknown) && !IsEqualIID(attr->guid, IID_IDispatch);
      out->iid = attr->guid;
      return S_OK;
    }
    default:
      return DISP_E_BADVARTYPE;  // records, unions, modules: not automation types
  }
}

HRESULT dispatch_Classify(ITypeInfo* ti, const TYPEDESC& td, dispatch_ParamType* out, int depth) {
  *out = dispatch_ParamType{};
  int levels = 0;
  const TYPEDESC* t = &td;
  while (t->vt == VT_PTR) {
    if (++levels > 2 || !t->lptdesc) return DISP_E_BADVARTYPE;
    t = t->lptdesc;
  }
  switch (t->vt) {
    case VT_USERDEFINED: {
      HRESULT hr = dispatch_ClassifyUserDefined(ti, t->hreftype, out, &levels, depth);
      if (FAILED(hr)) return hr;
      break;
    }
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_BOOL:
    case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN: case VT_VARIANT:
      out->vt = t->vt;
      break;
    case VT_HRESULT:
      out->vt = VT_ERROR;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  if (levels < 0 || levels > 1) return DISP_E_BADVARTYPE;
  out->byRef = levels == 1;
  return S_OK;
}

// ---- finding the member

bool dispatch_Matches(const FUNCDESC* fd, MEMBERID memid, WORD wFlags) {
  // INVOKEKIND values are the DISPATCH_* bits, so a caller that sets
  // METHOD|PROPERTYGET reaches either.
  return fd->memid == memid && (static_cast<WORD>(fd->invkind) & wFlags) != 0;
}

// Searches ti's own functions, then its base interface (and its bases).
HRESULT dispatch_FindFunc(ITypeInfo* ti, MEMBERID memid, WORD wFlags, dispatch_Func* found, int depth) {
  if (depth > kMaxDepth) return DISP_E_MEMBERNOTFOUND;
  dispatch_TypeAttr attr;
  HRESULT hr = attr.Load(ti);
  if (FAILED(hr)) return hr;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    hr = ti->GetFuncDesc(i, &fd);
    if (FAILED(hr)) return hr;
    if (dispatch_Matches(fd, memid, wFlags)) {
      found->Attach(ti, fd);
      return S_OK;
    }
    ti->ReleaseFuncDesc(fd);
  }
  if (attr->typekind == TKIND_INTERFACE && attr->cImplTypes > 0) {
    HREFTYPE href = 0;
    if (SUCCEEDED(ti->GetRefTypeOfImplType(0, &href))) {
      dispatch_TypeInfoRef base;
      if (SUCCEEDED(ti->GetRefTypeInfo(href, base.out())))
        return dispatch_FindFunc(base.get(), memid, wFlags, found, depth + 1);
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- the call's argument state

// Values made for the call, cleared when it ends. Sized once, so pointers
// into it stay valid while the call runs.
class dispatch_Owned {
 public:
  explicit dispatch_Owned(size_t n) : v_(n) {
    for (auto& v : v_) VariantInit(&v);
  }
  dispatch_Owned(const dispatch_Owned&) = delete;
  dispatch_Owned& operator=(const dispatch_Owned&) = delete;
  ~dispatch_Owned() {
    for (auto& v : v_) VariantClear(&v);
  }
  VARIANT* at(size_t i) { return &v_[i]; }

 private:
  std::vector<VARIANT> v_;
};

bool dispatch_IsMissing(const VARIANT* v) {
  return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND;
}

// A VARIANT reached through VT_BYREF|VT_VARIANT, followed to the value.
const VARIANT* dispatch_Deref(const VARIANT* v) {
  for (int i = 0; i < kMaxDepth && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal; ++i) v = v->pvarVal;
  return v;
}

// Conversion failures keep their own code only where OLE Automation reports
// it (overflow, memory); everything else is a type mismatch.
HRESULT dispatch_ConversionFailure(HRESULT hr) {
  if (hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY) return hr;
  return DISP_E_TYPEMISMATCH;
}

// Converts a caller's [in] argument to the declared by-value type. *call is
// what goes to the vtable; `owned` keeps whatever had to be made for it.
HRESULT dispatch_ConvertIn(const dispatch_ParamType& pt, const VARIANT* arg, VARIANT* owned, VARIANT* call) {
  const VARIANT* src = dispatch_Deref(arg);
  if (pt.specificInterface) {
    VARIANT unk;
    VariantInit(&unk);
    HRESULT hr = (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) ? VariantCopy(&unk, src)
                                                                   : VariantChangeType(&unk, src, 0, VT_UNKNOWN);
    if (FAILED(hr)) return dispatch_ConversionFailure(hr);
    IUnknown* p = unk.punkVal;  // VT_UNKNOWN and VT_DISPATCH share the slot
    void* itf = nullptr;
    if (p) {
      hr = p->QueryInterface(pt.iid, &itf);
      VariantClear(&unk);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    }
    owned->vt = VT_UNKNOWN;  // we hold the reference QueryInterface added
    owned->punkVal = static_cast<IUnknown*>(itf);
    call->vt = pt.vt;
    call->byref = itf;
    return S_OK;
  }
  if (src->vt == pt.vt) {  // already the declared type: lend the caller's value
    *call = *src;
    return S_OK;
  }
  HRESULT hr = VariantChangeType(owned, src, 0, pt.vt);
  if (FAILED(hr)) return dispatch_ConversionFailure(hr);
  *call = *owned;
  return S_OK;
}

// The value a missing optional parameter receives: "missing" for a VARIANT,
// the empty value of the declared type otherwise (the model carries no
// default values).
HRESULT dispatch_MissingValue(const dispatch_ParamType& pt, VARIANT* owned, VARIANT* call) {
  if (pt.vt == VT_VARIANT) {
    owned->vt = VT_ERROR;
    owned->scode = DISP_E_PARAMNOTFOUND;
    return S_OK;
  }
  if (pt.specificInterface || pt.vt == VT_DISPATCH || pt.vt == VT_UNKNOWN) {
    call->vt = pt.vt;
    call->byref = nullptr;
    return S_OK;
  }
  VARIANT empty;
  VariantInit(&empty);
  HRESULT hr = VariantChangeType(owned, &empty, 0, pt.vt);
  if (FAILED(hr)) return hr;
  *call = *owned;
  return S_OK;
}

// Where a caller's parameter value comes from: an index into rgvarg, or none.
constexpr int kNoArg = -1;

HRESULT dispatch_InvokeDispatch(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                                VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // A dispinterface has no vtable of its own: the instance is an IDispatch
  // that answers its members through Invoke.
  auto* disp = static_cast<IDispatch*>(pvInstance);
  return disp->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
}

HRESULT dispatch_Invoke(ITypeInfo* ptinfo, void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* dp,
                        VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr, int depth) {
  dispatch_TypeAttr attr;
  HRESULT hr = attr.Load(ptinfo);
  if (FAILED(hr)) return hr;

  if (attr->typekind == TKIND_DISPATCH) {
    // The dispatch half of a dual interface is served through the vtable of
    // its interface half, when the library links the two.
    if ((attr->wTypeFlags & TYPEFLAG_FDUAL) && depth < kMaxDepth) {
      HREFTYPE href = 0;
      dispatch_TypeInfoRef itf;
      if (SUCCEEDED(ptinfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) &&
          SUCCEEDED(ptinfo->GetRefTypeInfo(href, itf.out()))) {
        dispatch_TypeAttr itfAttr;
        if (SUCCEEDED(itfAttr.Load(itf.get())) && itfAttr->typekind == TKIND_INTERFACE)
          return dispatch_Invoke(itf.get(), pvInstance, memid, wFlags, dp, pVarResult, pExcepInfo, puArgErr,
                                 depth + 1);
      }
    }
    return dispatch_InvokeDispatch(pvInstance, memid, wFlags, dp, pVarResult, pExcepInfo, puArgErr);
  }
  if (attr->typekind != TKIND_INTERFACE) return TYPE_E_BADMODULEKIND;

  dispatch_Func func;
  hr = dispatch_FindFunc(ptinfo, memid, wFlags, &func, 0);
  if (FAILED(hr)) return hr;
  const FUNCDESC* fd = func.get();
  if (fd->funckind == FUNC_DISPATCH)
    return dispatch_InvokeDispatch(pvInstance, memid, wFlags, dp, pVarResult, pExcepInfo, puArgErr);
  if (fd->cParams < 0 || (fd->cParams > 0 && !fd->lprgelemdescParam)) return TYPE_E_INVDATAREAD;

  const bool isPut = (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 &&
                     (fd->invkind & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) != 0;
  const UINT cParams = static_cast<UINT>(fd->cParams);

  // Parameters the caller supplies, in declaration order: all but the
  // [out, retval] one and the locale one (which we fill in).
  std::vector<UINT> callerParams;
  std::vector<int> callerIndexOfParam(cParams, kNoArg);
  int retvalParam = kNoArg;
  for (UINT i = 0; i < cParams; ++i) {
    const USHORT f = fd->lprgelemdescParam[i].paramdesc.wParamFlags;
    if (f & PARAMFLAG_FRETVAL) {
      if (retvalParam != kNoArg) return TYPE_E_INVDATAREAD;
      retvalParam = static_cast<int>(i);
    } else if (!(f & PARAMFLAG_FLCID)) {
      callerIndexOfParam[i] = static_cast<int>(callerParams.size());
      callerParams.push_back(i);
    }
  }
  const UINT nCaller = static_cast<UINT>(callerParams.size());

  // ---- map the caller's arguments to parameters
  // rgvarg holds the named arguments first (rgvarg[j] is named
  // rgdispidNamedArgs[j]), then the positional ones, last first.
  const UINT cNamed = dp->cNamedArgs;
  const UINT cPositional = dp->cArgs - cNamed;
  // A put names its value with DISPID_PROPERTYPUT; without it the value has
  // no place among the parameters.
  if (isPut) {
    bool named = false;
    for (UINT j = 0; j < cNamed; ++j) named = named || dp->rgdispidNamedArgs[j] == DISPID_PROPERTYPUT;
    if (!named) return DISP_E_PARAMNOTFOUND;
  }
  std::vector<int> source(nCaller, kNoArg);
  const UINT positionalRoom = isPut ? (nCaller > 0 ? nCaller - 1 : 0) : nCaller;
  if (cPositional > positionalRoom || (isPut && nCaller == 0)) return DISP_E_BADPARAMCOUNT;
  for (UINT k = 0; k < cPositional; ++k) source[k] = static_cast<int>(dp->cArgs - 1 - k);

  for (UINT j = 0; j < cNamed; ++j) {
    const DISPID id = dp->rgdispidNamedArgs[j];
    int target = kNoArg;
    if (id == DISPID_PROPERTYPUT) {
      if (isPut) target = static_cast<int>(nCaller - 1);
    } else if (id >= 0 && static_cast<UINT>(id) < cParams) {
      // A parameter's DISPID is its position in the declaration.
      target = callerIndexOfParam[static_cast<UINT>(id)];
    }
    if (target == kNoArg || source[static_cast<UINT>(target)] != kNoArg) {
      *puArgErr = j;
      return DISP_E_PARAMNOTFOUND;
    }
    source[static_cast<UINT>(target)] = static_cast<int>(j);
  }
  // ---- convert
  std::vector<dispatch_ParamType> types(cParams);
  for (UINT i = 0; i < cParams; ++i) {
    hr = dispatch_Classify(func.owner(), fd->lprgelemdescParam[i].tdesc, &types[i]);
    if (FAILED(hr)) return hr;
  }
  dispatch_Owned owned(cParams + 1);
  std::vector<VARIANT> call(cParams);
  for (auto& v : call) VariantInit(&v);
  std::vector<VARTYPE> callVt(cParams);
  std::vector<VARIANTARG*> callPtr(cParams);

  VARIANT* retval = owned.at(cParams);  // the [out, retval] value, ours until moved out
  for (UINT i = 0; i < cParams; ++i) {
    const dispatch_ParamType& pt = types[i];
    const USHORT f = fd->lprgelemdescParam[i].paramdesc.wParamFlags;
    VARIANT* c = &call[i];
    callPtr[i] = c;

    if (static_cast<int>(i) == retvalParam) {
      if (!pt.byRef) return DISP_E_BADVARTYPE;
      // The callee writes the value into our VARIANT (for a VARIANT result)
      // or into its union (for anything else).
      retval->vt = pt.vt;
      retval->record.pvRecord = nullptr;
      retval->record.pRecInfo = nullptr;
      if (pt.vt == VT_VARIANT) VariantInit(retval);
      c->vt = VT_BYREF | pt.vt;
      c->byref = pt.vt == VT_VARIANT ? static_cast<void*>(retval) : static_cast<void*>(&retval->llVal);
      callVt[i] = c->vt;
      continue;
    }
    if (f & PARAMFLAG_FLCID) {
      if (pt.byRef || pt.vt != VT_I4) return DISP_E_BADVARTYPE;
      c->vt = VT_I4;
      c->lVal = static_cast<LONG>(LOCALE_USER_DEFAULT);
      callVt[i] = VT_I4;
      continue;
    }

    const UINT ci = static_cast<UINT>(callerIndexOfParam[i]);
    const int src = source[ci];
    const VARIANT* arg = src == kNoArg ? nullptr : &dp->rgvarg[src];
    const bool optional = (f & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0;
    const bool isOut = (f & PARAMFLAG_FOUT) != 0;

    if (!arg || (dispatch_IsMissing(arg) && !(pt.vt == VT_VARIANT && !pt.byRef && optional))) {
      if (!optional) {
        if (arg) {
          *puArgErr = static_cast<UINT>(src);
          return DISP_E_PARAMNOTOPTIONAL;
        }
        // Too few positional arguments; a hole left among named ones.
        return cNamed == 0 ? DISP_E_BADPARAMCOUNT : DISP_E_PARAMNOTOPTIONAL;
      }
      if (pt.byRef) {  // an omitted optional pointer is a null pointer
        c->vt = VT_BYREF | pt.vt;
        c->byref = nullptr;
      } else {
        hr = dispatch_MissingValue(pt, owned.at(i), c);
        if (FAILED(hr)) return hr;
        if (pt.vt == VT_VARIANT) callPtr[i] = owned.at(i);
      }
      callVt[i] = pt.byRef ? static_cast<VARTYPE>(VT_BYREF | pt.vt) : pt.vt;
      continue;
    }

    if (pt.byRef) {
      // [out] and [in, out] parameters write through the caller's reference,
      // which must be of exactly the declared type.
      const VARTYPE want = VT_BYREF | pt.vt;
      const bool interfaceRef = pt.specificInterface && pt.vt == VT_DISPATCH && arg->vt == (VT_BYREF | VT_UNKNOWN);
      if (arg->vt == want || interfaceRef) {
        c->vt = want;
        c->byref = arg->byref;
      } else if (!isOut && pt.vt == VT_VARIANT) {
        c->vt = want;  // [in] VARIANT*: the caller's VARIANT, read only
        c->byref = const_cast<VARIANT*>(arg);
      } else if (!isOut && !pt.specificInterface) {
        VARIANT* o = owned.at(i);  // [in] T*: a converted copy the callee may read
        hr = VariantChangeType(o, dispatch_Deref(arg), 0, pt.vt);
        if (FAILED(hr)) {
          *puArgErr = static_cast<UINT>(src);
          return dispatch_ConversionFailure(hr);
        }
        c->vt = want;
        c->byref = &o->llVal;
      } else {
        *puArgErr = static_cast<UINT>(src);
        return DISP_E_TYPEMISMATCH;
      }
      callVt[i] = want;
      continue;
    }

    if (pt.vt == VT_VARIANT) {  // the caller's VARIANT goes through as it is
      callPtr[i] = const_cast<VARIANT*>(arg);
      callVt[i] = VT_VARIANT;
      continue;
    }
    hr = dispatch_ConvertIn(pt, arg, owned.at(i), c);
    if (FAILED(hr)) {
      *puArgErr = static_cast<UINT>(src);
      return hr;
    }
    callVt[i] = pt.vt;
  }

  // ---- call
  VARTYPE vtReturn = fd->elemdescFunc.tdesc.vt;
  if (vtReturn == VT_VOID) vtReturn = VT_EMPTY;
  const bool returnsHresult = vtReturn == VT_HRESULT;
  if (!returnsHresult && vtReturn != VT_EMPTY) {
    dispatch_ParamType rt;
    hr = dispatch_Classify(func.owner(), fd->elemdescFunc.tdesc, &rt);
    if (FAILED(hr)) return hr;
    if (rt.byRef || rt.vt == VT_VARIANT) return DISP_E_BADVARTYPE;
    vtReturn = rt.vt;
  }
  VARIANT ret;
  VariantInit(&ret);
  hr = DispCallFunc(pvInstance, static_cast<ULONG_PTR>(fd->oVft), fd->callconv, vtReturn, cParams, callVt.data(),
                    callPtr.data(), &ret);
  if (FAILED(hr)) return hr;

  if (returnsHresult && FAILED(ret.scode)) {
    // The member failed. As on Windows, ITypeInfo::Invoke does not pass the
    // member's HRESULT through: it answers DISP_E_EXCEPTION and reports the
    // member's code in EXCEPINFO::scode (when the caller gave one). We keep
    // no rich error information, so source and description stay empty.
    if (pExcepInfo) {
      std::memset(pExcepInfo, 0, sizeof(*pExcepInfo));
      pExcepInfo->scode = ret.scode;
    }
    return DISP_E_EXCEPTION;  // `owned` frees anything the callee left in retval
  }

  // ---- results
  if (pVarResult && !isPut) {
    if (retvalParam != kNoArg) {
      *pVarResult = *retval;  // moved: the caller owns it now
      VariantInit(retval);
    } else if (!returnsHresult && vtReturn != VT_EMPTY) {
      *pVarResult = ret;
      pVarResult->vt = vtReturn;
    }
  } else if (!returnsHresult && (vtReturn == VT_BSTR || vtReturn == VT_DISPATCH || vtReturn == VT_UNKNOWN)) {
    ret.vt = vtReturn;
    VariantClear(&ret);  // a returned value nobody asked for is still ours to free
  }
  return S_OK;
}

}  // namespace

// ---- DispCallFunc

HRESULT DispCallFunc(void* pvInstance, ULONG_PTR oVft, CALLCONV cc, VARTYPE vtReturn, UINT cActuals,
                     VARTYPE* prgvt, VARIANTARG** prgpvarg, VARIANT* pvargResult) {
  if (pvargResult) VariantInit(pvargResult);
  if (!pvInstance || oVft % sizeof(void*) != 0) return E_INVALIDARG;
  // On x86-64 System V there is one C calling convention; stdcall and cdecl
  // both name it.
  if (cc != CC_STDCALL && cc != CC_CDECL) return E_INVALIDARG;
  if (cActuals > 0 && (!prgvt || !prgpvarg)) return E_INVALIDARG;
  ffi_type* rtype = dispatch_ReturnType(vtReturn);
  if (!rtype) return DISP_E_BADVARTYPE;

  try {
    // The usual member takes a few arguments: their descriptions live on
    // the stack (the instance and eight arguments), and only a long list
    // costs an allocation.
    tavrik::InlineBuffer<ffi_type*, 9> typesBuffer(cActuals + 1);
    tavrik::InlineBuffer<void*, 9> valuesBuffer(cActuals + 1);
    ffi_type** types = typesBuffer.data();
    void** values = valuesBuffer.data();
    types[0] = &ffi_type_pointer;
    values[0] = &pvInstance;
    for (UINT i = 0; i < cActuals; ++i) {
      ffi_type* t = dispatch_ArgType(prgvt[i]);
      if (!t) return DISP_E_BADVARTYPE;
      if (!prgpvarg[i]) return E_INVALIDARG;
      types[i + 1] = t;
      // Every member of the union starts at the same address, and x86-64 is
      // little-endian, so the union's address serves any scalar width.
      values[i + 1] = prgvt[i] == VT_VARIANT ? static_cast<void*>(prgpvarg[i])
                                             : static_cast<void*>(&prgpvarg[i]->llVal);
    }
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, cActuals + 1, rtype, types) != FFI_OK) return E_INVALIDARG;

    void* const* vtbl = *static_cast<void* const* const*>(pvInstance);
    void* fn = vtbl[oVft / sizeof(void*)];
    // libffi widens small integer results to a full ffi_arg.
    alignas(16) unsigned char rbuf[2 * sizeof(ffi_arg) > 16 ? 2 * sizeof(ffi_arg) : 16] = {};
    ffi_call(&cif, reinterpret_cast<void (*)()>(fn), rbuf, values);

    if (!pvargResult || rtype == &ffi_type_void) return S_OK;
    ffi_arg word;
    std::memcpy(&word, rbuf, sizeof(word));
    VARIANT r;
    VariantInit(&r);
    r.vt = vtReturn;
    if (rtype == &ffi_type_sint8) r.llVal = static_cast<int8_t>(word);
    else if (rtype == &ffi_type_uint8) r.bVal = static_cast<uint8_t>(word);
    else if (rtype == &ffi_type_sint16) r.iVal = static_cast<int16_t>(word);
    else if (rtype == &ffi_type_uint16) r.llVal = static_cast<uint16_t>(word);
    else if (rtype == &ffi_type_sint32) r.lVal = static_cast<int32_t>(word);
    else if (rtype == &ffi_type_uint32) r.llVal = static_cast<uint32_t>(word);
    else if (rtype == &ffi_type_float) std::memcpy(&r.fltVal, rbuf, sizeof(float));
    else if (rtype == &ffi_type_double) std::memcpy(&r.dblVal, rbuf, sizeof(double));
    else std::memcpy(&r.llVal, rbuf, sizeof(r.llVal));  // 64-bit integers and pointers
    *pvargResult = r;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// ---- TypeInfoInvoke, DispInvoke, DispGetIDsOfNames

HRESULT TypeInfoInvoke(ITypeInfo* ptinfo, void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                       VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  // A put has no result: its pVarResult is not ours to touch.
  const bool put = (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (pVarResult && !put) VariantInit(pVarResult);
  UINT argErrUnused = 0;
  if (!puArgErr) puArgErr = &argErrUnused;
  if (!ptinfo || !pvInstance || !pDispParams) return E_INVALIDARG;
  if ((pDispParams->cArgs > 0 && !pDispParams->rgvarg) || pDispParams->cNamedArgs > pDispParams->cArgs ||
      (pDispParams->cNamedArgs > 0 && !pDispParams->rgdispidNamedArgs))
    return E_INVALIDARG;
  HRESULT hr;
  try {
    hr = dispatch_Invoke(ptinfo, pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr, 0);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  if (FAILED(hr) && pVarResult && !put) VariantClear(pVarResult);
  return hr;
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
  return TypeInfoInvoke(ptinfo, _this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
  if (!ptinfo) return E_INVALIDARG;
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}
