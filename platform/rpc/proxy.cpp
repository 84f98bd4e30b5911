// Proxies: objects of another apartment as they look here. A proxy manager
// stands for one remote object (its identity, its local reference count,
// the references the exporter counted for us); it hands out one interface
// proxy per interface, each a vtable made at run time from the interface's
// description: fixed functions for IUnknown's and IDispatch's slots, a
// libffi closure for every other slot.
//
// Ownership: interface proxies belong to their manager and share its count.
// A manager is its object's entry in the apartment's import table, which
// keeps its remote references and its cut-off mark (import_table.h). When
// the count reaches zero, on the apartment's thread, the manager leaves the
// table, gives the exporter the references the table counted back (a
// release that travels with the next frame sent on its connection, or on
// its own before the apartment waits: Runtime::DeferRelease) and is deleted.
// Vtables and closures are made once per interface and kept for the life of
// the process.

#include <ffi.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/utf.h"
#include "platform/rpc/objbase.h"
#include "internal/remoting.h"
#include "platform/typelib/typelib.h"

namespace tavrik::com {

// Answered by every proxy (with its identity), so the marshaller can tell
// our proxies from local objects. Never crosses a process boundary.
inline constexpr IID IID_ITavrikProxyIdentity = {0x6C1D9F40, 0x2B7E, 0x4E55, {0x9A, 0x0C, 0x51, 0x3E, 0x77, 0x18, 0xD2, 0x04}};

namespace {

struct InterfaceProxy {
  void* const* vtbl;  // first word, as in every COM object
  ProxyManager* mgr;
  const InterfaceDesc* desc;
};

}  // namespace

class ProxyManager final : public Import {
 public:
  ProxyManager(Runtime* rt, std::shared_ptr<Connection> c, uint64_t oid, std::string endpoint);

  HRESULT QueryInterface(REFIID riid, void** ppv);
  ULONG AddRef() { return refs_.fetch_add(1) + 1; }
  ULONG Release();
  // The connection a call from this thread may use, or why there is none.
  HRESULT CheckCall(std::shared_ptr<Connection>* c);
  // The interface proxy for desc, made when missing (no reference added).
  IUnknown* InterfaceFor(const InterfaceDesc* desc);

  HRESULT CallGeneric(const InterfaceDesc& d, size_t slot, void** args);
  HRESULT RemoteGetTypeInfo(const InterfaceDesc& d, UINT itinfo, LCID lcid, ITypeInfo** pp);
  HRESULT RemoteGetIDsOfNames(const InterfaceDesc& d, REFIID riid, LPOLESTR* names, UINT cNames, LCID lcid,
                              DISPID* ids);
  HRESULT RemoteInvoke(const InterfaceDesc& d, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* dp,
                       VARIANT* result, EXCEPINFO* ei, UINT* argErr);

  Runtime* const rt;
  const uint64_t rtSerial;
  const DWORD tid;
  // Kept when the connection ends (it is then closed) or the apartment goes
  // (the runtime's serial then differs): calls fail either way.
  const std::shared_ptr<Connection> conn;
  const std::string endpoint;
  DWORD deadlineMs = 0;  // on each call made through the proxy (0: none)

