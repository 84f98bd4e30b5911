// zandro.idl compiled in memory must give the automation contract member for
// member; the generated header must lay out the same vtables; the type
// library must come back unchanged through the writer and the reader.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "interface/zandro.h"
#include "platform/typelib/typelib_reader.h"
#include "platform/typelib/typelib_writer.h"
#include "tools/idlc/idlc.h"
#include "tools/idlc/idlc_testing.h"

namespace {

using idlc::testing::SlotOf;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    idlc::Diagnostic d;
    auto lib = idlc::Compile(ReadFile(ZANDRO_IDL), &d);
    ASSERT_TRUE(lib) << idlc::FormatDiagnostic("zandro.idl", d);
    compiled_ = new idlc::Compiled(std::move(*lib));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }

  static const tlb::TypeLibModel& Model() { return compiled_->model; }
  static const tlb::TypeModel* Type(std::u16string_view name) {
    for (const auto& t : Model().types) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  static std::u16string HrefName(HREFTYPE href) {
    if (href & tlb::kImportedHref) return Model().importedTypes.at(href & ~tlb::kImportedHref).name;
    return Model().types.at(href).name;
  }

  static idlc::Compiled* compiled_;
};
idlc::Compiled* ContractTest::compiled_ = nullptr;

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

TEST_F(ContractTest, LibraryAttributes) {
  const tlb::TypeLibModel& m = Model();
  EXPECT_EQ(m.name, u"ZANDROLib");
  EXPECT_EQ(m.libid, LIBID_ZANDROLib);
  EXPECT_EQ(m.verMajor, 1);
  EXPECT_EQ(m.verMinor, 0);
  EXPECT_EQ(m.doc, u"ZANDRO 1.0 Type Library");
  EXPECT_EQ(m.lcid, 0u);
  EXPECT_EQ(m.syskind, SYS_WIN32);
  EXPECT_EQ(m.libFlags, 0);
  EXPECT_EQ(m.helpContext, 0u);
  EXPECT_FALSE(m.helpFile);
  ASSERT_EQ(m.imports.size(), 1u);
  EXPECT_EQ(m.imports[0].libid, LIBID_STDOLE2);
  EXPECT_EQ(m.imports[0].verMajor, 2);
  EXPECT_EQ(m.imports[0].verMinor, 0);
  EXPECT_EQ(m.imports[0].name, u"stdole2.tlb");
  ASSERT_EQ(m.importedTypes.size(), 1u);
  EXPECT_EQ(m.importedTypes[0].lib, 0u);
  EXPECT_EQ(m.importedTypes[0].guid, IID_IDispatch);
  EXPECT_EQ(m.importedTypes[0].name, u"IDispatch");
  ASSERT_EQ(compiled_->appids.size(), 1u);
  EXPECT_EQ(compiled_->appids[0].name, "Zandro");
  EXPECT_EQ(compiled_->appids[0].guid, APPID_Zandro);
}

TEST_F(ContractTest, Types) {
  struct Impl {
    std::u16string name;
    INT flags;
  };
  struct Row {
    std::u16string name;
    TYPEKIND kind;
    GUID guid;
    WORD flags;
    std::u16string doc;
    int vtableSlots;
    std::vector<Impl> impls;
  };
  constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  const Row rows[] = {
      {u"ITavrikUser", TKIND_INTERFACE, IID_ITavrikUser, kDual, u"ITavrikUser Interface", 11, {{u"IDispatch", 0}}},
      {u"ITavrikUserCollection", TKIND_INTERFACE, IID_ITavrikUserCollection, kDual,
       u"ITavrikUserCollection Interface", 12, {{u"IDispatch", 0}}},
      {u"ITavrikLicMgr", TKIND_INTERFACE, IID_ITavrikLicMgr, kDual, u"ITavrikLicMgr Interface", 8,
       {{u"IDispatch", 0}}},
      {u"_ITavrikUserCollectionEvents", TKIND_DISPATCH, DIID__ITavrikUserCollectionEvents, TYPEFLAG_FDISPATCHABLE,
       u"_ITavrikUserCollectionEvents Interface", 7, {{u"IDispatch", 0}}},
      {u"TavrikLicMgr", TKIND_COCLASS, CLSID_TavrikLicMgr, TYPEFLAG_FCANCREATE, u"TavrikLicMgr Class", 0,
       {{u"ITavrikLicMgr", IMPLTYPEFLAG_FDEFAULT}}},
      {u"TavrikUser", TKIND_COCLASS, CLSID_TavrikUser, TYPEFLAG_FCANCREATE, u"TavrikUser Class", 0,
       {{u"ITavrikUser", IMPLTYPEFLAG_FDEFAULT}}},
      {u"TavrikUserCollection", TKIND_COCLASS, CLSID_TavrikUserCollection, 0, u"TavrikUserCollection Class", 0,
       {{u"ITavrikUserCollection", IMPLTYPEFLAG_FDEFAULT},
        {u"_ITavrikUserCollectionEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
  };
  EXPECT_EQ(Model().types.size(), std::size(rows));
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.name));
    const tlb::TypeModel* t = Type(r.name);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, r.kind);
    EXPECT_EQ(t->guid, r.guid);
    EXPECT_EQ(t->flags, r.flags);
    EXPECT_EQ(t->doc, r.doc);
    EXPECT_EQ(t->helpContext, 0u);
    EXPECT_EQ(t->verMajor, 0);
    EXPECT_EQ(t->verMinor, 0);
    EXPECT_EQ(t->cbSizeVft, r.vtableSlots * sizeof(void*));
    ASSERT_EQ(t->impls.size(), r.impls.size());
    for (size_t i = 0; i < r.impls.size(); ++i) {
      EXPECT_EQ(HrefName(t->impls[i].href), r.impls[i].name);
      EXPECT_EQ(t->impls[i].flags, r.impls[i].flags);
    }
    if (r.kind == TKIND_COCLASS) {
      EXPECT_TRUE(t->funcs.empty());
    }
  }
}

