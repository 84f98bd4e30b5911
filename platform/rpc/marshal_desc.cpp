// Interface descriptions for the marshaller: from type information, or
// built in for the standard interfaces.
//
// Ownership: descriptions, the type_info objects made for them and the type
// information they hold are never freed: proxies' vtables point into them
// for the life of the process.

#include "internal/marshal_desc.h"

#include <cxxabi.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/utf.h"
#include "platform/typelib/typelib_registry.h"

namespace tavrik::com {
namespace {

ffi_type* gVariantElements[] = {&ffi_type_uint64, &ffi_type_uint64, &ffi_type_uint64, nullptr};
ffi_type gVariantType = {sizeof(VARIANT), alignof(VARIANT), FFI_TYPE_STRUCT, gVariantElements};

// ---- records of type information, released when they go

class TypeAttrHolder {
 public:
  explicit TypeAttrHolder(ITypeInfo* ti) : ti_(ti) {
    if (FAILED(ti->GetTypeAttr(&attr_))) attr_ = nullptr;
  }
  ~TypeAttrHolder() {
    if (attr_) ti_->ReleaseTypeAttr(attr_);
  }
  TypeAttrHolder(const TypeAttrHolder&) = delete;
  TypeAttrHolder& operator=(const TypeAttrHolder&) = delete;
  const TYPEATTR* get() const { return attr_; }

