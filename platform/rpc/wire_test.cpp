// The wire format: headers and their checks, VARIANT values both ways,
// malformed bodies refused with a reason, and object-reference bytes.

#include "platform/rpc/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace tavrik::wire;

// Lays the header out by hand, with no range checks, so a test can build frames that must be
// refused. The magic is at offset 0, version at 4, kind at 5, flags at 6, body length at 8 and
// call id at 12, the wider fields in the machine's own byte order. The call id is fixed at 77,
// which a test can tell from any value it put in the output beforehand.
std::vector<uint8_t> Header(uint32_t magic, uint8_t version, uint8_t kind, uint16_t flags, uint32_t length) {
  std::vector<uint8_t> h(kHeaderSize);
  std::memcpy(&h[0], &magic, 4);
  h[4] = version;
  h[5] = kind;
  std::memcpy(&h[6], &flags, 2);
  std::memcpy(&h[8], &length, 4);
  const uint32_t callId = 77;
  std::memcpy(&h[12], &callId, 4);
  return h;
}

TEST(WireTest, HeaderChecks) {
  FrameHeader out;
  out.callId = 5;
  const char* reason = nullptr;
  // The limit is inclusive: a length of exactly kMaxBody passes here and kMaxBody + 1 fails below.
  // No body needs to be present, since DecodeHeader looks at the header alone. The temporary
  // vector lives until the whole call is done, so its data() stays valid.
  ASSERT_TRUE(DecodeHeader(Header(kMagic, kVersion, 2, 0, kMaxBody).data(), &out, &reason));
  EXPECT_EQ(out.kind, FrameKind::kReply);
  EXPECT_EQ(out.length, kMaxBody);
  EXPECT_EQ(out.callId, 77u);

  struct Case {
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // Each row spoils one field of a header that otherwise passes, so the reason can only come from
  // that field. The kinds 0 and 5 try both ends of the range.
  const Case cases[] = {
      {Header(0x12345678, kVersion, 1, 0, 0), "bad frame magic"},
      {Header(kMagic, kVersion + 1, 1, 0, 0), "unsupported protocol version"},
      {Header(kMagic, kVersion, 0, 0, 0), "unknown frame kind"},
      {Header(kMagic, kVersion, 5, 0, 0), "unknown frame kind"},
      {Header(kMagic, kVersion, 1, 1, 0), "unknown frame flags"},
      {Header(kMagic, kVersion, 1, 0, kMaxBody + 1), "frame longer than the limit"},
      {Header(kMagic, kVersion, 1, 0, 0xFFFFFFFF), "frame longer than the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    FrameHeader h;
    // The header bytes carry call id 77, so a decoder that wrote its output before finishing its
    // checks would replace this 5.
    h.callId = 5;
    reason = nullptr;
    EXPECT_FALSE(DecodeHeader(c.bytes.data(), &h, &reason));
    EXPECT_STREQ(reason, c.reason);
    EXPECT_EQ(h.callId, 5u);  // untouched
  }

  Writer w;
  w.U32(0xDEADBEEF);
  std::vector<uint8_t>& frame = w.Finish(FrameKind::kRelease, 9);
  // The length in the header counts the body alone: one U32 makes it 4, while the frame is
  // kHeaderSize larger.
  ASSERT_EQ(frame.size(), kHeaderSize + 4);
  ASSERT_TRUE(DecodeHeader(frame.data(), &out, &reason));
  EXPECT_EQ(out.kind, FrameKind::kRelease);
  EXPECT_EQ(out.length, 4u);
  EXPECT_EQ(out.callId, 9u);
}

// Interface pointers stand for themselves: the codec writes the pointer
// value as the object id, and can be told to refuse unmarshalling.
class FakeCodec final : public InterfaceCodec {
 public:
  HRESULT Marshal(IUnknown* p, REFIID iid, WireObjRef* out) override {
    if (!p) {
      *out = WireObjRef{};
      return S_OK;
    }
    // A sender's object needs an absolute or '@' endpoint to get through decoding, so this one has
    // to start with '/'; "run/x" is refused further down.
    out->kind = RefKind::kSenderObject;
    out->oid = reinterpret_cast<uint64_t>(p);
    out->iid = iid;
    out->endpoint = "/run/x";
    return S_OK;
  }
  // Takes no reference on what it returns, and the addresses used in these tests have no object
  // behind them. A decoded object pointer must therefore never be released, nor its VARIANT passed
  // to VariantClear.
  HRESULT Unmarshal(const WireObjRef& ref, REFIID, IUnknown** out) override {
    if (refuse) return refuse;
    *out = reinterpret_cast<IUnknown*>(ref.oid);
    return S_OK;
  }
  // Any value but S_OK (0) makes Unmarshal return it and leave its output unwritten. Marshal
  // ignores it, so a test can encode first and set this before decoding.
  HRESULT refuse = S_OK;
};

// Cuts the header off and copies the rest, so the result no longer depends on the writer. The
// frame kind and call id given to Finish are dropped with the header and don't matter.
std::vector<uint8_t> Body(Writer& w) {
  std::vector<uint8_t>& f = w.Finish(FrameKind::kReply, 1);
  return std::vector<uint8_t>(f.begin() + kHeaderSize, f.end());
}

// All values are written back to back into one body with no separators. A decode that took a byte
// too many or too few would misread the type of the next value, and the final AtEnd catches an
// error in the last one.
TEST(WireTest, VariantsRoundTrip) {
  FakeCodec codec;
  auto* fakeObject = reinterpret_cast<IUnknown*>(uintptr_t{0x1000});
  const char16_t withZero[] = {u'a', 0, u'b'};
  std::vector<VARIANT> values;
  auto add = [&](VARTYPE vt, auto fill) {
    VARIANT v;
    // Clears the whole VARIANT, not just its type, because the comparison below covers all 8 value
    // bytes. For VT_I2, for example, fill sets two of them and the other six must be zero on both
    // sides.
    std::memset(&v, 0, sizeof v);
    v.vt = vt;
    fill(v);
    values.push_back(v);
  };
  add(VT_EMPTY, [](VARIANT&) {});
  add(VT_NULL, [](VARIANT&) {});
  // As a signed byte this is -128. If decoding widened it with its sign, the neighbouring bytes
  // would become 0xFF and the 8-byte comparison would fail.
  add(VT_I1, [](VARIANT& v) { v.bVal = 0x80; });
  add(VT_UI1, [](VARIANT& v) { v.bVal = 0xFE; });
  add(VT_I2, [](VARIANT& v) { v.iVal = -2; });
  add(VT_UI2, [](VARIANT& v) { v.iVal = 0x7FFF; });
  add(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; });
  add(VT_I4, [](VARIANT& v) { v.lVal = -123456; });
  add(VT_UI4, [](VARIANT& v) { v.lVal = 0x7EADBEEF; });
  add(VT_INT, [](VARIANT& v) { v.lVal = 5; });
  add(VT_UINT, [](VARIANT& v) { v.lVal = 6; });
  add(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; });
  add(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; });
  add(VT_R8, [](VARIANT& v) { v.dblVal = -2.25; });
  add(VT_I8, [](VARIANT& v) { v.llVal = -(1LL << 40); });
  add(VT_UI8, [](VARIANT& v) { v.llVal = 1LL << 62; });
  add(VT_CY, [](VARIANT& v) { v.llVal = 12345678; });
  add(VT_DATE, [](VARIANT& v) { v.date = 45000.5; });
  // The vector holds plain copies of the VARIANTs, so this string is not freed with them; the test
  // frees it at its end.
  add(VT_BSTR, [&](VARIANT& v) { v.bstrVal = SysAllocStringLen(withZero, 3); });
  add(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; });
  add(VT_DISPATCH, [&](VARIANT& v) { v.punkVal = fakeObject; });
  add(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; });
  add(VT_DECIMAL, [](VARIANT& v) {
    // A DECIMAL covers the VARIANT from its first byte and shares the type field in bytes 0 and 1.
    // The fill starts at byte 2 so that vt survives; bytes 4 to 15 hold the 96-bit number.
    auto* b = reinterpret_cast<uint8_t*>(&v);
    b[2] = 4;     // scale
    b[3] = 0x80;  // sign
    std::memset(b + 4, 0x11, 12);
  });

  Writer w;
  for (const VARIANT& v : values) ASSERT_EQ(EncodeVariant(w, v, &codec), S_OK) << v.vt;
  std::vector<uint8_t> body = Body(w);
  Reader r(body.data(), body.size());
  for (const VARIANT& v : values) {
    SCOPED_TRACE(v.vt);
    VARIANT got;
    HRESULT failure = S_OK;
    ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure)) << r.reason();
    EXPECT_EQ(failure, S_OK);
    ASSERT_EQ(got.vt, v.vt);
    if (v.vt == VT_BSTR) {
      // A null BSTR has to come back null, not as an allocated empty string, so this is checked
      // apart from the text. The views have explicit lengths and so compare past the zero inside
      // "a\0b".
      EXPECT_EQ(got.bstrVal == nullptr, v.bstrVal == nullptr);
      EXPECT_EQ(BstrView(got.bstrVal), BstrView(v.bstrVal));
      SysFreeString(got.bstrVal);
    } else if (v.vt == VT_DECIMAL) {
      EXPECT_EQ(std::memcmp(&got, &v, 16), 0);
    } else {
      // For VT_EMPTY and VT_NULL this also requires the decoder to clear the value field, as
      // nothing on the sending side filled it.
      EXPECT_EQ(std::memcmp(&got.llVal, &v.llVal, 8), 0);
    }
  }
  EXPECT_TRUE(r.AtEnd());
  // Index 18 is the VT_BSTR entry with text, counting from VT_EMPTY at 0. Adding a value ahead of
  // it moves the index. No other entry owns memory: the second string is null and the object is
  // fake.
  SysFreeString(values[18].bstrVal);
}