 private:
  void FinalRelease();
  // Sends a call and waits for its answer; a call that finds the object cut
  // off by its exporter says so, whatever became of the connection.
  HRESULT Call(const std::shared_ptr<Connection>& c, wire::Writer& w, std::vector<uint8_t>* reply) {
    const HRESULT hr = rt->Call(c, w, reply, deadlineMs);
    return FAILED(hr) && cutOff() ? RPC_E_DISCONNECTED : hr;
  }
  // A malformed answer: the peer is dropped and the call fails.
  HRESULT BadAnswer(const std::shared_ptr<Connection>& c, const char* reason) {
    rt->Drop(c, reason ? reason : "malformed answer", true);
    return RPC_E_INVALID_DATA;
  }
  std::atomic<ULONG> refs_{0};
  InterfaceProxy identity_;
  std::map<IID, std::unique_ptr<InterfaceProxy>> interfaces_;
};

namespace {

InterfaceProxy* Self(void* p) { return static_cast<InterfaceProxy*>(p); }

// ---- fixed slots

HRESULT ProxyQueryInterface(void* self, REFIID riid, void** ppv) { return Self(self)->mgr->QueryInterface(riid, ppv); }
ULONG ProxyAddRef(void* self) { return Self(self)->mgr->AddRef(); }
ULONG ProxyRelease(void* self) { return Self(self)->mgr->Release(); }

HRESULT ProxyGetTypeInfo(void* self, UINT itinfo, LCID lcid, ITypeInfo** pp) {
  try {
    return Self(self)->mgr->RemoteGetTypeInfo(*Self(self)->desc, itinfo, lcid, pp);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
HRESULT ProxyGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT cNames, LCID lcid, DISPID* ids) {
  try {
    return Self(self)->mgr->RemoteGetIDsOfNames(*Self(self)->desc, riid, names, cNames, lcid, ids);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
HRESULT ProxyInvoke(void* self, DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result,
                    EXCEPINFO* ei, UINT* argErr) {
  try {
    return Self(self)->mgr->RemoteInvoke(*Self(self)->desc, id, riid, lcid, flags, dp, result, ei, argErr);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
// A slot the marshaller cannot serve. The caller cleans the stack (x86-64),
// so ignoring the arguments is safe whatever the slot's signature.
HRESULT ProxyNotImplemented(void*) { return E_NOTIMPL; }

// ---- closures

struct SlotBinding {
  const InterfaceDesc* desc;
  size_t slot;
};

void GenericHandler(ffi_cif*, void* ret, void** args, void* user) {
  auto* b = static_cast<SlotBinding*>(user);
  InterfaceProxy* self = *static_cast<InterfaceProxy**>(args[0]);
  HRESULT hr;
  try {
    hr = self->mgr->CallGeneric(*b->desc, b->slot, args + 1);
  } catch (...) {
    hr = E_OUTOFMEMORY;  // no exception leaves an interface member
  }
  // Closure results are ffi_arg wide.
  *static_cast<ffi_arg*>(ret) = static_cast<ffi_arg>(static_cast<ffi_sarg>(hr));
}

template <class F>
void* FnPtr(F* f) {
  return reinterpret_cast<void*>(f);
}

struct VtableCache {
  std::mutex mu;
  std::map<const InterfaceDesc*, void* const*> byDesc;
  std::vector<std::unique_ptr<SlotBinding>> bindings;  // what the closures point to
};
VtableCache& Vtables() {
  static auto* c = new VtableCache;
  return *c;
}

// The vtable of proxies for d, laid out as the C++ ABI lays out a vtable:
// offset-to-top, then the type_info, then the slots (the object's vptr
// points at the first slot).
void* const* VtableFor(const InterfaceDesc* d) {
  VtableCache& c = Vtables();
  std::lock_guard<std::mutex> lock(c.mu);
  auto it = c.byDesc.find(d);
  if (it != c.byDesc.end()) return it->second;
  const size_t n = d->methods.size();
  void** block = new void*[n + 2];
  block[0] = nullptr;
  block[1] = const_cast<void*>(static_cast<const void*>(d->rtti));
  void** slots = block + 2;
  for (size_t i = 0; i < n; ++i) {
    const MethodDesc& m = d->methods[i];
    switch (m.kind) {
      case MethodKind::kQueryInterface: slots[i] = FnPtr(&ProxyQueryInterface); break;
      case MethodKind::kAddRef: slots[i] = FnPtr(&ProxyAddRef); break;
      case MethodKind::kRelease: slots[i] = FnPtr(&ProxyRelease); break;
      case MethodKind::kGetTypeInfo: slots[i] = FnPtr(&ProxyGetTypeInfo); break;
      case MethodKind::kGetIDsOfNames: slots[i] = FnPtr(&ProxyGetIDsOfNames); break;
      case MethodKind::kInvoke: slots[i] = FnPtr(&ProxyInvoke); break;
      case MethodKind::kUnsupported: slots[i] = FnPtr(&ProxyNotImplemented); break;
      case MethodKind::kGeneric: {
        void* code = nullptr;
        auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
        c.bindings.push_back(std::make_unique<SlotBinding>(SlotBinding{d, i}));
        SlotBinding* binding = c.bindings.back().get();
        if (!closure || ffi_prep_closure_loc(closure, const_cast<ffi_cif*>(&m.cif), &GenericHandler, binding,
                                             code) != FFI_OK) {
          slots[i] = FnPtr(&ProxyNotImplemented);
        } else {
          slots[i] = code;
        }
        break;
      }
    }
  }
  c.byDesc.emplace(d, slots);
  return slots;
}

}  // namespace

// ---- the manager

ProxyManager::ProxyManager(Runtime* runtime, std::shared_ptr<Connection> c, uint64_t id, std::string ep)
    : Import(c->serial, id),
      rt(runtime),
      rtSerial(runtime->serial),
      tid(runtime->apt->ThreadId()),
      conn(std::move(c)),
      endpoint(std::move(ep)) {
  const InterfaceDesc* unknown = nullptr;
  GetInterfaceDesc(IID_IUnknown, &unknown);  // built in: cannot fail
  identity_.vtbl = VtableFor(unknown);
  identity_.mgr = this;
  identity_.desc = unknown;
}

ULONG ProxyManager::Release() {
  const ULONG n = refs_.fetch_sub(1) - 1;
  if (n != 0) return n;
  if (GetCurrentThreadId() == tid) {
    FinalRelease();
  } else if (std::shared_ptr<Apartment> apt = Apartment::FindByThreadId(tid)) {
    // Released on a foreign thread: the apartment's thread gives the
    // references back (unless the proxy was handed out again meanwhile).
    apt->PostTask([this] {
      if (refs_.load() == 0) FinalRelease();
    });
  } else {
    delete this;  // its apartment's thread has ended: nothing else reaches it
  }
  return 0;
}

void ProxyManager::FinalRelease() {
  // Also while the apartment closes: the import leaves the table before the
  // manager goes, whoever releases it last.
  Runtime* cur = Runtime::OfThread();
  if (cur == rt && cur->serial == rtSerial) rt->DeferRelease(conn, oid(), rt->imports().Forget(this));
  delete this;
}

HRESULT ProxyManager::CheckCall(std::shared_ptr<Connection>* c) {
  if (GetCurrentThreadId() != tid) return RPC_E_WRONG_THREAD;
  Runtime* cur = Runtime::CurrentIfExists();
  if (!cur || cur != rt || cur->serial != rtSerial || cutOff()) return RPC_E_DISCONNECTED;
  if (conn->closed) return RPC_E_SERVER_DIED_DNE;
  *c = conn;
  return S_OK;
}

IUnknown* ProxyManager::InterfaceFor(const InterfaceDesc* d) {
  if (IsEqualIID(d->iid, IID_IUnknown)) return reinterpret_cast<IUnknown*>(&identity_);
  auto it = interfaces_.find(d->iid);
  if (it == interfaces_.end()) {
    auto p = std::make_unique<InterfaceProxy>(InterfaceProxy{VtableFor(d), this, d});
    it = interfaces_.emplace(d->iid, std::move(p)).first;
  }
  return reinterpret_cast<IUnknown*>(it->second.get());
}

HRESULT ProxyManager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITavrikProxyIdentity)) {
    AddRef();
    *ppv = &identity_;
    return S_OK;
  }
  if (GetCurrentThreadId() == tid) {
    auto it = interfaces_.find(riid);
    if (it != interfaces_.end()) {
      AddRef();
      *ppv = it->second.get();
      return S_OK;
    }
  }
  std::shared_ptr<Connection> c;
  HRESULT hr = CheckCall(&c);
  if (FAILED(hr)) return hr;
  // An interface this process cannot describe has no proxy here.
  const InterfaceDesc* d = nullptr;
  if (FAILED(GetInterfaceDesc(riid, &d))) return E_NOINTERFACE;
  wire::Writer w;
  w.Request({oid(), IID_IUnknown, wire::kMethodQueryInterface});
  w.Guid(riid);
  std::vector<uint8_t> reply;
  hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;
  wire::Reader r(reply.data(), reply.size());
  HRESULT result = r.I32();
  if (!r.ok()) return BadAnswer(c, r.reason());
  if (FAILED(result)) {
    if (!r.AtEnd()) return BadAnswer(c, r.reason());
    return result;
  }
  CallCodec codec(rt, c);
  IUnknown* p = nullptr;
  HRESULT failure = S_OK;
  if (!DecodeValue(r, ValueType::kInterface, riid, &p, codec, &failure) || !r.AtEnd()) {
    if (p) p->Release();
    return BadAnswer(c, r.reason());
  }
  if (FAILED(failure)) return failure;
  if (!p) return E_NOINTERFACE;
  *ppv = p;
  return result;
}

// ---- generic calls

HRESULT ProxyManager::CallGeneric(const InterfaceDesc& d, size_t slot, void** args) {
  const MethodDesc& m = d.methods[slot];
  const size_t n = m.params.size();
  auto callerPtr = [&](size_t i) -> void* { return *static_cast<void**>(args[i]); };
  // [out] values are empty until the answer fills them.
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    if (!p.out || p.in || !callerPtr(i)) continue;
    if (p.type == ValueType::kVariantArray || p.type == ValueType::kConnectDataArray ||
        p.type == ValueType::kConnectionPointArray)
      continue;  // the caller's array is written only as far as it is filled
    ClearValue(p.type == ValueType::kInterfaceIidIs ? ValueType::kInterface : p.type, callerPtr(i));
  }
  std::shared_ptr<Connection> c;
  HRESULT hr = CheckCall(&c);
  if (FAILED(hr)) return hr;

  wire::Writer w;
  w.Request({oid(), d.iid, static_cast<uint16_t>(slot)});
  CallCodec codec(rt, c);
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    switch (p.type) {
      case ValueType::kNoAggregation:
        if (callerPtr(i)) {
          codec.Rollback();
          return CLASS_E_NOAGGREGATION;
        }
        break;
      case ValueType::kVariantArray:
      case ValueType::kConnectDataArray:
      case ValueType::kConnectionPointArray:
      case ValueType::kInterfaceIidIs:
        w.U8(callerPtr(i) ? 1 : 0);
        break;
      default:
        // A VARIANT that only goes in may hold a reference: its value is
        // sent (wire.h, ByRef).
        const wire::ByRef byRef = p.in && !p.out ? wire::ByRef::kCarryIn : wire::ByRef::kRefuse;
        if (!p.byRef) {
          hr = EncodeValue(w, p.type, p.iid, args[i], codec, byRef);
        } else {
          void* ptr = callerPtr(i);
          w.U8(ptr ? 1 : 0);
          if (ptr && p.in) hr = EncodeValue(w, p.type, p.iid, ptr, codec, byRef);
        }
        if (FAILED(hr)) {
          codec.Rollback();
          return hr;
        }
    }
  }
  if (w.TooBig()) {
    codec.Rollback();
    return E_OUTOFMEMORY;
  }
  std::vector<uint8_t> reply;
  hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;

