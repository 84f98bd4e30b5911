// The objects behind ITypeLib and ITypeInfo, served from a validated
// TypeLibModel, and the process table behind LoadRegTypeLib.
//
// Ownership: a TypeLibImpl owns one TypeInfoImpl per type for its whole life.
// A type info counts its own references; while that count is above zero it
// holds one reference on its library, so a library lives as long as anyone
// holds it or any of its type infos, and a type info handed out never
// outlives the model it reads.
#include "platform/typelib/typelib.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/bstr.h"
#include "platform/base/utf.h"
#include "platform/automation/dispatch.h"
#include "platform/typelib/stdole.h"
#include "platform/typelib/typelib_reader.h"
#include "platform/typelib/typelib_registry.h"

namespace {

using tlb::FuncModel;
using tlb::TypeLibModel;
using tlb::TypeModel;

// ---- helpers

// Holds one reference; releases it when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) p_->Release();
  }
  T** operator&() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T* detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Member and type names compare without regard to case, as automation
// callers expect. Case folding covers Latin-1, which keeps the folded name
// the same length (IsName and FindName write the stored spelling back into
// the caller's buffer).
char16_t Fold(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}
bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Fills the optional documentation outs; all or nothing.
HRESULT FillDocumentation(const std::u16string& name, const std::optional<std::u16string>& doc, DWORD helpContext,
                          const std::optional<std::u16string>& helpFile, BSTR* pName, BSTR* pDoc, DWORD* pContext,
                          BSTR* pFile) {
  BSTR n = nullptr, d = nullptr, f = nullptr;
  bool ok = true;
  if (pName) ok = (n = SysAllocStringView(name)) != nullptr;
  if (ok && pDoc && doc) ok = (d = SysAllocStringView(*doc)) != nullptr;
  if (ok && pFile && helpFile) ok = (f = SysAllocStringView(*helpFile)) != nullptr;
  if (!ok) {
    SysFreeString(n);
    SysFreeString(d);
    SysFreeString(f);
    return E_OUTOFMEMORY;
  }
  if (pName) *pName = n;
  if (pDoc) *pDoc = d;
  if (pContext) *pContext = helpContext;
  if (pFile) *pFile = f;
  return S_OK;
}

// Walks into a base interface through another ITypeInfo (possibly of another
// library). Libraries can import each other, so a chain of bases across
// libraries could loop; the depth per thread bounds it.
class BaseWalk {
 public:
  BaseWalk() { ++depth_; }
  ~BaseWalk() { --depth_; }
  BaseWalk(const BaseWalk&) = delete;
  BaseWalk& operator=(const BaseWalk&) = delete;
  bool TooDeep() const { return depth_ > 64; }

 private:
  static thread_local int depth_;
};
thread_local int BaseWalk::depth_ = 0;

class TypeLibImpl;

// ---- ITypeInfo

