// Server helpers, part three: the copying enumerator. CComEnum serves one
// of the IEnumXXX interfaces (IEnumVARIANT, IEnumConnections,
// IEnumConnectionPoints) over a snapshot of elements taken when it is
// initialised.
//
// Compatibility: the standard enumerator rules: Next answers S_FALSE when
// fewer elements remain than were asked for, and its fetched count may be
// null only when one element is asked for; Skip answers S_FALSE past the end;
// Clone starts at the same position over the same snapshot. Elements handed
// out by Next belong to the caller (a VARIANT copy, an added reference).
#pragma once

#include <memory>
#include <vector>

#include "platform/atl/atlcom.h"

// ---- copy policies: how an element is copied out, initialised and freed

template <class T>
struct _Copy;

template <>
struct _Copy<VARIANT> {
  static HRESULT copy(VARIANT* dest, const VARIANT* src) { return VariantCopy(dest, src); }
  static void init(VARIANT* p) { VariantInit(p); }
  static void destroy(VARIANT* p) { VariantClear(p); }
};

template <>
struct _Copy<CONNECTDATA> {
  static HRESULT copy(CONNECTDATA* dest, const CONNECTDATA* src) {
    *dest = *src;
    if (dest->pUnk) dest->pUnk->AddRef();
    return S_OK;
  }
  static void init(CONNECTDATA* p) {
    p->pUnk = nullptr;
    p->dwCookie = 0;
  }
  static void destroy(CONNECTDATA* p) {
    if (p->pUnk) p->pUnk->Release();
    init(p);
  }
};

template <class I>
struct _CopyInterface {
  static HRESULT copy(I** dest, I* const* src) {
    *dest = *src;
    if (*dest) (*dest)->AddRef();
    return S_OK;
  }
  static void init(I** p) { *p = nullptr; }
  static void destroy(I** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};

// How Init treats the caller's array.
enum CComEnumFlags {
  // Use the caller's array in place; pUnk (held by the enumerator) keeps the
  // array's owner alive.
  AtlFlagNoCopy = 0,
  // Copy every element: the enumerator owns its copies and frees them when
  // the last enumerator sharing them goes.
  AtlFlagCopy = 3,
};

// ---- the enumerator

// Serves Base (an IEnumXXX whose Next takes T*) over elements copied with
// Copy. Made as CComObject<CComEnum<...>>, so it holds a server lock while
// it exists.
template <class Base, const IID* piid, class T, class Copy, class ThreadModel = CComObjectThreadModel>
class CComEnum : public Base, public CComObjectRootEx<ThreadModel> {
 public:
  BEGIN_COM_MAP(CComEnum)
  COM_INTERFACE_ENTRY_IID(*piid, Base)
  END_COM_MAP()

  // Takes the snapshot [begin, end). With AtlFlagCopy a failed copy gives its
  // HRESULT and leaves the enumerator empty. pUnk may be null; the snapshot
  // holds a reference on it.
  HRESULT Init(T* begin, T* end, IUnknown* pUnk, CComEnumFlags flags) {
    if (begin > end || (!begin && end)) return E_INVALIDARG;
    auto data = std::make_shared<Snapshot>();
    if (flags == AtlFlagCopy) {
      const size_t n = static_cast<size_t>(end - begin);
      try {
        data->copies.reserve(n);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      for (size_t i = 0; i < n; ++i) {
        data->copies.emplace_back();
        Copy::init(&data->copies.back());
        HRESULT hr = Copy::copy(&data->copies.back(), &begin[i]);
        if (FAILED(hr)) {
          data->copies.pop_back();
          return hr;  // the snapshot frees the copies already made
        }
      }
      data->begin = data->copies.data();
      data->end = data->begin + n;
    } else {
      data->begin = begin;
      data->end = end;
    }
    data->owner = pUnk;
    if (pUnk) pUnk->AddRef();
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    m_data = std::move(data);
    m_pos = 0;
    return S_OK;
  }

  HRESULT Next(ULONG celt, T* rgelt, ULONG* pceltFetched) override {
    if (pceltFetched) *pceltFetched = 0;
    if (celt == 0) return S_OK;
    if (!rgelt || (celt > 1 && !pceltFetched)) return E_POINTER;
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    const size_t left = Remaining();
    const ULONG n = left < celt ? static_cast<ULONG>(left) : celt;
    for (ULONG i = 0; i < n; ++i) {
      Copy::init(&rgelt[i]);
      HRESULT hr = Copy::copy(&rgelt[i], &m_data->begin[m_pos + i]);
      if (FAILED(hr)) {
        for (ULONG j = 0; j < i; ++j) Copy::destroy(&rgelt[j]);
        return hr;  // nothing handed out, position unchanged
      }
    }
    m_pos += n;
    if (pceltFetched) *pceltFetched = n;
    return n == celt ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG celt) override {
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    const size_t left = Remaining();
    if (celt > left) {
      m_pos += left;
      return S_FALSE;
    }
    m_pos += celt;
    return S_OK;
  }

  HRESULT Reset() override {
    typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
    m_pos = 0;
    return S_OK;
  }

  HRESULT Clone(Base** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CComEnum>* other = nullptr;
    HRESULT hr = CComObject<CComEnum>::CreateInstance(&other);
    if (FAILED(hr)) return hr;
    {
      typename CComObjectRootEx<ThreadModel>::ObjectLock lock(this);
      other->m_data = m_data;  // the same snapshot, shared
      other->m_pos = m_pos;
    }
    other->AddRef();
    hr = other->QueryInterface(*piid, reinterpret_cast<void**>(ppEnum));
    other->Release();
    return hr;
  }

 private:
  // The elements one enumerator and its clones share.
  struct Snapshot {
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
      for (T& e : copies) Copy::destroy(&e);
      if (owner) owner->Release();
    }
    std::vector<T> copies;  // AtlFlagCopy: ours
    T* begin = nullptr;
    T* end = nullptr;
    IUnknown* owner = nullptr;  // one reference, given back with the snapshot
  };

  size_t Remaining() const { return m_data ? static_cast<size_t>(m_data->end - m_data->begin) - m_pos : 0; }

  std::shared_ptr<Snapshot> m_data;
  size_t m_pos = 0;
};

using CComEnumVARIANT = CComEnum<IEnumVARIANT, &IID_IEnumVARIANT, VARIANT, _Copy<VARIANT>>;
