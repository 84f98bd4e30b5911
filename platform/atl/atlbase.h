// Server helpers, part one: the module (process lock count, class table,
// the module-wide lock), locks and thread models, and the small owners of
// COM references, BSTRs and VARIANTs that server and client code share.
//
// Compatibility: names and behaviour follow the template library that COM
// servers were written with on Windows (CAtlModule, CComPtr, CComBSTR,
// CComVariant, ...), so server code reads like its Windows counterpart. The
// lock count is the one that decides when a local server ends: it is changed
// only with interlocked operations, and Lock/Unlock return the new count.
#pragma once

#include <atomic>
#include <memory>
#include <cassert>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/base/bstr.h"
#include "platform/base/variant.h"
#include "platform/automation/oaidl.h"

// ---- locks

// A recursive lock that the same thread may take again (a Win32 critical
// section). CComCriticalSection keeps the Init/Term calls of its model;
// both are no-ops here, since the mutex is ready when it is constructed.
class CComCriticalSection {
 public:
  CComCriticalSection() = default;
  CComCriticalSection(const CComCriticalSection&) = delete;
  CComCriticalSection& operator=(const CComCriticalSection&) = delete;
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
  HRESULT Lock() {
    m_sec.lock();
    return S_OK;
  }
  HRESULT Unlock() {
    m_sec.unlock();
    return S_OK;
  }

 private:
  std::recursive_mutex m_sec;
};

class CComAutoCriticalSection : public CComCriticalSection {};

// The lock of a single-threaded object: takes nothing.
class CComFakeCriticalSection {
 public:
  HRESULT Init() { return S_OK; }
  HRESULT Term() { return S_OK; }
  HRESULT Lock() { return S_OK; }
  HRESULT Unlock() { return S_OK; }
};

// Holds a lock for one scope.
template <class TLock>
class CComCritSecLock {
 public:
  explicit CComCritSecLock(TLock& cs) : m_cs(cs) { m_cs.Lock(); }
  CComCritSecLock(const CComCritSecLock&) = delete;
  CComCritSecLock& operator=(const CComCritSecLock&) = delete;
  ~CComCritSecLock() { m_cs.Unlock(); }

 private:
  TLock& m_cs;
};

// ---- thread models
// How an object counts its references and what its object lock is.

// One thread only: plain arithmetic, no lock.
struct CComSingleThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(++*p); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(--*p); }
  using AutoCriticalSection = CComFakeCriticalSection;
  using CriticalSection = CComFakeCriticalSection;
};

// Any thread: interlocked counting and a recursive lock.
struct CComMultiThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1); }
  using AutoCriticalSection = CComAutoCriticalSection;
  using CriticalSection = CComCriticalSection;
};

// The library's own objects (class factories, enumerators, connection
// enumerators) may be released from any thread.
using CComObjectThreadModel = CComMultiThreadModel;
using CComGlobalsThreadModel = CComMultiThreadModel;

// ---- class table

// One row of a server's class table: the class, how to make its class
// object, and the number of its registry script. A row without a class
// object (pfnGetClassObject null, class id GUID_NULL) is a class that clients
// cannot create; its registry script still runs.
struct _ATL_OBJMAP_ENTRY {
  const CLSID* pclsid;
  // Creates the class object and queries it for riid; *ppv holds the only
  // reference on success.
  HRESULT (*pfnGetClassObject)(REFIID riid, void** ppv);
  UINT nRegistryResourceId;
  DWORD dwRegister;  // cookie of the class object's registration, kept by the registering code
};

// ---- the module

// The server's process-wide state: the lock count that keeps a local server
// alive, the class table, the type library's identity and the module lock.
// A server derives its one module object from this class; its constructor
// makes it the current module (_pAtlModule). Unlock is virtual so that a
// local server can end its message loop when the count returns to zero.
class CAtlModule {
 public:
  CAtlModule(const CAtlModule&) = delete;
  CAtlModule& operator=(const CAtlModule&) = delete;
  virtual ~CAtlModule();

  // Interlocked increment and decrement; each returns the new count.
  virtual LONG Lock();
  virtual LONG Unlock();
  LONG GetLockCount() const { return m_nLockCnt.load(); }

  // The class table ends with a row whose pclsid is null. The module does
  // not own it.
  void SetObjectMap(_ATL_OBJMAP_ENTRY* map) { m_pObjMap = map; }
  _ATL_OBJMAP_ENTRY* GetObjectMap() const { return m_pObjMap; }
  // Makes the class object of rclsid from the class table (the lookup behind
  // every activation of an in-process or registered class).
  // CLASS_E_CLASSNOTAVAILABLE for a class the table does not make.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