class TypeInfoImpl final : public ITypeInfo {
 public:
  TypeInfoImpl(TypeLibImpl* lib, UINT index) : lib_(lib), index_(index) {}

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ITypeInfo
  HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override;
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (!ppTComp) return E_POINTER;
    *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
  HRESULT GetVarDesc(UINT, VARDESC** ppVarDesc) override {
    if (!ppVarDesc) return E_POINTER;
    *ppVarDesc = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
  HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
  HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
  HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                 EXCEPINFO* pExcepInfo, UINT* puArgErr) override {
    return TypeInfoInvoke(this, pvInstance, memid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
  }
  HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override;
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName, WORD* pwOrdinal) override {
    if (pBstrDllName) *pBstrDllName = nullptr;
    if (pBstrName) *pBstrName = nullptr;
    if (pwOrdinal) *pwOrdinal = 0;
    return E_NOTIMPL;
  }
  HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CreateInstance(IUnknown*, REFIID, void** ppvObj) override {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetMops(MEMBERID, BSTR* pBstrMops) override {
    if (!pBstrMops) return E_POINTER;
    *pBstrMops = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
  void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override { delete pTypeAttr; }
  void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override { std::free(pFuncDesc); }
  void ReleaseVarDesc(VARDESC*) override {}  // GetVarDesc never hands one out

 private:
  const TypeLibModel& lib() const;
  const TypeModel& type() const { return lib().types[index_]; }
  const FuncModel* FindFunc(MEMBERID memid) const {
    for (const auto& f : type().funcs) {
      if (f.memid == memid) return &f;
    }
    return nullptr;
  }
  // The base interface's type info, when this type has one and it resolves.
  bool BaseTypeInfo(ITypeInfo** base);

  TypeLibImpl* const lib_;  // owns us; see the file comment for the reference we hold on it
  const UINT index_;
  std::atomic<ULONG> refs_{0};
};

// ---- ITypeLib

class TypeLibImpl final : public ITypeLib {
 public:
  explicit TypeLibImpl(TypeLibModel model) : model_(std::move(model)) {
    infos_.reserve(model_.types.size());
    for (UINT i = 0; i < model_.types.size(); ++i) infos_.push_back(std::make_unique<TypeInfoImpl>(this, i));
  }

  const TypeLibModel& model() const { return model_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeLib)) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // ITypeLib
  UINT GetTypeInfoCount() override { return static_cast<UINT>(model_.types.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override {
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (index >= infos_.size()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = Info(index);
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override {
    if (!pTKind) return E_POINTER;
    *pTKind = TKIND_MAX;  // "no kind" on failure
    if (index >= model_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = model_.types[index].kind;
    return S_OK;
  }
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override {
    if (!ppTinfo) return E_POINTER;
    *ppTinfo = nullptr;
    // Records without an identity carry GUID_NULL; that names none of them.
    if (IsEqualGUID(guid, GUID_NULL)) return TYPE_E_ELEMENTNOTFOUND;
    for (UINT i = 0; i < model_.types.size(); ++i) {
      if (IsEqualGUID(model_.types[i].guid, guid)) {
        *ppTinfo = Info(i);
        return S_OK;
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override {
    if (!ppTLibAttr) return E_POINTER;
    *ppTLibAttr = nullptr;
    auto* a = new (std::nothrow) TLIBATTR{};
    if (!a) return E_OUTOFMEMORY;
    a->guid = model_.libid;
    a->lcid = model_.lcid;
    a->syskind = model_.syskind;
    a->wMajorVerNum = model_.verMajor;
    a->wMinorVerNum = model_.verMinor;
    a->wLibFlags = model_.libFlags;
    *ppTLibAttr = a;
    return S_OK;
  }
  HRESULT GetTypeComp(ITypeComp** ppTComp) override {
    if (!ppTComp) return E_POINTER;
    *ppTComp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                           BSTR* pBstrHelpFile) override {
    if (pBstrName) *pBstrName = nullptr;
    if (pBstrDocString) *pBstrDocString = nullptr;
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    if (index == -1) {
      return FillDocumentation(model_.name, model_.doc, model_.helpContext, model_.helpFile, pBstrName,
                               pBstrDocString, pdwHelpContext, pBstrHelpFile);
    }
    if (index < 0 || static_cast<size_t>(index) >= model_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeModel& t = model_.types[index];
    return FillDocumentation(t.name, t.doc, t.helpContext, model_.helpFile, pBstrName, pBstrDocString,
                             pdwHelpContext, pBstrHelpFile);
  }
  HRESULT IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override {
    if (!pfName) return E_POINTER;
    *pfName = FALSE;
    if (!szNameBuf) return E_INVALIDARG;
    std::u16string_view want(szNameBuf, WcsLen(szNameBuf));
    auto find = [&]() -> const std::u16string* {
      for (const auto& t : model_.types) {
        if (SameName(t.name, want)) return &t.name;
        for (const auto& f : t.funcs) {
          if (SameName(f.name, want)) return &f.name;
          for (const auto& p : f.params) {
            if (p.name && SameName(*p.name, want)) return &*p.name;
          }
        }
      }
      return nullptr;
    };
    const std::u16string* found = find();
    if (found) {
      // Same length by construction of SameName; hand back the stored spelling.
      found->copy(szNameBuf, found->size());
      *pfName = TRUE;
    }
    return S_OK;
  }
  HRESULT FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId, USHORT* pcFound) override {
    if (!pcFound) return E_POINTER;
    USHORT capacity = *pcFound;
    *pcFound = 0;
    if (!szNameBuf || (capacity && (!ppTInfo || !rgMemId))) return E_INVALIDARG;
    std::u16string_view want(szNameBuf, WcsLen(szNameBuf));
    const std::u16string* spelling = nullptr;
    USHORT n = 0;
    auto add = [&](UINT type, MEMBERID memid, const std::u16string& name) {
      if (!spelling) spelling = &name;
      ppTInfo[n] = Info(type);
      rgMemId[n] = memid;
      ++n;
    };
    for (UINT i = 0; i < model_.types.size() && n < capacity; ++i) {
      const TypeModel& t = model_.types[i];
      if (SameName(t.name, want)) {
        add(i, MEMBERID_NIL, t.name);
        continue;
      }
      // A property's getter and setter are one member: report the first.
      for (const auto& f : t.funcs) {
        if (SameName(f.name, want)) {
          add(i, f.memid, f.name);
          break;
        }
      }
    }
    if (spelling) spelling->copy(szNameBuf, spelling->size());
    *pcFound = n;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override { delete pTLibAttr; }

 private:
  // The type info with one reference added for the caller.
  ITypeInfo* Info(UINT index) {
    ITypeInfo* ti = infos_[index].get();
    ti->AddRef();
    return ti;
  }

  std::atomic<ULONG> refs_{1};
  const TypeLibModel model_;
  std::vector<std::unique_ptr<TypeInfoImpl>> infos_;
};

// ---- TypeInfoImpl members

const TypeLibModel& TypeInfoImpl::lib() const { return lib_->model(); }

HRESULT TypeInfoImpl::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
    *ppv = static_cast<ITypeInfo*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG TypeInfoImpl::AddRef() {
  // Only a holder of the library or of this type info can get here, so the
  // library is alive; the first reference pins it.
  ULONG now = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now == 1) lib_->AddRef();
  return now;
}

ULONG TypeInfoImpl::Release() {
  ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) lib_->Release();  // may delete the library and this object with it
  return left;
}

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** ppTypeAttr) {
  if (!ppTypeAttr) return E_POINTER;
  *ppTypeAttr = nullptr;
  auto* a = new (std::nothrow) TYPEATTR{};
  if (!a) return E_OUTOFMEMORY;
  const TypeModel& t = type();
  a->guid = t.guid;
  a->lcid = lib().lcid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  bool pointerSized = t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH || t.kind == TKIND_COCLASS;
  a->cbSizeInstance = pointerSized ? sizeof(void*) : 0;
  a->typekind = t.kind;
  a->cFuncs = static_cast<WORD>(t.funcs.size());
  a->cImplTypes = static_cast<WORD>(t.impls.size());
  a->cbSizeVft = t.cbSizeVft;
  a->cbAlignment = alignof(void*);
  a->wTypeFlags = t.flags;
  a->wMajorVerNum = t.verMajor;
  a->wMinorVerNum = t.verMinor;
  a->tdescAlias.vt = VT_EMPTY;
  *ppTypeAttr = a;
  return S_OK;
}

HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
  if (!ppFuncDesc) return E_POINTER;
  *ppFuncDesc = nullptr;
  const TypeModel& t = type();
  if (index >= t.funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  const FuncModel& f = t.funcs[index];

  // One block: FUNCDESC, the parameters' ELEMDESCs, then every TYPEDESC a
  // chain needs beyond the one embedded in its ELEMDESC. ReleaseFuncDesc
  // frees it with one free(). All three records are pointer-aligned.
  size_t extra = f.ret.chain.size() - 1;
  for (const auto& p : f.params) extra += p.type.chain.size() - 1;
  size_t bytes = sizeof(FUNCDESC) + f.params.size() * sizeof(ELEMDESC) + extra * sizeof(TYPEDESC);
  void* block = std::calloc(1, bytes);
  if (!block) return E_OUTOFMEMORY;
  auto* fd = static_cast<FUNCDESC*>(block);
  auto* params = reinterpret_cast<ELEMDESC*>(fd + 1);
  auto* spare = reinterpret_cast<TYPEDESC*>(params + f.params.size());

  auto fill = [&spare](TYPEDESC* td, const tlb::TypeRef& ref) {
    for (size_t i = 0; i < ref.chain.size(); ++i) {
      td->vt = ref.chain[i];
      if (i + 1 < ref.chain.size()) {
        td->lptdesc = spare++;
        td = td->lptdesc;
      } else if (ref.chain[i] == VT_USERDEFINED) {
        td->hreftype = ref.href;
      }
    }
  };
  fd->memid = f.memid;
  fd->funckind = f.funckind;
  fd->invkind = f.invkind;
  fd->callconv = f.callconv;
  fd->cParams = static_cast<SHORT>(f.params.size());
  fd->cParamsOpt = f.cParamsOpt;
  fd->oVft = f.funckind == FUNC_DISPATCH ? 0 : static_cast<SHORT>(f.vtableSlot * sizeof(void*));
  fd->wFuncFlags = f.flags;
  fd->lprgelemdescParam = f.params.empty() ? nullptr : params;
  fill(&fd->elemdescFunc.tdesc, f.ret);
  for (size_t i = 0; i < f.params.size(); ++i) {
    fill(&params[i].tdesc, f.params[i].type);
    params[i].paramdesc.wParamFlags = f.params[i].flags;
  }
  *ppFuncDesc = fd;
  return S_OK;
}

bool TypeInfoImpl::BaseTypeInfo(ITypeInfo** base) {
  *base = nullptr;
  const TypeModel& t = type();
  if ((t.kind != TKIND_INTERFACE && t.kind != TKIND_DISPATCH) || t.impls.empty()) return false;
  return SUCCEEDED(GetRefTypeInfo(t.impls[0].href, base));
}

HRESULT TypeInfoImpl::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
  if (!pcNames) return E_POINTER;
  *pcNames = 0;
  if (!rgBstrNames && cMaxNames) return E_INVALIDARG;
  const FuncModel* f = FindFunc(memid);
  if (!f) {
    BaseWalk walk;
    Ref<ITypeInfo> base;
    if (walk.TooDeep() || !BaseTypeInfo(&base)) return TYPE_E_ELEMENTNOTFOUND;
    return base->GetNames(memid, rgBstrNames, cMaxNames, pcNames);
  }
  // Member name, then parameter names up to the first unnamed one, so the
  // i-th name after the member's is always parameter i.
  std::vector<const std::u16string*> names{&f->name};
  for (const auto& p : f->params) {
    if (!p.name) break;
    names.push_back(&*p.name);
  }
  UINT n = std::min<UINT>(cMaxNames, static_cast<UINT>(names.size()));
  for (UINT i = 0; i < n; ++i) {
    rgBstrNames[i] = SysAllocStringView(*names[i]);
    if (!rgBstrNames[i]) {
      for (UINT k = 0; k < i; ++k) {
        SysFreeString(rgBstrNames[k]);
        rgBstrNames[k] = nullptr;
      }
      return E_OUTOFMEMORY;
    }
  }
  *pcNames = n;
  return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
  if (!pRefType) return E_POINTER;
  *pRefType = 0;
  const TypeModel& t = type();
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pRefType = t.impls[index].href;
  return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
  if (!pImplTypeFlags) return E_POINTER;
  *pImplTypeFlags = 0;
  const TypeModel& t = type();
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *pImplTypeFlags = t.impls[index].flags;
  return S_OK;
}

HRESULT TypeInfoImpl::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
  if (!pMemId) return E_POINTER;
  if (!rgszNames || cNames == 0) return E_INVALIDARG;
  for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;
  if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
  std::u16string_view member(rgszNames[0], WcsLen(rgszNames[0]));
  const FuncModel* found = nullptr;
  for (const auto& f : type().funcs) {
    if (SameName(f.name, member)) {
      found = &f;
      break;
    }
  }
  if (!found) {
    BaseWalk walk;
    Ref<ITypeInfo> base;
    if (walk.TooDeep() || !BaseTypeInfo(&base)) return DISP_E_UNKNOWNNAME;
    return base->GetIDsOfNames(rgszNames, cNames, pMemId);
  }
  pMemId[0] = found->memid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < cNames; ++i) {
    std::u16string_view name(rgszNames[i] ? rgszNames[i] : u"", WcsLen(rgszNames[i]));
    for (size_t k = 0; k < found->params.size(); ++k) {
      const auto& pname = found->params[k].name;
      if (rgszNames[i] && pname && SameName(*pname, name)) {
        pMemId[i] = static_cast<MEMBERID>(k);
        break;
      }
    }
    if (pMemId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                       BSTR* pBstrHelpFile) {
  if (pBstrName) *pBstrName = nullptr;
  if (pBstrDocString) *pBstrDocString = nullptr;
  if (pdwHelpContext) *pdwHelpContext = 0;
  if (pBstrHelpFile) *pBstrHelpFile = nullptr;
  const TypeModel& t = type();
  if (memid == MEMBERID_NIL) {
    return FillDocumentation(t.name, t.doc, t.helpContext, lib().helpFile, pBstrName, pBstrDocString,
                             pdwHelpContext, pBstrHelpFile);
  }
  if (const FuncModel* f = FindFunc(memid)) {
    return FillDocumentation(f->name, f->doc, f->helpContext, lib().helpFile, pBstrName, pBstrDocString,
                             pdwHelpContext, pBstrHelpFile);
  }
  BaseWalk walk;
  Ref<ITypeInfo> base;
  if (walk.TooDeep() || !BaseTypeInfo(&base)) return TYPE_E_ELEMENTNOTFOUND;
  return base->GetDocumentation(memid, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  const TypeLibModel& m = lib();
  if (!(hRefType & tlb::kImportedHref)) {
    if (hRefType >= m.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    return lib_->GetTypeInfo(hRefType, ppTInfo);
  }
  UINT i = hRefType & ~tlb::kImportedHref;
  if (i >= m.importedTypes.size()) return TYPE_E_ELEMENTNOTFOUND;
  const auto& imported = m.importedTypes[i];
  const auto& from = m.imports[imported.lib];  // index checked when the library was validated
  Ref<ITypeLib> other;
  HRESULT hr = LoadRegTypeLib(from.libid, from.verMajor, from.verMinor, m.lcid, &other);
  if (FAILED(hr)) return hr;
  return other->GetTypeInfoOfGuid(imported.guid, ppTInfo);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
  if (pIndex) *pIndex = 0;
  if (!ppTLib) return E_POINTER;
  lib_->AddRef();
  *ppTLib = lib_;
  if (pIndex) *pIndex = index_;
  return S_OK;
}

// ---- the process table

struct LibKey {
  GUID libid;
  WORD major, minor;
  bool operator<(const LibKey& o) const {
    return std::tie(libid, major, minor) < std::tie(o.libid, o.major, o.minor);
  }
};

// Lives until the process ends (never destroyed, so no static-destruction
// order issue with other modules' statics); the cached libraries each hold
// one reference.
struct Registry {
  std::mutex mu;
  std::map<LibKey, std::string> paths;
  std::map<LibKey, ITypeLib*> loaded;
  ITypeLib* stdole = nullptr;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

// ---- loading

HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!data && size) return E_INVALIDARG;
  tlb::TypeLibModel model;
  HRESULT hr = tlb::ReadTypeLib(static_cast<const uint8_t*>(data), size, &model);
  if (FAILED(hr)) return hr;
  auto* lib = new (std::nothrow) TypeLibImpl(std::move(model));
  if (!lib) return E_OUTOFMEMORY;
  *pptlib = lib;
  return S_OK;
}

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  if (!szFile || !*szFile) return E_INVALIDARG;
  std::vector<uint8_t> bytes;
  // A library file, or the TYPELIB resource of an executable.
  HRESULT hr = ReadTypeLibSource(Utf16ToUtf8(std::u16string_view(szFile, WcsLen(szFile))), &bytes);
  if (FAILED(hr)) return hr;
  return LoadTypeLibFromMemory(bytes.data(), bytes.size(), pptlib);
}

HRESULT CreateTypeLibFromModel(const tlb::TypeLibModel& model, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  // A model comes from our own code (idlc, the built-in library, tests); one
  // that would not survive the reader is the caller's mistake.
  if (FAILED(tlb::ValidateTypeLibModel(model))) return E_INVALIDARG;
  auto* lib = new (std::nothrow) TypeLibImpl(model);
  if (!lib) return E_OUTOFMEMORY;
  *pptlib = lib;
  return S_OK;
}

// ---- finding a library by identity

HRESULT RegisterTypeLibForProcess(REFGUID libid, WORD wVerMajor, WORD wVerMinor, const std::string& path) {
  if (path.empty()) return E_INVALIDARG;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  LibKey key{libid, wVerMajor, wVerMinor};
  r.paths[key] = path;
  // A new registration replaces what an earlier one loaded; holders of the
  // old library keep it.
  if (auto it = r.loaded.find(key); it != r.loaded.end()) {
    it->second->Release();
    r.loaded.erase(it);
  }
  return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD wVerMajor, WORD wVerMinor, LCID lcid, ITypeLib** pptlib) {
  if (!pptlib) return E_POINTER;
  *pptlib = nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (IsEqualGUID(libid, LIBID_STDOLE2) && wVerMajor == 2 && wVerMinor == 0) {
    if (!r.stdole) {
      HRESULT hr = CreateTypeLibFromModel(tlb::StdOleModel(), &r.stdole);
      if (FAILED(hr)) return hr;
    }
    r.stdole->AddRef();
    *pptlib = r.stdole;
    return S_OK;
  }
  // The exact version, else the highest minor version of the same major one.
  const LibKey* best = nullptr;
  const std::string* path = nullptr;
  for (const auto& [key, p] : r.paths) {
    if (!IsEqualGUID(key.libid, libid) || key.major != wVerMajor || key.minor < wVerMinor) continue;
    bool exact = key.minor == wVerMinor;
    if (!best || exact || (best->minor != wVerMinor && key.minor > best->minor)) best = &key, path = &p;
    if (exact) break;
  }
  // What this process registered for itself comes first; then the machine
  // registry (HKEY_CLASSES_ROOT\TypeLib).
  if (!best) return LoadRegisteredTypeLib(libid, wVerMajor, wVerMinor, lcid, pptlib);
  auto it = r.loaded.find(*best);
  if (it == r.loaded.end()) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(Utf8ToUtf16(*path).c_str(), &lib);
    if (FAILED(hr)) return hr;
    it = r.loaded.emplace(*best, lib).first;
  }
  it->second->AddRef();
  *pptlib = it->second;
  return S_OK;
}
