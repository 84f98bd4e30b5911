// Server helpers, part two: COM objects from plain C++ classes. An object
// class derives from CComObjectRootEx (reference count, object lock), from
// its interfaces, and declares which interfaces it answers in an interface
// map; a wrapper (CComObject, CComObjectNoLock, CComObjectGlobal,
// CComAggObject) adds IUnknown and decides what a reference means. Class
// factories make objects for clients; IDispatchImpl serves IDispatch from
// the registered type library.
//
// Compatibility: the behaviour is that of the template library COM servers
// were written with on Windows: QueryInterface answers IUnknown with the
// first map entry and E_NOINTERFACE otherwise; objects hold the module lock
// while they exist; the singleton factory hands out its one object; IDispatch
// comes from ITypeInfo::Invoke on the interface sub-object, which reaches the
// same vtable slot an early-bound caller reaches.
//
//   class CFoo : public CComObjectRootEx<CComSingleThreadModel>,
//                public CComCoClass<CFoo, &CLSID_Foo>,
//                public IDispatchImpl<IFoo, &IID_IFoo, &LIBID_FooLib, 1, 0> {
//    public:
//     BEGIN_COM_MAP(CFoo)
//       COM_INTERFACE_ENTRY(IFoo)
//       COM_INTERFACE_ENTRY(IDispatch)
//     END_COM_MAP()
//     ...
//   };
#pragma once

#include <new>

#include "platform/atl/atlbase.h"
#include "platform/typelib/typelib.h"

// Cuts an object off from its remote clients; see platform/rpc/codisconnect.h.
#include "platform/rpc/codisconnect.h"

// ---- interface map

// One interface an object answers: its IID, and how to reach the interface
// sub-object from the object (a cast, so no offsets are guessed).
struct _ATL_INTMAP_ENTRY {
  const IID* piid;
  void* (*pfnGet)(void* pThis);  // pThis is the map's class; returns the I* sub-object
};

template <class T, class I>
void* _AtlIntmapCast(void* pThis) {
  return static_cast<I*>(static_cast<T*>(pThis));
}
// I reached through Via, for an interface that several bases share
// (IDispatch under a dual interface).
template <class T, class I, class Via>
void* _AtlIntmapCast2(void* pThis) {
  return static_cast<I*>(static_cast<Via*>(static_cast<T*>(pThis)));
}

// The lookup behind every QueryInterface of a map: E_POINTER for a null out
// pointer, IUnknown from the first entry, E_NOINTERFACE (and *ppv null) for
// an interface the map lacks. The answer carries an added reference.
HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries, REFIID iid, void** ppv);

#define BEGIN_COM_MAP(x)                                          \
 public:                                                          \
  using _ComMapClass = x;                                         \
  static const _ATL_INTMAP_ENTRY* _GetEntries() {                 \
    static const _ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(I) {&IidOf<I>(), &_AtlIntmapCast<_ComMapClass, I>},
#define COM_INTERFACE_ENTRY_IID(iid, I) {&(iid), &_AtlIntmapCast<_ComMapClass, I>},
#define COM_INTERFACE_ENTRY2(I, Via) {&IidOf<I>(), &_AtlIntmapCast2<_ComMapClass, I, Via>},
#define COM_INTERFACE_ENTRY2_IID(iid, I, Via) {&(iid), &_AtlIntmapCast2<_ComMapClass, I, Via>},
#define END_COM_MAP()                                                                     \
  {nullptr, nullptr}                                                                      \
  }                                                                                       \
  ;                                                                                       \
  return _entries;                                                                        \
  }                                                                                       \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppv) {                               \
    return AtlInternalQueryInterface(static_cast<void*>(this), _GetEntries(), iid, ppv);  \
  }                                                                                       \
  /* The object's identity: the first entry's interface. No reference added. */         \
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(_GetEntries()[0].pfnGet(this)); }

// ---- object base