TEST_F(ContractTest, Members) {
  struct Param {
    std::optional<std::u16string> name;
    USHORT flags;
    std::vector<VARTYPE> type;
  };
  struct Row {
    std::u16string type;
    int slot;  // -1: dispatch member
    std::u16string name;
    INVOKEKIND kind;
    MEMBERID memid;
    WORD flags;
    std::vector<Param> params;
    std::optional<std::u16string> doc;
  };
  const std::vector<Row> rows = {
      {u"ITavrikUser", 7, u"Name", INVOKE_PROPERTYGET, 1, 0, {{u"pVal", kOutRetval, {VT_PTR, VT_BSTR}}},
       u"property Name"},
      {u"ITavrikUser", 8, u"Name", INVOKE_PROPERTYPUT, 1, 0, {{std::nullopt, kIn, {VT_BSTR}}}, u"property Name"},
      {u"ITavrikUser", 9, u"SID", INVOKE_PROPERTYGET, 2, 0, {{u"pVal", kOutRetval, {VT_PTR, VT_BSTR}}},
       u"property SID"},
      {u"ITavrikUser", 10, u"SID", INVOKE_PROPERTYPUT, 2, 0, {{std::nullopt, kIn, {VT_BSTR}}}, u"property SID"},

      {u"ITavrikUserCollection", 7, u"Item", INVOKE_FUNC, DISPID_VALUE, 0,
       {{u"index", kIn, {VT_VARIANT}}, {u"pItem", kOutRetval, {VT_PTR, VT_VARIANT}}}, u"method Item"},
      {u"ITavrikUserCollection", 8, u"Count", INVOKE_PROPERTYGET, 1, 0, {{u"pVal", kOutRetval, {VT_PTR, VT_I4}}},
       u"property Count"},
      {u"ITavrikUserCollection", 9, u"Add", INVOKE_FUNC, 2, 0, {{u"pnewUser", kIn, {VT_DISPATCH}}}, u"method Add"},
      {u"ITavrikUserCollection", 10, u"Remove", INVOKE_FUNC, 3, 0, {{u"index", kIn, {VT_I4}}}, u"method Remove"},
      {u"ITavrikUserCollection", 11, u"_NewEnum", INVOKE_PROPERTYGET, DISPID_NEWENUM, FUNCFLAG_FRESTRICTED,
       {{u"pVal", kOutRetval, {VT_PTR, VT_UNKNOWN}}}, std::nullopt},

      {u"ITavrikLicMgr", 7, u"Users", INVOKE_PROPERTYGET, 3, 0, {{u"pVal", kOutRetval, {VT_PTR, VT_DISPATCH}}},
       u"property Users"},

      {u"_ITavrikUserCollectionEvents", -1, u"UserAdded", INVOKE_FUNC, 1, 0, {}, u"method UserAdded"},
      {u"_ITavrikUserCollectionEvents", -1, u"UserRemoved", INVOKE_FUNC, 2, 0, {}, u"method UserRemoved"},
  };
  size_t total = 0;
  for (const auto& t : Model().types) total += t.funcs.size();
  EXPECT_EQ(total, rows.size());

  std::map<std::u16string, size_t> next;  // per type: the member the next row describes
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.type) + "." + Utf16ToUtf8(r.name) + " slot " + std::to_string(r.slot));
    const tlb::TypeModel* t = Type(r.type);
    ASSERT_TRUE(t);
    size_t index = next[r.type]++;
    ASSERT_LT(index, t->funcs.size());
    const tlb::FuncModel& f = t->funcs[index];
    EXPECT_EQ(f.name, r.name);
    EXPECT_EQ(f.vtableSlot, r.slot);
    EXPECT_EQ(f.funckind, r.slot < 0 ? FUNC_DISPATCH : FUNC_PUREVIRTUAL);
    EXPECT_EQ(f.invkind, r.kind);
    EXPECT_EQ(f.memid, r.memid);
    EXPECT_EQ(f.flags, r.flags);
    EXPECT_EQ(f.callconv, CC_STDCALL);
    EXPECT_EQ(f.doc, r.doc);
    EXPECT_EQ(f.helpContext, 0u);
    EXPECT_EQ(f.ret.chain, std::vector<VARTYPE>{VT_HRESULT});
    EXPECT_EQ(f.cParamsOpt, 0);
    ASSERT_EQ(f.params.size(), r.params.size());
    for (size_t i = 0; i < r.params.size(); ++i) {
      SCOPED_TRACE("parameter " + std::to_string(i));
      EXPECT_EQ(f.params[i].name, r.params[i].name);
      EXPECT_EQ(f.params[i].flags, r.params[i].flags);
      EXPECT_EQ(f.params[i].type.chain, r.params[i].type);
    }
  }
}

