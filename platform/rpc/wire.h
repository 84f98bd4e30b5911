// The remoting wire format: frames, the values inside them (scalars, BSTRs,
// VARIANTs, object references) and the object-reference bytes that
// CoMarshalInterface hands out. Pure encoding and decoding, no sockets.
//
// Compatibility: this is the one protocol between our processes; both ends
// of a connection are built from this file. Everything is little-endian.
// A frame is a 16-byte header
//
//   magic u32 "TVRK" | version u8 | kind u8 | flags u16 (0) | length u32 | call id u32
//
// followed by `length` bytes of body, at most kMaxBody. Decoding never
// trusts a field: every length is checked against what is left, every kind
// and variant type against the known ones, and a failure names its reason
// (the connection that sent it is dropped with that reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/variant.h"

namespace tavrik::wire {

// ---- frames
constexpr uint32_t kMagic = 0x4B525654;  // "TVRK" as bytes on the wire
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr uint32_t kMaxBody = 16u << 20;

enum class FrameKind : uint8_t {
  kRequest = 1,  // body: RequestHead, then the method's [in] values; answered by a kReply of the same call id
  kReply = 2,    // body: HRESULT i32, then the method's [out] values
  kRelease = 3,  // body: count u32, then count × (oid u64, references u32); no answer
  // body: count u32, then count × oid u64: the sender has cut these objects
  // off (CoDisconnectObject); calls on them fail from now on. No answer.
  kDisconnect = 4,
};

struct FrameHeader {
  FrameKind kind = FrameKind::kRequest;
  uint32_t length = 0;
  uint32_t callId = 0;
};

// Checks and decodes the kHeaderSize bytes at p. On failure *reason says
// what was wrong (for the log line) and *out is untouched.
bool DecodeHeader(const uint8_t* p, FrameHeader* out, const char** reason);
void EncodeHeader(const FrameHeader& h, uint8_t* p);

// What a request is addressed to.
struct RequestHead {
  uint64_t oid = 0;  // the object, as its exporter numbered it
  IID iid = IID_NULL;  // the interface the call goes through
  uint16_t method = 0;  // the vtable slot, or one of the kMethod* below
};
// Requests that are not vtable calls. Slots 1 and 2 (AddRef, Release) never
// travel: references are counted locally and given back by kRelease frames.
constexpr uint16_t kMethodQueryInterface = 0;   // [in] IID -> [out] object reference
constexpr uint16_t kMethodClaim = 0xFFF0;       // [in] token u64: take the references a token holds
constexpr uint16_t kMethodTransfer = 0xFFF1;    // -> [out] token u64 holding one reference, for a third process

// ---- building a body
// A frame under construction: space for the header, then the body.
class Writer {
 public:
  // Room for a call's usual frame from the start, so that building one
  // costs one allocation rather than one per doubling.
  Writer() {
    buf_.reserve(kInitialCapacity);
    buf_.resize(kHeaderSize);
  }
  void U8(uint8_t v) { buf_.push_back(v); }
  void U16(uint16_t v) { Put(&v, 2); }
  void U32(uint32_t v) { Put(&v, 4); }
  void U64(uint64_t v) { Put(&v, 8); }
  void I32(int32_t v) { Put(&v, 4); }
  void Guid(const GUID& g);
  void Bytes(const void* p, size_t n) { Put(p, n); }
  // A BSTR: u32 length in code units (0xFFFFFFFF for a null BSTR), then the
  // code units, embedded zeros included.
  void Bstr(BSTR s);
  // A zero-terminated UTF-16 string, sent as a non-null BSTR.
  void Text(std::u16string_view s);
  // UTF-8 text up to 64 KiB: u16 length, then the bytes.
  void Utf8(std::string_view s);
  void Request(const RequestHead& h);

  size_t BodySize() const { return buf_.size() - kHeaderSize; }
  bool TooBig() const { return BodySize() > kMaxBody; }
  // Writes the header and hands out the whole frame.
  std::vector<uint8_t>& Finish(FrameKind kind, uint32_t callId);

 private:
  static constexpr size_t kInitialCapacity = 256;
  void Put(const void* p, size_t n);
  std::vector<uint8_t> buf_;
};

// ---- reading a body
// Reads from [p, end); the first failure sticks (later reads answer zeros)
// and keeps its reason.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  GUID Guid();
  void Bytes(void* out, size_t n);
  // A BSTR as Writer::Bstr wrote it, allocated with SysAllocStringLen (the
  // caller owns it). False (and a reason) when malformed or out of memory.
  bool Bstr(BSTR* out);
  bool Text(std::u16string* out);
  bool Utf8(std::string* out);
  bool Request(RequestHead* out);

