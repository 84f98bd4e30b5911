// Fuzz target for what a peer controls on the wire: frame headers, request
// heads, values of every marshalled type (VARIANTs with object references
// inside), object references in calls and the object-reference bytes of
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

constexpr com::ValueType kTypes[] = {
    com::ValueType::kI1,   com::ValueType::kUI1,  com::ValueType::kI2,      com::ValueType::kUI2,
    com::ValueType::kI4,   com::ValueType::kUI4,  com::ValueType::kI8,      com::ValueType::kUI8,
    com::ValueType::kR4,   com::ValueType::kR8,   com::ValueType::kBool,    com::ValueType::kError,
    com::ValueType::kDate, com::ValueType::kCy,   com::ValueType::kBstr,    com::ValueType::kVariant,
    com::ValueType::kIid,  com::ValueType::kInterface,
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
    const com::ValueType t = kTypes[(selector + i) % (sizeof kTypes / sizeof kTypes[0])];
    com::ValueSlot slot;
    const IID& iid = t == com::ValueType::kInterface ? IID_IDispatch : IID_NULL;
    com::DecodeValue(r, t, iid, slot.Storage(t), codec, &failure);
    slot.Free(t);
  }
  r.AtEnd();
  return 0;
}