TEST(WireTest, UnmarshallableVariantsAreRefused) {
  for (VARTYPE vt : {VARTYPE(VT_BYREF | VT_I4), VARTYPE(VT_ARRAY | VT_I4), VARTYPE(VT_SAFEARRAY),
                     VARTYPE(36) /* VT_RECORD */, VARTYPE(VT_VARIANT), VARTYPE(VT_LPSTR)}) {
    SCOPED_TRACE(vt);
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    Writer w;
    // Without a fourth argument EncodeVariant does not carry references, so VT_BYREF | VT_I4 is
    // refused here although the next test but one sends it. The null codec shows that the refusal
    // needs none.
    EXPECT_EQ(EncodeVariant(w, v, nullptr), DISP_E_BADVARTYPE);
  }
}

// A codec failure on the receiving side is not the sender's fault: the
// value is empty, the failure is kept, and the values after it still decode.
TEST(WireTest, UnmarshalFailureKeepsDecoding) {
  FakeCodec codec;
  Writer w;
  VARIANT obj;
  VariantInit(&obj);
  obj.vt = VT_UNKNOWN;
  obj.punkVal = reinterpret_cast<IUnknown*>(uintptr_t{0x2000});
  VARIANT num;
  VariantInit(&num);
  num.vt = VT_I4;
  num.lVal = 42;
  ASSERT_EQ(EncodeVariant(w, obj, &codec), S_OK);
  // The object goes in twice so that decoding can fail twice with different codes, which shows
  // which of them is kept.
  ASSERT_EQ(EncodeVariant(w, obj, &codec), S_OK);
  ASSERT_EQ(EncodeVariant(w, num, &codec), S_OK);
  std::vector<uint8_t> body = Body(w);
  Reader r(body.data(), body.size());
  HRESULT failure = S_OK;
  VARIANT got;
  codec.refuse = REGDB_E_IIDNOTREG;
  // Decoding returns true because the bytes themselves were well formed and have been consumed;
  // the codec's error travels only through failure. A caller has to check both.
  ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure));
  EXPECT_EQ(got.vt, VT_EMPTY);
  codec.refuse = E_NOINTERFACE;
  ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure));
  EXPECT_EQ(failure, REGDB_E_IIDNOTREG);  // the first one is kept
  ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure));
  EXPECT_EQ(got.lVal, 42);
  EXPECT_TRUE(r.AtEnd());
}