class CComObjectRootBase {
 public:
  // Steps a wrapper runs after construction and before destruction; an
  // object class hides them with its own.
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  LONG m_dwRef = 0;
  // The controlling object when this one is aggregated; borrowed (the
  // outer object owns us, not the other way round).
  IUnknown* m_pOuterUnknown = nullptr;
};

// The reference count and the object lock, per thread model.
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  using _ThreadModel = ThreadModel;
  using _CritSec = typename ThreadModel::AutoCriticalSection;

  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  // The object lock: recursive in the multi-threaded model, nothing in the
  // single-threaded one.
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

  // Holds the object lock for one scope.
  class ObjectLock {
   public:
    explicit ObjectLock(CComObjectRootEx* p) : m_p(p) { m_p->Lock(); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;
    ~ObjectLock() { m_p->Unlock(); }

   private:
    CComObjectRootEx* m_p;
  };

 private:
  _CritSec m_critsec;
};

// ---- wrappers: what a reference means

// Runs FinalConstruct with the count held up, so that a reference taken and
// given back inside it cannot destroy the object half made.
template <class W>
HRESULT _AtlFinalConstruct(W* p) {
  p->m_dwRef = 1;
  HRESULT hr = p->FinalConstruct();
  p->m_dwRef = 0;
  return hr;
}

// A heap object that deletes itself when its last reference goes. With
// kHoldsLock it holds one module lock while it exists (CComObject); without,
// it does not (CComObjectNoLock: class objects, whose own references do not
// keep the server alive).
template <class Base, bool kHoldsLock>
class CComHeapObject : public Base {
 public:
  CComHeapObject() {
    if constexpr (kHoldsLock) {
      assert(_pAtlModule && "a module must exist before objects are made");
      _pAtlModule->Lock();
    }
  }
  CComHeapObject(const CComHeapObject&) = delete;
  CComHeapObject& operator=(const CComHeapObject&) = delete;
  virtual ~CComHeapObject() {
    // Pinned: references taken and given back while FinalRelease runs
    // cannot start the destruction a second time.
    this->m_dwRef = 1;
    this->FinalRelease();
    if constexpr (kHoldsLock) _pAtlModule->Unlock();
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    const ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

  // Makes a new object with no reference yet (*pp holds none: the first
  // QueryInterface or AddRef takes it). A failed FinalConstruct destroys the
  // object again and returns its result; *pp is then null.
  static HRESULT CreateInstance(CComHeapObject** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComHeapObject();
    if (!p) return E_OUTOFMEMORY;
    HRESULT hr = _AtlFinalConstruct(p);
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

template <class Base>
using CComObject = CComHeapObject<Base, true>;
template <class Base>
using CComObjectNoLock = CComHeapObject<Base, false>;

// An object whose references ARE the server lock: AddRef is the module's
// Lock and Release its Unlock, each returning the new lock count. It never
// deletes itself; it lives exactly as long as its owner holds it by value
// (the singleton factory holds its one object so, and an object may hold a
// part so). Its construction runs FinalConstruct and keeps the result.
template <class Base>
class CComObjectGlobal : public Base {
 public:
  CComObjectGlobal() { m_hResFinalConstruct = _AtlFinalConstruct(this); }
  CComObjectGlobal(const CComObjectGlobal&) = delete;
  CComObjectGlobal& operator=(const CComObjectGlobal&) = delete;
  virtual ~CComObjectGlobal() { this->FinalRelease(); }
  ULONG AddRef() override { return static_cast<ULONG>(_pAtlModule->Lock()); }
  ULONG Release() override { return static_cast<ULONG>(_pAtlModule->Unlock()); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->_InternalQueryInterface(iid, ppv); }

  HRESULT m_hResFinalConstruct = S_OK;
};

// Aggregation. The contained object's IUnknown is the outer object's; the
// aggregate itself is the inner, non-delegating IUnknown the outer object
// keeps. Only classes that declare DECLARE_AGGREGATABLE are made so.
template <class Base>
class CComContainedObject : public Base {
 public:
  explicit CComContainedObject(IUnknown* outer) { this->m_pOuterUnknown = outer; }
  ULONG AddRef() override { return this->m_pOuterUnknown->AddRef(); }
  ULONG Release() override { return this->m_pOuterUnknown->Release(); }
  HRESULT QueryInterface(REFIID iid, void** ppv) override { return this->m_pOuterUnknown->QueryInterface(iid, ppv); }
};

template <class Base>
class CComAggObject : public IUnknown {
 public:
  explicit CComAggObject(IUnknown* outer) : m_contained(outer) {
    assert(_pAtlModule && "a module must exist before objects are made");
    _pAtlModule->Lock();
  }
  CComAggObject(const CComAggObject&) = delete;
  CComAggObject& operator=(const CComAggObject&) = delete;
  virtual ~CComAggObject() {
    m_dwRef = 1;
    m_contained.FinalRelease();
    _pAtlModule->Unlock();
  }
  ULONG AddRef() override { return CComMultiThreadModel::Increment(&m_dwRef); }
  ULONG Release() override {
    const ULONG n = CComMultiThreadModel::Decrement(&m_dwRef);
    if (n == 0) delete this;
    return n;
  }
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return m_contained._InternalQueryInterface(iid, ppv);
  }

  // As CComObject::CreateInstance, for the given controlling object.
  static HRESULT CreateInstance(IUnknown* outer, CComAggObject** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (!outer) return E_INVALIDARG;
    auto* p = new (std::nothrow) CComAggObject(outer);
    if (!p) return E_OUTOFMEMORY;
    p->m_dwRef = 1;
    HRESULT hr = p->m_contained.FinalConstruct();
    p->m_dwRef = 0;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }

  CComContainedObject<Base> m_contained;
  LONG m_dwRef = 0;
};

// ---- class factories

// Makes a new CComObject<T> for every request. T may be aggregated only if
// it declares DECLARE_AGGREGATABLE.
template <class T>
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) {
      // An aggregated object must be asked for its inner IUnknown first.
      if (!T::_Aggregatable || !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
      CComAggObject<T>* agg = nullptr;
      HRESULT hr = CComAggObject<T>::CreateInstance(pUnkOuter, &agg);
      if (FAILED(hr)) return hr;
      return _QueryNew(agg, riid, ppv);
    }
    CComObject<T>* obj = nullptr;
    HRESULT hr = CComObject<T>::CreateInstance(&obj);
    if (FAILED(hr)) return hr;
    return _QueryNew(obj, riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock) _pAtlModule->Lock();
    else _pAtlModule->Unlock();
    return S_OK;
  }

