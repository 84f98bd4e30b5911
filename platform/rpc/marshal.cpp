// Values and interface pointers through calls, and the public marshalling
// calls over object-reference bytes.
//
// Ownership: a reference made for the peer (Marshal) is counted for the
// peer's connection in the export table before the frame goes; if the frame
// is not sent the count is taken back (Rollback). A reference received
// (Unmarshal) becomes one local reference on a proxy, or on our own object
// when it comes home.

#include <cstring>

#include "platform/rpc/objbase.h"
#include "internal/call_context.h"
#include "internal/remoting.h"

namespace tavrik::com {

// ---- values

ValueSlot::ValueSlot() {
  // Storage hands out the same union bytes for scalars, BSTRs and interface pointers, so they all
  // start at zero. Freeing a slot that was never filled then finds a null pointer and does
  // nothing.
  std::memset(&v, 0, sizeof v);
  VariantInit(&referent);
}

void* ValueSlot::Storage(ValueType t) {
  if (t == ValueType::kVariant) return &v;
  if (t == ValueType::kIid) return &iid;
  return &v.llVal;
}

// Array kinds keep their elements in vectors and are released one by one here. The other types go
// through FreeValue, which also resets the storage. Either way a second Free of the same slot
// finds nothing left to release.
void ValueSlot::Free(ValueType t) {
  VariantClear(&referent);  // clearing a by-reference `v` frees nothing of it
  switch (t) {
    case ValueType::kVariantArray:
      for (VARIANT& e : variants) VariantClear(&e);
      variants.clear();
      return;
    case ValueType::kConnectDataArray:
      for (CONNECTDATA& e : connections) {
        if (e.pUnk) e.pUnk->Release();
      }
      connections.clear();
      return;
    case ValueType::kConnectionPointArray:
      for (IConnectionPoint* e : points) {
        if (e) e->Release();
      }
      points.clear();
      return;
    case ValueType::kNoAggregation: return;
    default: FreeValue(t, Storage(t));
  }
}

// The result serves two purposes: the number of bytes a scalar takes on the wire (a kBool is 2, a
// kR4 is 4) and the number of bytes ClearValue zeroes. A change here therefore alters the frame
// layout as well as the local reset.
size_t ValueSize(ValueType t) {
  switch (t) {
    case ValueType::kI1:
    case ValueType::kUI1: return 1;
    case ValueType::kI2:
    case ValueType::kUI2:
    case ValueType::kBool: return 2;
    case ValueType::kI4:
    case ValueType::kUI4:
    case ValueType::kError:
    case ValueType::kR4: return 4;
    case ValueType::kVariant: return sizeof(VARIANT);
    case ValueType::kIid: return sizeof(GUID);
    default: return 8;  // 64-bit scalars, BSTR and interface pointers
  }
}

namespace {
// This is a list of exclusions: whatever is not named counts as scalar and is copied to the wire
// as raw bytes. A new type that holds a pointer must be added here and given its own case in
// EncodeValue and DecodeValue.
bool IsScalar(ValueType t) {
  return t != ValueType::kBstr && t != ValueType::kVariant && t != ValueType::kInterface &&
         t != ValueType::kInterfaceIidIs && t != ValueType::kIid;
}
}  // namespace

// Encoding an interface pointer can have effects beyond `w`: CallCodec::Marshal may count a
// reference for the peer. If a later value fails or the frame is not sent, the caller has to undo
// that with Rollback.
HRESULT EncodeValue(wire::Writer& w, ValueType t, REFIID iid, const void* storage, wire::InterfaceCodec& codec,
                    wire::ByRef byRef) {
  switch (t) {
    case ValueType::kBstr: w.Bstr(*static_cast<const BSTR*>(storage)); return S_OK;
    case ValueType::kVariant: return wire::EncodeVariant(w, *static_cast<const VARIANT*>(storage), &codec, byRef);
    case ValueType::kIid: w.Guid(*static_cast<const GUID*>(storage)); return S_OK;
    case ValueType::kInterface:
    case ValueType::kInterfaceIidIs: {
      wire::WireObjRef ref;
      HRESULT hr = codec.Marshal(*static_cast<IUnknown* const*>(storage), iid, &ref);
      if (FAILED(hr)) return hr;
      wire::EncodeObjRef(w, ref);
      return S_OK;
    }
    default:
      if (!IsScalar(t)) return E_NOTIMPL;
      w.Bytes(storage, ValueSize(t));
      return S_OK;
  }
}

// There are two ways to fail. False means the bytes are malformed and decoding cannot go on. True
// with *failure set means the bytes were well formed but an object could not be made. *failure
// must hold a success code on entry, since only the first error is kept.
bool DecodeValue(wire::Reader& r, ValueType t, REFIID iid, void* storage, wire::InterfaceCodec& codec,
                 HRESULT* failure, VARIANT* referent) {
  switch (t) {
    case ValueType::kBstr: return r.Bstr(static_cast<BSTR*>(storage));
    case ValueType::kVariant:
      return wire::DecodeVariant(r, static_cast<VARIANT*>(storage), &codec, failure, referent);
    case ValueType::kIid:
      *static_cast<GUID*>(storage) = r.Guid();
      return r.ok();
    case ValueType::kInterface:
    case ValueType::kInterfaceIidIs: {
      *static_cast<IUnknown**>(storage) = nullptr;
      wire::WireObjRef ref;
      if (!wire::DecodeObjRef(r, &ref)) return false;
      // Tested before the IID because Marshal answers a null pointer with a blank reference, whose
      // iid is not filled in and would not match.
      if (ref.kind == wire::RefKind::kNull) return true;
      // Unmarshal picks the proxy's description by the reference's own IID, so it has to equal the
      // declared one. Otherwise the caller would call through a vtable of another shape.
      if (!IsEqualIID(ref.iid, iid)) return r.Fail("object of the wrong interface");
      IUnknown* p = nullptr;
      HRESULT hr = codec.Unmarshal(ref, iid, &p);
      // The reference has been read in full by now, so the reader stands at the next value.
      // Returning true lets the rest of the frame be decoded, with this pointer left null.
      if (FAILED(hr)) {
        if (SUCCEEDED(*failure)) *failure = hr;
        return true;
      }
      *static_cast<IUnknown**>(storage) = p;
      return true;
    }
    default:
      if (!IsScalar(t)) return r.Fail("value of no known type");
      r.Bytes(storage, ValueSize(t));
      return r.ok();
  }
}

// Ends with ClearValue, so the storage can be freed again or reused without a second release.
void FreeValue(ValueType t, void* storage) {
  switch (t) {
    case ValueType::kBstr: SysFreeString(*static_cast<BSTR*>(storage)); break;
    case ValueType::kVariant: VariantClear(static_cast<VARIANT*>(storage)); break;
    case ValueType::kInterface:
    case ValueType::kInterfaceIidIs:
      if (auto* p = *static_cast<IUnknown**>(storage)) p->Release();
      break;
    default: break;
  }
  ClearValue(t, storage);
}

// Overwrites without releasing anything. Use it only on storage whose value has been freed or has
// passed to another owner; otherwise the string or reference leaks.
void ClearValue(ValueType t, void* storage) {
  if (t == ValueType::kVariant) {
    VariantInit(static_cast<VARIANT*>(storage));
    return;
  }
  std::memset(storage, 0, ValueSize(t));
}

// ---- interface pointers in calls

HRESULT CallCodec::Marshal(IUnknown* p, REFIID iid, wire::WireObjRef* out) {
  *out = wire::WireObjRef{};
  if (!p) return S_OK;
  NoteSecurityInitialized();
  // A proxy is never exported again from here. The reference names the object's real exporter, so
  // the receiver calls it directly instead of through this apartment.
  if (ProxyManager* m = ProxyManagerOf(p)) {
    ProxyFacts f = FactsOf(m);
    // The serial is compared as well as the pointer, so that a later runtime at the same address
    // is not taken for the one the proxy belongs to.
    if (f.rt != rt_ || f.rtSerial != rt_->serial) return RPC_E_WRONG_THREAD;
    if (!f.conn || f.conn->closed) return RPC_E_SERVER_DIED_DNE;
    out->oid = f.oid;
    out->iid = iid;
    if (f.conn == c_) {
      out->kind = wire::RefKind::kReceiverObject;  // the peer's own object, going home
      return S_OK;
    }
    // A third apartment's object: its exporter puts a reference aside for
    // the peer, which claims it there.
    uint64_t token = 0;
    // This reference is held by the exporter under the token, not in our export table. It is not
    // entered in credited_, and Rollback does not touch it.
    HRESULT hr = rt_->Transfer(f.conn, f.oid, &token);
    if (FAILED(hr)) return hr;
    out->kind = wire::RefKind::kThirdParty;
    out->endpoint = f.endpoint;
    out->token = token;
    return S_OK;
  }
  const InterfaceDesc* d = nullptr;
  // Only the result matters here, not `d`: an interface that cannot be described is refused before
  // anything is exported.
  HRESULT hr = GetInterfaceDesc(iid, &d);
  if (FAILED(hr)) return hr;
  hr = rt_->EnsureEndpoint();
  if (FAILED(hr)) return hr;
  uint64_t oid = 0;
  hr = rt_->exports().ExportTo(c_->serial, p, iid, &oid);
  if (FAILED(hr)) return hr;
  // One entry per count, duplicates included: an object passed as two arguments of one call is
  // listed twice, and Rollback gives back 1 for each. The entry is added only once ExportTo has
  // succeeded.
  credited_.push_back(oid);
  out->kind = wire::RefKind::kSenderObject;
  out->oid = oid;
  out->iid = iid;
  out->endpoint = rt_->Endpoint();
  return S_OK;
}

// The kinds are named from the sender's side: kSenderObject is the peer's object and becomes a
// proxy, while kReceiverObject is ours. On success *out carries one reference that the caller must
// release; on failure the caller gets an error and no object.
HRESULT CallCodec::Unmarshal(const wire::WireObjRef& ref, REFIID iid, IUnknown** out) {
  *out = nullptr;
  switch (ref.kind) {
    case wire::RefKind::kNull: return S_OK;
    case wire::RefKind::kSenderObject: {
      const InterfaceDesc* d = nullptr;
      HRESULT hr = GetInterfaceDesc(ref.iid, &d);
      if (FAILED(hr)) {
        rt_->SendRelease(c_, ref.oid, 1);  // the reference we were given goes back
        return hr;
      }
      // The 1 is the count the sender credited to this connection in Marshal. It passes to the
      // proxy, so no further reference is asked for.
      return MakeProxy(rt_, c_, ref.oid, ref.endpoint, d, 1, out);
    }
    case wire::RefKind::kReceiverObject: {
      // One of ours coming home: the original pointer, never a proxy. The
      // peer must hold a reference on it to pass it.
      switch (rt_->exports().HoldOf(c_->serial, ref.oid)) {
        case ExportTable::Hold::kHeld: break;
        case ExportTable::Hold::kCutOff: return RPC_E_DISCONNECTED;
        case ExportTable::Hold::kNone: return RPC_E_INVALID_OBJREF;
      }
      return rt_->exports().QueryObject(ref.oid, iid, reinterpret_cast<void**>(out));
    }
    case wire::RefKind::kThirdParty: {
      // The token may lead back to this apartment. It is then claimed in our own table, which
      // yields the object itself instead of a connection and a proxy to ourselves.
      if (ref.endpoint == rt_->Endpoint()) {
        return rt_->exports().ClaimLocal(ref.oid, ref.token, iid, reinterpret_cast<void**>(out));
      }
      const InterfaceDesc* d = nullptr;
      HRESULT hr = GetInterfaceDesc(ref.iid, &d);
      if (FAILED(hr)) return hr;  // the token's reference stays with its exporter until the sender's connection ends
      std::shared_ptr<Connection> c;
      hr = rt_->ConnectTo(ref.endpoint, &c);
      // Claim turns the token into a reference held for connection `c`, and that is the 1 handed
      // to MakeProxy below. The description is looked up first, so that no token is spent on an
      // interface we could not build a proxy for.
      if (SUCCEEDED(hr)) hr = rt_->Claim(c, ref.oid, ref.token);
      if (FAILED(hr)) return hr;
      return MakeProxy(rt_, c, ref.oid, ref.endpoint, d, 1, out);
    }
  }
  // Reached when the kind is none of the enumerated ones.
  return RPC_E_INVALID_OBJREF;
}

// Must run against the same connection serial that ExportTo was given. The list is emptied, so a
// second call gives nothing back twice.
void CallCodec::Rollback() {
  for (uint64_t oid : credited_) rt_->exports().Release(c_->serial, oid, 1);
  credited_.clear();
}

}  // namespace tavrik::com