// A by-reference VARIANT that goes in crosses as the value it points at;
// the receiver's VARIANT has the same type and points at a copy of its own.
TEST(WireTest, ByReferenceVariantsCrossAsTheirValueWhereCarried) {
  FakeCodec codec;
  auto* fakeObject = reinterpret_cast<IUnknown*>(uintptr_t{0x3000});
  // What the sender's references point at.
  const char16_t withZero[] = {u'a', 0, u'b'};
  BSTR text = SysAllocStringLen(withZero, 3);
  LONG number = -7;
  SHORT small = 300;
  DOUBLE real = 2.5;
  VARIANT_BOOL flag = VARIANT_TRUE;
  LONGLONG big = -(1LL << 50);
  // The reference is to a pointer, not to the object, so both object cases need a variable of
  // their own whose address can be taken.
  IUnknown* object = fakeObject;
  IDispatch* nothing = nullptr;
  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BSTR;
  inner.bstrVal = text;  // borrowed: `text` frees it
  VARIANT empty;
  VariantInit(&empty);

  struct Case {
    const char* what;
    VARTYPE vt;
    void* pointer;
  };
  const Case cases[] = {
      {"long", VT_BYREF | VT_I4, &number},
      {"short", VT_BYREF | VT_I2, &small},
      {"double", VT_BYREF | VT_R8, &real},
      {"boolean", VT_BYREF | VT_BOOL, &flag},
      {"64-bit", VT_BYREF | VT_I8, &big},
      {"string with a zero", VT_BYREF | VT_BSTR, &text},
      {"object", VT_BYREF | VT_UNKNOWN, &object},
      {"null object", VT_BYREF | VT_DISPATCH, &nothing},
      {"variant holding a string", VT_BYREF | VT_VARIANT, &inner},
      {"variant holding nothing", VT_BYREF | VT_VARIANT, &empty},
  };
  Writer w;
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.byref = c.pointer;
    ASSERT_EQ(EncodeVariant(w, v, &codec, ByRef::kCarryIn), S_OK) << c.what;
  }
  std::vector<uint8_t> body = Body(w);
  Reader r(body.data(), body.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the reference bit to get the type pointed at: 0x4003 for VT_BYREF | VT_I4 becomes 3,
    // VT_I4.
    const VARTYPE base = static_cast<VARTYPE>(c.vt & ~VT_BYREF);
    // After decoding, got points into referent, so referent must outlive it and stay at the same
    // address. Both start uninitialized, which means the decoder has to set them in full.
    VARIANT got, referent;
    HRESULT failure = S_OK;
    ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure, &referent)) << r.reason();
    EXPECT_EQ(failure, S_OK);
    ASSERT_EQ(got.vt, c.vt);
    if (base == VT_VARIANT) {
      // A VT_VARIANT reference points at the whole referent. For other types it points at the
      // referent's value field, as a callee expects a bare LONG or BSTR there and not a VARIANT
      // around it.
      ASSERT_EQ(got.pvarVal, &referent);
      const VARIANT& sent = *static_cast<const VARIANT*>(c.pointer);
      ASSERT_EQ(referent.vt, sent.vt);
      if (sent.vt == VT_BSTR) {
        EXPECT_NE(referent.bstrVal, sent.bstrVal) << "a copy of its own";
        EXPECT_EQ(BstrView(referent.bstrVal), BstrView(sent.bstrVal));
      }
    } else {
      ASSERT_EQ(got.byref, static_cast<void*>(&referent.llVal));
      ASSERT_EQ(referent.vt, base);
      if (base == VT_BSTR) {
        EXPECT_NE(*got.pbstrVal, text) << "a copy of its own";
        EXPECT_EQ(BstrView(*got.pbstrVal), std::u16string_view(withZero, 3));
      } else {
        // c.pointer is the address of a bare variable, so only the size of its type may be
        // compared. Reading 8 bytes from the SHORT, for instance, would run past its end. For
        // objects this compares the pointer values.
        EXPECT_EQ(std::memcmp(got.byref, c.pointer, ReferentSize(base)), 0);
      }
    }
    // Clearing the reference frees nothing; the referent holds the value.
    EXPECT_EQ(VariantClear(&got), S_OK);
    if (referent.vt == VT_UNKNOWN) referent.vt = VT_EMPTY;  // the fake object is not one to release
    EXPECT_EQ(VariantClear(&referent), S_OK);
  }
  EXPECT_TRUE(r.AtEnd());

  // Where a value may come back, or the reference is not one to follow,
  // the sender refuses it before anything is written.
  uint8_t decimal[16] = {};
  VARIANT nested;
  VariantInit(&nested);
  nested.vt = VT_BYREF | VT_I4;
  nested.plVal = &number;
  struct Refused {
    const char* what;
    VARTYPE vt;
    void* pointer;
    ByRef byRef;
    HRESULT hr;
  };
  // A missing pointer gives E_INVALIDARG, while a type that cannot cross gives DISP_E_BADVARTYPE.
  // The rows for bad types all have a valid pointer, so their result can't be due to a null one.
  const Refused refused[] = {
      {"not carried", VT_BYREF | VT_I4, &number, ByRef::kRefuse, DISP_E_BADVARTYPE},
      {"null pointer", VT_BYREF | VT_I4, nullptr, ByRef::kCarryIn, E_INVALIDARG},
      {"null variant pointer", VT_BYREF | VT_VARIANT, nullptr, ByRef::kCarryIn, E_INVALIDARG},
      {"reference to a reference", VT_BYREF | VT_VARIANT, &nested, ByRef::kCarryIn, DISP_E_BADVARTYPE},
      {"decimal", VT_BYREF | VT_DECIMAL, decimal, ByRef::kCarryIn, DISP_E_BADVARTYPE},
      {"empty", VT_BYREF | VT_EMPTY, &number, ByRef::kCarryIn, DISP_E_BADVARTYPE},
      {"null", VT_BYREF | VT_NULL, &number, ByRef::kCarryIn, DISP_E_BADVARTYPE},
      {"array", VT_BYREF | VT_ARRAY | VT_I4, &number, ByRef::kCarryIn, DISP_E_BADVARTYPE},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.what);
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    v.byref = c.pointer;
    Writer one;
    EXPECT_EQ(EncodeVariant(one, v, &codec, c.byRef), c.hr);
  }
  // Freed last because inner and the string case borrow it throughout the test.
  SysFreeString(text);
}

