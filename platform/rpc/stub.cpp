// Stubs: an incoming call unmarshalled, run on the real object through its
// vtable (DispCallFunc) or its IDispatch members, and answered.
//
// Ownership: the stub owns every value it unmarshals for the call ([in]
// strings, VARIANTs, interface pointers: proxies or our own objects) and
// every [out] value the callee hands back; all are freed when the answer has
// been written. The interface the call goes through is held for the call,
// so a release that arrives while the call waits cannot destroy the object
// under it.

#include <cstring>

#include "platform/automation/dispatch.h"
#include "platform/base/inline_buffer.h"
#include "platform/rpc/objbase.h"
#include "internal/call_context.h"
#include "internal/remoting.h"

namespace tavrik::com {
namespace {

// Takes a request frame from a peer to the object it names and writes back the answer.
// ExecuteRequest checks that the peer holds the object, that calls are not nested too deep and
// that the method exists, then lets a Stub decode the arguments, make the call and encode the
// results. Two kinds of error stay apart throughout: a malformed request makes the stub return
// false and drops the connection, while a failed call is a normal answer that starts with its
// HRESULT. Decoding must consume the whole request before the object is called.
constexpr uint32_t kMaxArrayElements = 65536;
constexpr uint32_t kMaxNames = 4096;

// Covers only the types Generic copies as plain bits. Strings, interfaces, VARIANTs and
// by-reference parameters get their VARTYPE there, so VT_EMPTY is for types that should not arrive
// here.
VARTYPE ScalarVarType(ValueType t) {
  switch (t) {
    case ValueType::kI1: return VT_I1;
    case ValueType::kUI1: return VT_UI1;
    case ValueType::kI2: return VT_I2;
    case ValueType::kUI2: return VT_UI2;
    case ValueType::kI4: return VT_I4;
    case ValueType::kUI4: return VT_UI4;
    case ValueType::kI8: return VT_I8;
    case ValueType::kUI8: return VT_UI8;
    case ValueType::kR4: return VT_R4;
    case ValueType::kR8: return VT_R8;
    case ValueType::kBool: return VT_BOOL;
    case ValueType::kError: return VT_ERROR;
    case ValueType::kDate: return VT_DATE;
    case ValueType::kCy: return VT_CY;
    default: return VT_EMPTY;
  }
}

// Where a by-reference VARIANT's value goes: only a VARIANT that goes in
// and does not come back may hold one (wire.h, ByRef).
VARIANT* ReferentOf(const ParamDesc& p, ValueSlot* s) {
  // An [in] VARIANT gets the slot's referent as storage; for an [in, out] one the result is null,
  // and the decoder has nowhere to put a by-reference value.
  return p.type == ValueType::kVariant && p.in && !p.out ? &s->referent : nullptr;
}

// Types whose element count comes from another parameter and whose storage is allocated here for
// the callee to fill.
bool IsArray(ValueType t) {
  return t == ValueType::kVariantArray || t == ValueType::kConnectDataArray || t == ValueType::kConnectionPointArray;
}

class Stub {
 public:
  Stub(Runtime* rt, const std::shared_ptr<Connection>& c, IUnknown* itf, const InterfaceDesc* d)
      : itf_(itf), d_(d), codec_(rt, c) {}

  // Runs method `slot` with the values in r; writes the answer into w.
  // False with *violation when the request is malformed.
  bool Run(size_t slot, wire::Reader& r, wire::Writer& w, const char** violation);

 private:
  bool QueryInterface(wire::Reader& r, wire::Writer& w);
  bool Generic(const MethodDesc& m, size_t slot, wire::Reader& r, wire::Writer& w);
  bool GetTypeInfo(wire::Reader& r, wire::Writer& w);
  bool GetIDsOfNames(wire::Reader& r, wire::Writer& w);
  bool Invoke(wire::Reader& r, wire::Writer& w);
  // The answer is a failure alone: any references the partial answer
  // counted for the peer are taken back.
  void FailWith(wire::Writer& w, HRESULT hr) {
    // Rollback comes with discarding the bytes: the peer will never see the references written
    // there, so it could never release them.
    codec_.Rollback();
    w = wire::Writer();
    w.I32(hr);
  }

