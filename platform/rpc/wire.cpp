// Encoding and checked decoding of frames, values and object references.
//
// Ownership: a decoded BSTR or VARIANT belongs to the caller; a decode that
// fails half-way frees what it had made itself.

#include "platform/rpc/wire.h"

#include <bit>
#include <cstring>

namespace tavrik::wire {
namespace {

// Null and empty stay distinct: an empty BSTR is written as length 0. No real string needs this
// length, since a body of 16 MiB holds at most about 8 million code units.
constexpr uint32_t kNullBstr = 0xFFFFFFFFu;

// Copies instead of casting the pointer because fields may be unaligned. No bound is checked here:
// the caller must have sizeof(T) bytes at p.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // the wire is little-endian, as is x86-64
  return v;
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "the wire format is written as native little-endian");

// ---- frames

bool DecodeHeader(const uint8_t* p, FrameHeader* out, const char** reason) {
  if (Load<uint32_t>(p) != kMagic) {
    *reason = "bad frame magic";
    return false;
  }
  if (p[4] != kVersion) {
    *reason = "unsupported protocol version";
    return false;
  }
  const uint8_t kind = p[5];
  // Tested on the raw byte, before the cast. The range test relies on the kinds being contiguous,
  // 1 to 4, so a kind added after kDisconnect must move the upper bound.
  if (kind < static_cast<uint8_t>(FrameKind::kRequest) || kind > static_cast<uint8_t>(FrameKind::kDisconnect)) {
    *reason = "unknown frame kind";
    return false;
  }
  if (Load<uint16_t>(p + 6) != 0) {
    *reason = "unknown frame flags";
    return false;
  }
  const uint32_t length = Load<uint32_t>(p + 8);
  // Exactly kMaxBody (16777216) passes and 16777217 is refused, so a receiver never has to make
  // room for more than that per frame.
  if (length > kMaxBody) {
    *reason = "frame longer than the limit";
    return false;
  }
  out->kind = static_cast<FrameKind>(kind);
  out->length = length;
  out->callId = Load<uint32_t>(p + 12);
  return true;
}

void EncodeHeader(const FrameHeader& h, uint8_t* p) {
  const uint32_t magic = kMagic;
  std::memcpy(p, &magic, 4);
  p[4] = kVersion;
  p[5] = static_cast<uint8_t>(h.kind);
  p[6] = 0;
  p[7] = 0;
  std::memcpy(p + 8, &h.length, 4);
  std::memcpy(p + 12, &h.callId, 4);
}

// ---- Writer

void Writer::Put(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  buf_.insert(buf_.end(), b, b + n);
}

// Field by field, 4 + 2 + 2 + 8 = 16 bytes, in the order Reader::Guid takes them.
void Writer::Guid(const GUID& g) {
  U32(g.Data1);
  U16(g.Data2);
  U16(g.Data3);
  Put(g.Data4, 8);
}

void Writer::Bstr(BSTR s) {
  if (!s) {
    U32(kNullBstr);
    return;
  }
  const UINT n = SysStringLen(s);
  U32(n);
  Put(s, n * sizeof(OLECHAR));
}

// The length counts code units, not bytes: u"abc" becomes the count 3 and 6 bytes. An empty view
// is written as length 0, not as null, so Reader::Text accepts it.
void Writer::Text(std::u16string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  Put(s.data(), s.size() * sizeof(char16_t));
}

void Writer::Utf8(std::string_view s) {
  // Text past 65535 bytes is cut so that the count and the bytes agree. Without this, 65536 would
  // be written as a count of 0 and the reader would take the text for the next values.
  const size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
  U16(static_cast<uint16_t>(n));
  Put(s.data(), n);
}

void Writer::Request(const RequestHead& h) {
  U64(h.oid);
  Guid(h.iid);
  U16(h.method);
  // Reserved; Reader::Request refuses a request where it is not zero. The whole head takes 8 + 16
  // + 2 + 2 = 28 bytes.
  U16(0);
}

// Fills the space the constructor set aside, so the body is not moved. The result is the writer's
// own buffer, not a copy: it must not be used after the writer is gone. The size is not tested
// here; TooBig answers that.
std::vector<uint8_t>& Writer::Finish(FrameKind kind, uint32_t callId) {
  FrameHeader h;
  h.kind = kind;
  h.length = static_cast<uint32_t>(BodySize());
  h.callId = callId;
  EncodeHeader(h, buf_.data());
  return buf_;
}

// ---- Reader

bool Reader::Fail(const char* reason) {
  if (!reason_) reason_ = reason;
  return false;
}

bool Reader::Take(void* out, size_t n) {
  // All or nothing: a short read consumes no bytes. After a failure even a read that would fit is
  // refused, and the zeroing gives callers defined values, so they can read several fields and
  // test ok() once at the end.
  if (!ok() || left() < n) {
    Fail("truncated values");
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, p_, n);
  p_ += n;
  return true;
}

uint8_t Reader::U8() {
  uint8_t v;
  Take(&v, 1);
  return v;
}
uint16_t Reader::U16() {
  uint16_t v;
  Take(&v, 2);
  return v;
}
uint32_t Reader::U32() {
  uint32_t v;
  Take(&v, 4);
  return v;
}
uint64_t Reader::U64() {
  uint64_t v;
  Take(&v, 8);
  return v;
}
void Reader::Bytes(void* out, size_t n) { Take(out, n); }

GUID Reader::Guid() {
  GUID g;
  g.Data1 = U32();
  g.Data2 = U16();
  g.Data3 = U16();
  Take(g.Data4, 8);
  return g;
}

bool Reader::Bstr(BSTR* out) {
  *out = nullptr;
  const uint32_t n = U32();
  // Needed before n is used: a failed read gives 0, which would pass for an empty string.
  if (!ok()) return false;
  if (n == kNullBstr) return true;
  // Checked before allocating, so a claimed length cannot ask for more memory than the frame backs
  // up. With 10 bytes left, 5 code units pass and 6 are refused. It also means the Take below
  // cannot fail and leak the string.
  if (n > left() / sizeof(OLECHAR)) return Fail("string longer than its frame");
  BSTR s = SysAllocStringLen(nullptr, n);
  if (!s) return Fail("out of memory for a string");
  Take(s, n * sizeof(OLECHAR));
  *out = s;
  return true;
}

bool Reader::Text(std::u16string* out) {
  const uint32_t n = U32();
  if (!ok()) return false;
  // A std::u16string cannot tell null from empty, so null is refused. Testing it before the length
  // gives the failure its proper reason.
  if (n == kNullBstr) return Fail("null where text is required");
  if (n > left() / sizeof(char16_t)) return Fail("string longer than its frame");
  out->resize(n);
  return Take(out->data(), n * sizeof(char16_t));
}

bool Reader::Utf8(std::string* out) {
  const uint16_t n = U16();
  if (!ok()) return false;
  if (n > left()) return Fail("string longer than its frame");
  out->resize(n);
  return Take(out->data(), n);
}

bool Reader::Request(RequestHead* out) {
  out->oid = U64();
  out->iid = Guid();
  out->method = U16();
  // A truncated head reads as 0 here and passes this test; the ok() below catches it. The fields
  // go straight into *out, so after a failure it may be partly filled.
  if (U16() != 0) return Fail("reserved request field set");
  return ok();
}

// ---- object references

bool ValidEndpoint(std::string_view path) {
  // sun_path holds 108 bytes (a path with its terminating zero; an abstract
  // name with its leading zero, which '@' stands for).
  if (path.size() < 2 || path.size() >= 108 || path.find('\0') != std::string_view::npos) return false;
  // A relative path would depend on each process's working directory. The size test above also
  // guarantees that front() has a character to look at.
  return path.front() == '/' || path.front() == '@';
}

// Each kind sends only the fields it needs, and DecodeObjRef must branch the same way. Null takes
// 1 byte, kReceiverObject 1 + 8 + 16 = 25; the other two add the endpoint, and kThirdParty the
// token after it.
void EncodeObjRef(Writer& w, const WireObjRef& ref) {
  w.U8(static_cast<uint8_t>(ref.kind));
  if (ref.kind == RefKind::kNull) return;
  w.U64(ref.oid);
  w.Guid(ref.iid);
  if (ref.kind == RefKind::kSenderObject || ref.kind == RefKind::kThirdParty) w.Utf8(ref.endpoint);
  if (ref.kind == RefKind::kThirdParty) w.U64(ref.token);
}

bool DecodeObjRef(Reader& r, WireObjRef* out) {
  // Decoded into a local, so *out changes only when the whole reference is good.
  WireObjRef ref;
  const uint8_t kind = r.U8();
  if (!r.ok()) return false;
  if (kind > static_cast<uint8_t>(RefKind::kThirdParty)) return r.Fail("unknown object reference kind");
  ref.kind = static_cast<RefKind>(kind);
  if (ref.kind != RefKind::kNull) {
    ref.oid = r.U64();
    ref.iid = r.Guid();
    if (ref.kind == RefKind::kSenderObject || ref.kind == RefKind::kThirdParty) {
      if (!r.Utf8(&ref.endpoint)) return false;
      if (!ValidEndpoint(ref.endpoint)) return r.Fail("bad endpoint in object reference");
    }
    if (ref.kind == RefKind::kThirdParty) ref.token = r.U64();
    if (r.ok() && ref.oid == 0) return r.Fail("object reference without an object");
  }
  if (!r.ok()) return false;
  *out = std::move(ref);
  return true;
}

// ---- VARIANTs

namespace {

// Bytes of the value in the union, for the fixed-size types.
size_t FixedSize(VARTYPE vt) {
  // SIZE_MAX means "no fixed size here". Zero could not serve for that, because VT_EMPTY and
  // VT_NULL are valid types with no value bytes.
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL: return 0;
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
    case VT_R4: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    default: return SIZE_MAX;
  }
}

// A DECIMAL fills the VARIANT's first 16 bytes; its first two (wReserved)
// are the type tag, so bytes 2..15 carry it.
constexpr size_t kDecimalOffset = 2;
constexpr size_t kDecimalBytes = 14;

}  // namespace

