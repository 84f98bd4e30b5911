// ITypeLib and ITypeInfo as served from a loaded library: what each query
// reports, how it fails, and who owns what it hands out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/bstr.h"
#include "platform/base/utf.h"
#include "platform/typelib/stdole.h"
#include "platform/typelib/typelib.h"
#include "testing/typelib_testing.h"
#include "platform/typelib/typelib_writer.h"
#include "testing/root_testing.h"

namespace {

using namespace tlb::testing;

// One deleter serves ITypeLib and ITypeInfo alike, because both convert to IUnknown and Release is
// virtual.
struct Releaser {
  void operator()(IUnknown* p) const { p->Release(); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// Copies the text and leaves the BSTR with the caller, who still has to free it. TearDown counts
// what is forgotten.
std::string Str(BSTR b) { return BstrToUtf8(b); }

// Gives each test a library made by writing the sample model to bytes and loading those bytes, so
// the writer and the reader are both exercised. It also checks around each test that the number of
// live BSTRs returns to where it started.
class TypeLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the library exists, so that strings made while loading count as part of the
    // test.
    bstrs_ = BstrLiveCount();
    std::vector<uint8_t> bytes = tlb::WriteTypeLib(SampleModel());
    ITypeLib* lib = nullptr;
    // The byte buffer is destroyed when SetUp returns, while lib_ is used long after. The tests
    // therefore rely on the library not reading from the caller's memory later.
    ASSERT_EQ(LoadTypeLibFromMemory(bytes.data(), bytes.size(), &lib), S_OK);
    lib_.reset(lib);
  }
  void TearDown() override {
    // The library goes first, so that its own strings, if it holds some, are gone before the count
    // is compared.
    lib_.reset();
    EXPECT_EQ(BstrLiveCount(), bstrs_) << "a BSTR handed out was not freed, or one was freed twice";
  }

  // Hands over the reference GetTypeInfo returned. Asking for the same index again yields the same
  // object, which several tests use to compare identity by pointer.
  Owned<ITypeInfo> Info(UINT index) {
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(lib_->GetTypeInfo(index, &ti), S_OK);
    return Owned<ITypeInfo>(ti);
  }

  Owned<ITypeLib> lib_;
  long bstrs_ = 0;
};

// cFuncs counts a type's own members, while cbSizeVft covers the inherited slots too. IWidget has
// 7 slots from IDispatch and 7 of its own, so 14 pointers or 112 bytes with 8-byte pointers;
// IWidgetEx adds one for 15. The dispinterface has the 7 of IDispatch, and the coclass and the
// record have no vtable.
TEST_F(TypeLibTest, TypeAttrReportsOwnMembersAndVtableSize) {
  struct Case {
    HREFTYPE type;
    TYPEKIND kind;
    WORD cFuncs, cImplTypes, cbSizeVft, flags, major, minor;
  };
  // Held as a WORD to match the field. The products are still computed as int, hence the WORD(...)
  // casts in the braced rows, where narrowing is an error.
  const WORD P = sizeof(void*);
  const Case cases[] = {
      {kIWidget, TKIND_INTERFACE, 7, 1, WORD(14 * P),
       TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, 3, 4},
      {kIWidgetEx, TKIND_INTERFACE, 1, 1, WORD(15 * P), TYPEFLAG_FOLEAUTOMATION, 0, 0},
      {kWidgetEvents, TKIND_DISPATCH, 2, 1, WORD(7 * P), 0, 0, 0},
      {kWidget, TKIND_COCLASS, 0, 3, 0, TYPEFLAG_FCANCREATE, 1, 0},
      {kPoint, TKIND_RECORD, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto ti = Info(c.type);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, c.kind);
    EXPECT_EQ(ta->cFuncs, c.cFuncs);
    EXPECT_EQ(ta->cVars, 0);
    EXPECT_EQ(ta->cImplTypes, c.cImplTypes);
    EXPECT_EQ(ta->cbSizeVft, c.cbSizeVft);
    EXPECT_EQ(ta->wTypeFlags, c.flags);
    EXPECT_EQ(ta->wMajorVerNum, c.major);
    EXPECT_EQ(ta->wMinorVerNum, c.minor);
    EXPECT_EQ(ta->lcid, 0x0409u);
    EXPECT_EQ(ta->memidConstructor, MEMBERID_NIL);
    EXPECT_EQ(ta->memidDestructor, MEMBERID_NIL);
    ti->ReleaseTypeAttr(ta);
  }
  auto ti = Info(kIWidget);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->guid, kIID_IWidget);
  ti->ReleaseTypeAttr(ta);
}

