// The generated C++ header: GUID constants, then one struct per interface
// whose virtual members are declared in vtable-slot order, so that a pointer
// to the struct is a COM interface pointer (see platform/base/unknwn.h).
#include <cassert>
#include <set>

#include "tools/idlc/cppgen.h"
#include "tools/idlc/idlc.h"

namespace idlc {
namespace {

using namespace cppgen;

const char* GuidPrefix(const tlb::TypeModel& t) {
  switch (t.kind) {
    case TKIND_DISPATCH: return "DIID_";
    case TKIND_COCLASS: return "CLSID_";
    default: return "IID_";
  }
}

void EmitDoc(std::string& out, const std::optional<std::u16string>& doc, const std::string& indent) {
  if (doc) out += indent + "// " + Quote(*doc) + "\n";
}

void EmitInterface(std::string& out, const Compiled& lib, size_t index) {
  const tlb::TypeLibModel& m = lib.model;
  const tlb::TypeModel& t = m.types[index];
  const std::string name = Utf8(t.name);
  assert(!t.impls.empty());
  out += "\n";
  EmitDoc(out, t.doc, "");
  out += "struct " + name + " : " + TypeName(m, t.impls[0].href) + " {\n";
  for (size_t fi = 0; fi < t.funcs.size(); ++fi) {
    const tlb::FuncModel& f = t.funcs[fi];
    out += "  // slot " + std::to_string(f.vtableSlot) + ", DISPID " + std::to_string(f.memid);
    if (f.doc) out += ": " + Quote(*f.doc);
    out += "\n  virtual HRESULT " + VtableName(f) + "(";
    for (size_t pi = 0; pi < f.params.size(); ++pi) {
      if (pi) out += ", ";
      out += CppType(m, f.params[pi].type) + " " + lib.cppParamNames[index][fi][pi];
    }
    out += ") = 0;\n";
  }
  out += "\n  // Every slot, IUnknown's and IDispatch's included.\n";
  out += "  static constexpr int kVtableSlots = " + std::to_string(t.cbSizeVft / sizeof(void*)) + ";\n";
  out += "\n protected:\n  ~" + name + "() = default;\n};\n";
  out += "TAVRIK_INTERFACE_ID(" + name + ", IID_" + name + ");\n";
  // What the compiler can check of the layout: a vtable pointer and nothing
  // else, and no virtual destructor (which would take two slots).
  out += "static_assert(std::is_polymorphic_v<" + name + "> && sizeof(" + name +
         ") == sizeof(void*) && !std::has_virtual_destructor_v<" + name + ">);\n";
}

void EmitDispinterface(std::string& out, const tlb::TypeModel& t) {
  const std::string name = Utf8(t.name);
  out += "\n";
  EmitDoc(out, t.doc, "");
  out += "// A dispinterface: a sink implements IDispatch and receives these\n"
         "// members through Invoke; they have no vtable slots.\n";
  out += "struct " + name + " : IDispatch {\n";
  std::set<std::string> emitted;
  for (const tlb::FuncModel& f : t.funcs) {
    std::string member = Utf8(f.name);
    if (!emitted.insert(member).second) continue;  // the put of a property already named
    out += "  static constexpr DISPID DISPID_" + member + " = " + std::to_string(f.memid) + ";";
    if (f.doc) out += "  // " + Quote(*f.doc);
    out += "\n";
  }
  out += "\n protected:\n  ~" + name + "() = default;\n};\n";
  out += "TAVRIK_INTERFACE_ID(" + name + ", DIID_" + name + ");\n";
}

}  // namespace

std::string GenerateHeader(const Compiled& lib, std::string_view sourceName) {
  const tlb::TypeLibModel& m = lib.model;
  const std::string libName = Utf8(m.name);
  std::string out = Banner(sourceName, "the C++ declarations of type library " + libName);
  out += "#pragma once\n\n#include <type_traits>\n\n#include \"platform/automation/oaidl.h\"\n";

  out += "\n// ---- identifiers\n";
  out += "inline constexpr GUID LIBID_" + libName + " = " + GuidLiteral(m.libid) + ";\n";
  for (const tlb::TypeModel& t : m.types) {
    const char* type = t.kind == TKIND_COCLASS ? "CLSID" : "IID";
    out += "inline constexpr " + std::string(type) + " " + GuidPrefix(t) + Utf8(t.name) + " = " +
           GuidLiteral(t.guid) + ";\n";
  }
  for (const AppIdDecl& a : lib.appids) {
    out += "inline constexpr GUID APPID_" + a.name + " = " + GuidLiteral(a.guid) + ";\n";
  }

  out += "\n// ---- interfaces\n";
  for (const tlb::TypeModel& t : m.types) {
    if (t.kind != TKIND_COCLASS) out += "struct " + Utf8(t.name) + ";\n";
  }
  for (size_t i = 0; i < m.types.size(); ++i) {
    if (m.types[i].kind == TKIND_INTERFACE) EmitInterface(out, lib, i);
    if (m.types[i].kind == TKIND_DISPATCH) EmitDispinterface(out, m.types[i]);
  }

  out += "\n// ---- classes\n";
  for (const tlb::TypeModel& t : m.types) {
    if (t.kind != TKIND_COCLASS) continue;
    out += "// CLSID_" + Utf8(t.name) + (t.doc ? " " + Quote(*t.doc) : std::string()) + ":";
    if (!(t.flags & TYPEFLAG_FCANCREATE)) out += " not creatable;";
    for (const tlb::ImplTypeModel& impl : t.impls) {
      out += " " + TypeName(m, impl.href);
      if (impl.flags & IMPLTYPEFLAG_FDEFAULT) out += (impl.flags & IMPLTYPEFLAG_FSOURCE) ? " (default source)" : " (default)";
      else if (impl.flags & IMPLTYPEFLAG_FSOURCE) out += " (source)";
    }
    out += "\n";
  }
  return out;
}

}  // namespace idlc