bool MarshallableVarType(VARTYPE vt) {
  // The whole tag is compared, so a flag such as VT_ARRAY or VT_BYREF on a known type makes it
  // unknown.
  return FixedSize(vt) != SIZE_MAX || vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN || vt == VT_DECIMAL;
}

bool MarshallableReferentType(VARTYPE base) {
  // VT_DECIMAL is left out because its value overlays the tag and does not start at the union,
  // where referents are stored. VT_EMPTY and VT_NULL have no value to point at.
  return base == VT_VARIANT || (base != VT_DECIMAL && base != VT_EMPTY && base != VT_NULL && MarshallableVarType(base));
}

size_t ReferentSize(VARTYPE base) {
  // Unsupported types also come out as 8, so check the base with MarshallableReferentType first.
  const size_t fixed = FixedSize(base);
  return fixed == SIZE_MAX ? 8 : fixed;
}

// A failure can come after the type tag has been written, so the caller must then discard what the
// writer holds.
HRESULT EncodeVariant(Writer& w, const VARIANT& v, InterfaceCodec* codec, ByRef byRef) {
  const VARTYPE vt = v.vt;
  if (vt & VT_BYREF) {
    const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
    if (byRef != ByRef::kCarryIn || !MarshallableReferentType(base)) return DISP_E_BADVARTYPE;
    if (!v.byref) return E_INVALIDARG;
    // The referent follows with a tag of its own. VT_BYREF|VT_I4 pointing at 7 is sent as 0x4003,
    // 0x0003, then 7 in four bytes.
    w.U16(vt);
    // One level only: a VT_BYREF|VT_VARIANT pointing at another reference
    // is refused here.
    if (base == VT_VARIANT) return EncodeVariant(w, *v.pvarVal, codec, ByRef::kRefuse);
    VARIANT referent;  // borrows the caller's value: nothing in it is freed
    std::memset(&referent, 0, sizeof referent);
    referent.vt = base;
    // Copies only the referent's own size: for VT_I2 the pointer covers 2 bytes, and reading 8
    // would run past them.
    std::memcpy(&referent.llVal, v.byref, ReferentSize(base));
    return EncodeVariant(w, referent, codec, ByRef::kRefuse);
  }
  if (!MarshallableVarType(vt)) return DISP_E_BADVARTYPE;
  w.U16(vt);
  if (vt == VT_BSTR) {
    w.Bstr(v.bstrVal);
  } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    WireObjRef ref;
    // A null pointer goes to the codec too, so without a codec even that gives E_NOTIMPL. Decoding
    // a null reference needs no codec.
    HRESULT hr = codec ? codec->Marshal(v.punkVal, vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &ref) : E_NOTIMPL;
    if (FAILED(hr)) return hr;
    EncodeObjRef(w, ref);
  } else if (vt == VT_DECIMAL) {
    w.Bytes(reinterpret_cast<const uint8_t*>(&v) + kDecimalOffset, kDecimalBytes);
  } else {
    w.Bytes(&v.llVal, FixedSize(vt));
  }
  return S_OK;
}