  // Not counted by the stub; ExecuteRequest holds the reference and must outlive the stub's use of
  // it.
  IUnknown* itf_;
  const InterfaceDesc* d_;
  // One codec serves both directions of a call, so that FailWith can undo what the encoding of
  // this answer counted.
  CallCodec codec_;
};

// slot must be below d_->methods.size(), which ExecuteRequest checks. It is the index into the
// descriptor and, for Generic, the position in the vtable as well. Whenever this returns false,
// *violation is set, because the caller passes it on as the reason for the drop.
bool Stub::Run(size_t slot, wire::Reader& r, wire::Writer& w, const char** violation) {
  const MethodDesc& m = d_->methods[slot];
  bool ok = false;
  switch (m.kind) {
    case MethodKind::kQueryInterface: ok = QueryInterface(r, w); break;
    case MethodKind::kAddRef:
    case MethodKind::kRelease:
      *violation = "AddRef or Release sent as a call";
      return false;
    case MethodKind::kGetTypeInfo: ok = GetTypeInfo(r, w); break;
    case MethodKind::kGetIDsOfNames: ok = GetIDsOfNames(r, w); break;
    case MethodKind::kInvoke: ok = Invoke(r, w); break;
    case MethodKind::kGeneric: ok = Generic(m, slot, r, w); break;
    case MethodKind::kUnsupported:
      // Even a method that is not supported must come with an empty argument list; otherwise the
      // request counts as malformed.
      ok = r.AtEnd();
      w.I32(E_NOTIMPL);
      break;
  }
  if (!ok) *violation = r.reason() ? r.reason() : "malformed call";
  return ok;
}

bool Stub::QueryInterface(wire::Reader& r, wire::Writer& w) {
  const IID iid = r.Guid();
  if (!r.AtEnd()) return false;
  IUnknown* p = nullptr;
  HRESULT hr = itf_->QueryInterface(iid, reinterpret_cast<void**>(&p));
  // Success with a null pointer is answered as E_NOINTERFACE, so the peer never gets a success
  // without an interface behind it.
  if (FAILED(hr) || !p) {
    w.I32(FAILED(hr) ? hr : E_NOINTERFACE);
    return true;
  }
  w.I32(hr);
  hr = EncodeValue(w, ValueType::kInterface, iid, &p, codec_);
  // Gives back the reference QueryInterface returned, whether or not the encoding worked.
  p->Release();
  // An interface this process cannot marshal is one the caller cannot have.
  if (FAILED(hr)) FailWith(w, hr == REGDB_E_IIDNOTREG ? E_NOINTERFACE : hr);
  return true;
}

bool Stub::Generic(const MethodDesc& m, size_t slot, wire::Reader& r, wire::Writer& w) {
  const size_t n = m.params.size();
  std::vector<ValueSlot> slots(n);
  HRESULT failure = S_OK;
  auto freeAll = [&] {
    for (size_t i = 0; i < n; ++i) slots[i].Free(m.params[i].type);
  };
  for (size_t i = 0; i < n && r.ok(); ++i) {
    const ParamDesc& p = m.params[i];
    ValueSlot& s = slots[i];
    if (p.type == ValueType::kNoAggregation) continue;
    if (IsArray(p.type) || p.type == ValueType::kInterfaceIidIs || p.byRef) {
      const uint8_t present = r.U8();
      if (present > 1) r.Fail("bad presence flag");
      s.present = present == 1;
      if (IsArray(p.type) && s.present) {
        const uint32_t size = static_cast<uint32_t>(slots[static_cast<size_t>(p.sizeParam)].v.lVal);
        if (size > kMaxArrayElements) failure = SUCCEEDED(failure) ? E_INVALIDARG : failure;
        else if (p.type == ValueType::kVariantArray) {
          s.variants.resize(size);
          for (VARIANT& v : s.variants) VariantInit(&v);
        } else if (p.type == ValueType::kConnectDataArray) {
          s.connections.assign(size, CONNECTDATA{nullptr, 0});
        } else {
          s.points.assign(size, nullptr);
        }
      }
      if (!IsArray(p.type) && p.type != ValueType::kInterfaceIidIs && s.present && p.in)
        DecodeValue(r, p.type, p.iid, s.Storage(p.type), codec_, &failure, ReferentOf(p, &s));
    } else {
      DecodeValue(r, p.type, p.iid, s.Storage(p.type), codec_, &failure, ReferentOf(p, &s));
    }
  }
  if (!r.AtEnd()) {
    freeAll();
    return false;
  }
  if (FAILED(failure)) {
    freeAll();
    w.I32(failure);
    return true;
  }

  // The call, by signature. A method's few arguments are described on the
  // stack; only a long list costs allocations.
  tavrik::InlineBuffer<VARIANT, 8> callBuffer(n);
  tavrik::InlineBuffer<VARIANTARG*, 8> callPtrBuffer(n);
  tavrik::InlineBuffer<VARTYPE, 8> callVtBuffer(n);
  VARIANT* call = callBuffer.data();
  VARIANTARG** callPtr = callPtrBuffer.data();
  VARTYPE* callVt = callVtBuffer.data();
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    ValueSlot& s = slots[i];
    VARIANT& a = call[i];
    std::memset(&a, 0, sizeof a);
    callPtr[i] = &a;
    if (p.type == ValueType::kNoAggregation) {
      a.vt = VT_UNKNOWN;  // null
    } else if (IsArray(p.type)) {
      a.vt = VT_BYREF | VT_UI1;
      if (s.present) {
        if (p.type == ValueType::kVariantArray) a.byref = s.variants.data();
        else if (p.type == ValueType::kConnectDataArray) a.byref = s.connections.data();
        else a.byref = s.points.data();
      }
    } else if (p.type == ValueType::kInterfaceIidIs) {
      a.vt = VT_BYREF | VT_UI1;
      a.byref = s.present ? s.Storage(ValueType::kInterface) : nullptr;
    } else if (p.byRef) {
      a.vt = VT_BYREF | VT_UI1;
      a.byref = s.present ? s.Storage(p.type) : nullptr;
    } else if (p.type == ValueType::kVariant) {
      callPtr[i] = &s.v;  // the VARIANT itself goes by value
      a.vt = VT_VARIANT;
    } else if (p.type == ValueType::kBstr) {
      a.vt = VT_BSTR;
      a.bstrVal = s.v.bstrVal;
    } else if (p.type == ValueType::kInterface) {
      a.vt = VT_UNKNOWN;
      a.punkVal = s.v.punkVal;
    } else {
      a.vt = ScalarVarType(p.type);
      std::memcpy(&a.llVal, &s.v.llVal, ValueSize(p.type));
    }
    callVt[i] = callPtr[i] == &s.v ? static_cast<VARTYPE>(VT_VARIANT) : a.vt;
  }
  VARIANT ret;
  VariantInit(&ret);
  HRESULT hr = DispCallFunc(itf_, slot * sizeof(void*), CC_STDCALL, VT_HRESULT, static_cast<UINT>(n), callVt, callPtr,
                            &ret);
  const HRESULT result = SUCCEEDED(hr) ? ret.scode : hr;