 private:
  // A new object with no references: the query takes the first one; an
  // unanswered query leaves none, and the Release destroys the object.
  template <class O>
  static HRESULT _QueryNew(O* obj, REFIID riid, void** ppv) {
    obj->AddRef();
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
  }
};

// The class object of a class with one object for the whole run. The object
// is built with the factory (held by value, its references being the server
// lock) and every request hands it out. When the factory's last reference
// goes, it first cuts the object off from its remote clients, then destroys
// it; the factory's count is pinned meanwhile (CComObjectNoLock).
template <class T>
class CComClassFactorySingleton : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactorySingleton)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  void FinalRelease() { CoDisconnectObject(m_Obj.GetUnknown(), 0); }

  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (FAILED(m_Obj.m_hResFinalConstruct)) return m_Obj.m_hResFinalConstruct;
    return m_Obj.QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL fLock) override {
    if (fLock) _pAtlModule->Lock();
    else _pAtlModule->Unlock();
    return S_OK;
  }

  CComObjectGlobal<T> m_Obj;
};

// Makes T's class object (the factory T names) and queries it for riid:
// E_OUTOFMEMORY when it cannot be allocated; a failed query destroys it.
template <class T>
HRESULT AtlCreateClassObject(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  using Factory = CComObjectNoLock<typename T::_ClassFactory>;
  Factory* f = nullptr;
  HRESULT hr = Factory::CreateInstance(&f);
  if (FAILED(hr)) return hr;
  f->AddRef();
  hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

// What a creatable class declares about itself: its CLSID, its factory
// (ordinary unless DECLARE_CLASSFACTORY_SINGLETON) and whether it may be
// aggregated (no, unless DECLARE_AGGREGATABLE).
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
 public:
  using _ClassFactory = CComClassFactory<T>;
  static constexpr bool _Aggregatable = false;
  static const CLSID& GetObjectCLSID() { return *pclsid; }
};

