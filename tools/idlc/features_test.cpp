// testdata/features.idl: every form idlc accepts must be recorded as MIDL
// records it, and its generated header and wrappers must lay out and call
// the vtables the library describes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "idlc_test/features_client.h"
#include "tools/idlc/idlc.h"
#include "tools/idlc/idlc_testing.h"

namespace {

using idlc::testing::SlotOf;

const tlb::TypeLibModel& Model() {
  static const tlb::TypeLibModel model = [] {
    std::ifstream in(FEATURES_IDL, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    idlc::Diagnostic d;
    auto lib = idlc::Compile(text.str(), &d);
    EXPECT_TRUE(lib) << idlc::FormatDiagnostic("features.idl", d);
    return lib ? lib->model : tlb::TypeLibModel{};
  }();
  return model;
}

const tlb::TypeModel& Type(std::u16string_view name) {
  for (const auto& t : Model().types) {
    if (t.name == name) return t;
  }
  static const tlb::TypeModel none;
  ADD_FAILURE() << "no type " << Utf16ToUtf8(name);
  return none;
}

TEST(FeaturesTest, LibraryAndTypeAttributes) {
  const tlb::TypeLibModel& m = Model();
  EXPECT_EQ(m.lcid, 0x409u);
  EXPECT_EQ(m.libFlags, LIBFLAG_FHIDDEN);
  EXPECT_EQ(m.verMajor, 2);
  EXPECT_EQ(m.verMinor, 5);
  EXPECT_EQ(m.doc, u"Features");
  // Only what is referenced is imported, in order of first use.
  ASSERT_EQ(m.importedTypes.size(), 2u);
  EXPECT_EQ(m.importedTypes[0].name, u"IUnknown");
  EXPECT_EQ(m.importedTypes[1].name, u"IDispatch");

  struct Row {
    std::u16string name;
    WORD flags;
    int slots;
    HREFTYPE base;
  };
  const Row rows[] = {
      {u"IWidget", TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FHIDDEN, 7, tlb::kImportedHref | 0},
      {u"IGadget",
       TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FNONEXTENSIBLE, 13,
       tlb::kImportedHref | 1},
      {u"IGadgetEx", TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, 14, 1},
      {u"Events", TYPEFLAG_FDISPATCHABLE, 7, tlb::kImportedHref | 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Utf16ToUtf8(r.name));
    const tlb::TypeModel& t = Type(r.name);
    EXPECT_EQ(t.flags, r.flags);
    EXPECT_EQ(t.cbSizeVft, r.slots * sizeof(void*));
    ASSERT_EQ(t.impls.size(), 1u);
    EXPECT_EQ(t.impls[0].href, r.base);
  }
  EXPECT_EQ(Type(u"Events").guid, DIID_Events);  // the quoted, lower-case uuid

  const tlb::TypeModel& coclass = Type(u"Gadget");
  EXPECT_EQ(coclass.flags, TYPEFLAG_FAPPOBJECT);  // noncreatable: no FCANCREATE
  ASSERT_EQ(coclass.impls.size(), 3u);
  EXPECT_EQ(coclass.impls[0].flags, IMPLTYPEFLAG_FDEFAULT);
  EXPECT_EQ(coclass.impls[1].flags, IMPLTYPEFLAG_FRESTRICTED);
  EXPECT_EQ(coclass.impls[2].flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
}

TEST(FeaturesTest, MembersAndParameters) {
  const tlb::TypeModel& widget = Type(u"IWidget");
  ASSERT_EQ(widget.funcs.size(), 4u);
  for (size_t i = 0; i < widget.funcs.size(); ++i) {
    // No id(): numbered as MIDL numbers them; slots follow IUnknown's.
    EXPECT_EQ(widget.funcs[i].memid, 0x60000000 + static_cast<MEMBERID>(i));
    EXPECT_EQ(widget.funcs[i].vtableSlot, 3 + static_cast<int>(i));
  }
  const auto& scale = widget.funcs[0].params;
  ASSERT_EQ(scale.size(), 6u);
  const VARTYPE scalars[] = {VT_R8, VT_R4, VT_I2, VT_BOOL, VT_ERROR, VT_DATE};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(scale[i].type.chain, std::vector<VARTYPE>{scalars[i]});
  const auto& swap = widget.funcs[1].params;
  ASSERT_EQ(swap.size(), 3u);
  EXPECT_EQ(swap[0].flags, PARAMFLAG_FIN | PARAMFLAG_FOUT);
  const auto& link = widget.funcs[3].params;
  ASSERT_EQ(link.size(), 2u);
  EXPECT_EQ(link[0].flags, PARAMFLAG_FIN);  // no direction written: [in]
  EXPECT_EQ(link[0].type.chain, (std::vector<VARTYPE>{VT_PTR, VT_USERDEFINED}));
  EXPECT_EQ(Utf16ToUtf8(Model().types.at(link[0].type.href).name), "IGadget");
  EXPECT_EQ(link[1].type.chain, (std::vector<VARTYPE>{VT_PTR, VT_PTR, VT_USERDEFINED}));

  const tlb::TypeModel& gadget = Type(u"IGadget");
  ASSERT_EQ(gadget.funcs.size(), 6u);
  EXPECT_EQ(gadget.funcs[0].memid, 0x60020000);
  EXPECT_EQ(gadget.funcs[1].memid, DISPID_EVALUATE);
  EXPECT_EQ(gadget.funcs[1].flags, FUNCFLAG_FHIDDEN);
  EXPECT_EQ(gadget.funcs[1].cParamsOpt, 2);
  EXPECT_EQ(gadget.funcs[1].params[0].flags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
  EXPECT_EQ(gadget.funcs[2].invkind, INVOKE_PROPERTYPUTREF);
  EXPECT_FALSE(gadget.funcs[2].params[0].name);  // the value of a put is never named
  EXPECT_EQ(gadget.funcs[4].doc, u"tab\there \"quoted\" \\ \u00E9A");
  const auto& putCell = gadget.funcs[5].params;
  ASSERT_EQ(putCell.size(), 3u);
  EXPECT_EQ(putCell[0].name, u"row");
  EXPECT_FALSE(putCell[2].name);

  EXPECT_EQ(Type(u"IGadgetEx").funcs.at(0).vtableSlot, 13);  // after IGadget's
  const tlb::TypeModel& events = Type(u"Events");
  ASSERT_EQ(events.funcs.size(), 2u);
  EXPECT_EQ(events.funcs[1].memid, DISPID_VALUE);
  EXPECT_EQ(events.funcs[1].vtableSlot, -1);
  EXPECT_EQ(events.funcs[1].funckind, FUNC_DISPATCH);
}

TEST(FeaturesTest, HeaderVtablesMatchTheLibrary) {
  const int slots[] = {
      SlotOf(&IWidget::Scale),         SlotOf(&IWidget::Swap),       SlotOf(&IWidget::Split),
      SlotOf(&IWidget::Link),          SlotOf(&IGadget::Reset),      SlotOf(&IGadget::Evaluate),
      SlotOf(&IGadget::putref_Owner),  SlotOf(&IGadget::get_Owner),  SlotOf(&IGadget::get_Cell),
      SlotOf(&IGadget::put_Cell),      SlotOf(&IGadgetEx::More),
  };
  std::vector<int> expected;
  for (const char16_t* name : {u"IWidget", u"IGadget", u"IGadgetEx"}) {
    for (const auto& f : Type(name).funcs) expected.push_back(f.vtableSlot);
  }
  EXPECT_EQ(std::vector<int>(std::begin(slots), std::end(slots)), expected);
  EXPECT_EQ(IGadgetEx::kVtableSlots, 14);
  EXPECT_EQ(Events::DISPID_Default, DISPID_VALUE);
}

// Hands values out through [out] and [in, out] parameters the COM way: an
// [in, out] value is freed and replaced.
class FakeWidget final : public IWidget {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid != IID_IUnknown && riid != IID_IWidget) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<IWidget*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT Scale(DOUBLE, FLOAT, SHORT, VARIANT_BOOL, SCODE, DATE) override { return E_NOTIMPL; }
  HRESULT Swap(BSTR* text, VARIANT* value, LONG* count) override {
    seenText = BstrView(*text);
    SysFreeString(*text);
    *text = SysAllocString(u"out");
    VariantClear(value);
    value->vt = VT_I4;
    value->lVal = 42;
    ++*count;
    return S_OK;
  }
  HRESULT Split(BSTR* head, IUnknown** rest, LONG* parts) override {
    *head = SysAllocString(u"head");
    *rest = static_cast<IWidget*>(this);
    AddRef();
    *parts = 2;
    return result;
  }
  HRESULT Link(IGadget*, IGadget** previous) override {
    *previous = nullptr;
    return E_NOTIMPL;
  }

  long refs = 1;
  HRESULT result = S_OK;
  std::u16string seenText;
};

TEST(FeaturesTest, WrappersPassOutAndInOutValues) {
  const long bstrs = BstrLiveCount();
  FakeWidget widget;
  {
    IWidgetPtr w(static_cast<IWidget*>(&widget));
    tavrik::BStr text(u"in");
    tavrik::Variant value(u"a string the callee clears");
    LONG count = 1;
    w.Swap(text, value, count);
    EXPECT_EQ(widget.seenText, u"in");
    EXPECT_EQ(text.View(), u"out");
    EXPECT_EQ(value.Type(), VT_I4);
    EXPECT_EQ(count, 2);

    tavrik::BStr head;
    tavrik::ComPtr<IUnknown> rest;
    EXPECT_EQ(w.Split(head, rest), 2);
    EXPECT_EQ(head.View(), u"head");
    EXPECT_EQ(widget.refs, 3);

    widget.result = E_FAIL;  // fails after handing values out: they are still owned
    EXPECT_THROW(w.Split(head, rest), tavrik::ComError);
    EXPECT_EQ(widget.refs, 3);
  }
  EXPECT_EQ(widget.refs, 1);
  EXPECT_EQ(BstrLiveCount(), bstrs);
}

}  // namespace
