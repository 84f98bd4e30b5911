// Server helpers, part four: connection points. An object that fires events
// derives from IConnectionPointContainerImpl<T> and from one
// IConnectionPointImpl<T, &DIID> per outgoing interface, lists them in a
// connection-point map, and answers IConnectionPointContainer in its
// interface map. To fire, it walks the slots of the point's m_vec.
//
// Compatibility: the standard connection-point protocol. FindConnectionPoint
// answers CONNECT_E_NOCONNECTION for an interface it has no point for;
// Advise keeps the sink's answer to the outgoing interface and refuses a sink
// without it (CONNECT_E_CANNOTCONNECT, even if it answers IDispatch); a null
// sink or cookie pointer is E_POINTER; Unadvise of a cookie that names no
// connection is CONNECT_E_NOCONNECTION. Sinks sit in slots: a new one takes
// the first empty slot, else a new slot at the end; Unadvise empties its
// slot and releases the sink.
//
// Sinks in other processes (proxies) are watched: each call made into one
// has a deadline (AtlEventCallDeadline), after which the runtime drops the
// connection to a listener that does not answer, and when the runtime lets
// go of a peer (its process ended, its connection closed or was dropped,
// or the sink was disconnected) the point empties the slots of the sinks
// that can no longer be reached and releases them: the Unadvise that a dead
// listener can no longer send. A sink already unreachable at Advise is
// refused (CONNECT_E_CANNOTCONNECT).
#pragma once

#include <vector>

#include "platform/atl/atlenum.h"
#include "platform/rpc/objbase.h"

// The deadline, in milliseconds, on each call a connection point's firing
// makes into a sink in another process: TAVRIK_EVENT_DEADLINE_MS when it
// holds a whole number (0: no deadline), else 5000. Read once per process.
DWORD AtlEventCallDeadline();

// ---- the sink slots

// The sinks of one connection point, one per slot, each held with one
// reference. Not locked itself: its owner changes and reads it under the
// owner's object lock. A cookie names one connection for as long as it
// lasts and is never reused in the owner's life, so a stale cookie cannot
// cut a later sink off from its slot.
class CComDynamicUnkArray {
 public:
  CComDynamicUnkArray() = default;
  CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
  CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;
  ~CComDynamicUnkArray();

  // Number of slots, empty ones included.
  int GetSize() const { return static_cast<int>(m_slots.size()); }
  // The sink in slot i, without an added reference; null for an empty slot
  // or one past the end.
  IUnknown* GetAt(int i) const;
  DWORD GetCookieAt(int i) const;
  // Puts p in the first empty slot (else a new one) and takes over the
  // caller's reference. Returns the connection's cookie, or 0 when memory
  // runs out (the reference then stays the caller's).
  DWORD Add(IUnknown* p);
  // Empties the slot of dwCookie and hands its reference to the caller;
  // null when no connection has that cookie.
  IUnknown* Remove(DWORD dwCookie);

 private:
  struct Slot {
    IUnknown* p;
    DWORD cookie;
  };
  std::vector<Slot> m_slots;
  DWORD m_nextCookie = 1;
};

using CComEnumConnections = CComEnum<IEnumConnections, &IID_IEnumConnections, CONNECTDATA, _Copy<CONNECTDATA>>;
using CComEnumConnectionPoints =
    CComEnum<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*, _CopyInterface<IConnectionPoint>>;

// ---- one connection point

