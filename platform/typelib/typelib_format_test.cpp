// The stored format: writer -> reader round trip, and the reader's answer to
// every kind of damage (table of byte-level and model-level faults, every
// truncation, random byte flips).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "platform/base/utf.h"
#include "platform/typelib/typelib.h"
#include "platform/typelib/typelib_format.h"
#include "platform/typelib/typelib_reader.h"
#include "testing/typelib_testing.h"
#include "platform/typelib/typelib_writer.h"

namespace tlb {
namespace {

using namespace format;
using testing::SampleModel;

// Checks the stored type-library format from both sides: a model must survive writing and reading
// unchanged, and damaged input must be refused with the right error and cleared outputs. Round
// trips go through WriteTypeLib and ReadTypeLib and are compared field by field. Damage enters in
// two places: the Patch helpers decode a record inside written bytes, change it and encode it
// back, while other tests spoil a TypeLibModel before it is written. SampleModel is the common
// starting point, so the row and type numbers used below depend on the order of its contents.
void ExpectSameType(const TypeRef& a, const TypeRef& b) {
  EXPECT_EQ(a.chain, b.chain);
  // The reader leaves href at 0 unless the chain ends in VT_USERDEFINED, so a leftover href on
  // another kind of type does not count as a difference.
  if (!a.chain.empty() && a.chain.back() == VT_USERDEFINED) {
    EXPECT_EQ(a.href, b.href);
  }
}

// Fields are compared one by one, so a field added to the model needs a line here or its loss in
// the file goes unnoticed. The size checks use ASSERT because the loops index both vectors by the
// length of the first; a mismatch leaves this helper before b is read past its end.
void ExpectSameModel(const TypeLibModel& a, const TypeLibModel& b) {
  EXPECT_EQ(a.libid, b.libid);
  EXPECT_EQ(a.lcid, b.lcid);
  EXPECT_EQ(a.syskind, b.syskind);
  EXPECT_EQ(a.libFlags, b.libFlags);
  EXPECT_EQ(a.verMajor, b.verMajor);
  EXPECT_EQ(a.verMinor, b.verMinor);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.doc, b.doc);
  EXPECT_EQ(a.helpContext, b.helpContext);
  EXPECT_EQ(a.helpFile, b.helpFile);
  ASSERT_EQ(a.imports.size(), b.imports.size());
  for (size_t i = 0; i < a.imports.size(); ++i) {
    EXPECT_EQ(a.imports[i].libid, b.imports[i].libid);
    EXPECT_EQ(a.imports[i].verMajor, b.imports[i].verMajor);
    EXPECT_EQ(a.imports[i].verMinor, b.imports[i].verMinor);
    EXPECT_EQ(a.imports[i].name, b.imports[i].name);
  }
  ASSERT_EQ(a.importedTypes.size(), b.importedTypes.size());
  for (size_t i = 0; i < a.importedTypes.size(); ++i) {
    EXPECT_EQ(a.importedTypes[i].lib, b.importedTypes[i].lib);
    EXPECT_EQ(a.importedTypes[i].guid, b.importedTypes[i].guid);
    EXPECT_EQ(a.importedTypes[i].name, b.importedTypes[i].name);
  }
  ASSERT_EQ(a.types.size(), b.types.size());
  for (size_t i = 0; i < a.types.size(); ++i) {
    const TypeModel& s = a.types[i];
    const TypeModel& t = b.types[i];
    SCOPED_TRACE(Utf16ToUtf8(s.name));
    EXPECT_EQ(s.kind, t.kind);
    EXPECT_EQ(s.guid, t.guid);
    EXPECT_EQ(s.name, t.name);
    EXPECT_EQ(s.doc, t.doc);
    EXPECT_EQ(s.helpContext, t.helpContext);
    EXPECT_EQ(s.flags, t.flags);
    EXPECT_EQ(s.verMajor, t.verMajor);
    EXPECT_EQ(s.verMinor, t.verMinor);
    EXPECT_EQ(s.cbSizeVft, t.cbSizeVft);
    ASSERT_EQ(s.impls.size(), t.impls.size());
    for (size_t k = 0; k < s.impls.size(); ++k) {
      EXPECT_EQ(s.impls[k].href, t.impls[k].href);
      EXPECT_EQ(s.impls[k].flags, t.impls[k].flags);
    }
    ASSERT_EQ(s.funcs.size(), t.funcs.size());
    for (size_t k = 0; k < s.funcs.size(); ++k) {
      const FuncModel& f = s.funcs[k];
      const FuncModel& g = t.funcs[k];
      // Nested traces add up, so a failing line reports the library, the type and the function it
      // belongs to.
      SCOPED_TRACE(Utf16ToUtf8(f.name));
      EXPECT_EQ(f.memid, g.memid);
      EXPECT_EQ(f.invkind, g.invkind);
      EXPECT_EQ(f.funckind, g.funckind);
      EXPECT_EQ(f.callconv, g.callconv);
      EXPECT_EQ(f.vtableSlot, g.vtableSlot);
      EXPECT_EQ(f.flags, g.flags);
      EXPECT_EQ(f.name, g.name);
      EXPECT_EQ(f.doc, g.doc);
      EXPECT_EQ(f.helpContext, g.helpContext);
      EXPECT_EQ(f.cParamsOpt, g.cParamsOpt);
      ExpectSameType(f.ret, g.ret);
      ASSERT_EQ(f.params.size(), g.params.size());
      for (size_t p = 0; p < f.params.size(); ++p) {
        EXPECT_EQ(f.params[p].name, g.params[p].name);
        EXPECT_EQ(f.params[p].flags, g.params[p].flags);
        ExpectSameType(f.params[p].type, g.params[p].type);
      }
    }
  }
}

TEST(TypeLibFormatTest, RoundTripKeepsEveryField) {
  for (const TypeLibModel& m : {SampleModel(), StdOleModel()}) {
    SCOPED_TRACE(Utf16ToUtf8(m.name));
    std::vector<uint8_t> bytes = WriteTypeLib(m);
    TypeLibModel back;
    ASSERT_EQ(ReadTypeLib(bytes.data(), bytes.size(), &back), S_OK);
    ExpectSameModel(m, back);
    // Writing what was read gives the same bytes: the format has one
    // encoding per model.
    EXPECT_EQ(WriteTypeLib(back), bytes);
  }
}

TEST(TypeLibFormatTest, SharedStringsAndTypeDescsAreStoredOnce) {
  TypeLibModel m = SampleModel();
  std::vector<uint8_t> bytes = WriteTypeLib(m);
  Header h = DecodeRecord<Header>(bytes.data());
  // "pVal" and "property Name" are each used twice; BSTR*, VARIANT, HRESULT
  // and friends many times.
  std::string text(bytes.begin() + h.strings.offset, bytes.end());
  // The search runs from the start of the string pool to the end of the file. A second stored copy
  // would make the last match differ from the first.
  EXPECT_EQ(text.find("pVal"), text.rfind("pVal"));
  EXPECT_EQ(text.find("property Name"), text.rfind("property Name"));
  EXPECT_LT(h.typeDescs.count, 20u);
}

// ---- damage

Header ReadHeader(const std::vector<uint8_t>& b) { return DecodeRecord<Header>(b.data()); }

// Overwrites one record in place. The changed record encodes to the same number of bytes, so
// nothing behind it moves and the offsets in the header stay right; a test can therefore break one
// field and leave the rest intact.
template <class Rec>
void Patch(std::vector<uint8_t>& b, size_t offset, const std::function<void(Rec&)>& change) {
  Rec r = DecodeRecord<Rec>(b.data() + offset);
  change(r);
  std::vector<uint8_t> enc;
  EncodeRecord(r, enc);
  std::copy(enc.begin(), enc.end(), b.begin() + offset);
}
void PatchHeader(std::vector<uint8_t>& b, const std::function<void(Header&)>& change) { Patch<Header>(b, 0, change); }
// The pointer to member picks the table out of the header, which is decoded afresh from b so that
// earlier patches are seen. Row n starts at offset + n * record size. An index past the table
// fails the test and leaves b unpatched.
template <class Rec>
void PatchRow(std::vector<uint8_t>& b, Table Header::*table, uint32_t index, const std::function<void(Rec&)>& change) {
  Table t = ReadHeader(b).*table;
  ASSERT_LT(index, t.count);
  Patch<Rec>(b, t.offset + index * RecordSize<Rec>(), change);
}
// Index of the first type description with this VARTYPE.
uint32_t FindTypeDesc(const std::vector<uint8_t>& b, VARTYPE vt) {
  Header h = ReadHeader(b);
  for (uint32_t i = 0; i < h.typeDescs.count; ++i) {
    if (DecodeRecord<TypeDescRecord>(b.data() + h.typeDescs.offset + i * RecordSize<TypeDescRecord>()).vt == vt) {
      return i;
    }
  }
  // ASSERT macros return void and cannot be used in a function with a result, so the failure is
  // recorded here and index 0 is returned merely to let the caller go on.
  ADD_FAILURE() << "no type description with vt " << vt;
  return 0;
}

// One row of the damage table: a label for the failure trace, a change applied to a fresh copy of
// the good bytes, and the code both load functions must answer.
struct ByteDamage {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> damage;
  HRESULT expected;
};

TEST(TypeLibFormatTest, DamagedFilesAnswerTypeErrors) {
  const std::vector<uint8_t> good = WriteTypeLib(SampleModel());
  const HRESULT bad = TYPE_E_INVDATAREAD;
  // Row numbers count across a whole table, not within one type: function 7 is the eighth function
  // of the library, whichever type owns it. Reordering SampleModel therefore moves the target of a
  // patch. Some values are picked to sit just outside a rule: invoke kind 3 is INVOKE_FUNC |
  // INVOKE_PROPERTYGET, two valid bits that are not valid together, and 0xFFFF vtable slots of 8
  // bytes make 524280 bytes, far over the 65535 a WORD can hold.
  const ByteDamage cases[] = {
      {"foreign magic", [](auto& b) { b[0] = 'M'; }, TYPE_E_UNSUPFORMAT},
      {"newer version", [](auto& b) { PatchHeader(b, [](Header& h) { h.version = kVersion + 1; }); },
       TYPE_E_UNSUPFORMAT},
      {"file size lies", [](auto& b) { PatchHeader(b, [](Header& h) { h.fileSize += 1; }); }, bad},
      {"trailing bytes", [](auto& b) { b.push_back(0); }, bad},
      {"header reserved field", [](auto& b) { PatchHeader(b, [](Header& h) { h.reserved = 1; }); }, bad},
      {"table past the end", [](auto& b) { PatchHeader(b, [](Header& h) { h.types.offset = h.fileSize; }); }, bad},
      {"table inside the header", [](auto& b) { PatchHeader(b, [](Header& h) { h.funcs.offset = 8; }); }, bad},
      {"string pool past the end", [](auto& b) { PatchHeader(b, [](Header& h) { h.strings.count += 1; }); }, bad},
      {"table count wraps", [](auto& b) { PatchHeader(b, [](Header& h) { h.funcs.count = 0xFFFFFFFF; }); }, bad},
      {"one record more than the types own",
       [](auto& b) { PatchHeader(b, [](Header& h) { h.params.count -= 1; }); }, bad},
      {"a record no type owns", [](auto& b) { PatchHeader(b, [](Header& h) { h.implTypes.count += 1; }); }, bad},
      {"type description reserved field",
       [](auto& b) { PatchRow<TypeDescRecord>(b, &Header::typeDescs, 0, [](auto& t) { t.reserved = 1; }); }, bad},
      {"type's function count lies",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 0, [](auto& t) { t.funcCount = 0xFFFFFFFF; }); }, bad},
      {"type's function run starts elsewhere",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 1, [](auto& t) { t.firstFunc = 0; }); }, bad},
      {"type's interface count lies",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 0, [](auto& t) { t.implCount = 2; }); }, bad},
      {"function's parameter count lies",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.paramCount = 0x7FFFFFFF; }); }, bad},
      {"string reference past the pool",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 0, [&](auto& t) { t.name = ReadHeader(b).strings.count; }); },
       bad},
      {"string length lies",
       [](auto& b) { std::fill_n(b.begin() + ReadHeader(b).strings.offset, 4, 0xFF); }, bad},
      {"string is not UTF-8", [](auto& b) { b[ReadHeader(b).strings.offset + 4] = 0xFF; }, bad},
      {"required name absent",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 2, [](auto& f) { f.name = kNoString; }); }, bad},
      {"local base href out of range",
       [](auto& b) { PatchRow<ImplTypeRecord>(b, &Header::implTypes, 1, [](auto& i) { i.href = 99; }); }, bad},
      {"imported href out of range",
       [](auto& b) { PatchRow<ImplTypeRecord>(b, &Header::implTypes, 0, [](auto& i) { i.href = kImportedHref | 2; }); },
       bad},
      {"user-defined type href out of range",
       [](auto& b) {
         // For VT_USERDEFINED the link is an href. Without the kImportedHref bit, 5 is an index
         // into the local types, so it must stay past the sample's last type for this case to
         // hold.
         PatchRow<TypeDescRecord>(b, &Header::typeDescs, FindTypeDesc(b, VT_USERDEFINED), [](auto& t) { t.link = 5; });
       },
       bad},
      {"imported type names a missing import",
       [](auto& b) { PatchRow<ImportedTypeRecord>(b, &Header::importedTypes, 0, [](auto& t) { t.lib = 1; }); }, bad},
      {"type description index out of range",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.ret = 1000; }); }, bad},
      {"type description loops",
       [](auto& b) {
         // The index is looked up before patching so that the record can be made to point at
         // itself. TypeDesc then collects VT_PTR until the depth limit stops it.
         uint32_t ptr = FindTypeDesc(b, VT_PTR);
         PatchRow<TypeDescRecord>(b, &Header::typeDescs, ptr, [ptr](auto& t) { t.link = ptr; });
       },
       bad},
      {"scalar type description links somewhere",
       [](auto& b) {
         // VT_HRESULT ends a chain and has no use for a link, so the reader insists on 0 there.
         // This also keeps one encoding per type.
         PatchRow<TypeDescRecord>(b, &Header::typeDescs, FindTypeDesc(b, VT_HRESULT), [](auto& t) { t.link = 1; });
       },
       bad},
      {"unknown VARTYPE",
       [](auto& b) {
         // 15 is the gap between VT_DECIMAL (14) and VT_I1 (16). The record is still well formed,
         // so the refusal comes from IsBaseVarType during validation.
         PatchRow<TypeDescRecord>(b, &Header::typeDescs, FindTypeDesc(b, VT_BSTR), [](auto& t) { t.vt = 15; });
       },
       bad},
      {"type kind out of range",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 4, [](auto& t) { t.kind = TKIND_MAX; }); }, bad},
      {"syskind out of range", [](auto& b) { PatchHeader(b, [](Header& h) { h.syskind = 4; }); }, bad},
      {"invoke kind not a single kind",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.invkind = 3; }); }, bad},
      {"function kind out of range",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.funckind = 5; }); }, bad},
      {"calling convention out of range",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.callconv = CC_MAX; }); }, bad},
      {"unknown parameter flag",
       [](auto& b) { PatchRow<ParamRecord>(b, &Header::params, 0, [](auto& p) { p.flags |= PARAMFLAG_FHASDEFAULT; }); },
       bad},
      {"slot beyond the vtable",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.slot = 14; }); }, bad},
      {"slot inside the base interface's slots",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 7, [](auto& f) { f.slot = 13; }); }, bad},
      {"two functions in one slot",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 1, [](auto& f) { f.slot = 7; }); }, bad},
      {"vtable larger than a WORD of bytes",
       [](auto& b) { PatchRow<TypeRecord>(b, &Header::types, 1, [](auto& t) { t.vftSlots = 0xFFFF; }); }, bad},
      {"dispatch member with a slot",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 8, [](auto& f) { f.slot = 3; }); }, bad},
      {"more optional parameters than parameters",
       [](auto& b) { PatchRow<FuncRecord>(b, &Header::funcs, 0, [](auto& f) { f.cParamsOpt = 2; }); }, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    c.damage(b);
    // Guards the table itself: a patch that writes the value already stored would leave a good
    // file and test nothing.
    ASSERT_NE(b, good);
    // Starts from a filled model, so the emptiness check below proves that ReadTypeLib cleared it.
    TypeLibModel out = SampleModel();
    EXPECT_EQ(ReadTypeLib(b.data(), b.size(), &out), c.expected);
    EXPECT_TRUE(out.types.empty() && out.name.empty());  // cleared, not half-written
    // A non-null marker that is not dereferenced; finding nullptr afterwards shows that the loader
    // wrote the output on failure.
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLibFromMemory(b.data(), b.size(), &lib), c.expected);
    EXPECT_EQ(lib, nullptr);
  }
}