 private:
  ITypeInfo* ti_;
  TYPEATTR* attr_ = nullptr;
};

template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// ---- run-time type_info

// A class type_info named as the compiler names the interface's own class
// (a global struct: "<length><name>"), derived from its base interface's.
// The sanitizer compares type names, so a proxy passes its vptr check for
// the interface and for every base. The name string and the object are
// kept forever.
const std::type_info* MakeRtti(const std::string& name, const std::type_info* base) {
  std::string mangled = std::to_string(name.size()) + name;
  char* stored = new char[mangled.size() + 1];
  std::memcpy(stored, mangled.c_str(), mangled.size() + 1);
  return new abi::__si_class_type_info(stored, static_cast<const abi::__class_type_info*>(base));
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// ---- ffi signatures

ffi_type* FfiTypeOf(const ParamDesc& p) {
  if (p.byRef) return &ffi_type_pointer;
  switch (p.type) {
    case ValueType::kI1: return &ffi_type_sint8;
    case ValueType::kUI1: return &ffi_type_uint8;
    case ValueType::kI2:
    case ValueType::kBool: return &ffi_type_sint16;
    case ValueType::kUI2: return &ffi_type_uint16;
    case ValueType::kI4:
    case ValueType::kError: return &ffi_type_sint32;
    case ValueType::kUI4: return &ffi_type_uint32;
    case ValueType::kI8:
    case ValueType::kCy: return &ffi_type_sint64;
    case ValueType::kUI8: return &ffi_type_uint64;
    case ValueType::kR4: return &ffi_type_float;
    case ValueType::kR8:
    case ValueType::kDate: return &ffi_type_double;
    case ValueType::kVariant: return &gVariantType;
    default: return &ffi_type_pointer;  // BSTR, interfaces, REFIID, arrays
  }
}

// Prepares the closure signature of a generic method; a method whose
// signature libffi refuses becomes unsupported.
void PrepareCif(MethodDesc* m) {
  if (m->kind != MethodKind::kGeneric) return;
  m->ffiTypes.clear();
  m->ffiTypes.push_back(&ffi_type_pointer);
  for (const ParamDesc& p : m->params) m->ffiTypes.push_back(FfiTypeOf(p));
  if (ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m->ffiTypes.size()), &ffi_type_sint32,
                   m->ffiTypes.data()) != FFI_OK) {
    m->kind = MethodKind::kUnsupported;
    m->params.clear();
  }
}

// ---- building blocks

ParamDesc In(ValueType t) {
  ParamDesc p;
  p.type = t;
  return p;
}
ParamDesc Out(ValueType t) {
  ParamDesc p;
  p.type = t;
  p.in = false;
  p.out = true;
  p.byRef = true;
  return p;
}
ParamDesc InInterface(const IID& iid) {
  ParamDesc p = In(ValueType::kInterface);
  p.iid = iid;
  return p;
}
ParamDesc OutInterface(const IID& iid) {
  ParamDesc p = Out(ValueType::kInterface);
  p.iid = iid;
  return p;
}
// Next(ULONG count, T* items, ULONG* fetched) of the standard enumerators.
MethodDesc EnumNext(ValueType arrayType) {
  MethodDesc m;
  m.kind = MethodKind::kGeneric;
  ParamDesc items = Out(arrayType);
  items.sizeParam = 0;
  items.lengthParam = 2;
  m.params = {In(ValueType::kUI4), items, Out(ValueType::kUI4)};
  return m;
}
MethodDesc Generic(std::vector<ParamDesc> params) {
  MethodDesc m;
  m.kind = MethodKind::kGeneric;
  m.params = std::move(params);
  return m;
}
MethodDesc Special(MethodKind kind) {
  MethodDesc m;
  m.kind = kind;
  return m;
}

void AddUnknownSlots(InterfaceDesc* d) {
  d->methods.push_back(Special(MethodKind::kQueryInterface));
  d->methods.push_back(Special(MethodKind::kAddRef));
  d->methods.push_back(Special(MethodKind::kRelease));
}
void AddDispatchSlots(InterfaceDesc* d) {
  d->dispatchBased = true;
  d->methods.push_back(Generic({Out(ValueType::kUI4)}));  // GetTypeInfoCount(UINT*)
  d->methods.push_back(Special(MethodKind::kGetTypeInfo));
  d->methods.push_back(Special(MethodKind::kGetIDsOfNames));
  d->methods.push_back(Special(MethodKind::kInvoke));
}

// ---- the built-in descriptions

std::unique_ptr<InterfaceDesc> BuiltIn(REFIID riid) {
  auto d = std::make_unique<InterfaceDesc>();
  d->iid = riid;
  AddUnknownSlots(d.get());
  auto enumerator = [&](ValueType arrayType, const IID& self) {
    d->methods.push_back(EnumNext(arrayType));
    d->methods.push_back(Generic({In(ValueType::kUI4)}));  // Skip
    d->methods.push_back(Generic({}));                      // Reset
    d->methods.push_back(Generic({OutInterface(self)}));    // Clone
  };
  if (IsEqualIID(riid, IID_IUnknown)) {
    d->name = "IUnknown";
    d->rtti = &typeid(IUnknown);
  } else if (IsEqualIID(riid, IID_IDispatch)) {
    d->name = "IDispatch";
    d->rtti = &typeid(IDispatch);
    AddDispatchSlots(d.get());
  } else if (IsEqualIID(riid, IID_IEnumVARIANT)) {
    d->name = "IEnumVARIANT";
    d->rtti = &typeid(IEnumVARIANT);
    enumerator(ValueType::kVariantArray, IID_IEnumVARIANT);
  } else if (IsEqualIID(riid, IID_IEnumConnections)) {
    d->name = "IEnumConnections";
    d->rtti = &typeid(IEnumConnections);
    enumerator(ValueType::kConnectDataArray, IID_IEnumConnections);
  } else if (IsEqualIID(riid, IID_IEnumConnectionPoints)) {
    d->name = "IEnumConnectionPoints";
    d->rtti = &typeid(IEnumConnectionPoints);
    enumerator(ValueType::kConnectionPointArray, IID_IEnumConnectionPoints);
  } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
    d->name = "IConnectionPointContainer";
    d->rtti = &typeid(IConnectionPointContainer);
    ParamDesc iid = In(ValueType::kIid);
    iid.byRef = true;
    d->methods.push_back(Generic({OutInterface(IID_IEnumConnectionPoints)}));
    d->methods.push_back(Generic({iid, OutInterface(IID_IConnectionPoint)}));
  } else if (IsEqualIID(riid, IID_IConnectionPoint)) {
    d->name = "IConnectionPoint";
    d->rtti = &typeid(IConnectionPoint);
    d->methods.push_back(Generic({Out(ValueType::kIid)}));
    d->methods.push_back(Generic({OutInterface(IID_IConnectionPointContainer)}));
    d->methods.push_back(Generic({InInterface(IID_IUnknown), Out(ValueType::kUI4)}));
    d->methods.push_back(Generic({In(ValueType::kUI4)}));
    d->methods.push_back(Generic({OutInterface(IID_IEnumConnections)}));
  } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
    d->name = "ISupportErrorInfo";
    d->rtti = &typeid(ISupportErrorInfo);
    ParamDesc iid = In(ValueType::kIid);
    iid.byRef = true;
    d->methods.push_back(Generic({iid}));  // InterfaceSupportsErrorInfo(REFIID)
  } else if (IsEqualIID(riid, IID_IClassFactory)) {
    d->name = "IClassFactory";
    d->rtti = &typeid(IClassFactory);
    ParamDesc iid = In(ValueType::kIid);
    iid.byRef = true;
    ParamDesc result = Out(ValueType::kInterfaceIidIs);
    result.iidParam = 1;
    d->methods.push_back(Generic({In(ValueType::kNoAggregation), iid, result}));
    d->methods.push_back(Generic({In(ValueType::kI4)}));  // LockServer(BOOL)
  } else {
    return nullptr;
  }
  for (MethodDesc& m : d->methods) PrepareCif(&m);
  return d;
}

