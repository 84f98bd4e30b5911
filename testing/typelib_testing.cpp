// The type-library tests' sample library and walks (see typelib_testing.h).

#include "testing/typelib_testing.h"

namespace tlb::testing {

FuncModel SampleFunc(MEMBERID memid, INVOKEKIND invkind, int16_t slot, const char16_t* name,
                     std::vector<ParamModel> params, std::optional<std::u16string> doc) {
  FuncModel f;
  f.memid = memid;
  f.invkind = invkind;
  f.funckind = slot < 0 ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
  f.vtableSlot = slot;
  f.name = name;
  f.doc = std::move(doc);
  f.ret = TypeRef{{VT_HRESULT}, 0};
  f.params = std::move(params);
  return f;
}

TypeLibModel SampleModel() {
  constexpr USHORT kOutRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  TypeLibModel m;
  m.libid = kSampleLibId;
  m.lcid = 0x0409;
  m.syskind = SYS_WIN64;
  m.libFlags = LIBFLAG_FHASDISKIMAGE | LIBFLAG_FCONTROL;
  m.verMajor = 1;
  m.verMinor = 2;
  m.name = u"SampleLib";
  m.doc = u"Sample 1.2 Type Library \u00FC\u20AC\U0001F600";
  m.helpContext = 7;
  m.helpFile = u"sample.hlp";
  m.imports.push_back(ImportLibModel{LIBID_STDOLE2, 2, 0, u"stdole2.tlb"});
  m.importedTypes.push_back(ImportedTypeModel{0, IID_IDispatch, u"IDispatch"});
  m.importedTypes.push_back(ImportedTypeModel{0, IID_IUnknown, u"IUnknown"});

  TypeModel w;
  w.kind = TKIND_INTERFACE;
  w.guid = kIID_IWidget;
  w.name = u"IWidget";
  w.doc = u"IWidget Interface";
  w.helpContext = 11;
  w.flags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  w.verMajor = 3;
  w.verMinor = 4;
  w.cbSizeVft = 14 * sizeof(void*);
  w.impls.push_back(ImplTypeModel{kImportedIDispatch, 0});
  w.funcs.push_back(SampleFunc(1, INVOKE_PROPERTYGET, 7, u"Name",
                               {ParamModel{u"pVal", kOutRetval, TypeRef{{VT_PTR, VT_BSTR}, 0}}}, u"property Name"));
  w.funcs.push_back(SampleFunc(1, INVOKE_PROPERTYPUT, 8, u"Name",
                               {ParamModel{std::nullopt, PARAMFLAG_FIN, TypeRef{{VT_BSTR}, 0}}}, u"property Name"));
  w.funcs.push_back(SampleFunc(0, INVOKE_FUNC, 9, u"Item",
                               {ParamModel{u"index", PARAMFLAG_FIN, TypeRef{{VT_VARIANT}, 0}},
                                ParamModel{u"pItem", kOutRetval, TypeRef{{VT_PTR, VT_VARIANT}, 0}}},
                               u"method Item"));
  w.funcs.push_back(SampleFunc(2, INVOKE_FUNC, 10, u"Add",
                               {ParamModel{u"pnewUser", PARAMFLAG_FIN, TypeRef{{VT_DISPATCH}, 0}}}, u"method Add"));
  w.funcs.back().helpContext = 5;
  w.funcs.push_back(SampleFunc(DISPID_NEWENUM, INVOKE_PROPERTYGET, 11, u"_NewEnum",
                               {ParamModel{u"pVal", kOutRetval, TypeRef{{VT_PTR, VT_UNKNOWN}, 0}}}));
  w.funcs.back().flags = FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN;
  w.funcs.push_back(SampleFunc(3, INVOKE_PROPERTYPUTREF, 12, u"Parent",
                               {ParamModel{u"pParent", PARAMFLAG_FIN, TypeRef{{VT_PTR, VT_USERDEFINED}, kIWidget}}}));
  w.funcs.push_back(SampleFunc(
      4, INVOKE_FUNC, 13, u"Find",
      {ParamModel{u"name", PARAMFLAG_FIN, TypeRef{{VT_BSTR}, 0}},
       ParamModel{u"start", PARAMFLAG_FIN | PARAMFLAG_FOPT, TypeRef{{VT_VARIANT}, 0}},
       ParamModel{u"lcid", PARAMFLAG_FIN | PARAMFLAG_FLCID, TypeRef{{VT_I4}, 0}},
       ParamModel{u"result", kOutRetval, TypeRef{{VT_PTR, VT_SAFEARRAY, VT_I4}, 0}}},
      u""));
  w.funcs.back().cParamsOpt = 1;
  w.funcs.back().callconv = CC_CDECL;

  TypeModel ex;
  ex.kind = TKIND_INTERFACE;
  ex.guid = kIID_IWidgetEx;
  ex.name = u"IWidgetEx";
  ex.doc = u"";  // empty, not absent
  ex.flags = TYPEFLAG_FOLEAUTOMATION;
  ex.cbSizeVft = 15 * sizeof(void*);
  ex.impls.push_back(ImplTypeModel{kIWidget, 0});
  ex.funcs.push_back(SampleFunc(10, INVOKE_FUNC, 14, u"Extra",
                                {ParamModel{u"d", PARAMFLAG_FIN, TypeRef{{VT_R8}, 0}},
                                 ParamModel{u"ppUnk", PARAMFLAG_FOUT,
                                            TypeRef{{VT_PTR, VT_PTR, VT_USERDEFINED}, kImportedIUnknown}}}));
  ex.funcs.back().funckind = FUNC_VIRTUAL;

  TypeModel ev;
  ev.kind = TKIND_DISPATCH;
  ev.guid = kDIID_WidgetEvents;
  ev.name = u"_IWidgetEvents";
  ev.doc = u"_IWidgetEvents Interface";
  ev.cbSizeVft = 7 * sizeof(void*);
  ev.impls.push_back(ImplTypeModel{kImportedIDispatch, 0});
  ev.funcs.push_back(SampleFunc(1, INVOKE_FUNC, -1, u"Changed", {}, u"method Changed"));
  ev.funcs.push_back(SampleFunc(2, INVOKE_FUNC, -1, u"Removed",
                                {ParamModel{u"index", PARAMFLAG_FIN, TypeRef{{VT_I4}, 0}}}));

  TypeModel co;
  co.kind = TKIND_COCLASS;
  co.guid = kCLSID_Widget;
  co.name = u"Widget";
  co.doc = u"Widget Class";
  co.flags = TYPEFLAG_FCANCREATE;
  co.verMajor = 1;
  co.impls.push_back(ImplTypeModel{kIWidget, IMPLTYPEFLAG_FDEFAULT});
  co.impls.push_back(ImplTypeModel{kWidgetEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE});
  co.impls.push_back(ImplTypeModel{kIWidgetEx, 0});

  TypeModel pt;
  pt.kind = TKIND_RECORD;
  pt.name = u"Point";

  m.types = {w, ex, ev, co, pt};
  return m;
}

int WalkTypeLib(ITypeLib* lib) {
  int ok = 0;
  TLIBATTR* la = nullptr;
  if (SUCCEEDED(lib->GetLibAttr(&la))) ++ok, lib->ReleaseTLibAttr(la);
  UINT n = lib->GetTypeInfoCount();
  for (INT i = -1; i <= static_cast<INT>(n); ++i) {
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    DWORD ctx = 0;
    if (SUCCEEDED(lib->GetDocumentation(i, &name, &doc, &ctx, &file))) ++ok;
    if (name) {
      BOOL found = FALSE;
      if (SUCCEEDED(lib->IsName(name, 0, &found)) && found) ++ok;
      ITypeInfo* infos[4] = {};
      MEMBERID ids[4] = {};
      USHORT count = 4;
      if (SUCCEEDED(lib->FindName(name, 0, infos, ids, &count))) ++ok;
      for (USHORT k = 0; k < count; ++k) infos[k]->Release();
    }
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
  }
  for (UINT i = 0; i <= n; ++i) {
    TYPEKIND kind;
    if (SUCCEEDED(lib->GetTypeInfoType(i, &kind))) ++ok;
    ITypeInfo* ti = nullptr;
    if (FAILED(lib->GetTypeInfo(i, &ti))) continue;
    ok += WalkTypeInfo(ti, true);
    TYPEATTR* ta = nullptr;
    if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
      ITypeInfo* same = nullptr;
      if (SUCCEEDED(lib->GetTypeInfoOfGuid(ta->guid, &same))) ++ok, same->Release();
      ti->ReleaseTypeAttr(ta);
    }
    ti->Release();
  }
  return ok;
}