  wire::Reader r(reply.data(), reply.size());
  const HRESULT result = r.I32();
  if (!r.ok()) return BadAnswer(c, r.reason());
  if (FAILED(result)) {
    if (!r.AtEnd()) return BadAnswer(c, r.reason());
    return result;
  }
  // Everything is decoded before anything is handed to the caller, so a
  // bad answer leaves the caller's values as they were.
  std::vector<ValueSlot> outs(n);
  HRESULT failure = S_OK;
  auto freeOuts = [&] {
    for (size_t i = 0; i < n; ++i) outs[i].Free(m.params[i].type);
  };
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const ParamDesc& p = m.params[i];
    if (!p.out || !callerPtr(i)) continue;
    ValueSlot& s = outs[i];
    s.present = true;
    switch (p.type) {
      case ValueType::kVariantArray:
      case ValueType::kConnectDataArray:
      case ValueType::kConnectionPointArray: {
        const uint32_t count = r.U32();
        const uint32_t asked = *static_cast<const uint32_t*>(args[static_cast<size_t>(p.sizeParam)]);
        if (r.ok() && count > asked) r.Fail("more elements than asked for");
        for (uint32_t k = 0; k < count && r.ok(); ++k) {
          if (p.type == ValueType::kVariantArray) {
            s.variants.emplace_back();
            wire::DecodeVariant(r, &s.variants.back(), &codec, &failure);
          } else if (p.type == ValueType::kConnectDataArray) {
            s.connections.push_back(CONNECTDATA{nullptr, 0});
            DecodeValue(r, ValueType::kInterface, IID_IUnknown, &s.connections.back().pUnk, codec, &failure);
            s.connections.back().dwCookie = r.U32();
          } else {
            s.points.push_back(nullptr);
            DecodeValue(r, ValueType::kInterface, IID_IConnectionPoint, &s.points.back(), codec, &failure);
          }
        }
        break;
      }
      case ValueType::kInterfaceIidIs: {
        const GUID* iid = static_cast<const GUID*>(callerPtr(static_cast<size_t>(p.iidParam)));
        DecodeValue(r, ValueType::kInterface, iid ? *iid : IID_IUnknown, s.Storage(ValueType::kInterface), codec,
                    &failure);
        break;
      }
      default: DecodeValue(r, p.type, p.iid, s.Storage(p.type), codec, &failure);
    }
  }
  if (!r.AtEnd()) {
    freeOuts();
    return BadAnswer(c, r.reason());
  }
  if (FAILED(failure)) {
    freeOuts();
    return failure;
  }
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    ValueSlot& s = outs[i];
    if (!p.out || !s.present) continue;
    void* dst = callerPtr(i);
    switch (p.type) {
      case ValueType::kVariantArray:
        if (!s.variants.empty()) std::memcpy(dst, s.variants.data(), s.variants.size() * sizeof(VARIANT));
        s.variants.clear();
        break;
      case ValueType::kConnectDataArray:
        if (!s.connections.empty()) std::memcpy(dst, s.connections.data(), s.connections.size() * sizeof(CONNECTDATA));
        s.connections.clear();
        break;
      case ValueType::kConnectionPointArray:
        if (!s.points.empty()) std::memcpy(dst, s.points.data(), s.points.size() * sizeof(IConnectionPoint*));
        s.points.clear();
        break;
      default: {
        const ValueType t = p.type == ValueType::kInterfaceIidIs ? ValueType::kInterface : p.type;
        if (p.in) FreeValue(t, dst);  // [in, out]: the old value is replaced
        std::memcpy(dst, s.Storage(t), ValueSize(t));
        ClearValue(t, s.Storage(t));
      }
    }
  }
  return result;
}