// ---- descriptions from type information

constexpr int kMaxDepth = 32;

// The type of a parameter: value type, pointer levels, interface IID.
HRESULT ClassifyType(ITypeInfo* ti, const TYPEDESC& td, ParamDesc* p, int* levels, int depth) {
  if (depth > kMaxDepth) return E_NOTIMPL;
  const TYPEDESC* t = &td;
  while (t->vt == VT_PTR) {
    if (!t->lptdesc || ++*levels > 3) return E_NOTIMPL;
    t = t->lptdesc;
  }
  switch (t->vt) {
    case VT_I1: p->type = ValueType::kI1; return S_OK;
    case VT_UI1: p->type = ValueType::kUI1; return S_OK;
    case VT_I2: p->type = ValueType::kI2; return S_OK;
    case VT_UI2: p->type = ValueType::kUI2; return S_OK;
    case VT_I4:
    case VT_INT: p->type = ValueType::kI4; return S_OK;
    case VT_UI4:
    case VT_UINT: p->type = ValueType::kUI4; return S_OK;
    case VT_I8: p->type = ValueType::kI8; return S_OK;
    case VT_UI8: p->type = ValueType::kUI8; return S_OK;
    case VT_R4: p->type = ValueType::kR4; return S_OK;
    case VT_R8: p->type = ValueType::kR8; return S_OK;
    case VT_BOOL: p->type = ValueType::kBool; return S_OK;
    case VT_ERROR:
    case VT_HRESULT: p->type = ValueType::kError; return S_OK;
    case VT_DATE: p->type = ValueType::kDate; return S_OK;
    case VT_CY: p->type = ValueType::kCy; return S_OK;
    case VT_BSTR: p->type = ValueType::kBstr; return S_OK;
    case VT_VARIANT: p->type = ValueType::kVariant; return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      p->type = ValueType::kInterface;
      p->iid = t->vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch;  // already a pointer type
      return S_OK;
    case VT_USERDEFINED: {
      Ref<ITypeInfo> ref;
      HRESULT hr = ti->GetRefTypeInfo(t->hreftype, ref.out());
      if (FAILED(hr)) return hr;
      TypeAttrHolder attr(ref.get());
      if (!attr.get()) return E_NOTIMPL;
      switch (attr.get()->typekind) {
        case TKIND_ENUM: p->type = ValueType::kI4; return S_OK;
        case TKIND_ALIAS: return ClassifyType(ref.get(), attr.get()->tdescAlias, p, levels, depth + 1);
        case TKIND_INTERFACE:
        case TKIND_DISPATCH:
          // A named interface is a pointer written without its star in a
          // type description: IFoo* is one level below IFoo.
          p->type = ValueType::kInterface;
          p->iid = attr.get()->guid;
          --*levels;
          return S_OK;
        default: return E_NOTIMPL;
      }
    }
    default: return E_NOTIMPL;  // SAFEARRAY, records, C strings, DECIMAL by value
  }
}