int WalkTypeInfo(ITypeInfo* ti, bool followRefs) {
  int ok = 0;
  TYPEATTR* ta = nullptr;
  if (FAILED(ti->GetTypeAttr(&ta))) return ok;
  ++ok;
  auto walkRef = [&](HREFTYPE href) {
    ITypeInfo* ref = nullptr;
    if (SUCCEEDED(ti->GetRefTypeInfo(href, &ref))) {
      ++ok;
      if (followRefs) ok += WalkTypeInfo(ref, false);
      ref->Release();
    }
  };
  auto walkDesc = [&](const TYPEDESC* td) {
    while (td->vt == VT_PTR || td->vt == VT_SAFEARRAY) td = td->lptdesc;
    if (td->vt == VT_USERDEFINED) walkRef(td->hreftype);
  };
  for (UINT i = 0; i <= ta->cImplTypes; ++i) {
    HREFTYPE href = 0;
    INT flags = 0;
    if (SUCCEEDED(ti->GetImplTypeFlags(i, &flags))) ++ok;
    if (SUCCEEDED(ti->GetRefTypeOfImplType(i, &href))) walkRef(href);
  }
  for (UINT i = 0; i <= ta->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(ti->GetFuncDesc(i, &fd))) continue;
    ++ok;
    walkDesc(&fd->elemdescFunc.tdesc);
    for (SHORT p = 0; p < fd->cParams; ++p) walkDesc(&fd->lprgelemdescParam[p].tdesc);
    BSTR names[8] = {};
    UINT count = 0;
    if (SUCCEEDED(ti->GetNames(fd->memid, names, 8, &count))) ++ok;
    if (count > 0) {
      MEMBERID ids[8];
      ti->GetIDsOfNames(names, count, ids);
    }
    for (UINT k = 0; k < count; ++k) SysFreeString(names[k]);
    BSTR name = nullptr, doc = nullptr, file = nullptr;
    if (SUCCEEDED(ti->GetDocumentation(fd->memid, &name, &doc, nullptr, &file))) ++ok;
    SysFreeString(name);
    SysFreeString(doc);
    SysFreeString(file);
    ti->ReleaseFuncDesc(fd);
  }
  ITypeLib* containing = nullptr;
  UINT index = 0;
  if (SUCCEEDED(ti->GetContainingTypeLib(&containing, &index))) ++ok, containing->Release();
  ti->ReleaseTypeAttr(ta);
  return ok;
}

}  // namespace tlb::testing