  w.I32(result);
  if (SUCCEEDED(result)) {
    for (size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
      const ParamDesc& p = m.params[i];
      ValueSlot& s = slots[i];
      if (!p.out || !s.present) continue;
      if (IsArray(p.type)) {
        const size_t size = p.type == ValueType::kVariantArray      ? s.variants.size()
                            : p.type == ValueType::kConnectDataArray ? s.connections.size()
                                                                     : s.points.size();
        const ValueSlot& len = slots[static_cast<size_t>(p.lengthParam)];
        size_t count = len.present ? static_cast<uint32_t>(len.v.lVal) : (result == S_OK ? size : 0);
        if (count > size) count = size;  // a callee that claims more than it was given
        w.U32(static_cast<uint32_t>(count));
        for (size_t k = 0; k < count && SUCCEEDED(hr); ++k) {
          if (p.type == ValueType::kVariantArray) {
            hr = wire::EncodeVariant(w, s.variants[k], &codec_);
          } else if (p.type == ValueType::kConnectDataArray) {
            hr = EncodeValue(w, ValueType::kInterface, IID_IUnknown, &s.connections[k].pUnk, codec_);
            w.U32(s.connections[k].dwCookie);
          } else {
            hr = EncodeValue(w, ValueType::kInterface, IID_IConnectionPoint, &s.points[k], codec_);
          }
        }
      } else if (p.type == ValueType::kInterfaceIidIs) {
        const ValueSlot& iidSlot = slots[static_cast<size_t>(p.iidParam)];
        hr = EncodeValue(w, ValueType::kInterface, iidSlot.present ? iidSlot.iid : IID_IUnknown,
                         s.Storage(ValueType::kInterface), codec_);
      } else {
        hr = EncodeValue(w, p.type, p.iid, s.Storage(p.type), codec_);
      }
    }
    if (FAILED(hr)) FailWith(w, hr);
  }
  for (size_t i = 0; i < n; ++i) {
    const ParamDesc& p = m.params[i];
    slots[i].Free(p.type == ValueType::kInterfaceIidIs ? ValueType::kInterface : p.type);
  }
  return true;
}

// ---- IDispatch

bool Stub::GetTypeInfo(wire::Reader& r, wire::Writer& w) {
  const UINT itinfo = r.U32();
  const LCID lcid = r.U32();
  if (!r.AtEnd()) return false;
  // The cast relies on the interface deriving from IDispatch, so that its vtable begins with those
  // methods.
  auto* disp = reinterpret_cast<IDispatch*>(itf_);
  ITypeInfo* ti = nullptr;
  HRESULT hr = disp->GetTypeInfo(itinfo, lcid, &ti);
  ITypeLib* lib = nullptr;
  TLIBATTR* la = nullptr;
  TYPEATTR* ta = nullptr;
  UINT index = 0;
  // Type information cannot cross: its identity does, and the caller loads
  // it from the same registered library.
  if (SUCCEEDED(hr) && !ti) hr = E_UNEXPECTED;
  // Each step runs only if the one before succeeded. hr keeps the first failure, and the pointers
  // still null tell the cleanup what was never obtained.
  if (SUCCEEDED(hr)) hr = ti->GetContainingTypeLib(&lib, &index);
  if (SUCCEEDED(hr)) hr = lib->GetLibAttr(&la);
  if (SUCCEEDED(hr)) hr = ti->GetTypeAttr(&ta);
  w.I32(hr);
  if (SUCCEEDED(hr)) {
    w.Guid(la->guid);
    w.U16(la->wMajorVerNum);
    w.U16(la->wMinorVerNum);
    w.Guid(ta->guid);
  }
  // Attributes go back to the object that handed them out, so they are released before it is.
  if (ta) ti->ReleaseTypeAttr(ta);
  if (la) lib->ReleaseTLibAttr(la);
  if (lib) lib->Release();
  if (ti) ti->Release();
  return true;
}

bool Stub::GetIDsOfNames(wire::Reader& r, wire::Writer& w) {
  const IID riid = r.Guid();
  const uint32_t count = r.U32();
  // Checked before the vector is sized, so a false count cannot cause a large allocation. A name
  // takes at least four bytes: with 40 bytes left, a count of 11 is refused.
  if (r.ok() && (count > kMaxNames || count > r.left() / 4)) r.Fail("name count larger than its frame");
  std::vector<std::u16string> names(r.ok() ? count : 0);
  for (auto& s : names) r.Text(&s);
  const LCID lcid = r.U32();
  if (!r.AtEnd()) return false;
  std::vector<LPOLESTR> ptrs;
  // These point into the strings of names, which must stay unchanged until the call returns.
  for (auto& s : names) ptrs.push_back(s.data());
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  auto* disp = reinterpret_cast<IDispatch*>(itf_);
  const HRESULT hr = disp->GetIDsOfNames(riid, ptrs.data(), count, lcid, ids.data());
  w.I32(hr);
  // Sent even when the call fails: with DISP_E_UNKNOWNNAME some names may have been resolved, and
  // the others are marked DISPID_UNKNOWN.
  for (DISPID id : ids) w.I32(id);
  return true;
}

// Rebuilds DISPPARAMS from the request, calls the object and answers with the HRESULT, then the
// result, the exception details and the argument error as far as wanted, and last the by-reference
// arguments.
bool Stub::Invoke(wire::Reader& r, wire::Writer& w) {
  const DISPID id = r.I32();
  const IID riid = r.Guid();
  const LCID lcid = r.U32();
  const WORD flags = r.U16();
  const uint32_t cArgs = r.U32();
  const uint32_t cNamed = r.U32();
  // Each argument takes at least three bytes, each name four.
  if (r.ok() && (cArgs > r.left() / 3 || cNamed > cArgs)) r.Fail("argument count larger than its frame");
  std::vector<DISPID> named(r.ok() ? cNamed : 0);
  for (DISPID& n : named) n = r.I32();
  // Zero after a bad head, so freeAll touches only VARIANTs that have been initialised.
  const size_t nArgs = r.ok() ? cArgs : 0;
  std::vector<VARIANT> args(nArgs);
  // Holds the values by-reference arguments point at, one per argument. It is never resized after
  // this, which keeps those pointers valid.
  std::vector<VARIANT> referents(nArgs);
  for (size_t i = 0; i < nArgs; ++i) {
    VariantInit(&args[i]);
    VariantInit(&referents[i]);
  }
  std::vector<size_t> byRef;
  HRESULT failure = S_OK;
  auto freeAll = [&] {
    for (size_t i = 0; i < nArgs; ++i) {
      // A by-reference argument owns nothing; its value is in referents and is cleared there.
      if (!(args[i].vt & VT_BYREF)) VariantClear(&args[i]);
      VariantClear(&referents[i]);
    }
  };
  for (size_t i = 0; i < nArgs && r.ok(); ++i) {
    const uint8_t marker = r.U8();
    if (marker == 0) {
      wire::DecodeVariant(r, &args[i], &codec_, &failure);
    } else if (marker == 1) {
      const VARTYPE base = r.U16();
      if (r.ok() && !wire::MarshallableReferentType(base)) r.Fail("bad variant type");
      if (!r.ok()) break;
      // The value must have the announced type, since the callee will write through a pointer of
      // that type. VT_VARIANT accepts any content, and after a noted failure the type is not
      // compared because the call will not be made.
      if (wire::DecodeVariant(r, &referents[i], &codec_, &failure) && base != VT_VARIANT &&
          referents[i].vt != base && SUCCEEDED(failure)) {
        r.Fail("by-reference argument of another type");
      }
      args[i].vt = VT_BYREF | base;
      // A VT_BYREF | VT_I4 argument points at the value inside the referent: the callee overwrites
      // the number, vt stays VT_I4, and the referent can be encoded as it is. For VT_VARIANT the
      // callee gets the whole VARIANT and may change its type too.
      args[i].byref = base == VT_VARIANT ? static_cast<void*>(&referents[i]) : &referents[i].llVal;
      byRef.push_back(i);
    } else {
      r.Fail("bad argument marker");
    }
  }
  // Bits for what the caller passed pointers for: 1 the result, 2 the exception details, 4 the
  // argument error. Any other bit is malformed.
  const uint8_t wants = r.U8();
  if (r.ok() && (wants & ~7u)) r.Fail("bad result flags");
  if (!r.AtEnd()) {
    freeAll();
    return false;
  }
  if (FAILED(failure)) {
    freeAll();
    w.I32(failure);
    return true;
  }
  DISPPARAMS dp{args.data(), named.data(), static_cast<UINT>(nArgs), static_cast<UINT>(cNamed)};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ei{};
  UINT argErr = 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // A property put has no result, so none is requested or written even if the caller asked for
  // one.
  const bool wantResult = (wants & 1) != 0 && !put;
  auto* disp = reinterpret_cast<IDispatch*>(itf_);
  const HRESULT hr = disp->Invoke(id, riid, lcid, flags, &dp, wantResult ? &result : nullptr,
                                  (wants & 2) ? &ei : nullptr, (wants & 4) ? &argErr : nullptr);
  // The callee may leave the details to be filled in on demand. The callback works only in this
  // process, so it has to run before the strings are written.
  if (ei.pfnDeferredFillIn) {
    ei.pfnDeferredFillIn(&ei);
    ei.pfnDeferredFillIn = nullptr;
  }
  w.I32(hr);
  HRESULT enc = S_OK;
  if (SUCCEEDED(hr) && wantResult) enc = wire::EncodeVariant(w, result, &codec_);
  if (hr == DISP_E_EXCEPTION && (wants & 2)) {
    w.U16(ei.wCode);
    w.Bstr(ei.bstrSource);
    w.Bstr(ei.bstrDescription);
    w.Bstr(ei.bstrHelpFile);
    w.U32(ei.dwHelpContext);
    w.I32(ei.scode);
  }
  if (wants & 4) w.U32(argErr);
  // Goes back in argument order and also when the call failed, since the callee may have changed
  // the values before failing.
  for (size_t i : byRef) {
    if (SUCCEEDED(enc)) enc = wire::EncodeVariant(w, referents[i], &codec_);
  }
  if (FAILED(enc)) FailWith(w, enc);
  VariantClear(&result);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  freeAll();
  return true;
}

}  // namespace