#define DECLARE_CLASSFACTORY_SINGLETON(x) using _ClassFactory = CComClassFactorySingleton<x>;
#define DECLARE_AGGREGATABLE(x) static constexpr bool _Aggregatable = true;
#define DECLARE_NOT_AGGREGATABLE(x) static constexpr bool _Aggregatable = false;

// Rows of a class table (an array of _ATL_OBJMAP_ENTRY ending in
// OBJECT_MAP_END): a creatable class, or one that clients cannot create.
#define OBJECT_ENTRY(clsid, T, registryId) {&(clsid), &AtlCreateClassObject<T>, (registryId), 0},
#define OBJECT_ENTRY_NON_CREATEABLE(registryId) {&CLSID_NULL, nullptr, (registryId), 0},
#define OBJECT_MAP_END() {nullptr, nullptr, 0, 0}

// ---- IDispatch from the type library

// The type information of one interface, loaded on first use and kept until
// the process ends (the reference is never given back; static storage keeps
// it reachable). A load failure is not kept: the next call tries again.
class CComTypeInfoHolder {
 public:
  constexpr CComTypeInfoHolder(const IID* piid, const GUID* plibid, WORD major, WORD minor)
      : m_pguid(piid), m_plibid(plibid), m_wMajor(major), m_wMinor(minor) {}
  // *ppinfo: the type information with one reference added, or null and the
  // load failure.
  HRESULT GetTI(LCID lcid, ITypeInfo** ppinfo);
  // The loaded type information, no reference added; or the load failure.
  HRESULT GetTI(LCID lcid);
  ITypeInfo* Get() const { return m_pInfo.load(std::memory_order_acquire); }

  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo);
  // Each name is looked up on its own, as a member name: a parameter name
  // among them is unknown (DISP_E_UNKNOWNNAME, its DISPID DISPID_UNKNOWN),
  // so late-bound callers pass arguments by position.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid);
  // pvInstance is the interface sub-object the type information describes.
  HRESULT Invoke(void* pvInstance, DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags,
                 DISPPARAMS* pdispparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr);

 private:
  const GUID* m_pguid;
  const GUID* m_plibid;
  WORD m_wMajor;
  WORD m_wMinor;
  std::atomic<ITypeInfo*> m_pInfo{nullptr};
};

// IDispatch for the dual interface T, from the type library (LIBID, major,
// minor) as registered. T is the interface; the object class derives from
// IDispatchImpl<T, ...> instead of from T.
template <class T, const IID* piid = &IidOf<T>(), const GUID* plibid = &GUID_NULL, WORD wMajor = 1,
          WORD wMinor = 0>
class IDispatchImpl : public T {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT itinfo, LCID lcid, ITypeInfo** pptinfo) override {
    return _tih.GetTypeInfo(itinfo, lcid, pptinfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgdispid) override {
    return _tih.GetIDsOfNames(riid, rgszNames, cNames, lcid, rgdispid);
  }
  HRESULT Invoke(DISPID dispidMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pdispparams,
                 VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) override {
    // The T sub-object, never the implementing class: its vtable is the one
    // the type information's slots describe.
    return _tih.Invoke(static_cast<void*>(static_cast<T*>(this)), dispidMember, riid, lcid, wFlags, pdispparams, pvarResult,
                       pexcepinfo, puArgErr);
  }

 protected:
  ~IDispatchImpl() = default;
  static inline CComTypeInfoHolder _tih{piid, plibid, wMajor, wMinor};
};
