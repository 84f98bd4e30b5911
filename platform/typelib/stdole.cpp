// The standard automation library as a model. The GUID, DISPPARAMS and
// EXCEPINFO records appear as named types so that parameters can refer to
// them; their fields are not described (the model carries no variables).
#include "platform/typelib/stdole.h"

#include <utility>

namespace tlb {
namespace {

constexpr HREFTYPE kGuidRecord = 3;
constexpr HREFTYPE kDispParamsRecord = 4;
constexpr HREFTYPE kExcepInfoRecord = 5;

TypeRef Vt(VARTYPE vt) { return TypeRef{{vt}, 0}; }
TypeRef Ptr(VARTYPE vt) { return TypeRef{{VT_PTR, vt}, 0}; }
TypeRef PtrPtr(VARTYPE vt) { return TypeRef{{VT_PTR, VT_PTR, vt}, 0}; }
TypeRef PtrTo(HREFTYPE href) { return TypeRef{{VT_PTR, VT_USERDEFINED}, href}; }

ParamModel In(const char16_t* name, TypeRef type) { return ParamModel{name, PARAMFLAG_FIN, std::move(type)}; }
ParamModel Out(const char16_t* name, TypeRef type) { return ParamModel{name, PARAMFLAG_FOUT, std::move(type)}; }

FuncModel Method(MEMBERID memid, int16_t slot, const char16_t* name, TypeRef ret, std::vector<ParamModel> params,
                 WORD flags) {
  FuncModel f;
  f.memid = memid;
  f.invkind = INVOKE_FUNC;
  f.funckind = FUNC_PUREVIRTUAL;
  f.callconv = CC_STDCALL;
  f.vtableSlot = slot;
  f.flags = flags;
  f.name = name;
  f.ret = std::move(ret);
  f.params = std::move(params);
  return f;
}

TypeModel Interface(const IID& iid, const char16_t* name, WORD flags, int slots) {
  TypeModel t;
  t.kind = TKIND_INTERFACE;
  t.guid = iid;
  t.name = name;
  t.flags = flags;
  t.cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
  return t;
}

TypeModel Record(const char16_t* name) {
  TypeModel t;
  t.kind = TKIND_RECORD;
  t.name = name;
  return t;
}

TypeLibModel Build() {
  TypeLibModel m;
  m.libid = LIBID_STDOLE2;
  m.lcid = 0;
  m.syskind = SYS_WIN32;
  m.verMajor = 2;
  m.verMinor = 0;
  m.name = u"stdole";
  m.doc = u"OLE Automation";

  constexpr WORD R = FUNCFLAG_FRESTRICTED;
  TypeModel unk = Interface(IID_IUnknown, u"IUnknown", TYPEFLAG_FHIDDEN, 3);
  unk.funcs.push_back(Method(0x60000000, 0, u"QueryInterface", Vt(VT_HRESULT),
                             {In(u"riid", PtrTo(kGuidRecord)), Out(u"ppvObj", PtrPtr(VT_VOID))}, R));
  unk.funcs.push_back(Method(0x60000001, 1, u"AddRef", Vt(VT_UI4), {}, R));
  unk.funcs.push_back(Method(0x60000002, 2, u"Release", Vt(VT_UI4), {}, R));

  TypeModel disp = Interface(IID_IDispatch, u"IDispatch", TYPEFLAG_FRESTRICTED, 7);
  disp.impls.push_back(ImplTypeModel{kStdOleIUnknown, 0});
  disp.funcs.push_back(Method(0x60010000, 3, u"GetTypeInfoCount", Vt(VT_HRESULT), {Out(u"pctinfo", Ptr(VT_UINT))}, R));
  disp.funcs.push_back(Method(0x60010001, 4, u"GetTypeInfo", Vt(VT_HRESULT),
                              {In(u"itinfo", Vt(VT_UINT)), In(u"lcid", Vt(VT_UI4)), Out(u"pptinfo", PtrPtr(VT_VOID))},
                              R));
  // rgszNames is an array of LPOLESTR: UTF-16 strings on this platform.
  disp.funcs.push_back(Method(0x60010002, 5, u"GetIDsOfNames", Vt(VT_HRESULT),
                              {In(u"riid", PtrTo(kGuidRecord)), In(u"rgszNames", Ptr(VT_LPWSTR)),
                               In(u"cNames", Vt(VT_UINT)), In(u"lcid", Vt(VT_UI4)), Out(u"rgdispid", Ptr(VT_I4))},
                              R));
  disp.funcs.push_back(Method(0x60010003, 6, u"Invoke", Vt(VT_HRESULT),
                              {In(u"dispidMember", Vt(VT_I4)), In(u"riid", PtrTo(kGuidRecord)), In(u"lcid", Vt(VT_UI4)),
                               In(u"wFlags", Vt(VT_UI2)), In(u"pdispparams", PtrTo(kDispParamsRecord)),
                               Out(u"pvarResult", Ptr(VT_VARIANT)), Out(u"pexcepinfo", PtrTo(kExcepInfoRecord)),
                               Out(u"puArgErr", Ptr(VT_UINT))},
                              R));

  TypeModel en = Interface(IID_IEnumVARIANT, u"IEnumVARIANT", TYPEFLAG_FHIDDEN, 7);
  en.impls.push_back(ImplTypeModel{kStdOleIUnknown, 0});
  en.funcs.push_back(Method(0x60010000, 3, u"Next", Vt(VT_HRESULT),
                            {In(u"celt", Vt(VT_UI4)), In(u"rgvar", Ptr(VT_VARIANT)), Out(u"pceltFetched", Ptr(VT_UI4))},
                            0));
  en.funcs.push_back(Method(0x60010001, 4, u"Skip", Vt(VT_HRESULT), {In(u"celt", Vt(VT_UI4))}, 0));
  en.funcs.push_back(Method(0x60010002, 5, u"Reset", Vt(VT_HRESULT), {}, 0));
  TypeRef enumOut{{VT_PTR, VT_PTR, VT_USERDEFINED}, kStdOleIEnumVARIANT};
  en.funcs.push_back(Method(0x60010003, 6, u"Clone", Vt(VT_HRESULT), {Out(u"ppenum", enumOut)}, 0));

  m.types.push_back(std::move(unk));
  m.types.push_back(std::move(disp));
  m.types.push_back(std::move(en));
  m.types.push_back(Record(u"GUID"));
  m.types.push_back(Record(u"DISPPARAMS"));
  m.types.push_back(Record(u"EXCEPINFO"));
  return m;
}

}  // namespace

const TypeLibModel& StdOleModel() {
  static const TypeLibModel model = Build();
  return model;
}

}  // namespace tlb