// *firstFailure must hold a success code before the first call. True means the reader stands at
// the next value, not that *out received one.
bool DecodeVariant(Reader& r, VARIANT* out, InterfaceCodec* codec, HRESULT* firstFailure, VARIANT* referent) {
  // VariantInit frees nothing, so *out must not own a value on entry.
  VariantInit(out);
  const VARTYPE vt = r.U16();
  if (!r.ok()) return false;
  if (vt & VT_BYREF) {
    const VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
    if (!MarshallableReferentType(base)) return r.Fail("bad variant type");
    if (!referent) return r.Fail("by-reference variant where only values may cross");
    // The referent is a value: a reference inside it is malformed.
    if (!DecodeVariant(r, referent, codec, firstFailure, nullptr)) return false;
    if (base != VT_VARIANT && referent->vt != base) {
      // An object the codec could not unmarshal leaves the referent empty
      // (its failure is kept), and *out empty too.
      if (referent->vt == VT_EMPTY && (base == VT_DISPATCH || base == VT_UNKNOWN) && FAILED(*firstFailure)) return true;
      // The mismatched value may own a BSTR or an object; it is freed here because decoding fails.
      VariantClear(referent);
      return r.Fail("by-reference variant pointing at another type");
    }
    out->vt = vt;
    // Points into *referent itself, so that VARIANT must stay where it is while *out is in use.
    out->byref = base == VT_VARIANT ? static_cast<void*>(referent) : static_cast<void*>(&referent->llVal);
    return true;
  }
  if (!MarshallableVarType(vt)) return r.Fail("bad variant type");
  VARIANT v;
  std::memset(&v, 0, sizeof v);  // a narrow value leaves the rest of the union zero
  if (vt == VT_BSTR) {
    if (!r.Bstr(&v.bstrVal)) return false;
  } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    WireObjRef ref;
    // The whole reference is read before the codec is called, so a codec failure leaves the reader
    // at the next value.
    if (!DecodeObjRef(r, &ref)) return false;
    const IID& want = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    // A null reference carries no iid on the wire, so there is nothing to compare.
    if (ref.kind != RefKind::kNull && !IsEqualIID(ref.iid, want)) return r.Fail("variant object of the wrong interface");
    IUnknown* p = nullptr;
    if (ref.kind != RefKind::kNull) {
      HRESULT hr = codec ? codec->Unmarshal(ref, want, &p) : E_NOTIMPL;
      if (FAILED(hr)) {
        if (SUCCEEDED(*firstFailure)) *firstFailure = hr;
        return true;  // *out stays empty
      }
    }
    // A null reference gives a null pointer under its VT_DISPATCH or VT_UNKNOWN tag, unlike a
    // codec failure, which leaves VT_EMPTY.
    v.punkVal = p;
  } else if (vt == VT_DECIMAL) {
    uint8_t bytes[kDecimalBytes];
    r.Bytes(bytes, sizeof bytes);
    // Without this, truncated bytes would read as zeros and pass the checks below as a valid
    // decimal zero.
    if (!r.ok()) return false;
    const uint8_t scale = bytes[0];
    const uint8_t sign = bytes[1];
    // The scale is the number of decimal places: 12345 with scale 2 is 123.45. The sign byte is 0,
    // or 0x80 for negative.
    if (scale > 28 || (sign != 0 && sign != 0x80)) return r.Fail("bad decimal value");
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + kDecimalOffset, bytes, sizeof bytes);
  } else {
    r.Bytes(&v.llVal, FixedSize(vt));
    if (!r.ok()) return false;
  }
  v.vt = vt;
  *out = v;
  return true;
}