// What a peer sends as a by-reference VARIANT is checked like any value: a
// referent of another type, a reference inside a reference, a truncated
// referent or one where no reference may come are refused with a reason,
// and whatever was made on the way is freed (the sanitizer build checks).
TEST(WireTest, MalformedByReferenceVariantsAreRefusedCleanly) {
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    bool referentGiven;
    const char* reason;
  };
  // Types are two bytes, low byte first. In the first row {3, 0x40} is 0x4003, a reference to
  // VT_I4, but the referent then announces type 2, VT_I2. In the third, 0x400C refers to a VARIANT
  // that is itself 0x4003. The truncated string announces length 5 with a single character
  // following.
  const Case cases[] = {
      {"long pointing at a short", bytes({3, 0x40, 2, 0, 1, 0}), true,
       "by-reference variant pointing at another type"},
      {"long pointing at a string", bytes({3, 0x40, 8, 0, 1, 0, 0, 0, 'x', 0}), true,
       "by-reference variant pointing at another type"},
      {"reference inside a reference", bytes({12, 0x40, 3, 0x40, 3, 0, 1, 0, 0, 0}), true,
       "by-reference variant where only values may cross"},
      {"string pointing at a truncated string", bytes({8, 0x40, 8, 0, 5, 0, 0, 0, 'a', 0}), true,
       "string longer than its frame"},
      {"long without its value", bytes({3, 0x40}), true, "truncated values"},
      {"decimal", bytes({14, 0x40, 14, 0}), true, "bad variant type"},
      {"empty", bytes({0, 0x40, 0, 0}), true, "bad variant type"},
      {"array", bytes({3, 0x60, 3, 0, 1, 0, 0, 0}), true, "bad variant type"},
      {"object pointing at nothing", bytes({13, 0x40, 0, 0}), true, "by-reference variant pointing at another type"},
      {"where no reference may come", bytes({3, 0x40, 3, 0, 1, 0, 0, 0}), false,
       "by-reference variant where only values may cross"},
  };
  FakeCodec codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.body.data(), c.body.size());
    VARIANT v, referent;
    // Set beforehand because a row that passes no referent never hands this one to the decoder,
    // yet its type is checked below. v is left unset, so its check shows that the decoder empties
    // it even on failure.
    VariantInit(&referent);
    HRESULT failure = S_OK;
    EXPECT_FALSE(DecodeVariant(r, &v, &codec, &failure, c.referentGiven ? &referent : nullptr));
    EXPECT_STREQ(r.reason(), c.reason);
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(referent.vt, VT_EMPTY) << "nothing left to free";
  }

  // An object the receiver cannot unmarshal is not the sender's fault: the
  // value is empty, the failure kept, and decoding goes on.
  Writer w;
  IUnknown* object = reinterpret_cast<IUnknown*>(uintptr_t{0x4000});
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_DISPATCH;
  v.ppunkVal = &object;
  ASSERT_EQ(EncodeVariant(w, v, &codec, ByRef::kCarryIn), S_OK);
  // A marker after the VARIANT. Reading 7 back shows that the refused object was consumed exactly,
  // with the reader left at the next value.
  w.U8(7);
  std::vector<uint8_t> body = Body(w);
  Reader r(body.data(), body.size());
  codec.refuse = REGDB_E_IIDNOTREG;
  VARIANT got, referent;
  HRESULT failure = S_OK;
  ASSERT_TRUE(DecodeVariant(r, &got, &codec, &failure, &referent)) << r.reason();
  EXPECT_EQ(failure, REGDB_E_IIDNOTREG);
  EXPECT_EQ(got.vt, VT_EMPTY);
  EXPECT_EQ(referent.vt, VT_EMPTY);
  EXPECT_EQ(r.U8(), 7);
  EXPECT_TRUE(r.AtEnd());
}