// Each exit either drops the connection, for a request no correct peer sends, or answers with a
// failure the caller can handle. On a connection already closed it does nothing.
void ExecuteRequest(Runtime* rt, const std::shared_ptr<Connection>& c, uint32_t callId,
                    const std::vector<uint8_t>& body) {
  if (c->closed) return;
  wire::Reader r(body.data(), body.size());
  wire::RequestHead head;
  if (!r.Request(&head)) {
    rt->Drop(c, r.reason(), true);
    return;
  }
  // A peer calls only objects it holds.
  switch (rt->exports().HoldOf(c->serial, head.oid)) {
    case ExportTable::Hold::kHeld: break;
    // The peer did hold this object but was cut off from it, which is not its error: it gets an
    // answer, and the connection stays.
    case ExportTable::Hold::kCutOff: rt->ReplyResult(c, callId, RPC_E_DISCONNECTED); return;
    case ExportTable::Hold::kNone: rt->Drop(c, "call on an unknown object", true); return;
  }
  // Calls can arrive while this apartment waits on calls of its own, each adding to the stack.
  // Past the limit they are rejected before any argument is unmarshalled.
  if (rt->apt->WaitDepth() >= kMaxNesting) {
    rt->ReplyResult(c, callId, RPC_E_CALL_REJECTED);
    return;
  }
  const InterfaceDesc* d = nullptr;
  HRESULT hr = GetInterfaceDesc(head.iid, &d);
  if (FAILED(hr)) {
    rt->ReplyResult(c, callId, hr);
    return;
  }
  // Guards the unchecked index into d->methods in Stub::Run.
  if (head.method >= d->methods.size()) {
    rt->Drop(c, "call on a method the interface does not have", true);
    return;
  }
  IUnknown* itf = nullptr;
  hr = rt->exports().InterfaceOf(head.oid, head.iid, &itf);
  if (FAILED(hr)) {
    rt->ReplyResult(c, callId, hr);
    return;
  }
  itf->AddRef();  // held for the call (see the file comment)
  wire::Writer w;
  const char* violation = nullptr;
  bool ok;
  {
    // The caller's identity is in force only for this block, so it covers the call but neither the
    // release below nor the reply.
    CallerScope caller(&c->peer);
    Stub stub(rt, c, itf, d);
    try {
      ok = stub.Run(head.method, r, w, &violation);
    } catch (const std::bad_alloc&) {
      // Running out of memory is no violation by the peer: it gets an answer and keeps its
      // connection.
      ok = true;
      w = wire::Writer();
      w.I32(E_OUTOFMEMORY);
    }
  }
  // May be the last reference and destroy the object, so it comes after the stub, which still
  // points at it, is gone.
  itf->Release();
  if (!ok) {
    rt->Drop(c, violation, true);
    return;
  }
  rt->Reply(c, callId, w);
}

}  // namespace tavrik::com