// The point for outgoing interface *piid of the object T. The point is a
// sub-object of its own identity (it answers IUnknown and IConnectionPoint
// with itself) whose references are the owner's: it lives as long as T.
template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl {
 public:
  IConnectionPointImpl() : m_point(this) {}
  IConnectionPointImpl(const IConnectionPointImpl&) = delete;
  IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;
  ~IConnectionPointImpl() {
    if (m_rundownCookie != 0) CoRevokeRundownCallback(m_rundownCookie);
  }

  // The IConnectionPoint sub-object, no reference added.
  IConnectionPoint* GetConnectionPoint() { return &m_point; }

  // The sinks. Firing reads m_vec.GetSize() once, then for each slot takes
  // the owner's lock, takes a reference on m_vec.GetAt(i), drops the lock and
  // calls the sink (so a sink that unadvises while it is called lives on
  // until its call returns).
  CDV m_vec;

  // Empties the slots of sinks that can no longer be reached (their
  // process has gone, their connection was dropped, they were cut off) and
  // releases them. Run on each rundown notice of the apartment.
  void ReleaseUnreachableSinks() {
    std::vector<IUnknown*> lost;
    {
      typename T::ObjectLock lock(static_cast<T*>(this));
      try {
        lost.reserve(static_cast<size_t>(m_vec.GetSize()));
      } catch (const std::bad_alloc&) {
        return;  // the next notice tries again
      }
      for (int i = 0; i < m_vec.GetSize(); ++i) {
        IUnknown* p = m_vec.GetAt(i);
        if (p && Unreachable(p)) lost.push_back(m_vec.Remove(m_vec.GetCookieAt(i)));
      }
    }
    for (IUnknown* p : lost) p->Release();  // outside the lock, as Unadvise
  }

 private:
  static bool Unreachable(IUnknown* p) {
    const HRESULT state = CoGetProxyState(p);
    return state == RPC_E_DISCONNECTED || state == RPC_E_SERVER_DIED_DNE;
  }
  static void OnRundown(void* self) { static_cast<IConnectionPointImpl*>(self)->ReleaseUnreachableSinks(); }
  // A sink in another process gets the deadline, and the point listens for
  // the apartment's rundown notices from then on. Own thread.
  void WatchRemoteSink(IUnknown* sink) {
    if (CoGetProxyState(sink) != S_OK) return;
    CoSetProxyDeadline(sink, AtlEventCallDeadline());
    if (m_rundownCookie == 0) CoRegisterRundownCallback(&OnRundown, this, &m_rundownCookie);
  }

  DWORD m_rundownCookie = 0;

  class Point final : public IConnectionPoint {
   public:
    explicit Point(IConnectionPointImpl* impl) : m_impl(impl) {}

    HRESULT QueryInterface(REFIID iid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IConnectionPoint)) return E_NOINTERFACE;
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return Owner()->GetUnknown()->AddRef(); }
    ULONG Release() override { return Owner()->GetUnknown()->Release(); }

    HRESULT GetConnectionInterface(IID* pIID) override {
      if (!pIID) return E_POINTER;
      *pIID = *piid;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
      if (!ppCPC) return E_POINTER;
      *ppCPC = nullptr;
      return Owner()->GetUnknown()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
      if (pdwCookie) *pdwCookie = 0;
      if (!pUnkSink || !pdwCookie) return E_POINTER;
      IUnknown* sink = nullptr;
      if (FAILED(pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&sink))) || !sink)
        return CONNECT_E_CANNOTCONNECT;
      if (Unreachable(sink)) {
        sink->Release();
        return CONNECT_E_CANNOTCONNECT;
      }
      m_impl->WatchRemoteSink(sink);
      DWORD cookie;
      {
        typename T::ObjectLock lock(Owner());
        cookie = m_impl->m_vec.Add(sink);  // the slot takes the query's reference
      }
      if (cookie == 0) {
        sink->Release();
        return E_OUTOFMEMORY;
      }
      *pdwCookie = cookie;
      return S_OK;
    }
    HRESULT Unadvise(DWORD dwCookie) override {
      IUnknown* sink;
      {
        typename T::ObjectLock lock(Owner());
        sink = m_impl->m_vec.Remove(dwCookie);
      }
      if (!sink) return CONNECT_E_NOCONNECTION;
      sink->Release();  // outside the lock: the sink's Release may call back
      return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
      if (!ppEnum) return E_POINTER;
      *ppEnum = nullptr;
      CComObject<CComEnumConnections>* e = nullptr;
      HRESULT hr = CComObject<CComEnumConnections>::CreateInstance(&e);
      if (FAILED(hr)) return hr;
      e->AddRef();
      {
        typename T::ObjectLock lock(Owner());
        std::vector<CONNECTDATA> now;
        try {
          for (int i = 0; i < m_impl->m_vec.GetSize(); ++i) {
            if (IUnknown* p = m_impl->m_vec.GetAt(i)) now.push_back({p, m_impl->m_vec.GetCookieAt(i)});
          }
        } catch (const std::bad_alloc&) {
          hr = E_OUTOFMEMORY;
        }
        // The copies take their references while the slots are still held.
        if (SUCCEEDED(hr)) hr = e->Init(now.data(), now.data() + now.size(), nullptr, AtlFlagCopy);
      }
      if (SUCCEEDED(hr)) hr = e->QueryInterface(IID_IEnumConnections, reinterpret_cast<void**>(ppEnum));
      e->Release();
      return hr;
    }

   private:
    T* Owner() { return static_cast<T*>(m_impl); }
    IConnectionPointImpl* m_impl;  // the point is a member of it
  };

  Point m_point;
};

// ---- the container

struct _ATL_CONNMAP_ENTRY {
  const IID* piid;
  IConnectionPoint* (*pfnGet)(void* pThis);  // pThis is the map's class
};

template <class T, const IID* piid>
IConnectionPoint* _AtlCPGet(void* pThis) {
  return static_cast<IConnectionPointImpl<T, piid>*>(static_cast<T*>(pThis))->GetConnectionPoint();
}

#define BEGIN_CONNECTION_POINT_MAP(x)                    \
 public:                                                 \
  using _CPMapClass = x;                                 \
  static const _ATL_CONNMAP_ENTRY* GetConnMap() {        \
    static const _ATL_CONNMAP_ENTRY _cpentries[] = {
#define CONNECTION_POINT_ENTRY(iid) {&iid, &_AtlCPGet<_CPMapClass, &iid>},
#define END_CONNECTION_POINT_MAP() \
  {nullptr, nullptr}               \
  }                                \
  ;                                \
  return _cpentries;               \
  }

// IConnectionPointContainer over T's connection-point map.
template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    T* owner = static_cast<T*>(this);
    std::vector<IConnectionPoint*> points;
    try {
      for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(); e->piid; ++e) points.push_back(e->pfnGet(owner));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    CComObject<CComEnumConnectionPoints>* en = nullptr;
    HRESULT hr = CComObject<CComEnumConnectionPoints>::CreateInstance(&en);
    if (FAILED(hr)) return hr;
    en->AddRef();
    // Each copy holds a reference on its point, that is on the owner.
    hr = en->Init(points.data(), points.data() + points.size(), nullptr, AtlFlagCopy);
    if (SUCCEEDED(hr)) hr = en->QueryInterface(IID_IEnumConnectionPoints, reinterpret_cast<void**>(ppEnum));
    en->Release();
    return hr;
  }

  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    for (const _ATL_CONNMAP_ENTRY* e = T::GetConnMap(); e->piid; ++e) {
      if (IsEqualIID(*e->piid, riid)) {
        IConnectionPoint* cp = e->pfnGet(static_cast<T*>(this));
        cp->AddRef();
        *ppCP = cp;
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }

 protected:
  ~IConnectionPointContainerImpl() = default;
};