TEST(WireTest, MalformedBodiesNameTheirFault) {
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* reason;
  };
  // The type is checked before the question of references: 0x4003 is a known type and gets the
  // by-reference reason, while 0x4000, a reference to VT_EMPTY, is a bad type. Length 0xFFFFFFFE
  // fails for the same reason as length 5 with two bytes left. A decimal scale may be at most 28,
  // so 29 is the first one refused.
  const Case cases[] = {
      {"empty", {}, "truncated values"},
      {"half a type", bytes({3}), "truncated values"},
      {"unknown type", bytes({0xFF, 0xFF}), "bad variant type"},
      {"by reference", bytes({3, 0x40, 3, 0, 1, 2, 3, 4}), "by-reference variant where only values may cross"},
      {"by reference to nothing", bytes({0, 0x40, 0, 0}), "bad variant type"},
      {"array", bytes({3, 0x20}), "bad variant type"},
      {"short long", bytes({3, 0, 1, 2}), "truncated values"},
      {"string longer than frame", bytes({8, 0, 5, 0, 0, 0, 'a', 0}), "string longer than its frame"},
      {"huge string", bytes({8, 0, 0xFE, 0xFF, 0xFF, 0xFF}), "string longer than its frame"},
      {"decimal scale", bytes({14, 0, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "bad decimal value"},
      {"decimal sign", bytes({14, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "bad decimal value"},
      {"reference kind", bytes({13, 0, 9}), "unknown object reference kind"},
      {"trailing", bytes({3, 0, 1, 0, 0, 0, 9}), "trailing bytes after the values"},
  };
  FakeCodec codec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(c.body.data(), c.body.size());
    VARIANT v;
    HRESULT failure = S_OK;
    // Only the "trailing" row gets in here: its VT_I4 decodes as 1 and the byte 9 is left over.
    // AtEnd then both returns false and records the reason, so it must run before reason() is read
    // below.
    if (DecodeVariant(r, &v, &codec, &failure)) {
      EXPECT_EQ(v.vt, VT_I4);
      EXPECT_FALSE(r.AtEnd());
    }
    EXPECT_STREQ(r.reason(), c.reason);
  }

  // Object references inside a VARIANT: the right interface, an object id,
  // a usable endpoint.
  struct RefCase {
    const char* what;
    WireObjRef ref;
    VARTYPE vt;
    const char* reason;
  };
  // The interface must match the VARIANT's type: IID_IUnknown for VT_UNKNOWN, IID_IDispatch for
  // VT_DISPATCH. Each row breaks one rule and keeps the others, so the reason is unambiguous.
  const RefCase refs[] = {
      {"wrong interface", {RefKind::kSenderObject, 5, IID_IDispatch, "/e", 0}, VT_UNKNOWN,
       "variant object of the wrong interface"},
      {"no object", {RefKind::kReceiverObject, 0, IID_IUnknown, "", 0}, VT_UNKNOWN, "object reference without an object"},
      {"relative endpoint", {RefKind::kSenderObject, 5, IID_IUnknown, "run/x", 0}, VT_UNKNOWN,
       "bad endpoint in object reference"},
      {"no endpoint", {RefKind::kThirdParty, 5, IID_IDispatch, "", 1}, VT_DISPATCH,
       "bad endpoint in object reference"},
  };
  for (const RefCase& c : refs) {
    SCOPED_TRACE(c.what);
    Writer w;
    // Writes the type and the reference by hand, because EncodeVariant would ask the codec for the
    // reference and FakeCodec makes only well-formed ones.
    w.U16(c.vt);
    EncodeObjRef(w, c.ref);
    std::vector<uint8_t> body = Body(w);
    Reader r(body.data(), body.size());
    VARIANT v;
    HRESULT failure = S_OK;
    EXPECT_FALSE(DecodeVariant(r, &v, &codec, &failure));
    EXPECT_STREQ(r.reason(), c.reason);
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

TEST(WireTest, ValidEndpoints) {
  // The longest accepted endpoint has 107 characters, the slash included; 108 is too long. A
  // prefix with nothing after it is refused. The last row gives its length explicitly, since a
  // plain literal would end at the zero and become the valid-looking "@a".
  const struct {
    std::string endpoint;
    bool valid;
  } cases[] = {
      {"/run/tavrik/com-1-2-abc", true}, {"@tavrik/com-1-2-abc", true}, {"/" + std::string(106, 'x'), true},
      {"/" + std::string(107, 'x'), false}, {"relative", false}, {"", false}, {"@", false}, {"/", false},
      {std::string("@a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidEndpoint(c.endpoint), c.valid) << c.endpoint;
}

TEST(WireTest, ObjRefBytes) {
  ObjRefBytes ref;
  ref.iid = IID_IDispatch;
  // The two numbers differ so that swapping them in either direction would show.
  ref.oid = 12;
  ref.token = 34;
  ref.table = true;
  ref.endpoint = "/tmp/root/run/com-1-2-abc";
  const std::vector<uint8_t> bytes = EncodeObjRefBytes(ref);
  ObjRefBytes got;
  ASSERT_TRUE(DecodeObjRefBytes(bytes.data(), bytes.size(), &got));
  EXPECT_EQ(got.iid, ref.iid);
  EXPECT_EQ(got.oid, 12u);
  EXPECT_EQ(got.token, 34u);
  EXPECT_TRUE(got.table);
  EXPECT_EQ(got.endpoint, ref.endpoint);

  // Every truncation, a byte too many, and each field spoilt in turn.
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeObjRefBytes(bytes.data(), n, &got)) << n;
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(DecodeObjRefBytes(longer.data(), longer.size(), &got));
  // With no data at all the size has to be checked before the first read.
  EXPECT_FALSE(DecodeObjRefBytes(nullptr, 0, &got));
  struct Spoil {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // Offsets into the encoded bytes: the magic starts at 0, followed by the version at 4, the flags
  // at 5 and a reserved byte at 6 that must be zero.
  const Spoil spoils[] = {{"magic", 0, 0}, {"version", 4, 9}, {"flags", 5, 2}, {"reserved", 6, 1}};
  for (const Spoil& s : spoils) {
    SCOPED_TRACE(s.what);
    std::vector<uint8_t> b = bytes;
    b[s.offset] = s.value;
    EXPECT_FALSE(DecodeObjRefBytes(b.data(), b.size(), &got));
  }
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. EncodeObjRefBytes writes these bad values without complaint, so the refusal is
  // left to decoding. The last endpoint has 121 characters, over the limit of 107.
  for (auto spoil : {+[](ObjRefBytes& r) { r.oid = 0; }, +[](ObjRefBytes& r) { r.token = 0; },
                     +[](ObjRefBytes& r) { r.endpoint = "relative"; },
                     +[](ObjRefBytes& r) { r.endpoint = "/" + std::string(120, 'x'); }}) {
    ObjRefBytes bad = ref;
    spoil(bad);
    const std::vector<uint8_t> b = EncodeObjRefBytes(bad);
    EXPECT_FALSE(DecodeObjRefBytes(b.data(), b.size(), &got));
  }
  // Every failed decode above wrote to the same got. One that cleared it first, or stored the
  // spoilt oid of 0 before refusing it, would show here.
  EXPECT_EQ(got.oid, 12u);  // untouched by every failure
}

}  // namespace