// A member's slot continues after those of its bases. IWidget's own members start at 7, after
// IDispatch, and the one member of IWidgetEx sits at 14. The first two rows share member id 1,
// because a property's getter and setter are told apart by invkind, not by id.
TEST_F(TypeLibTest, FuncDescReportsSlotsKindsAndCounts) {
  struct Case {
    HREFTYPE type;
    UINT index;
    MEMBERID memid;
    INVOKEKIND invkind;
    FUNCKIND funckind;
    CALLCONV callconv;
    SHORT oVftSlot;  // -1: dispatch member, oVft 0
    SHORT cParams, cParamsOpt;
    WORD flags;
  };
  const Case cases[] = {
      {kIWidget, 0, 1, INVOKE_PROPERTYGET, FUNC_PUREVIRTUAL, CC_STDCALL, 7, 1, 0, 0},
      {kIWidget, 1, 1, INVOKE_PROPERTYPUT, FUNC_PUREVIRTUAL, CC_STDCALL, 8, 1, 0, 0},
      {kIWidget, 2, 0, INVOKE_FUNC, FUNC_PUREVIRTUAL, CC_STDCALL, 9, 2, 0, 0},
      {kIWidget, 4, DISPID_NEWENUM, INVOKE_PROPERTYGET, FUNC_PUREVIRTUAL, CC_STDCALL, 11, 1, 0,
       FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN},
      {kIWidget, 5, 3, INVOKE_PROPERTYPUTREF, FUNC_PUREVIRTUAL, CC_STDCALL, 12, 1, 0, 0},
      {kIWidget, 6, 4, INVOKE_FUNC, FUNC_PUREVIRTUAL, CC_CDECL, 13, 4, 1, 0},
      {kIWidgetEx, 0, 10, INVOKE_FUNC, FUNC_VIRTUAL, CC_STDCALL, 14, 2, 0, 0},
      {kWidgetEvents, 1, 2, INVOKE_FUNC, FUNC_DISPATCH, CC_STDCALL, -1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " func " << c.index);
    auto ti = Info(c.type);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(c.index, &fd), S_OK);
    EXPECT_EQ(fd->memid, c.memid);
    EXPECT_EQ(fd->invkind, c.invkind);
    EXPECT_EQ(fd->funckind, c.funckind);
    EXPECT_EQ(fd->callconv, c.callconv);
    // oVft is a byte offset, so the slot is multiplied by the pointer size: slot 9 is 72 with
    // 8-byte pointers. The marker -1 stands for a dispatch member, which has no slot and reports
    // 0.
    EXPECT_EQ(fd->oVft, c.oVftSlot < 0 ? 0 : c.oVftSlot * SHORT(sizeof(void*)));
    EXPECT_EQ(fd->cParams, c.cParams);
    EXPECT_EQ(fd->cParamsOpt, c.cParamsOpt);
    EXPECT_EQ(fd->wFuncFlags, c.flags);
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
    ti->ReleaseFuncDesc(fd);
  }
}