// The generated structs must put every member in the slot the type library
// gives it: late-bound calls go through the library, early-bound ones
// through the struct, and both must reach the same function.
TEST_F(ContractTest, HeaderVtablesMatchTheLibrary) {
  struct Row {
    std::u16string type;
    size_t func;
    int slot;
  };
  const Row rows[] = {
      {u"ITavrikUser", 0, SlotOf(&ITavrikUser::get_Name)},
      {u"ITavrikUser", 1, SlotOf(&ITavrikUser::put_Name)},
      {u"ITavrikUser", 2, SlotOf(&ITavrikUser::get_SID)},
      {u"ITavrikUser", 3, SlotOf(&ITavrikUser::put_SID)},
      {u"ITavrikUserCollection", 0, SlotOf(&ITavrikUserCollection::Item)},
      {u"ITavrikUserCollection", 1, SlotOf(&ITavrikUserCollection::get_Count)},
      {u"ITavrikUserCollection", 2, SlotOf(&ITavrikUserCollection::Add)},
      {u"ITavrikUserCollection", 3, SlotOf(&ITavrikUserCollection::Remove)},
      {u"ITavrikUserCollection", 4, SlotOf(&ITavrikUserCollection::get__NewEnum)},
      {u"ITavrikLicMgr", 0, SlotOf(&ITavrikLicMgr::get_Users)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.type) + " member " + std::to_string(r.func));
    const tlb::TypeModel* t = Type(r.type);
    ASSERT_TRUE(t);
    EXPECT_EQ(r.slot, t->funcs.at(r.func).vtableSlot);
  }
  EXPECT_EQ(SlotOf(&IDispatch::Invoke), 6);
  EXPECT_EQ(ITavrikUser::kVtableSlots * sizeof(void*), Type(u"ITavrikUser")->cbSizeVft);
  EXPECT_EQ(ITavrikUserCollection::kVtableSlots * sizeof(void*), Type(u"ITavrikUserCollection")->cbSizeVft);
  EXPECT_EQ(ITavrikLicMgr::kVtableSlots * sizeof(void*), Type(u"ITavrikLicMgr")->cbSizeVft);
}

TEST_F(ContractTest, SurvivesWriteAndRead) {
  EXPECT_EQ(tlb::ValidateTypeLibModel(Model()), S_OK);
  std::vector<uint8_t> bytes = tlb::WriteTypeLib(Model());
  tlb::TypeLibModel back;
  ASSERT_EQ(tlb::ReadTypeLib(bytes.data(), bytes.size(), &back), S_OK);
  EXPECT_EQ(idlc::testing::Dump(back), idlc::testing::Dump(Model()));
}

}  // namespace