// ---- IDispatch

HRESULT ProxyManager::RemoteGetTypeInfo(const InterfaceDesc& d, UINT itinfo, LCID lcid, ITypeInfo** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  // Always the object's own answer, whichever interface the call goes
  // through: its type information may differ from the interface's (or be
  // missing on its side), and an index it does not have is its to refuse.
  std::shared_ptr<Connection> c;
  HRESULT hr = CheckCall(&c);
  if (FAILED(hr)) return hr;
  wire::Writer w;
  w.Request({oid(), d.iid, 4});
  w.U32(itinfo);
  w.U32(lcid);
  std::vector<uint8_t> reply;
  hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;
  wire::Reader r(reply.data(), reply.size());
  const HRESULT result = r.I32();
  GUID libid = IID_NULL, type = IID_NULL;
  WORD major = 0, minor = 0;
  if (SUCCEEDED(result)) {
    libid = r.Guid();
    major = r.U16();
    minor = r.U16();
    type = r.Guid();
  }
  if (!r.AtEnd()) return BadAnswer(c, r.reason());
  if (FAILED(result)) return result;
  ITypeLib* lib = nullptr;
  hr = LoadRegTypeLib(libid, major, minor, lcid, &lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(type, pp);
  lib->Release();
  if (FAILED(hr)) *pp = nullptr;
  return hr;
}

HRESULT ProxyManager::RemoteGetIDsOfNames(const InterfaceDesc& d, REFIID riid, LPOLESTR* names, UINT cNames, LCID lcid,
                                          DISPID* ids) {
  if (cNames > 0 && (!names || !ids)) return E_INVALIDARG;
  for (UINT i = 0; i < cNames; ++i) {
    if (!names[i]) return E_INVALIDARG;
    ids[i] = DISPID_UNKNOWN;
  }
  std::shared_ptr<Connection> c;
  HRESULT hr = CheckCall(&c);
  if (FAILED(hr)) return hr;
  wire::Writer w;
  w.Request({oid(), d.iid, 5});
  w.Guid(riid);
  w.U32(cNames);
  for (UINT i = 0; i < cNames; ++i) w.Text(std::u16string_view(names[i], WcsLen(names[i])));
  w.U32(lcid);
  std::vector<uint8_t> reply;
  hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;
  wire::Reader r(reply.data(), reply.size());
  const HRESULT result = r.I32();
  std::vector<DISPID> got(cNames);
  for (UINT i = 0; i < cNames; ++i) got[i] = r.I32();
  if (!r.AtEnd()) return BadAnswer(c, r.reason());
  for (UINT i = 0; i < cNames; ++i) ids[i] = got[i];
  return result;
}

HRESULT ProxyManager::RemoteInvoke(const InterfaceDesc& d, DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei, UINT* argErr) {
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (result && !put) VariantInit(result);
  if (ei) std::memset(ei, 0, sizeof *ei);
  if (!dp || (dp->cArgs > 0 && !dp->rgvarg) || dp->cNamedArgs > dp->cArgs ||
      (dp->cNamedArgs > 0 && !dp->rgdispidNamedArgs))
    return E_INVALIDARG;
  std::shared_ptr<Connection> c;
  HRESULT hr = CheckCall(&c);
  if (FAILED(hr)) return hr;

  wire::Writer w;
  w.Request({oid(), d.iid, 6});
  w.I32(id);
  w.Guid(riid);
  w.U32(lcid);
  w.U16(flags);
  w.U32(dp->cArgs);
  w.U32(dp->cNamedArgs);
  for (UINT i = 0; i < dp->cNamedArgs; ++i) w.I32(dp->rgdispidNamedArgs[i]);
  CallCodec codec(rt, c);
  std::vector<UINT> byRef;  // the arguments whose referents come back
  for (UINT i = 0; i < dp->cArgs; ++i) {
    const VARIANT& v = dp->rgvarg[i];
    if (!(v.vt & VT_BYREF)) {
      w.U8(0);
      hr = wire::EncodeVariant(w, v, &codec);
    } else {
      const VARTYPE base = static_cast<VARTYPE>(v.vt & ~VT_BYREF);
      if (!wire::MarshallableReferentType(base)) {
        hr = DISP_E_BADVARTYPE;
      } else if (!v.byref) {
        hr = E_INVALIDARG;
      } else {
        w.U8(1);
        w.U16(base);
        if (base == VT_VARIANT) {
          hr = wire::EncodeVariant(w, *v.pvarVal, &codec);
        } else {
          VARIANT referent;  // borrows the caller's value
          std::memset(&referent, 0, sizeof referent);
          referent.vt = base;
          std::memcpy(&referent.llVal, v.byref, wire::ReferentSize(base));
          hr = wire::EncodeVariant(w, referent, &codec);
        }
        byRef.push_back(i);
      }
    }
    if (FAILED(hr)) {
      codec.Rollback();
      return hr;
    }
  }
  w.U8(static_cast<uint8_t>((result && !put ? 1 : 0) | (ei ? 2 : 0) | (argErr ? 4 : 0)));
  if (w.TooBig()) {
    codec.Rollback();
    return E_OUTOFMEMORY;
  }
  std::vector<uint8_t> reply;
  hr = Call(c, w, &reply);
  if (FAILED(hr)) return hr;

  wire::Reader r(reply.data(), reply.size());
  const HRESULT answer = r.I32();
  HRESULT failure = S_OK;
  VARIANT res;
  VariantInit(&res);
  EXCEPINFO info{};
  UINT err = 0;
  std::vector<VARIANT> referents(byRef.size());
  for (VARIANT& v : referents) VariantInit(&v);
  auto freeAll = [&] {
    VariantClear(&res);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
    for (VARIANT& v : referents) VariantClear(&v);
  };
  if (SUCCEEDED(answer) && result && !put) wire::DecodeVariant(r, &res, &codec, &failure);
  if (answer == DISP_E_EXCEPTION && ei) {
    info.wCode = r.U16();
    r.Bstr(&info.bstrSource);
    r.Bstr(&info.bstrDescription);
    r.Bstr(&info.bstrHelpFile);
    info.dwHelpContext = r.U32();
    info.scode = r.I32();
  }
  if (argErr) err = r.U32();
  for (size_t k = 0; k < byRef.size() && r.ok(); ++k) {
    const VARTYPE base = static_cast<VARTYPE>(dp->rgvarg[byRef[k]].vt & ~VT_BYREF);
    if (wire::DecodeVariant(r, &referents[k], &codec, &failure) && base != VT_VARIANT &&
        referents[k].vt != base && referents[k].vt != VT_EMPTY) {
      r.Fail("by-reference argument came back as another type");
    }
  }
  if (!r.AtEnd()) {
    freeAll();
    return BadAnswer(c, r.reason());
  }
  if (FAILED(failure)) {
    freeAll();
    return failure;
  }
  // Hand everything over: the referents replace the caller's values.
  for (size_t k = 0; k < byRef.size(); ++k) {
    VARIANT& arg = dp->rgvarg[byRef[k]];
    const VARTYPE base = static_cast<VARTYPE>(arg.vt & ~VT_BYREF);
    if (base == VT_VARIANT) {
      VariantClear(arg.pvarVal);
      *arg.pvarVal = referents[k];
    } else {
      if (base == VT_BSTR) SysFreeString(*arg.pbstrVal);
      if ((base == VT_DISPATCH || base == VT_UNKNOWN) && *arg.ppunkVal) (*arg.ppunkVal)->Release();
      std::memcpy(arg.byref, &referents[k].llVal, wire::ReferentSize(base));
    }
    VariantInit(&referents[k]);
  }
  if (result && !put) {
    *result = res;
    VariantInit(&res);
  }
  if (ei) {
    *ei = info;
    info = EXCEPINFO{};
  }
  if (argErr) *argErr = err;
  freeAll();
  return answer;
}

// ---- what the rest of the runtime sees

HRESULT MakeProxy(Runtime* rt, const std::shared_ptr<Connection>& c, uint64_t oid, const std::string& endpoint,
                  const InterfaceDesc* desc, uint32_t newRemoteRefs, IUnknown** out) {
  *out = nullptr;
  ImportTable& imports = rt->imports();
  ProxyManager* m = nullptr;
  if (Import* known = imports.Find(c->serial, oid)) {
    m = static_cast<ProxyManager*>(known);  // every import is a proxy manager
    imports.Credit(m, newRemoteRefs);
  } else {
    m = new (std::nothrow) ProxyManager(rt, c, oid, endpoint);
    if (!m) {
      rt->SendRelease(c, oid, newRemoteRefs);
      return E_OUTOFMEMORY;
    }
    imports.Add(m, newRemoteRefs);
  }
  IUnknown* p = m->InterfaceFor(desc);
  m->AddRef();
  *out = p;
  return S_OK;
}

ProxyManager* ProxyManagerOf(IUnknown* p) {
  if (!p) return nullptr;
  // Only our proxies answer this IID, and without a remote call.
  void* raw = nullptr;
  if (FAILED(p->QueryInterface(IID_ITavrikProxyIdentity, &raw)) || !raw) return nullptr;
  auto* ip = static_cast<InterfaceProxy*>(raw);
  ProxyManager* m = ip->mgr;
  m->Release();
  return m;
}

HRESULT ProxyState(ProxyManager* m) {
  if (GetCurrentThreadId() != m->tid) return RPC_E_WRONG_THREAD;
  Runtime* cur = Runtime::CurrentIfExists();
  if (!cur || cur != m->rt || cur->serial != m->rtSerial || m->cutOff()) return RPC_E_DISCONNECTED;
  return m->conn->closed ? RPC_E_SERVER_DIED_DNE : S_OK;
}

HRESULT SetProxyDeadline(ProxyManager* m, DWORD milliseconds) {
  if (GetCurrentThreadId() != m->tid) return RPC_E_WRONG_THREAD;
  m->deadlineMs = milliseconds;
  return S_OK;
}

ProxyFacts FactsOf(ProxyManager* m) { return ProxyFacts{m->rt, m->rtSerial, m->conn, m->oid(), m->endpoint}; }

}  // namespace tavrik::com
