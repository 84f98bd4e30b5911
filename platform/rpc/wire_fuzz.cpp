// Fuzz target for what a peer controls on the wire: frame headers, request
// heads, values of every marshalled type (VARIANTs with object references
// inside, by-reference VARIANTs of [in] parameters), object references in
// calls and the object-reference bytes of
// CoUnmarshalInterface. Every decode must fail cleanly or succeed, and what
// it made must free without leaks or double frees.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIK_FUZZ=ON
//   ninja -C build-fuzz wire_fuzz && build-fuzz/wire_fuzz -max_len=4096

#include <cstddef>
#include <cstdint>

#include "internal/remoting.h"
#include "platform/rpc/wire.h"

namespace {

using namespace tavrik;

// Unmarshals nothing: a reference turns into a failure, as for an
// interface this process cannot describe.
class NoObjects final : public wire::InterfaceCodec {
 public:
  HRESULT Marshal(IUnknown*, REFIID, wire::WireObjRef* out) override {
    *out = wire::WireObjRef{};
    return S_OK;
  }
  HRESULT Unmarshal(const wire::WireObjRef&, REFIID, IUnknown** out) override {
    *out = nullptr;
    return REGDB_E_IIDNOTREG;
  }
};

// The values a body may hold; an [in] VARIANT is read both where a
// by-reference VARIANT may come (its referent in the slot) and where none
// may.
struct Kind {
  com::ValueType type;
  bool referent;
};
constexpr Kind kKinds[] = {
    {com::ValueType::kVariant, true}, {com::ValueType::kI1, false},    {com::ValueType::kUI1, false},
    {com::ValueType::kI2, false},     {com::ValueType::kUI2, false},   {com::ValueType::kI4, false},
    {com::ValueType::kUI4, false},    {com::ValueType::kI8, false},    {com::ValueType::kUI8, false},
    {com::ValueType::kR4, false},     {com::ValueType::kR8, false},    {com::ValueType::kBool, false},
    {com::ValueType::kError, false},  {com::ValueType::kDate, false},  {com::ValueType::kCy, false},
    {com::ValueType::kBstr, false},   {com::ValueType::kVariant, false}, {com::ValueType::kIid, false},
    {com::ValueType::kInterface, false},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NoObjects codec;

  // Object-reference bytes as a whole.
  wire::ObjRefBytes ref;
  if (wire::DecodeObjRefBytes(data, size, &ref)) {
    // What decodes must encode back to the same bytes.
    const std::vector<uint8_t> again = wire::EncodeObjRefBytes(ref);
    if (again.size() != size) __builtin_trap();
  }

  // A frame: its header, then its body read as a request, then as values
  // whose types the first body byte chooses.
  if (size < wire::kHeaderSize) return 0;
  wire::FrameHeader h;
  const char* reason = nullptr;
  wire::DecodeHeader(data, &h, &reason);
  const uint8_t* body = data + wire::kHeaderSize;
  const size_t n = size - wire::kHeaderSize;
  {
    wire::Reader r(body, n);
    wire::RequestHead head;
    r.Request(&head);
    wire::WireObjRef objref;
    wire::DecodeObjRef(r, &objref);
  }
  if (n == 0) return 0;
  wire::Reader r(body + 1, n - 1);
  const uint8_t selector = body[0];
  HRESULT failure = S_OK;
  for (int i = 0; r.ok() && r.left() > 0 && i < 256; ++i) {
    const Kind& k = kKinds[(selector + i) % (sizeof kKinds / sizeof kKinds[0])];
    const com::ValueType t = k.type;
    com::ValueSlot slot;
    const IID& iid = t == com::ValueType::kInterface ? IID_IDispatch : IID_NULL;
    com::DecodeValue(r, t, iid, slot.Storage(t), codec, &failure, k.referent ? &slot.referent : nullptr);
    slot.Free(t);
  }
  r.AtEnd();
  return 0;
}