// ---- the public calls

using tavrik::com::Connection;
using tavrik::com::Runtime;

// Unlike CallCodec::Marshal, this is tied to no peer connection: the reference is put aside under
// a token, and whoever presents the bytes claims it. Bytes that will not be unmarshalled should go
// to CoReleaseMarshalData. The output is emptied first, so the early failures leave no stale bytes
// in it.
HRESULT CoMarshalInterface(std::vector<BYTE>* objref, REFIID riid, IUnknown* pUnk, DWORD dwDestContext,
                           LPVOID pvDestContext, DWORD mshlflags) {
  if (!objref) return E_POINTER;
  objref->clear();
  if (!pUnk || pvDestContext || dwDestContext > MSHCTX_INPROC) return E_INVALIDARG;
  if (mshlflags == MSHLFLAGS_TABLEWEAK) return E_NOTIMPL;
  if (mshlflags != MSHLFLAGS_NORMAL && mshlflags != MSHLFLAGS_TABLESTRONG) return E_INVALIDARG;
  HRESULT hr = S_OK;
  Runtime* rt = Runtime::Current(&hr);
  if (!rt) return hr;
  tavrik::com::NoteSecurityInitialized();
  tavrik::wire::ObjRefBytes ref;
  ref.iid = riid;
  ref.table = mshlflags == MSHLFLAGS_TABLESTRONG;
  if (tavrik::com::ProxyManager* m = tavrik::com::ProxyManagerOf(pUnk)) {
    // Someone else's object: its exporter puts a reference aside.
    tavrik::com::ProxyFacts f = tavrik::com::FactsOf(m);
    if (f.rt != rt || f.rtSerial != rt->serial) return RPC_E_WRONG_THREAD;
    if (ref.table) return E_NOTIMPL;
    if (!f.conn || f.conn->closed) return RPC_E_SERVER_DIED_DNE;
    IUnknown* itf = nullptr;
    // Asks only whether the object supports riid, before the exporter is made to set a reference
    // aside. The pointer is released at once, since pUnk keeps the proxy alive.
    hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr)) return hr;
    itf->Release();
    hr = rt->Transfer(f.conn, f.oid, &ref.token);
    if (FAILED(hr)) return hr;
    ref.oid = f.oid;
    ref.endpoint = f.endpoint;
  } else {
    const tavrik::com::InterfaceDesc* d = nullptr;
    hr = tavrik::com::GetInterfaceDesc(riid, &d);
    if (FAILED(hr)) return hr;
    IUnknown* itf = nullptr;
    // The pointer exported is the one for riid, not pUnk: an object with several bases may have a
    // different address for each interface.
    hr = pUnk->QueryInterface(riid, reinterpret_cast<void**>(&itf));
    if (FAILED(hr)) return hr;
    hr = rt->EnsureEndpoint();
    if (SUCCEEDED(hr)) hr = rt->exports().ExportForToken(itf, riid, ref.table, &ref.oid, &ref.token);
    itf->Release();
    if (FAILED(hr)) return hr;
    ref.endpoint = rt->Endpoint();
  }
  // An allocation failure has to become an HRESULT here, as callers of this API expect a code and
  // not an exception.
  try {
    *objref = tavrik::wire::EncodeObjRefBytes(ref);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

namespace {

HRESULT Unmarshal(const BYTE* objref, size_t size, uid_t server, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  tavrik::wire::ObjRefBytes ref;
  if (!tavrik::wire::DecodeObjRefBytes(objref, size, &ref)) return RPC_E_INVALID_OBJREF;
  HRESULT hr = S_OK;
  Runtime* rt = Runtime::Current(&hr);
  if (!rt) return hr;
  tavrik::com::NoteSecurityInitialized();
  if (ref.endpoint == rt->Endpoint()) return rt->exports().ClaimLocal(ref.oid, ref.token, riid, ppv);
  const tavrik::com::InterfaceDesc* d = nullptr;
  hr = tavrik::com::GetInterfaceDesc(ref.iid, &d);
  if (FAILED(hr)) return hr;
  std::shared_ptr<Connection> c;
  hr = rt->ConnectTo(ref.endpoint, &c, server);
  if (SUCCEEDED(hr)) hr = rt->Claim(c, ref.oid, ref.token);
  if (FAILED(hr)) return hr;
  IUnknown* proxy = nullptr;
  hr = tavrik::com::MakeProxy(rt, c, ref.oid, ref.endpoint, d, 1, &proxy);
  if (FAILED(hr)) return hr;
  if (IsEqualIID(riid, ref.iid)) {
    *ppv = proxy;
    return S_OK;
  }
  hr = proxy->QueryInterface(riid, ppv);
  proxy->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

}  // namespace

HRESULT CoUnmarshalInterface(const BYTE* objref, size_t size, REFIID riid, LPVOID* ppv) {
  return Unmarshal(objref, size, Runtime::kAnyServer, riid, ppv);
}

HRESULT CoUnmarshalInterfaceFrom(const BYTE* objref, size_t size, uid_t server, REFIID riid, LPVOID* ppv) {
  if (server == Runtime::kAnyServer) return E_INVALIDARG;
  return Unmarshal(objref, size, server, riid, ppv);
}

HRESULT CoReleaseMarshalData(const BYTE* objref, size_t size) {
  tavrik::wire::ObjRefBytes ref;
  if (!tavrik::wire::DecodeObjRefBytes(objref, size, &ref)) return RPC_E_INVALID_OBJREF;
  HRESULT hr = S_OK;
  Runtime* rt = Runtime::Current(&hr);
  if (!rt) return hr;
  if (ref.endpoint == rt->Endpoint()) return rt->exports().ReleaseToken(ref.oid, ref.token);
  // Another apartment's reference: take it and give it straight back.
  std::shared_ptr<Connection> c;
  hr = rt->ConnectTo(ref.endpoint, &c);
  if (SUCCEEDED(hr)) hr = rt->Claim(c, ref.oid, ref.token);
  if (FAILED(hr)) return hr;
  // The claim moved the reference from the token to our connection, which is what allows it to be
  // released by object id and count. No proxy is made, so the interface needs no description here.
  rt->SendRelease(c, ref.oid, 1);
  return S_OK;
}
