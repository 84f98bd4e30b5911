// The generated typed client wrappers: for each vtable interface I a class
// IPtr over tavrik::ComPtr<I> whose members call the vtable and throw
// tavrik::ComError on a failing HRESULT (platform/automation/client.h).
//
// How values cross:
//   [in] BSTR            std::u16string_view (copied into a BSTR for the call)
//   [in] VARIANT         const tavrik::Variant& (LONG converts implicitly)
//   [in] interface       the raw pointer; the caller keeps its reference
//   [in] scalar          LONG, SHORT, DOUBLE, ...
//   [out, retval]        the result: std::u16string for BSTR, tavrik::Variant,
//                        tavrik::ComPtr<IDispatch>/<IUnknown>, IPtr for a
//                        local interface, the scalar itself
//   other [out], [in,out] a reference to the owning type (tavrik::BStr,
//                        tavrik::Variant, ComPtr, scalar)
// Every [out] value is owned by a local before the HRESULT is looked at, so
// throwing never leaks it. A wrapper carries its own interface's members
// only: for a base interface's, convert to the base's wrapper (a
// QueryInterface away).
#include <cassert>

#include "tools/idlc/cppgen.h"
#include "tools/idlc/idlc.h"

namespace idlc {
namespace {

using namespace cppgen;

struct ParamCode {
  std::string decl;     // in the wrapper's parameter list; empty for the result
  std::string prepare;  // statement before the call
  std::string arg;      // argument of the vtable call
};

struct MemberCode {
  std::string resultType = "void";
  std::string resultLocal;  // returned after the call
  std::vector<ParamCode> params;
};

std::string WrapperName(const tlb::FuncModel& f) {
  std::string name = Utf8(f.name);
  switch (f.invkind) {
    case INVOKE_PROPERTYGET: return "Get" + name;
    case INVOKE_PROPERTYPUT: return "Put" + name;
    case INVOKE_PROPERTYPUTREF: return "PutRef" + name;
    case INVOKE_FUNC: break;
  }
  return name;
}

// The owning C++ type of the value an [out] parameter of type t hands out
// (t is a pointer to it).
std::string OwnerType(const tlb::TypeLibModel& lib, const tlb::TypeRef& t) {
  assert(t.chain.size() >= 2 && t.chain[0] == VT_PTR);
  tlb::TypeRef pointee{std::vector<VARTYPE>(t.chain.begin() + 1, t.chain.end()), t.href};
  switch (pointee.chain.back()) {
    case VT_BSTR: return "tavrik::BStr";
    case VT_VARIANT: return "tavrik::Variant";
    case VT_DISPATCH: return "tavrik::ComPtr<IDispatch>";
    case VT_UNKNOWN: return "tavrik::ComPtr<IUnknown>";
    case VT_USERDEFINED: {
      std::string name = TypeName(lib, t.href);
      bool wrapped = !(t.href & tlb::kImportedHref) && lib.types[t.href].kind == TKIND_INTERFACE;
      return wrapped ? name + "Ptr" : "tavrik::ComPtr<" + name + ">";
    }
    default: return CppType(lib, pointee);
  }
}

bool IsScalarOut(const tlb::TypeRef& t) {
  VARTYPE v = t.chain.back();
  return v != VT_BSTR && v != VT_VARIANT && v != VT_DISPATCH && v != VT_UNKNOWN && v != VT_USERDEFINED;
}

MemberCode Translate(const tlb::TypeLibModel& lib, const tlb::FuncModel& f, const std::vector<std::string>& names) {
  MemberCode code;
  for (size_t i = 0; i < f.params.size(); ++i) {
    const tlb::ParamModel& p = f.params[i];
    const std::string& name = names[i];
    const std::string local = "idlc_" + name;
    ParamCode pc;
    const bool out = p.flags & PARAMFLAG_FOUT;
    const bool in = p.flags & PARAMFLAG_FIN;
    if (!out) {
      switch (p.type.chain.back()) {
        case VT_BSTR:
          pc.decl = "std::u16string_view " + name;
          pc.prepare = "tavrik::BStr " + local + "(" + name + ");";
          pc.arg = local + ".Get()";
          break;
        case VT_VARIANT:
          pc.decl = "const tavrik::Variant& " + name;
          pc.arg = name + ".Get()";
          break;
        default:
          pc.decl = CppType(lib, p.type) + " " + name;
          pc.arg = name;
      }
    } else if (p.flags & PARAMFLAG_FRETVAL) {
      std::string owner = OwnerType(lib, p.type);
      bool scalar = IsScalarOut(p.type);
      pc.prepare = owner + " " + local + (scalar ? "{};" : ";");
      pc.arg = scalar ? "&" + local : local + ".ReleaseAndGetAddressOf()";
      code.resultType = p.type.chain.back() == VT_BSTR ? "std::u16string" : owner;
      code.resultLocal = p.type.chain.back() == VT_BSTR ? local + ".Str()" : local;
    } else {
      bool scalar = IsScalarOut(p.type);
      pc.decl = OwnerType(lib, p.type) + "& " + name;
      pc.arg = scalar ? "&" + name : name + (in ? ".GetAddressOf()" : ".ReleaseAndGetAddressOf()");
    }
    code.params.push_back(std::move(pc));
  }
  return code;
}

std::string ParamList(const MemberCode& code) {
  std::string out;
  for (const ParamCode& p : code.params) {
    if (p.decl.empty()) continue;
    if (!out.empty()) out += ", ";
    out += p.decl;
  }
  return out;
}

void EmitClass(std::string& out, const Compiled& lib, size_t index) {
  const tlb::TypeLibModel& m = lib.model;
  const tlb::TypeModel& t = m.types[index];
  const std::string name = Utf8(t.name);
  const std::string base = "tavrik::ComPtr<" + name + ">";
  out += "\n";
  if (t.doc) out += "// " + Quote(*t.doc) + "\n";
  out += "class " + name + "Ptr : public " + base + " {\n public:\n";
  out += "  using " + base + "::ComPtr;\n";
  out += "  using " + base + "::operator=;\n";
  out += "  " + name + "Ptr(const " + base + "& p) noexcept : " + base + "(p) {}\n";
  out += "  " + name + "Ptr(" + base + "&& p) noexcept : " + base + "(std::move(p)) {}\n";
  for (size_t fi = 0; fi < t.funcs.size(); ++fi) {
    const tlb::FuncModel& f = t.funcs[fi];
    MemberCode code = Translate(m, f, lib.cppParamNames[index][fi]);
    out += "\n";
    if (f.doc) out += "  // " + Quote(*f.doc) + "\n";
    out += "  " + code.resultType + " " + WrapperName(f) + "(" + ParamList(code) + ") const;\n";
  }
  out += "};\n";
}

void EmitDefinitions(std::string& out, const Compiled& lib, size_t index) {
  const tlb::TypeLibModel& m = lib.model;
  const tlb::TypeModel& t = m.types[index];
  const std::string name = Utf8(t.name);
  for (size_t fi = 0; fi < t.funcs.size(); ++fi) {
    const tlb::FuncModel& f = t.funcs[fi];
    MemberCode code = Translate(m, f, lib.cppParamNames[index][fi]);
    out += "\ninline " + code.resultType + " " + name + "Ptr::" + WrapperName(f) + "(" + ParamList(code) +
           ") const {\n";
    out += "  " + name + "* idlc_ = tavrik::CheckedInterface(*this);\n";
    std::string args;
    for (const ParamCode& p : code.params) {
      if (!p.prepare.empty()) out += "  " + p.prepare + "\n";
      if (!args.empty()) args += ", ";
      args += p.arg;
    }
    out += "  tavrik::ThrowIfFailed(idlc_->" + VtableName(f) + "(" + args + "));\n";
    if (!code.resultLocal.empty()) out += "  return " + code.resultLocal + ";\n";
    out += "}\n";
  }
}

}  // namespace

std::string GenerateClient(const Compiled& lib, std::string_view sourceName, std::string_view headerInclude) {
  const tlb::TypeLibModel& m = lib.model;
  std::string out = Banner(sourceName, "typed client wrappers of type library " + Utf8(m.name));
  out += "//\n"
         "// Each <Interface>Ptr calls the vtable and throws tavrik::ComError on a\n"
         "// failing HRESULT. Text comes back as std::u16string (embedded zeros kept,\n"
         "// a null BSTR as empty) and goes in as std::u16string_view; VARIANTs are\n"
         "// tavrik::Variant; interface results are owning pointers.\n";
  out += "#pragma once\n\n#include <string>\n#include <string_view>\n#include <utility>\n\n";
  out += "#include \"platform/automation/client.h\"\n";
  out += "#include \"" + std::string(headerInclude) + "\"\n\n";
  for (const tlb::TypeModel& t : m.types) {
    if (t.kind == TKIND_INTERFACE) out += "class " + Utf8(t.name) + "Ptr;\n";
  }
  for (size_t i = 0; i < m.types.size(); ++i) {
    if (m.types[i].kind == TKIND_INTERFACE) EmitClass(out, lib, i);
  }
  out += "\n// ---- members\n";
  for (size_t i = 0; i < m.types.size(); ++i) {
    if (m.types[i].kind == TKIND_INTERFACE) EmitDefinitions(out, lib, i);
  }
  return out;
}

}  // namespace idlc