HRESULT ParamFromElem(ITypeInfo* ti, const ELEMDESC& e, ParamDesc* out) {
  ParamDesc p;
  int levels = 0;
  HRESULT hr = ClassifyType(ti, e.tdesc, &p, &levels, 0);
  if (FAILED(hr)) return E_NOTIMPL;
  const USHORT f = e.paramdesc.wParamFlags;
  const bool fout = (f & PARAMFLAG_FOUT) != 0;
  const bool fin = (f & PARAMFLAG_FIN) != 0 || !fout;
  // Interfaces count from the interface pointer: IFoo* is 0, IFoo** is 1.
  if (levels < 0 || levels > 1) return E_NOTIMPL;
  p.byRef = levels == 1;
  if (fout && !p.byRef) return E_NOTIMPL;  // an [out] value needs somewhere to go
  p.in = fin;
  p.out = fout;
  *out = p;
  return S_OK;
}

MethodDesc MethodFromFunc(ITypeInfo* ti, const FUNCDESC* fd) {
  MethodDesc m;
  if (fd->elemdescFunc.tdesc.vt != VT_HRESULT || fd->cParams < 0 || fd->cParams > 64 ||
      (fd->callconv != CC_STDCALL && fd->callconv != CC_CDECL)) {
    return m;
  }
  for (SHORT i = 0; i < fd->cParams; ++i) {
    ParamDesc p;
    if (FAILED(ParamFromElem(ti, fd->lprgelemdescParam[i], &p))) {
      m.params.clear();
      return m;
    }
    m.params.push_back(p);
  }
  m.kind = MethodKind::kGeneric;  // its signature is prepared with the others (Build)
  return m;
}

std::string NameOf(ITypeInfo* ti) {
  BSTR name = nullptr;
  std::string out;
  if (SUCCEEDED(ti->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr))) out = BstrToUtf8(name);
  SysFreeString(name);
  return out;
}

// The type_info of an interface in a library (chained to its bases); cached
// by IID.
std::map<IID, const std::type_info*>& RttiCache() {
  static auto* cache = new std::map<IID, const std::type_info*>;
  return *cache;
}

HRESULT Build(ITypeInfo* ti, std::unique_ptr<InterfaceDesc>* out);

const std::type_info* RttiFor(ITypeInfo* ti, const TYPEATTR* attr, const std::type_info* base) {
  auto& cache = RttiCache();
  auto it = cache.find(attr->guid);
  if (it != cache.end()) return it->second;
  const std::string name = NameOf(ti);
  const std::type_info* rtti = IsIdentifier(name) ? MakeRtti(name, base) : base;
  cache.emplace(attr->guid, rtti);
  return rtti;
}