// Follows nested type descriptions to their end. The descriptions and parameters belong to the
// FUNCDESC, so every check on them comes before its ReleaseFuncDesc.
TEST_F(TypeLibTest, FuncDescCarriesWholeTypeChains) {
  auto widget = Info(kIWidget);
  FUNCDESC* fd = nullptr;
  ASSERT_EQ(widget->GetFuncDesc(6, &fd), S_OK);  // Find(BSTR, [opt] VARIANT, [lcid] long, [out,retval] SAFEARRAY(long)*)
  ASSERT_EQ(fd->cParams, 4);
  const ELEMDESC* p = fd->lprgelemdescParam;
  EXPECT_EQ(p[0].tdesc.vt, VT_BSTR);
  EXPECT_EQ(p[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  EXPECT_EQ(p[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT);
  EXPECT_EQ(p[2].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FLCID);
  EXPECT_EQ(p[3].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  EXPECT_EQ(p[3].paramdesc.pparamdescex, nullptr);
  // Read from the outside in: a pointer to a SAFEARRAY whose elements are VT_I4. Each ASSERT
  // guards the next dereference, because lptdesc is meaningful just for pointer and array types.
  ASSERT_EQ(p[3].tdesc.vt, VT_PTR);
  ASSERT_EQ(p[3].tdesc.lptdesc->vt, VT_SAFEARRAY);
  EXPECT_EQ(p[3].tdesc.lptdesc->lptdesc->vt, VT_I4);
  widget->ReleaseFuncDesc(fd);

  ASSERT_EQ(widget->GetFuncDesc(5, &fd), S_OK);  // Parent([in] IWidget*)
  ASSERT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_PTR);
  EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_USERDEFINED);
  // A type of the same library is referred to by its index there. The imported IUnknown further
  // down has a reference of another kind, which GetRefTypeInfo resolves through the import.
  EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.lptdesc->hreftype, kIWidget);
  widget->ReleaseFuncDesc(fd);

  auto ex = Info(kIWidgetEx);
  ASSERT_EQ(ex->GetFuncDesc(0, &fd), S_OK);  // Extra(double, [out] IUnknown**) with IUnknown imported
  // A reference into fd's memory, valid until the release a few lines down.
  const TYPEDESC& pp = fd->lprgelemdescParam[1].tdesc;
  ASSERT_EQ(pp.vt, VT_PTR);
  ASSERT_EQ(pp.lptdesc->vt, VT_PTR);
  EXPECT_EQ(pp.lptdesc->lptdesc->vt, VT_USERDEFINED);
  EXPECT_EQ(pp.lptdesc->lptdesc->hreftype, kImportedIUnknown);
  ex->ReleaseFuncDesc(fd);

  fd = reinterpret_cast<FUNCDESC*>(1);
  // IWidgetEx has one function of its own, so index 1 is the first bad one. Inherited functions
  // are not reachable through its indices.
  EXPECT_EQ(ex->GetFuncDesc(1, &fd), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(fd, nullptr);
}

// The member's name comes first, then its parameters in order, cut off at `max` without an error:
// room for 2 gives "Item" and "index" and still S_OK. A member that the type lacks is looked up in
// its bases, also where these lie in another library.
TEST_F(TypeLibTest, GetNamesGivesMemberThenNamedParameters) {
  struct Case {
    HREFTYPE type;
    MEMBERID memid;
    UINT max;
    HRESULT hr;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {kIWidget, 0, 8, S_OK, {"Item", "index", "pItem"}},
      {kIWidget, 0, 2, S_OK, {"Item", "index"}},
      {kIWidget, 1, 8, S_OK, {"Name", "pVal"}},  // the getter comes first
      {kIWidget, DISPID_NEWENUM, 8, S_OK, {"_NewEnum", "pVal"}},
      {kWidgetEvents, 1, 8, S_OK, {"Changed"}},
      {kIWidgetEx, 2, 8, S_OK, {"Add", "pnewUser"}},                                  // inherited, local base
      {kIWidget, 0x60010002, 8, S_OK, {"GetIDsOfNames", "riid", "rgszNames", "cNames", "lcid", "rgdispid"}},  // stdole
      {kIWidgetEx, 0x60000001, 8, S_OK, {"AddRef"}},  // two bases up, across libraries
      {kIWidget, 77, 8, TYPE_E_ELEMENTNOTFOUND, {}},
      {kWidget, 0, 8, TYPE_E_ELEMENTNOTFOUND, {}},  // a coclass has no members of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " memid " << c.memid);
    auto ti = Info(c.type);
    BSTR names[8] = {};
    // 99 is no expected count, so a failing call that leaves the argument alone is noticed: the
    // failing rows expect 0.
    UINT count = 99;
    EXPECT_EQ(ti->GetNames(c.memid, names, c.max, &count), c.hr);
    // An ASSERT, since the loop below indexes c.names with this count. The strings belong to the
    // caller and are freed there.
    ASSERT_EQ(count, c.names.size());
    for (UINT i = 0; i < count; ++i) {
      EXPECT_EQ(Str(names[i]), c.names[i]);
      SysFreeString(names[i]);
    }
  }
  // The unnamed value of a property put: the setter alone gives its name only.
  auto ti = Info(kIWidget);
  FUNCDESC* fd = nullptr;
  ASSERT_EQ(ti->GetFuncDesc(1, &fd), S_OK);
  // The setter does have one parameter, although no name is stored for it. GetNames on member id 1
  // would not show this, as it answers from the getter.
  EXPECT_EQ(fd->cParams, 1);
  ti->ReleaseFuncDesc(fd);
}

// The first name selects a member and yields its id; the names after it are parameters of that
// member and yield zero-based positions. {ITEM, PITEM, Index} gives {0, 1, 0}: member id 0, then
// positions 1 and 0.
TEST_F(TypeLibTest, GetIDsOfNamesIgnoresCaseAndMapsParameterPositions) {
  struct Case {
    HREFTYPE type;
    std::vector<std::u16string> names;
    HRESULT hr;
    std::vector<MEMBERID> ids;
  };
  const Case cases[] = {
      {kIWidget, {u"item"}, S_OK, {0}},
      {kIWidget, {u"ITEM", u"PITEM", u"Index"}, S_OK, {0, 1, 0}},
      {kIWidget, {u"_newenum"}, S_OK, {DISPID_NEWENUM}},
      {kIWidget, {u"find", u"LCID", u"result"}, S_OK, {4, 2, 3}},
      {kIWidget, {u"Item", u"bogus", u"pItem"}, DISP_E_UNKNOWNNAME, {0, DISPID_UNKNOWN, 1}},
      {kIWidget, {u"bogus", u"index"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
      {kIWidgetEx, {u"NAME"}, S_OK, {1}},                    // from the local base
      {kIWidgetEx, {u"invoke"}, S_OK, {0x60010003}},         // from stdole's IDispatch
      {kIWidgetEx, {u"queryinterface", u"RIID"}, S_OK, {0x60000000, 0}},
      {kWidgetEvents, {u"removed", u"index"}, S_OK, {2, 0}},
      {kWidget, {u"Item"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.names[0]));
    auto ti = Info(c.type);
    // LPOLESTR is not const, so the call gets pointers into writable copies. The copies must not
    // be changed while `names` points into them.
    std::vector<std::u16string> copies = c.names;
    std::vector<LPOLESTR> names;
    for (auto& n : copies) names.push_back(n.data());
    // Filled with a value that no row expects, so that an entry the call leaves untouched fails
    // the comparison.
    std::vector<MEMBERID> ids(names.size(), 12345);
    EXPECT_EQ(ti->GetIDsOfNames(names.data(), UINT(names.size()), ids.data()), c.hr);
    EXPECT_EQ(ids, c.ids);
  }
  auto ti = Info(kIWidget);
  MEMBERID id = 0;
  LPOLESTR none[] = {nullptr};
  EXPECT_EQ(ti->GetIDsOfNames(none, 0, &id), E_INVALIDARG);
  EXPECT_EQ(ti->GetIDsOfNames(nullptr, 1, &id), E_INVALIDARG);
}

TEST_F(TypeLibTest, ImplementedTypesAndTheirFlags) {
  auto co = Info(kWidget);
  // In the order the coclass lists them: the default interface for callers, the default source of
  // events, and a further interface without flags.
  const std::pair<HREFTYPE, INT> expected[] = {{kIWidget, IMPLTYPEFLAG_FDEFAULT},
                                               {kWidgetEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
                                               {kIWidgetEx, 0}};
  for (UINT i = 0; i < 3; ++i) {
    HREFTYPE href = 99;
    INT flags = 99;
    EXPECT_EQ(co->GetRefTypeOfImplType(i, &href), S_OK);
    EXPECT_EQ(co->GetImplTypeFlags(i, &flags), S_OK);
    EXPECT_EQ(href, expected[i].first);
    EXPECT_EQ(flags, expected[i].second);
  }
  HREFTYPE href = 99;
  INT flags = 99;
  // The coclass has three entries, so index 3 is one past the end. Both outputs start at 99 and
  // must come back as 0.
  EXPECT_EQ(co->GetRefTypeOfImplType(3, &href), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(co->GetImplTypeFlags(3, &flags), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(href, 0u);
  EXPECT_EQ(flags, 0);
}

// A reference is a number that means something just within its own type info. Resolving one gives
// either a type of the same library or, for an import, a type of another library that has to be
// loaded first.
TEST_F(TypeLibTest, RefTypeInfoResolvesLocalAndImportedTypes) {
  auto widget = Info(kIWidget);
  HREFTYPE base = 0;
  ASSERT_EQ(widget->GetRefTypeOfImplType(0, &base), S_OK);
  EXPECT_EQ(base, kImportedIDispatch);

  // The imported IDispatch is the built-in library's, reached through
  // LoadRegTypeLib of the import.
  ITypeInfo* raw = nullptr;
  ASSERT_EQ(widget->GetRefTypeInfo(base, &raw), S_OK);
  Owned<ITypeInfo> disp(raw);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(disp->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->guid, IID_IDispatch);
  // Three slots of IUnknown plus four of its own. IWidget's first slot, 7, follows from this.
  EXPECT_EQ(ta->cbSizeVft, 7 * sizeof(void*));
  disp->ReleaseTypeAttr(ta);
  ITypeLib* rawLib = nullptr;
  UINT index = 99;
  ASSERT_EQ(disp->GetContainingTypeLib(&rawLib, &index), S_OK);
  Owned<ITypeLib> stdole(rawLib);
  EXPECT_EQ(index, tlb::kStdOleIDispatch);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(stdole->GetLibAttr(&la), S_OK);
  EXPECT_EQ(la->guid, LIBID_STDOLE2);
  stdole->ReleaseTLibAttr(la);

  // A local href gives the very object the library hands out.
  auto ex = Info(kIWidgetEx);
  ASSERT_EQ(ex->GetRefTypeInfo(kIWidget, &raw), S_OK);
  // Both pointers are the same object, but GetRefTypeInfo added a reference of its own, so raw is
  // released apart from widget.
  EXPECT_EQ(raw, widget.get());
  raw->Release();

  // The sample has types 0 to 4, so 5 is the first bad local reference. The others are a very
  // large number, an import that has no entry, and all bits set.
  for (HREFTYPE bad : {HREFTYPE(5), HREFTYPE(0x7FFFFFFF), tlb::kImportedHref | 2, HREFTYPE(0xFFFFFFFF)}) {
    SCOPED_TRACE(bad);
    raw = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(widget->GetRefTypeInfo(bad, &raw), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(raw, nullptr);
  }
}

TEST_F(TypeLibTest, ImportOfAnUnregisteredLibraryFailsCleanly) {
  tlb::TypeLibModel m = SampleModel();
  m.imports[0].libid = kSampleLibId;  // imports itself, never registered
  m.imports[0].verMajor = 9;
  ITypeLib* raw = nullptr;
  // Creation succeeds although the import cannot be found. The failure shows when the reference is
  // followed, so a library with an absent import can still be used for its own types.
  ASSERT_EQ(CreateTypeLibFromModel(m, &raw), S_OK);
  Owned<ITypeLib> lib(raw);
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(lib->GetTypeInfo(kIWidget, &ti), S_OK);
  Owned<ITypeInfo> widget(ti);
  ITypeInfo* ref = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(widget->GetRefTypeInfo(kImportedIDispatch, &ref), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(ref, nullptr);
  // Names of the unreachable base are simply not found.
  LPOLESTR name = const_cast<LPOLESTR>(u"Invoke");
  MEMBERID id = 0;
  // A base that cannot be loaded is treated as having no names. The caller gets the ordinary
  // unknown-name answer here, not the load error that GetRefTypeInfo reports.
  EXPECT_EQ(widget->GetIDsOfNames(&name, 1, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(TypeLibTest, DocumentationOfTypesMembersAndLibrary) {
  struct Case {
    INT libIndex;        // >= -1: ITypeLib::GetDocumentation
    HREFTYPE type;       // else ITypeInfo::GetDocumentation on this type
    MEMBERID memid;
    HRESULT hr;
    const char* name;
    const char* doc;  // nullptr: absent
    DWORD context;
  };
  const Case cases[] = {
      {-1, 0, 0, S_OK, "SampleLib", "Sample 1.2 Type Library \xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", 7},
      {0, 0, 0, S_OK, "IWidget", "IWidget Interface", 11},
      {4, 0, 0, S_OK, "Point", nullptr, 0},
      {5, 0, 0, TYPE_E_ELEMENTNOTFOUND, nullptr, nullptr, 0},
      {-2, 0, 0, TYPE_E_ELEMENTNOTFOUND, nullptr, nullptr, 0},
      {-9, kIWidget, MEMBERID_NIL, S_OK, "IWidget", "IWidget Interface", 11},
      {-9, kIWidget, 2, S_OK, "Add", "method Add", 5},
      {-9, kIWidget, DISPID_NEWENUM, S_OK, "_NewEnum", nullptr, 0},
      {-9, kIWidget, 4, S_OK, "Find", "", 0},
      {-9, kIWidgetEx, MEMBERID_NIL, S_OK, "IWidgetEx", "", 0},
      {-9, kIWidgetEx, 0, S_OK, "Item", "method Item", 0},  // inherited
      {-9, kIWidget, 99, TYPE_E_ELEMENTNOTFOUND, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.libIndex << "/" << c.type << "/" << c.memid);
    // The outputs start as real strings to show that the call overwrites them and does not free
    // them. The old pointers are kept in n0, d0 and f0 and freed afterwards; if the call freed
    // them too, the BSTR count in TearDown would be off.
    BSTR name = SysAllocString(u"junk"), doc = SysAllocString(u"junk"), file = SysAllocString(u"junk");
    BSTR n0 = name, d0 = doc, f0 = file;
    DWORD context = 1234;
    // -2 still goes to the library, as an index that must fail; -1 there means the library itself.
    // Rows with -9 ask the type info instead.
    HRESULT hr = c.libIndex >= -2 ? lib_->GetDocumentation(c.libIndex, &name, &doc, &context, &file)
                                  : Info(c.type)->GetDocumentation(c.memid, &name, &doc, &context, &file);
    SysFreeString(n0);
    SysFreeString(d0);
    SysFreeString(f0);
    EXPECT_EQ(hr, c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(doc, nullptr);
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(context, 0u);
      continue;
    }
    EXPECT_EQ(Str(name), c.name);
    if (c.doc) {
      // Absent text is a null BSTR and empty text is a non-null one. The table keeps the two
      // apart, and the test has to as well, because a conversion to std::string alone could hide
      // the difference.
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(Str(doc), c.doc);
    } else {
      EXPECT_EQ(doc, nullptr);
    }
    // The help file is the library's, and types and members report the same one.
    EXPECT_EQ(Str(file), "sample.hlp");
    EXPECT_EQ(context, c.context);
    SysFreeString(name);
    // doc may be null here, which SysFreeString accepts.
    SysFreeString(doc);
    SysFreeString(file);
  }
  // Every out is optional.
  EXPECT_EQ(Info(kIWidget)->GetDocumentation(2, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(lib_->GetDocumentation(-1, nullptr, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(TypeLibTest, LibraryQueries) {
  EXPECT_EQ(lib_->GetTypeInfoCount(), 5u);
  TYPEKIND kind = TKIND_ENUM;
  EXPECT_EQ(lib_->GetTypeInfoType(kWidgetEvents, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_DISPATCH);
  EXPECT_EQ(lib_->GetTypeInfoType(5, &kind), TYPE_E_ELEMENTNOTFOUND);
  // TKIND_MAX is the answer for a failed query, so the kind from the successful call above must
  // not survive.
  EXPECT_EQ(kind, TKIND_MAX);

  ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_EQ(lib_->GetTypeInfo(5, &ti), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(ti, nullptr);

  // A dual interface is found as stored: TKIND_INTERFACE, FDUAL, and its
  // members carry their vtable slots.
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(kIID_IWidget, &ti), S_OK);
  Owned<ITypeInfo> widget(ti);
  // The second Info is a temporary that gives up its reference at the end of the statement. widget
  // keeps the object alive, so comparing addresses is sound.
  EXPECT_EQ(widget.get(), Info(kIWidget).get());
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(widget->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
  widget->ReleaseTypeAttr(ta);
  // None of these names a type stored here: the null GUID, an interface that is just imported, and
  // the id of the library itself.
  for (const GUID& g : {GUID_NULL, IID_IDispatch, kSampleLibId}) {
    ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(lib_->GetTypeInfoOfGuid(g, &ti), TYPE_E_ELEMENTNOTFOUND);
    EXPECT_EQ(ti, nullptr);
  }

  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib_->GetLibAttr(&la), S_OK);
  EXPECT_EQ(la->guid, kSampleLibId);
  EXPECT_EQ(la->lcid, 0x0409u);
  EXPECT_EQ(la->syskind, SYS_WIN64);
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 2);
  // Together 8 + 2 = 0xA, the value the registry test expects as "10" under FLAGS.
  EXPECT_EQ(la->wLibFlags, LIBFLAG_FHASDISKIMAGE | LIBFLAG_FCONTROL);
  lib_->ReleaseTLibAttr(la);

  ITypeInfo* containing = nullptr;
  UINT index = 0;
  ITypeLib* back = nullptr;
  ASSERT_EQ(lib_->GetTypeInfo(kWidget, &containing), S_OK);
  EXPECT_EQ(containing->GetContainingTypeLib(&back, &index), S_OK);
  // The way back leads to the same library object and adds a reference to it, which is why back is
  // released.
  EXPECT_EQ(back, lib_.get());
  EXPECT_EQ(index, kWidget);
  back->Release();
  containing->Release();
}

// Both calls compare without regard to case and write the stored spelling over the caller's
// buffer. That works in place because a match has the same length. Text that is not found stays as
// it was.
TEST_F(TypeLibTest, IsNameAndFindNameHandBackTheStoredSpelling) {
  struct Case {
    std::u16string in;
    BOOL found;
    std::u16string out;
  };
  const Case cases[] = {
      {u"iwidget", TRUE, u"IWidget"},
      {u"PITEM", TRUE, u"pItem"},
      {u"_NEWENUM", TRUE, u"_NewEnum"},
      {u"nothing", FALSE, u"nothing"},
      {u"", FALSE, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.in));
    std::u16string buf = c.in;
    // 7 is neither TRUE nor FALSE, so a result that was not written is noticed.
    BOOL found = 7;
    EXPECT_EQ(lib_->IsName(buf.data(), 0, &found), S_OK);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(buf, c.out);
  }

  std::u16string buf = u"NAME";
  ITypeInfo* infos[4] = {};
  MEMBERID ids[4] = {};
  // In-out: the room in both arrays going in, the number of matches coming out. It is set to 4
  // again before each later call, since the previous result would otherwise act as the limit.
  USHORT count = 4;
  ASSERT_EQ(lib_->FindName(buf.data(), 0, infos, ids, &count), S_OK);
  ASSERT_EQ(count, 1);  // getter and setter are one member
  EXPECT_EQ(buf, u"Name");
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(infos[0], Info(kIWidget).get());
  infos[0]->Release();

  buf = u"widget";
  count = 4;
  ASSERT_EQ(lib_->FindName(buf.data(), 0, infos, ids, &count), S_OK);
  ASSERT_EQ(count, 1);
  // A match on a type's own name has no member id, so MEMBERID_NIL marks it. The single match also
  // shows that whole names are compared: "widget" does not find IWidget or IWidgetEx.
  EXPECT_EQ(ids[0], MEMBERID_NIL);
  EXPECT_EQ(infos[0], Info(kWidget).get());
  infos[0]->Release();

  buf = u"index";  // a parameter name: IsName knows it, FindName finds no member
  count = 4;
  ASSERT_EQ(lib_->FindName(buf.data(), 0, infos, ids, &count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(TypeLibTest, NullOutPointersAreRefused) {
  auto ti = Info(kIWidget);
  UINT count = 0;
  LPOLESTR name = const_cast<LPOLESTR>(u"Item");
  BSTR names[1];
  // The calls run while this array is being built, before the loop looks at a result. A crash in
  // one of them would therefore come without its trace; the names serve the ordinary failures.
  const std::pair<const char*, HRESULT> calls[] = {
      {"GetTypeAttr", ti->GetTypeAttr(nullptr)},
      {"GetFuncDesc", ti->GetFuncDesc(0, nullptr)},
      {"GetNames count", ti->GetNames(0, names, 1, nullptr)},
      {"GetNames array", ti->GetNames(0, nullptr, 1, &count)},
      {"GetRefTypeOfImplType", ti->GetRefTypeOfImplType(0, nullptr)},
      {"GetImplTypeFlags", ti->GetImplTypeFlags(0, nullptr)},
      {"GetIDsOfNames", ti->GetIDsOfNames(&name, 1, nullptr)},
      {"GetRefTypeInfo", ti->GetRefTypeInfo(0, nullptr)},
      {"GetContainingTypeLib", ti->GetContainingTypeLib(nullptr, &count)},
      {"ITypeLib::GetTypeInfo", lib_->GetTypeInfo(0, nullptr)},
      {"GetTypeInfoType", lib_->GetTypeInfoType(0, nullptr)},
      {"GetTypeInfoOfGuid", lib_->GetTypeInfoOfGuid(kIID_IWidget, nullptr)},
      {"GetLibAttr", lib_->GetLibAttr(nullptr)},
      {"IsName", lib_->IsName(name, 0, nullptr)},
      {"FindName", lib_->FindName(name, 0, nullptr, nullptr, nullptr)},
      {"LoadTypeLib", LoadTypeLib(u"x.tlb", nullptr)},
      {"LoadTypeLibFromMemory", LoadTypeLibFromMemory("", 0, nullptr)},
      {"LoadRegTypeLib", LoadRegTypeLib(LIBID_STDOLE2, 2, 0, 0, nullptr)},
  };
  for (const auto& [what, hr] : calls) {
    SCOPED_TRACE(what);
    // Either code is accepted. What matters to callers is that a null output is refused with an
    // error.
    EXPECT_TRUE(hr == E_POINTER || hr == E_INVALIDARG) << std::hex << hr;
  }
}

// A type info must hold a reference on its library, because callers often drop the library first.
// The test gives up references one at a time and uses the survivor after each step.
TEST_F(TypeLibTest, TypeInfoKeepsItsLibraryAlive) {
  auto ti = Info(kIWidgetEx);
  lib_.reset();  // our only reference on the library
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cFuncs, 1);
  ti->ReleaseTypeAttr(ta);
  ITypeInfo* base = nullptr;
  ASSERT_EQ(ti->GetRefTypeInfo(kIWidget, &base), S_OK);
  // base came from ti but must not depend on it. What it reads next belongs to the library, which
  // has now lost both its earlier holders.
  ti.reset();
  // The base's reference alone now holds the library.
  BSTR name = nullptr;
  EXPECT_EQ(base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), "IWidget");
  SysFreeString(name);
  base->Release();
}

// Each round takes two references, one from GetTypeInfo and one from AddRef, and gives two back.
// Lost updates among four threads of 20000 rounds would leave a wrong count or destroy an object
// too early.
TEST_F(TypeLibTest, ReferenceCountingIsThreadSafe) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        ITypeInfo* ti = nullptr;
        // Cycles through all five types, so the threads keep meeting on the same few objects.
        if (FAILED(lib_->GetTypeInfo(UINT(i % 5), &ti))) continue;
        ti->AddRef();
        ti->Release();
        ti->Release();
      }
    });
  }
  // The threads spin until this is set, so that they overlap; otherwise the first could finish
  // before the last was started.
  go = true;
  for (auto& t : threads) t.join();
  // Balanced: one more reference and one release leave the count where it was.
  lib_->AddRef();
  // Release returns the remaining count. It is 1, for lib_ itself, so no type info that has been
  // given back still holds the library. This is valid just after the joins.
  EXPECT_EQ(lib_->Release(), 1u);
}

// ---- loading from files and the process table

class TypeLibFileTest : public ::testing::Test {
 protected:
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  tavrik_testing::TempDir tmp_{{.prefix = "typelib_test"}};
  // Must stay declared after tmp_, from which it is initialised.
  const std::string dir_ = tmp_.path();
};

// The codes tell the causes apart: a path that cannot be read as a file (missing, or a directory),
// a file that is not a type library, and a file with nothing in it.
TEST_F(TypeLibFileTest, LoadTypeLibReadsFilesAndReportsWhyNot) {
  std::string good = WriteFile("sample.tlb", tlb::WriteTypeLib(SampleModel()));
  std::string text = WriteFile("text.tlb", {'h', 'e', 'l', 'l', 'o', '\n'});
  std::string empty = WriteFile("empty.tlb", {});
  const std::pair<std::string, HRESULT> cases[] = {
      {good, S_OK},
      {dir_ + "/missing.tlb", TYPE_E_CANTLOADLIBRARY},
      {dir_, TYPE_E_CANTLOADLIBRARY},
      {text, TYPE_E_UNSUPFORMAT},
      {empty, TYPE_E_INVDATAREAD},
  };
  for (const auto& [path, hr] : cases) {
    SCOPED_TRACE(path);
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadTypeLib(Utf8ToUtf16(path).c_str(), &lib), hr);
    if (SUCCEEDED(hr)) {
      ASSERT_NE(lib, nullptr);
      EXPECT_EQ(lib->GetTypeInfoCount(), 5u);
      lib->Release();
    } else {
      EXPECT_EQ(lib, nullptr);
    }
  }
}

TEST_F(TypeLibFileTest, LoadRegTypeLibPicksTheBestRegisteredVersion) {
  // An id used by no other test here. The process table is shared by the whole test program and
  // this test takes no entry out again, so a reused id would let tests affect each other.
  constexpr GUID kLib = {0x0C7D3B9E, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
  tlb::TypeLibModel m = SampleModel();
  m.libid = kLib;
  // The two files differ just in the minor version, so the version read back from the loaded
  // library tells which file was chosen.
  m.verMinor = 2;
  std::string v12 = WriteFile("v12.tlb", tlb::WriteTypeLib(m));
  m.verMinor = 5;
  std::string v15 = WriteFile("v15.tlb", tlb::WriteTypeLib(m));

  ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(lib, nullptr);
  ASSERT_EQ(RegisterTypeLibForProcess(kLib, 1, 2, v12), S_OK);
  ASSERT_EQ(RegisterTypeLibForProcess(kLib, 1, 5, v15), S_OK);

  struct Case {
    WORD major, minor;
    HRESULT hr;
    WORD loadedMinor;
  };
  // The major version must match exactly. Among minors, an exact match wins, so 1.2 gives 2;
  // otherwise the highest is taken if it is at least what was asked, so 1.3 gives 5 and 1.6 gives
  // nothing.
  const Case cases[] = {
      {1, 0, S_OK, 5}, {1, 2, S_OK, 2}, {1, 3, S_OK, 5}, {1, 5, S_OK, 5}, {1, 6, TYPE_E_LIBNOTREGISTERED, 0},
      {2, 0, TYPE_E_LIBNOTREGISTERED, 0}, {0, 2, TYPE_E_LIBNOTREGISTERED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    lib = reinterpret_cast<ITypeLib*>(1);
    EXPECT_EQ(LoadRegTypeLib(kLib, c.major, c.minor, 0, &lib), c.hr);
    if (FAILED(c.hr)) {
      EXPECT_EQ(lib, nullptr);
      continue;
    }
    TLIBATTR* la = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
    EXPECT_EQ(la->wMinorVerNum, c.loadedMinor);
    lib->ReleaseTLibAttr(la);
    lib->Release();
  }

  // Loaded once per process: the same object every time.
  ITypeLib* a = nullptr;
  ITypeLib* b = nullptr;
  ASSERT_EQ(LoadRegTypeLib(kLib, 1, 2, 0, &a), S_OK);
  ASSERT_EQ(LoadRegTypeLib(kLib, 1, 2, 0, &b), S_OK);
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();

  // A registration pointing at a file that is gone reports the load failure.
  constexpr GUID kGone = {0x0C7D3B9E, 0x1A2B, 0x4C5D, {0x8E, 0x9F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x66}};
  // Registering does not need the file to exist; the missing file shows up when the library is
  // loaded. An empty path, by contrast, is refused at registration.
  ASSERT_EQ(RegisterTypeLibForProcess(kGone, 1, 0, dir_ + "/gone.tlb"), S_OK);
  EXPECT_EQ(LoadRegTypeLib(kGone, 1, 0, 0, &lib), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(RegisterTypeLibForProcess(kGone, 1, 0, ""), E_INVALIDARG);
}

// ---- the built-in standard library

TEST(StdOleTest, ServesTheStandardInterfacesWithTheirSlots) {
  ITypeLib* raw = nullptr;
  // Nothing is registered for this id beforehand: the library is built in, so it has to be
  // available to any process that asks.
  ASSERT_EQ(LoadRegTypeLib(LIBID_STDOLE2, 2, 0, 0x409, &raw), S_OK);
  Owned<ITypeLib> lib(raw);
  BSTR name = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Str(name), "stdole");
  SysFreeString(name);

  struct Case {
    const IID* iid;
    UINT func;
    const char* name;
    MEMBERID memid;
    SHORT slot;
    SHORT cParams;
    VARTYPE ret;
  };
  // Ids begin at 0x60000000 for IUnknown and at 0x60010000 for interfaces one level above it, plus
  // the function's index. IDispatch and IEnumVARIANT therefore use the same ids, which are
  // distinct within one chain of bases, not across the library. Their slots begin at 3, after
  // IUnknown's.
  const Case cases[] = {
      {&IID_IUnknown, 0, "QueryInterface", 0x60000000, 0, 2, VT_HRESULT},
      {&IID_IUnknown, 1, "AddRef", 0x60000001, 1, 0, VT_UI4},
      {&IID_IUnknown, 2, "Release", 0x60000002, 2, 0, VT_UI4},
      {&IID_IDispatch, 0, "GetTypeInfoCount", 0x60010000, 3, 1, VT_HRESULT},
      {&IID_IDispatch, 1, "GetTypeInfo", 0x60010001, 4, 3, VT_HRESULT},
      {&IID_IDispatch, 2, "GetIDsOfNames", 0x60010002, 5, 5, VT_HRESULT},
      {&IID_IDispatch, 3, "Invoke", 0x60010003, 6, 8, VT_HRESULT},
      {&IID_IEnumVARIANT, 0, "Next", 0x60010000, 3, 3, VT_HRESULT},
      {&IID_IEnumVARIANT, 1, "Skip", 0x60010001, 4, 1, VT_HRESULT},
      {&IID_IEnumVARIANT, 2, "Reset", 0x60010002, 5, 0, VT_HRESULT},
      {&IID_IEnumVARIANT, 3, "Clone", 0x60010003, 6, 1, VT_HRESULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(*c.iid, &ti), S_OK);
    Owned<ITypeInfo> info(ti);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(c.func, &fd), S_OK);
    EXPECT_EQ(fd->memid, c.memid);
    EXPECT_EQ(fd->oVft, c.slot * SHORT(sizeof(void*)));
    EXPECT_EQ(fd->cParams, c.cParams);
    // AddRef and Release return a count, VT_UI4, so a caller must not assume that each method
    // returns an HRESULT.
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, c.ret);
    info->ReleaseFuncDesc(fd);
    BSTR n = nullptr;
    EXPECT_EQ(info->GetDocumentation(c.memid, &n, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(Str(n), c.name);
    SysFreeString(n);
  }

  // IDispatch and IEnumVARIANT both sit on IUnknown.
  for (const IID* iid : {&IID_IDispatch, &IID_IEnumVARIANT}) {
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(*iid, &ti), S_OK);
    Owned<ITypeInfo> info(ti);
    HREFTYPE href = 99;
    ASSERT_EQ(info->GetRefTypeOfImplType(0, &href), S_OK);
    ITypeInfo* base = nullptr;
    // The base is found as for other types: take the reference of implemented type 0, then resolve
    // it. Its size of three pointers is what places the first own slot at 3.
    ASSERT_EQ(info->GetRefTypeInfo(href, &base), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(base->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->guid, IID_IUnknown);
    EXPECT_EQ(ta->cbSizeVft, 3 * sizeof(void*));
    base->ReleaseTypeAttr(ta);
    base->Release();
  }

  // The same library object for every request.
  ITypeLib* again = nullptr;
  ASSERT_EQ(LoadRegTypeLib(LIBID_STDOLE2, 2, 0, 0, &again), S_OK);
  // The first request used lcid 0x409 and this one 0, so the language does not lead to a second
  // copy.
  EXPECT_EQ(again, lib.get());
  again->Release();
}

}  // namespace