  GUID m_libid = GUID_NULL;
  // Taken while static data is set up on first use, above all while the
  // type information of an IDispatchImpl is loaded.
  CComCriticalSection m_csStaticDataInitAndTypeInfo;

 protected:
  CAtlModule();

 private:
  std::atomic<LONG> m_nLockCnt{0};
  _ATL_OBJMAP_ENTRY* m_pObjMap = nullptr;
};

// The current module: set by the first module constructed, cleared when it
// is destroyed. Objects lock it while they exist; one must exist before any
// object is made.
extern CAtlModule* _pAtlModule;

// ---- owning pointers

// Holds one reference on a T (an interface), released when the holder goes.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(std::nullptr_t) {}
  CComPtr(T* p) : p(p) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& o) : CComPtr(o.p) {}
  CComPtr(CComPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  ~CComPtr() {
    if (p) p->Release();
  }
  CComPtr& operator=(T* np) {
    if (np) np->AddRef();
    T* old = std::exchange(p, np);
    if (old) old->Release();
    return *this;
  }
  CComPtr& operator=(const CComPtr& o) { return *this = o.p; }
  CComPtr& operator=(CComPtr&& o) noexcept {
    if (this != std::addressof(o)) {
      T* old = std::exchange(p, std::exchange(o.p, nullptr));
      if (old) old->Release();
    }
    return *this;
  }

  operator T*() const { return p; }
  T* operator->() const {
    assert(p);
    return p;
  }
  // For [out] parameters: the pointer must be empty, or its reference would
  // be overwritten and leak.
  T** operator&() {
    assert(!p);
    return &p;
  }
  bool operator!() const { return !p; }

  // Gives back the reference now rather than at destruction.
  void Release() {
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }
  // Takes over a reference the caller owns.
  void Attach(T* np) {
    T* old = std::exchange(p, np);
    if (old) old->Release();
  }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(p, nullptr); }
  // Writes an added reference to *pp.
  HRESULT CopyTo(T** pp) const {
    if (!pp) return E_POINTER;
    *pp = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!p) return E_POINTER;
    return p->QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
  }
  // True when both name the same object (compared by their IUnknown).
  bool IsEqualObject(IUnknown* other) const;

  T* p = nullptr;
};

// A CComPtr filled by QueryInterface for *piid (T's own IID by default).
template <class T, const IID* piid = &IidOf<T>()>
class CComQIPtr : public CComPtr<T> {
 public:
  CComQIPtr() = default;
  CComQIPtr(std::nullptr_t) {}
  CComQIPtr(T* p) : CComPtr<T>(p) {}
  CComQIPtr(const CComQIPtr& o) : CComPtr<T>(o.p) {}
  // Any other interface pointer: queried (a null or unanswering one leaves
  // this empty).
  template <class U>
  CComQIPtr(U* unk) {
    if (unk) unk->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
  }
  CComQIPtr& operator=(const CComQIPtr& o) {
    CComPtr<T>::operator=(o.p);
    return *this;
  }
  CComQIPtr& operator=(T* np) {
    CComPtr<T>::operator=(np);
    return *this;
  }
  template <class U>
  CComQIPtr& operator=(U* unk) {
    T* np = nullptr;
    if (unk) unk->QueryInterface(*piid, reinterpret_cast<void**>(&np));
    this->Attach(np);
    return *this;
  }
};

template <class T>
bool CComPtr<T>::IsEqualObject(IUnknown* other) const {
  if (!p && !other) return true;
  if (!p || !other) return false;
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  const bool same = a && a == b;
  if (a) a->Release();
  if (b) b->Release();
  return same;
}

// ---- BSTR owner

// Owns one BSTR (or none: a null BSTR reads as the empty string).
class CComBSTR {
 public:
  CComBSTR() = default;
  CComBSTR(std::nullptr_t) {}
  CComBSTR(LPCOLESTR s) : m_str(SysAllocString(s)) {}
  CComBSTR(std::u16string_view s) : m_str(SysAllocStringView(s)) {}
  CComBSTR(UINT len, LPCOLESTR s) : m_str(SysAllocStringLen(s, len)) {}
  CComBSTR(const CComBSTR& o) : m_str(o.Copy()) {}
  CComBSTR(CComBSTR&& o) noexcept : m_str(std::exchange(o.m_str, nullptr)) {}
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(const CComBSTR& o) {
    if (this != std::addressof(o)) Attach(o.Copy());
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& o) noexcept {
    if (this != std::addressof(o)) Attach(std::exchange(o.m_str, nullptr));
    return *this;
  }
  CComBSTR& operator=(LPCOLESTR s) {
    Attach(SysAllocString(s));
    return *this;
  }