HRESULT Build(ITypeInfo* tiIn, std::unique_ptr<InterfaceDesc>* out) {
  Ref<ITypeInfo> holder;
  ITypeInfo* ti = tiIn;
  TypeAttrHolder attr0(ti);
  if (!attr0.get()) return E_NOINTERFACE;
  // The dispatch half of a dual interface: describe its vtable half.
  if (attr0.get()->typekind == TKIND_DISPATCH && (attr0.get()->wTypeFlags & TYPEFLAG_FDUAL)) {
    HREFTYPE href = 0;
    if (SUCCEEDED(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &href)) &&
        SUCCEEDED(ti->GetRefTypeInfo(href, holder.out()))) {
      ti = holder.get();
    }
  }
  TypeAttrHolder attr(ti);
  if (!attr.get()) return E_NOINTERFACE;
  auto d = std::make_unique<InterfaceDesc>();
  d->iid = attr.get()->guid;
  d->name = NameOf(ti);

  if (attr.get()->typekind == TKIND_DISPATCH) {
    // A dispinterface (an event sink): IDispatch's slots, calls by Invoke.
    AddUnknownSlots(d.get());
    AddDispatchSlots(d.get());
    d->rtti = RttiFor(ti, attr.get(), &typeid(IDispatch));
  } else if (attr.get()->typekind == TKIND_INTERFACE) {
    // The chain from the interface down to IUnknown or IDispatch.
    std::vector<ITypeInfo*> chain;  // most derived first; references held below
    std::vector<std::unique_ptr<Ref<ITypeInfo>>> refs;
    ITypeInfo* cur = ti;
    bool dispatchBased = false;
    for (int depth = 0;; ++depth) {
      if (depth > kMaxDepth) return E_NOINTERFACE;
      TypeAttrHolder a(cur);
      if (!a.get() || a.get()->typekind != TKIND_INTERFACE) return E_NOINTERFACE;
      if (IsEqualIID(a.get()->guid, IID_IUnknown)) break;
      if (IsEqualIID(a.get()->guid, IID_IDispatch)) {
        dispatchBased = true;
        break;
      }
      chain.push_back(cur);
      if (a.get()->cImplTypes == 0) return E_NOINTERFACE;  // not rooted in IUnknown
      HREFTYPE href = 0;
      auto next = std::make_unique<Ref<ITypeInfo>>();
      if (FAILED(cur->GetRefTypeOfImplType(0, &href)) || FAILED(cur->GetRefTypeInfo(href, next->out())))
        return E_NOINTERFACE;
      cur = next->get();
      refs.push_back(std::move(next));
    }
    AddUnknownSlots(d.get());
    if (dispatchBased) AddDispatchSlots(d.get());
    const size_t slots = attr.get()->cbSizeVft / sizeof(void*);
    if (slots < d->methods.size() || slots > 1024) return E_NOINTERFACE;
    d->methods.resize(slots);  // undescribed slots stay unsupported
    for (ITypeInfo* t : chain) {
      TypeAttrHolder a(t);
      for (UINT i = 0; i < a.get()->cFuncs; ++i) {
        FUNCDESC* fd = nullptr;
        if (FAILED(t->GetFuncDesc(i, &fd))) continue;
        const size_t slot = fd->oVft >= 0 ? static_cast<size_t>(fd->oVft) / sizeof(void*) : SIZE_MAX;
        const size_t base = dispatchBased ? 7 : 3;
        if (fd->funckind != FUNC_DISPATCH && slot >= base && slot < slots &&
            d->methods[slot].kind == MethodKind::kUnsupported) {
          d->methods[slot] = MethodFromFunc(t, fd);
        }
        t->ReleaseFuncDesc(fd);
      }
    }
    // type_infos from the root up, each derived from the one below it.
    const std::type_info* rtti = dispatchBased ? &typeid(IDispatch) : &typeid(IUnknown);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      TypeAttrHolder a(*it);
      rtti = RttiFor(*it, a.get(), rtti);
    }
    d->rtti = rtti;
  } else {
    return E_NOINTERFACE;
  }
  // IDispatch's own slots are described here as well as the library's
  // members (GetTypeInfoCount is marshalled like any member).
  for (MethodDesc& m : d->methods) PrepareCif(&m);
  *out = std::move(d);
  return S_OK;
}

struct DescCache {
  std::mutex mu;
  std::map<IID, std::unique_ptr<InterfaceDesc>> byIid;
};
DescCache& Cache() {
  static auto* c = new DescCache;
  return *c;
}

}  // namespace

ffi_type* VariantFfiType() { return &gVariantType; }

HRESULT GetInterfaceDesc(REFIID riid, const InterfaceDesc** out) {
  *out = nullptr;
  DescCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.byIid.find(riid);
  if (it != c.byIid.end()) {
    *out = it->second.get();
    return S_OK;
  }
  std::unique_ptr<InterfaceDesc> d = BuiltIn(riid);
  if (!d) {
    Ref<ITypeInfo> ti;
    HRESULT hr = FindTypeInfoForIID(riid, ti.out());
    if (FAILED(hr)) return hr;
    hr = Build(ti.get(), &d);
    if (FAILED(hr)) return hr;
    // A registration under another interface's IID is not this interface.
    if (!IsEqualIID(d->iid, riid)) return E_NOINTERFACE;
  }
  *out = d.get();
  c.byIid.emplace(riid, std::move(d));
  return S_OK;
}

}  // namespace tavrik::com