// ---- object-reference bytes

std::vector<uint8_t> EncodeObjRefBytes(const ObjRefBytes& ref) {
  Writer w;
  w.U32(kObjRefMagic);
  w.U8(kVersion);
  w.U8(ref.table ? kObjRefFlagTable : 0);
  w.U16(0);
  w.Guid(ref.iid);
  w.U64(ref.oid);
  w.U64(ref.token);
  w.Utf8(ref.endpoint);
  std::vector<uint8_t>& frame = w.Finish(FrameKind::kRequest, 0);
  // These bytes travel without a frame, so the header is dropped, and the rest is copied because
  // the buffer dies with w. An endpoint of 6 bytes gives 42 + 6 = 48.
  return std::vector<uint8_t>(frame.begin() + kHeaderSize, frame.end());
}

bool DecodeObjRefBytes(const uint8_t* data, size_t size, ObjRefBytes* out) {
  if (!data) return false;
  Reader r(data, size);
  ObjRefBytes ref;
  if (r.U32() != kObjRefMagic) return false;
  if (r.U8() != kVersion) return false;
  const uint8_t flags = r.U8();
  // Any bit but the known one is refused: flags of 3 leave 2 after the mask.
  if (flags & ~kObjRefFlagTable) return false;
  ref.table = (flags & kObjRefFlagTable) != 0;
  if (r.U16() != 0) return false;
  ref.iid = r.Guid();
  ref.oid = r.U64();
  ref.token = r.U64();
  // Utf8 fails if any earlier read did, so this one test also covers the unchecked reads of iid,
  // oid and token.
  if (!r.Utf8(&ref.endpoint) || !r.AtEnd()) return false;
  if (!ValidEndpoint(ref.endpoint) || ref.oid == 0 || ref.token == 0) return false;
  *out = std::move(ref);
  return true;
}

}  // namespace tavrik::wire