// Like ByteDamage but applied before writing. There is no expected code, because the cases share
// one pair of answers.
struct ModelDamage {
  const char* what;
  std::function<void(TypeLibModel&)> damage;
};

// Faults a well-meaning writer can still produce; the reader and
// CreateTypeLibFromModel share these checks.
TEST(TypeLibFormatTest, InconsistentModelsAreRefused) {
  // Builds a chain of the given number of pointers plus a final VT_I4, so deep(n) has n + 1
  // elements: deep(kMaxTypeDescDepth) is one over the limit and deep(kMaxTypeDescDepth - 1) is
  // exactly on it.
  auto deep = [](size_t pointers) {
    TypeRef t;
    t.chain.assign(pointers, VT_PTR);
    t.chain.push_back(VT_I4);
    return t;
  };
  const ModelDamage cases[] = {
      // Without functions the slot checks pass, so only the cycle is wrong.
      {"interface inherits itself",
       [](auto& m) {
         // A type that is its own base has as many base slots as own slots, which the per-type
         // check accepts. The fault is left for Acyclic, which meets the type again on its own
         // path.
         m.types[1].impls[0].href = testing::kIWidgetEx;
         m.types[1].funcs.clear();
       }},
      {"two interfaces inherit each other",
       [](auto& m) {
         m.types[0].impls[0].href = testing::kIWidgetEx;
         // A base may not have more slots than the type derived from it. With the bases pointing
         // both ways, equal vtable sizes are the one setting that passes this check in both
         // directions.
         m.types[0].cbSizeVft = m.types[1].cbSizeVft;
         m.types[0].funcs.clear();
         m.types[1].funcs.clear();
       }},
      {"chain longer than the limit", [&](auto& m) { m.types[0].funcs[0].params[0].type = deep(kMaxTypeDescDepth); }},
      {"interface inherits a coclass", [](auto& m) { m.types[1].impls[0].href = testing::kWidget; }},
      {"coclass implements a record", [](auto& m) { m.types[3].impls[2].href = testing::kPoint; }},
      {"coclass with functions", [](auto& m) { m.types[3].funcs = m.types[2].funcs; }},
      {"interface member of dispatch kind",
       [](auto& m) {
         // FUNC_DISPATCH with slot -1 is the valid pair for a dispinterface member, so the fault
         // lies solely in the kind of the owning type.
         m.types[0].funcs[0].funckind = FUNC_DISPATCH;
         m.types[0].funcs[0].vtableSlot = -1;
       }},
      {"alias without a target", [](auto& m) { m.types[4].kind = TKIND_ALIAS; }},
      {"empty member name", [](auto& m) { m.types[0].funcs[0].name.clear(); }},
      {"empty parameter name", [](auto& m) { m.types[0].funcs[0].params[0].name = u""; }},
      {"name with NUL", [](auto& m) { m.types[0].name = std::u16string(u"I\0W", 3); }},
      {"unknown type flag", [](auto& m) { m.types[0].flags = 0x8000; }},
      {"unknown implemented-type flag", [](auto& m) { m.types[3].impls[0].flags = 0x10; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TypeLibModel m = SampleModel();
    c.damage(m);
    std::vector<uint8_t> b = WriteTypeLib(m);
    TypeLibModel out;
    EXPECT_EQ(ReadTypeLib(b.data(), b.size(), &out), TYPE_E_INVDATAREAD);
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    // The same model is offered without a file in between. The checks are shared but the code
    // differs: E_INVALIDARG blames the caller's model, TYPE_E_INVDATAREAD blames stored data.
    EXPECT_EQ(CreateTypeLibFromModel(m, &lib), E_INVALIDARG);
    EXPECT_EQ(lib, nullptr);
  }
  // The limit itself is fine.
  TypeLibModel m = SampleModel();
  m.types[0].funcs[0].params[0].type = deep(kMaxTypeDescDepth - 1);
  std::vector<uint8_t> b = WriteTypeLib(m);
  TypeLibModel out;
  EXPECT_EQ(ReadTypeLib(b.data(), b.size(), &out), S_OK);
}

// Strings are shared, so a small file could name one long string from every
// record; decoding it must not multiply into a huge allocation.
TEST(TypeLibFormatTest, TextThatOutgrowsTheFileIsRefused) {
  TypeLibModel m = SampleModel();
  const std::u16string longDoc(4000, u'x');
  for (int i = 0; i < 2000; ++i) {
    // Slot -1 is what a dispinterface member must have, so these functions are valid and the text
    // budget is what refuses the file.
    m.types[testing::kWidgetEvents].funcs.push_back(
        testing::SampleFunc(100 + i, INVOKE_FUNC, -1, u"Event", {}, longDoc));
  }
  std::vector<uint8_t> b = WriteTypeLib(m);
  // Bounds the reader's budget: below 200000 bytes it is less than 32 * 200000 + 65536 = 6465536.
  // One longDoc costs 4000 * 2 + 32 = 8032, so 2000 of them need 16064000. The bound also shows
  // that the text is shared, since separate copies would take 8000000 bytes.
  ASSERT_LT(b.size(), 200000u);
  TypeLibModel out;
  EXPECT_EQ(ReadTypeLib(b.data(), b.size(), &out), TYPE_E_INVDATAREAD);
  // As many members sharing names and help strings of ordinary length are fine.
  for (auto& f : m.types[testing::kWidgetEvents].funcs) f.doc = u"method Event fired when a user changes";
  b = WriteTypeLib(m);
  EXPECT_EQ(ReadTypeLib(b.data(), b.size(), &out), S_OK);
}

TEST(TypeLibFormatTest, EveryTruncationIsRefused) {
  const std::vector<uint8_t> good = WriteTypeLib(SampleModel());
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    TypeLibModel out;
    // The leading bytes are intact, so no length may answer TYPE_E_UNSUPFORMAT. Up to the header
    // size the file is too short; from there on the stored fileSize disagrees with len.
    ASSERT_EQ(ReadTypeLib(good.data(), len, &out), TYPE_E_INVDATAREAD);
  }
}

// Random damage never crashes, never half-loads: a load either fails with a
// type-library error or yields a library whose every query can be walked.
TEST(TypeLibFormatTest, RandomByteFlipsNeverCrash) {
  const std::vector<uint8_t> good = WriteTypeLib(SampleModel());
  // A fixed seed repeats the same sequence, so the round number printed on failure is enough to
  // find the input again.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<size_t> pos(0, good.size() - 1);
  // The XOR mask starts at 1 because a mask of 0 would leave the byte as it was.
  std::uniform_int_distribution<int> flips(1, 4), bits(1, 255);
  int loaded = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> b = good;
    for (int k = flips(rng); k > 0; --k) b[pos(rng)] ^= static_cast<uint8_t>(bits(rng));
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibFromMemory(b.data(), b.size(), &lib);
    if (FAILED(hr)) {
      // Other failure codes, such as E_INVALIDARG, would be wrong here: the arguments are valid
      // and the content is at fault.
      ASSERT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT) << std::hex << hr << " round " << round;
      ASSERT_EQ(lib, nullptr);
      continue;
    }
    ++loaded;
    EXPECT_GT(testing::WalkTypeLib(lib), 0);
    // A successful load hands over a reference, which has to be given back before the next round
    // reuses the variable.
    lib->Release();
  }
  // Flips inside strings and flags leave a valid library; make sure the walk
  // really ran on some of them.
  EXPECT_GT(loaded, 0);
}

TEST(TypeLibFormatTest, ReadFileReportsMissingAndForeignFiles) {
  // Filled beforehand, so that the empty vector below shows the failed call cleared it.
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(ReadTypeLibFile("/nonexistent/dir/x.tlb", &bytes), TYPE_E_CANTLOADLIBRARY);
  EXPECT_TRUE(bytes.empty());
  // A directory can be opened for reading, so this reaches the fstat check, which refuses whatever
  // is not a regular file.
  EXPECT_EQ(ReadTypeLibFile("/", &bytes), TYPE_E_CANTLOADLIBRARY);
}

}  // namespace
}  // namespace tlb