  // Sets the failure (if none is set yet); returns false for chaining.
  bool Fail(const char* reason);
  bool ok() const { return reason_ == nullptr; }
  const char* reason() const { return reason_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  // The body must be read to its end: trailing bytes are a fault too.
  bool AtEnd() {
    if (ok() && p_ != end_) Fail("trailing bytes after the values");
    return ok();
  }

 private:
  bool Take(void* out, size_t n);
  const uint8_t* p_;
  const uint8_t* end_;
  const char* reason_ = nullptr;
};

// ---- object references inside a call
// How the sender of a reference relates to the object:
enum class RefKind : uint8_t {
  kNull = 0,            // a null interface pointer
  kSenderObject = 1,    // the sender exports it and has counted one reference for the receiver
  kReceiverObject = 2,  // the receiver's own object coming home; no reference changes hands
  kThirdParty = 3,      // a third apartment exports it; `token` holds the receiver's reference there
};

struct WireObjRef {
  RefKind kind = RefKind::kNull;
  uint64_t oid = 0;
  IID iid = IID_NULL;
  std::string endpoint;  // the exporter's endpoint (kSenderObject, kThirdParty)
  uint64_t token = 0;    // kThirdParty
};

void EncodeObjRef(Writer& w, const WireObjRef& ref);
bool DecodeObjRef(Reader& r, WireObjRef* out);

// An endpoint is an absolute socket path, or '@' and a name in the abstract
// socket namespace, that fits in sockaddr_un.
bool ValidEndpoint(std::string_view path);

// ---- VARIANTs
// Interface pointers inside values are turned into references and back by
// the remoting layer, through this.
class InterfaceCodec {
 public:
  // Makes a reference for p as interface iid (p may be null).
  virtual HRESULT Marshal(IUnknown* p, REFIID iid, WireObjRef* out) = 0;
  // Makes an interface pointer (one reference, the caller's) from ref.
  // A failure that is not the peer's fault (an interface this process
  // cannot describe) is returned, and decoding goes on.
  virtual HRESULT Unmarshal(const WireObjRef& ref, REFIID iid, IUnknown** out) = 0;

 protected:
  ~InterfaceCodec() = default;
};

// Whether a VARIANT type can cross (by value, no VT_BYREF, no arrays).
bool MarshallableVarType(VARTYPE vt);
// Whether VT_BYREF|base can cross as a value that travels one way, to the
// callee: a marshallable type other than VT_EMPTY, VT_NULL and VT_DECIMAL,
// or VT_VARIANT (which must then point at a VARIANT by value).
bool MarshallableReferentType(VARTYPE base);
// The bytes a VT_BYREF|base VARIANT points at, for such a base other than
// VT_VARIANT (a BSTR or an interface pointer counts as 8).
size_t ReferentSize(VARTYPE base);

// How a VARIANT holding VT_BYREF is treated. Such a VARIANT can cross only
// where the value goes one way, as an [in] parameter: the value it points
// at is sent, and the receiver gets a VARIANT of the same VT_BYREF type
// pointing at a copy of its own. Anywhere else (results, [out] and
// [in, out] values) it is refused.
//
// On the wire: vt u16 (with VT_BYREF), then the referent as a VARIANT by
// value, whose own type is `base` (any by-value type when base is
// VT_VARIANT).
enum class ByRef : uint8_t { kRefuse, kCarryIn };

// DISP_E_BADVARTYPE for a type that cannot cross (and for VT_BYREF unless
// byRef is kCarryIn); E_INVALIDARG for a by-reference VARIANT whose
// pointer is null; a failure of the codec is returned as it is.
HRESULT EncodeVariant(Writer& w, const VARIANT& v, InterfaceCodec* codec, ByRef byRef = ByRef::kRefuse);
// Decodes into *out (VariantInit'ed first; the caller owns what it holds).
// False with r's reason when malformed. A codec failure leaves *out empty,
// is kept in *firstFailure (if none is there yet) and decoding goes on.
//
// A by-reference VARIANT is decoded only when `referent` is given (else it
// is malformed): its value goes into *referent (VariantInit'ed first), and
// *out points into *referent. The caller owns what *referent holds and
// frees it with VariantClear once *out is no longer used; VariantClear on
// *out frees nothing.
bool DecodeVariant(Reader& r, VARIANT* out, InterfaceCodec* codec, HRESULT* firstFailure,
                   VARIANT* referent = nullptr);

// ---- object-reference bytes (CoMarshalInterface)
// magic u32 "TVOR" | version u8 | flags u8 | reserved u16 (0) | iid |
// oid u64 | token u64 | endpoint (u16 length + UTF-8 bytes)
constexpr uint32_t kObjRefMagic = 0x524F5654;  // "TVOR"
constexpr uint8_t kObjRefFlagTable = 0x1;      // table-marshalled: any number of unmarshals

struct ObjRefBytes {
  IID iid = IID_NULL;
  uint64_t oid = 0;
  uint64_t token = 0;
  bool table = false;
  std::string endpoint;
};

std::vector<uint8_t> EncodeObjRefBytes(const ObjRefBytes& ref);
// False on anything malformed (wrong magic or version, unknown flags,
// a bad endpoint, trailing bytes); *out is then untouched.
bool DecodeObjRefBytes(const uint8_t* data, size_t size, ObjRefBytes* out);

}  // namespace tavrik::wire