  operator BSTR() const { return m_str; }
  // For [out] parameters: must be empty, or the held string would leak.
  BSTR* operator&() {
    assert(!m_str);
    return &m_str;
  }
  bool operator!() const { return !m_str; }
  bool operator==(const CComBSTR& o) const { return BstrView(m_str) == BstrView(o.m_str); }

  UINT Length() const { return SysStringLen(m_str); }
  std::u16string_view View() const { return BstrView(m_str); }
  // A new BSTR with the same text (the caller owns it); nullptr for nullptr.
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  HRESULT CopyTo(BSTR* pbstr) const {
    if (!pbstr) return E_POINTER;
    *pbstr = Copy();
    return (*pbstr || !m_str) ? S_OK : E_OUTOFMEMORY;
  }
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  void Attach(BSTR s) {
    if (s == m_str) return;
    SysFreeString(m_str);
    m_str = s;
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }
  HRESULT Append(std::u16string_view s);

  BSTR m_str = nullptr;
};

// ---- VARIANT owner

// A VARIANT that frees what it holds (BSTR, object reference) when it goes.
// It is a VARIANT, so its address can be passed wherever one is expected.
class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(const VARIANT& v) {
    VariantInit(this);
    VariantCopy(this, &v);
  }
  CComVariant(const CComVariant& v) : CComVariant(static_cast<const VARIANT&>(v)) {}
  CComVariant(CComVariant&& v) noexcept {
    *static_cast<VARIANT*>(this) = v;
    VariantInit(&v);
  }
  CComVariant(LONG l) { Set(VT_I4, [&](VARIANT* t) { t->lVal = l; }); }
  CComVariant(SHORT s) { Set(VT_I2, [&](VARIANT* t) { t->iVal = s; }); }
  CComVariant(double d) { Set(VT_R8, [&](VARIANT* t) { t->dblVal = d; }); }
  CComVariant(bool b) { Set(VT_BOOL, [&](VARIANT* t) { t->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; }); }
  CComVariant(LPCOLESTR s) { Set(VT_BSTR, [&](VARIANT* t) { t->bstrVal = SysAllocString(s); }); }
  CComVariant(std::u16string_view s) { Set(VT_BSTR, [&](VARIANT* t) { t->bstrVal = SysAllocStringView(s); }); }
  // An added reference on the object (a null pointer stays null).
  CComVariant(IDispatch* p) {
    Set(VT_DISPATCH, [&](VARIANT* t) { t->pdispVal = p; });
    if (p) p->AddRef();
  }
  CComVariant(IUnknown* p) {
    Set(VT_UNKNOWN, [&](VARIANT* t) { t->punkVal = p; });
    if (p) p->AddRef();
  }
  ~CComVariant() { VariantClear(this); }

  CComVariant& operator=(const CComVariant& v) {
    Copy(&v);
    return *this;
  }
  CComVariant& operator=(const VARIANT& v) {
    Copy(&v);
    return *this;
  }
  CComVariant& operator=(CComVariant&& v) noexcept {
    if (this != &v) {
      VariantClear(this);
      *static_cast<VARIANT*>(this) = v;
      VariantInit(&v);
    }
    return *this;
  }

  HRESULT Clear() { return VariantClear(this); }
  HRESULT Copy(const VARIANT* src) { return VariantCopy(this, src); }
  // Takes over what *src holds; *src is left empty.
  HRESULT Attach(VARIANT* src) {
    if (!src) return E_POINTER;
    HRESULT hr = VariantClear(this);
    if (FAILED(hr)) return hr;
    *static_cast<VARIANT*>(this) = *src;
    VariantInit(src);
    return S_OK;
  }
  // Hands what this holds to *dest (whose old contents are cleared).
  HRESULT Detach(VARIANT* dest) {
    if (!dest) return E_POINTER;
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    *dest = *static_cast<VARIANT*>(this);
    VariantInit(this);
    return S_OK;
  }
  // Converts this (or src, when given) to vt in place.
  HRESULT ChangeType(VARTYPE vt, const VARIANT* src = nullptr) {
    return VariantChangeType(this, src ? src : this, 0, vt);
  }

 private:
  template <class F>
  void Set(VARTYPE t, F fill) {
    VariantInit(this);
    vt = t;
    fill(this);
  }
};
