// The checks that turn a parsed file into a type-library model.
//
// What goes into the library, in this order: every interface, dispinterface
// and coclass defined in the file, in file order (interfaces outside the
// library block included, since the contract defines its dual interfaces
// there). Forward declarations only introduce a name.
//
// Each check reports the first fault it finds at the place a reader would
// fix it; Compile stops there.
#include <algorithm>
#include <cassert>
#include <map>
#include <set>

#include "platform/base/utf.h"
#include "tools/idlc/idlc.h"
#include "tools/idlc/parser.h"

namespace idlc {
namespace {

using ast::Decl;
using ast::DeclKind;

constexpr WORD kSlotBytes = sizeof(void*);
constexpr int kIUnknownSlots = 3;
constexpr int kIDispatchSlots = 7;
// Where MIDL numbers members that carry no id() (non-dispatch interfaces).
constexpr MEMBERID kFirstImplicitMemid = 0x60000000;

// The system IDL files an import may name. We read none of them: all they
// would give us (IUnknown, IDispatch, the automation types) is built in.
constexpr const char* kKnownImports[] = {"oaidl.idl", "ocidl.idl", "objidl.idl", "unknwn.idl", "wtypes.idl"};

// Interfaces the generated header already gets from platform/automation/oaidl.h;
// a local one of the same name would not compile.
constexpr const char* kPlatformInterfaces[] = {
    "IUnknown",        "IDispatch",        "ITypeInfo",          "ITypeLib",
    "ITypeComp",       "IEnumVARIANT",     "IClassFactory",      "IConnectionPoint",
    "IConnectionPointContainer", "IEnumConnections", "IEnumConnectionPoints", "ISupportErrorInfo",
};

constexpr const char* kCppKeywords[] = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
    "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval",
    "constexpr", "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private", "protected",
    "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
};

// Members of IUnknown and IDispatch: a vtable interface member of the same
// name would hide them in C++.
constexpr const char* kInheritedMembers[] = {"QueryInterface",   "AddRef",      "Release", "GetTypeInfoCount",
                                             "GetTypeInfo",      "GetIDsOfNames", "Invoke"};

// Names the generated C++ uses for types (and one constant) inside the
// declarations it writes.
constexpr const char* kCppTypeNames[] = {
    "BSTR",  "VARIANT", "VARIANTARG", "LONG",  "SHORT",  "DOUBLE",    "FLOAT",      "DATE",     "VARIANT_BOOL",
    "SCODE", "HRESULT", "DISPID",     "GUID",  "IID",    "CLSID",     "DISPPARAMS", "EXCEPINFO", "IDispatch",
    "IUnknown", "kVtableSlots"};

// Generated wrapper code names its locals with this prefix.
constexpr std::string_view kReservedPrefix = "idlc_";

struct Scalar {
  const char* name;
  VARTYPE vt;
};
constexpr Scalar kScalars[] = {
    {"BSTR", VT_BSTR},   {"VARIANT", VT_VARIANT},      {"long", VT_I4},  {"short", VT_I2},
    {"double", VT_R8},   {"float", VT_R4},             {"VARIANT_BOOL", VT_BOOL},
    {"SCODE", VT_ERROR}, {"DATE", VT_DATE},
};

std::string Lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

std::string At(Location l) { return std::to_string(l.line) + ":" + std::to_string(l.column); }

std::u16string U16(std::string_view s) { return Utf8ToUtf16(s); }

const char* KindName(DeclKind k) {
  switch (k) {
    case DeclKind::kInterface: return "interface";
    case DeclKind::kDispinterface: return "dispinterface";
    case DeclKind::kCoclass: return "coclass";
    case DeclKind::kAppId: return "appid";
  }
  return "declaration";
}

std::string Spelled(const ast::TypeName& t) { return t.name + std::string(static_cast<size_t>(t.pointers), '*'); }

class Checker {
 public:
  explicit Checker(const ast::File& file) : file_(file) {}

  Compiled Run() {
    CheckImports();
    if (!file_.library) throw CompileError(file_.end, "no library block: a type library needs one");
    CollectNames();
    CheckLibrary();
    for (size_t i : definitions_) {
      const Decl& d = file_.decls[i];
      switch (d.kind) {
        case DeclKind::kInterface: CheckInterface(d); break;
        case DeclKind::kDispinterface: CheckDispinterface(d); break;
        case DeclKind::kCoclass: CheckCoclass(d); break;
        case DeclKind::kAppId: break;
      }
    }
    for (const Decl& d : file_.decls) {
      if (d.kind == DeclKind::kAppId) out_.appids.push_back({d.name, RequireUuid(d, "appid")});
    }
    return std::move(out_);
  }

 private:
  // ---- names
  struct Symbol {
    DeclKind kind;
    const Decl* definition = nullptr;  // null while only forward declared
    Location firstLoc;
    size_t typeIndex = 0;  // index in model.types once defined
    size_t order = 0;      // position of the definition in the file
  };

  void CheckImports() {
    for (size_t i = 0; i < file_.imports.size(); ++i) {
      const std::string& name = file_.imports[i];
      bool known = std::any_of(std::begin(kKnownImports), std::end(kKnownImports),
                               [&](const char* k) { return Lower(name) == k; });
      if (!known) {
        throw CompileError(file_.importLocs[i], "cannot import '" + name +
                                                    "': only the system files oaidl.idl, ocidl.idl, objidl.idl, "
                                                    "unknwn.idl and wtypes.idl are known");
      }
    }
  }

  void ReserveName(const std::string& name, Location loc) {
    auto [it, fresh] = globalNames_.emplace(Lower(name), loc);
    if (!fresh) throw CompileError(loc, "'" + name + "' is already defined at " + At(it->second));
  }

  void CollectNames() {
    const ast::Library& lib = *file_.library;
    ReserveName(lib.name, lib.loc);
    size_t order = 0;
    for (size_t i = 0; i < file_.decls.size(); ++i) {
      const Decl& d = file_.decls[i];
      for (const char* p : kPlatformInterfaces) {
        if (d.kind != DeclKind::kAppId && d.name == p) {
          throw CompileError(d.loc, "'" + d.name + "' is a standard interface and cannot be declared here");
        }
      }
      if (d.kind == DeclKind::kInterface || d.kind == DeclKind::kDispinterface) {
        CheckStructName(d.name, d.loc);  // the header declares a struct of this name
      }
      if (d.kind == DeclKind::kAppId) {
        auto [it, fresh] = appidNames_.emplace(d.name, d.loc);
        if (!fresh) throw CompileError(d.loc, "appid '" + d.name + "' is already defined at " + At(it->second));
        continue;
      }
      if ((d.kind == DeclKind::kDispinterface || d.kind == DeclKind::kCoclass) && !d.inLibrary && !d.forward) {
        throw CompileError(d.loc, std::string(KindName(d.kind)) + " '" + d.name +
                                      "' must be defined inside the library block");
      }
      auto found = symbols_.find(d.name);
      if (found == symbols_.end()) {
        ReserveName(d.name, d.loc);
        found = symbols_.emplace(d.name, Symbol{d.kind, nullptr, d.loc}).first;
      } else if (found->second.kind != d.kind) {
        throw CompileError(d.loc, "'" + d.name + "' is declared as " + KindName(found->second.kind) + " at " +
                                      At(found->second.firstLoc));
      }
      if (d.forward) continue;
      Symbol& s = found->second;
      if (s.definition) {
        throw CompileError(d.loc, std::string(KindName(d.kind)) + " '" + d.name + "' is already defined at " +
                                      At(s.definition->loc));
      }
      s.definition = &d;
      s.typeIndex = definitions_.size();
      s.order = order++;
      definitions_.push_back(i);
      if (d.kind == DeclKind::kInterface) ReserveName(d.name + "Ptr", d.loc);  // its client wrapper
    }
    out_.model.types.resize(definitions_.size());
    out_.cppParamNames.resize(definitions_.size());
  }

  // ---- the library
  void CheckLibrary() {
    const ast::Library& lib = *file_.library;
    tlb::TypeLibModel& m = out_.model;
    const ast::Attribute* uuid = lib.attrs.Find("uuid");
    if (!uuid) throw CompileError(lib.loc, "library '" + lib.name + "' has no uuid");
    m.libid = uuid->guid;
    NoteGuid(*uuid, lib.name);
    m.name = U16(lib.name);
    m.lcid = 0;
    m.syskind = SYS_WIN32;
    if (const auto* v = lib.attrs.Find("version")) SetVersion(*v, &m.verMajor, &m.verMinor);
    if (const auto* h = lib.attrs.Find("helpstring")) m.doc = U16(*h->text);
    if (const auto* l = lib.attrs.Find("lcid")) m.lcid = static_cast<LCID>(*l->number);
    if (lib.attrs.Has("restricted")) m.libFlags |= LIBFLAG_FRESTRICTED;
    if (lib.attrs.Has("control")) m.libFlags |= LIBFLAG_FCONTROL;
    if (lib.attrs.Has("hidden")) m.libFlags |= LIBFLAG_FHIDDEN;
    for (size_t i = 0; i < lib.importlibs.size(); ++i) {
      if (Lower(lib.importlibs[i]) != "stdole2.tlb") {
        throw CompileError(lib.importlibLocs[i], "cannot import type library '" + lib.importlibs[i] +
                                                     "': only stdole2.tlb is known");
      }
      if (m.imports.empty()) m.imports.push_back({LIBID_STDOLE2, 2, 0, U16(lib.importlibs[i])});
    }
  }

  static void SetVersion(const ast::Attribute& a, WORD* major, WORD* minor) {
    *major = static_cast<WORD>(*a.number >> 16);
    *minor = static_cast<WORD>(*a.number & 0xFFFF);
  }

  void NoteGuid(const ast::Attribute& uuid, const std::string& owner) {
    auto [it, fresh] = guids_.emplace(uuid.guid, owner);
    if (!fresh) throw CompileError(uuid.argLoc, "uuid is already used by '" + it->second + "'");
  }

  GUID RequireUuid(const Decl& d, const char* what) {
    const ast::Attribute* uuid = d.attrs.Find("uuid");
    if (!uuid) throw CompileError(d.loc, std::string(what) + " '" + d.name + "' has no uuid");
    NoteGuid(*uuid, d.name);
    return uuid->guid;
  }

  // The href of IUnknown or IDispatch in stdole2, added on first use.
  HREFTYPE ImportedHref(const std::string& name, Location use) {
    tlb::TypeLibModel& m = out_.model;
    if (m.imports.empty()) {
      throw CompileError(use, "'" + name + "' comes from stdole2.tlb: the library needs importlib(\"stdole2.tlb\")");
    }
    std::u16string n = U16(name);
    for (size_t i = 0; i < m.importedTypes.size(); ++i) {
      if (m.importedTypes[i].name == n) return tlb::kImportedHref | static_cast<HREFTYPE>(i);
    }
    m.importedTypes.push_back({0, name == "IDispatch" ? IID_IDispatch : IID_IUnknown, n});
    return tlb::kImportedHref | static_cast<HREFTYPE>(m.importedTypes.size() - 1);
  }

  void SetTypeFlags(const Decl& d, tlb::TypeModel& t) {
    if (d.attrs.Has("hidden")) t.flags |= TYPEFLAG_FHIDDEN;
    if (d.attrs.Has("restricted")) t.flags |= TYPEFLAG_FRESTRICTED;
    if (d.attrs.Has("nonextensible")) t.flags |= TYPEFLAG_FNONEXTENSIBLE;
    if (const auto* v = d.attrs.Find("version")) SetVersion(*v, &t.verMajor, &t.verMinor);
    if (const auto* h = d.attrs.Find("helpstring")) t.doc = U16(*h->text);
  }

  // ---- interfaces
  struct InterfaceInfo {
    int slots = 0;  // vtable slots including the inherited ones
    bool dispatchable = false;
  };

  void CheckInterface(const Decl& d) {
    const Symbol& self = symbols_.at(d.name);
    tlb::TypeModel& t = out_.model.types[self.typeIndex];
    t.kind = TKIND_INTERFACE;
    t.name = U16(d.name);
    t.guid = RequireUuid(d, "interface");
    if (!d.attrs.Has("object")) throw CompileError(d.loc, "interface '" + d.name + "' needs the [object] attribute");
    if (!d.base) throw CompileError(d.loc, "interface '" + d.name + "' must derive from IUnknown or IDispatch");
    InterfaceInfo base;
    tlb::ImplTypeModel impl;
    if (*d.base == "IUnknown" || *d.base == "IDispatch") {
      impl.href = ImportedHref(*d.base, d.baseLoc);
      base.dispatchable = *d.base == "IDispatch";
      base.slots = base.dispatchable ? kIDispatchSlots : kIUnknownSlots;
    } else {
      auto it = symbols_.find(*d.base);
      if (it == symbols_.end()) throw CompileError(d.baseLoc, "unknown base interface '" + *d.base + "'");
      const Symbol& b = it->second;
      if (b.kind != DeclKind::kInterface) {
        throw CompileError(d.baseLoc, "'" + *d.base + "' is a " + KindName(b.kind) + ", not an interface");
      }
      if (!b.definition || b.order >= self.order) {
        throw CompileError(d.baseLoc, "base interface '" + *d.base + "' must be defined before '" + d.name + "'");
      }
      base = interfaces_.at(*d.base);
      impl.href = static_cast<HREFTYPE>(b.typeIndex);
    }
    t.impls.push_back(impl);
    bool dual = d.attrs.Has("dual");
    if (dual && !base.dispatchable) {
      throw CompileError(d.loc, "dual interface '" + d.name + "' must derive from IDispatch");
    }
    SetTypeFlags(d, t);
    if (dual) t.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    if (d.attrs.Has("oleautomation")) t.flags |= TYPEFLAG_FOLEAUTOMATION;
    if (base.dispatchable) t.flags |= TYPEFLAG_FDISPATCHABLE;
    if (const auto* pd = d.attrs.Find("pointer_default")) {
      if (*pd->text != "unique" && *pd->text != "ref" && *pd->text != "ptr") {
        throw CompileError(pd->argLoc, "pointer_default must be unique, ref or ptr");
      }
    }
    int slot = base.slots;
    CheckMembers(d, t, self.typeIndex, /*needIds=*/dual, &slot);
    t.cbSizeVft = static_cast<WORD>(slot * kSlotBytes);
    interfaces_[d.name] = {slot, base.dispatchable};
  }

  void CheckDispinterface(const Decl& d) {
    const Symbol& self = symbols_.at(d.name);
    tlb::TypeModel& t = out_.model.types[self.typeIndex];
    t.kind = TKIND_DISPATCH;
    t.name = U16(d.name);
    t.guid = RequireUuid(d, "dispinterface");
    t.impls.push_back({ImportedHref("IDispatch", d.loc), 0});
    SetTypeFlags(d, t);
    t.flags |= TYPEFLAG_FDISPATCHABLE;
    t.cbSizeVft = kIDispatchSlots * kSlotBytes;
    CheckMembers(d, t, self.typeIndex, /*needIds=*/true, nullptr);
  }

  // ---- members
  struct MemberSeen {
    const ast::Member* member;
    INVOKEKIND invkind;
    MEMBERID memid;
  };

  static std::string CppName(const std::string& name, INVOKEKIND k) {
    switch (k) {
      case INVOKE_PROPERTYGET: return "get_" + name;
      case INVOKE_PROPERTYPUT: return "put_" + name;
      case INVOKE_PROPERTYPUTREF: return "putref_" + name;
      case INVOKE_FUNC: break;
    }
    return name;
  }
  static std::string WrapperName(const std::string& name, INVOKEKIND k) {
    switch (k) {
      case INVOKE_PROPERTYGET: return "Get" + name;
      case INVOKE_PROPERTYPUT: return "Put" + name;
      case INVOKE_PROPERTYPUTREF: return "PutRef" + name;
      case INVOKE_FUNC: break;
    }
    return name;
  }
  static const char* KindWord(INVOKEKIND k) {
    switch (k) {
      case INVOKE_PROPERTYGET: return "property get";
      case INVOKE_PROPERTYPUT: return "property put";
      case INVOKE_PROPERTYPUTREF: return "property putref";
      case INVOKE_FUNC: break;
    }
    return "method";
  }

  // The name of a generated struct: not a keyword, not a type the header
  // already has.
  static void CheckStructName(const std::string& name, Location loc) {
    for (const char* k : kCppKeywords) {
      if (name == k) throw CompileError(loc, "'" + name + "' is a C++ keyword");
    }
    for (const char* t : kCppTypeNames) {
      if (name == t) throw CompileError(loc, "'" + name + "' is the name of a type");
    }
  }

  // A name that becomes a C++ identifier in generated code: not a keyword,
  // not the prefix of generated locals, and not the name of a type the
  // declarations around it use (a parameter named BSTR would hide the type
  // from the parameters after it).
  void CheckCppName(const std::string& name, Location loc) const {
    for (const char* k : kCppKeywords) {
      if (name == k) throw CompileError(loc, "'" + name + "' is a C++ keyword");
    }
    if (name.starts_with(kReservedPrefix)) {
      throw CompileError(loc, "names starting with '" + std::string(kReservedPrefix) +
                                  "' are reserved for generated code");
    }
    bool typeName = symbols_.count(name) != 0 ||
                    (name.ends_with("Ptr") && symbols_.count(name.substr(0, name.size() - 3)) != 0);
    for (const char* t : kCppTypeNames) typeName = typeName || name == t;
    if (typeName) throw CompileError(loc, "'" + name + "' is the name of a type");
  }

  void CheckMembers(const Decl& d, tlb::TypeModel& t, size_t typeIndex, bool needIds, int* slot) {
    std::vector<MemberSeen> seen;
    std::map<std::string, std::string> cppNames;  // generated C++ names -> member that made them
    for (size_t index = 0; index < d.members.size(); ++index) {
      const ast::Member& m = d.members[index];
      tlb::FuncModel f;
      f.name = U16(m.name);
      if (m.result.name != "HRESULT" || m.result.pointers != 0) {
        throw CompileError(m.result.loc, "member '" + m.name + "' must return HRESULT");
      }
      f.ret.chain = {VT_HRESULT};
      f.invkind = INVOKE_FUNC;
      const ast::Attribute* kindAttr = nullptr;
      for (const char* k : {"propget", "propput", "propputref"}) {
        const ast::Attribute* a = m.attrs.Find(k);
        if (!a) continue;
        if (kindAttr) {
          throw CompileError(a->loc, "member '" + m.name + "' cannot be both " + kindAttr->name + " and " + k);
        }
        kindAttr = a;
        f.invkind = k == std::string_view("propget")   ? INVOKE_PROPERTYGET
                    : k == std::string_view("propput") ? INVOKE_PROPERTYPUT
                                                       : INVOKE_PROPERTYPUTREF;
      }
      if (const ast::Attribute* id = m.attrs.Find("id")) {
        f.memid = static_cast<MEMBERID>(*id->number);
      } else if (needIds) {
        throw CompileError(m.loc, "member '" + m.name + "' needs an id()");
      } else {
        f.memid = kFirstImplicitMemid + static_cast<MEMBERID>(index);
      }
      if (const auto* h = m.attrs.Find("helpstring")) f.doc = U16(*h->text);
      static constexpr std::pair<const char*, WORD> kFuncFlags[] = {
          {"restricted", FUNCFLAG_FRESTRICTED},     {"source", FUNCFLAG_FSOURCE},
          {"bindable", FUNCFLAG_FBINDABLE},         {"requestedit", FUNCFLAG_FREQUESTEDIT},
          {"displaybind", FUNCFLAG_FDISPLAYBIND},   {"defaultbind", FUNCFLAG_FDEFAULTBIND},
          {"hidden", FUNCFLAG_FHIDDEN},             {"defaultcollelem", FUNCFLAG_FDEFAULTCOLLELEM},
          {"uidefault", FUNCFLAG_FUIDEFAULT},       {"nonbrowsable", FUNCFLAG_FNONBROWSABLE},
          {"replaceable", FUNCFLAG_FREPLACEABLE},   {"immediatebind", FUNCFLAG_FIMMEDIATEBIND},
      };
      for (const auto& [name, flag] : kFuncFlags) {
        if (m.attrs.Has(name)) f.flags |= flag;
      }
      CheckAgainstEarlier(d, m, f, seen);
      seen.push_back({&m, f.invkind, f.memid});
      if (!slot) CheckCppName("DISPID_" + m.name, m.loc);  // the header's constant for it
      if (slot) {
        for (const char* inherited : kInheritedMembers) {
          if (m.name == inherited) throw CompileError(m.loc, "'" + m.name + "' is a member of IUnknown or IDispatch");
        }
        for (const std::string& cpp : {CppName(m.name, f.invkind), WrapperName(m.name, f.invkind)}) {
          CheckCppName(cpp, m.loc);
          auto [it, fresh] = cppNames.emplace(cpp, m.name);
          // A get and its put share no C++ name; a clash means two members.
          if (!fresh && it->second != m.name) {
            throw CompileError(m.loc, "'" + m.name + "' and '" + it->second + "' both become '" + cpp + "' in C++");
          }
        }
      }

      std::vector<std::string> cppParams;
      CheckParams(m, f, &cppParams);

      if (slot) {
        if (*slot >= kMaxVtableSlots) {
          throw CompileError(m.loc, "interface '" + d.name + "' has more than " + std::to_string(kMaxVtableSlots) +
                                        " vtable slots");
        }
        f.funckind = FUNC_PUREVIRTUAL;
        f.vtableSlot = static_cast<int16_t>((*slot)++);
      } else {
        f.funckind = FUNC_DISPATCH;
        f.vtableSlot = -1;
      }
      f.callconv = CC_STDCALL;
      t.funcs.push_back(std::move(f));
      out_.cppParamNames[typeIndex].push_back(std::move(cppParams));
    }
  }

  // Names and DISPIDs against the members before this one: one name may be
  // a get and a put of the same property (same DISPID), nothing else may
  // share a name, and nothing but such a pair may share a DISPID.
  static void CheckAgainstEarlier(const Decl& d, const ast::Member& m, const tlb::FuncModel& f,
                                  const std::vector<MemberSeen>& seen) {
    for (const MemberSeen& s : seen) {
      if (Lower(s.member->name) == Lower(m.name)) {
        if (s.member->name != m.name) {
          throw CompileError(m.loc, "'" + m.name + "' differs from '" + s.member->name + "' at " +
                                        At(s.member->loc) + " only in letter case");
        }
        bool pair = s.invkind != INVOKE_FUNC && f.invkind != INVOKE_FUNC && s.invkind != f.invkind;
        if (!pair) {
          throw CompileError(m.loc, "'" + m.name + "' is already a member of '" + d.name + "' at " +
                                        At(s.member->loc));
        }
        if (s.memid != f.memid) {
          throw CompileError(m.loc, "property '" + m.name + "' has DISPID " + std::to_string(f.memid) +
                                        " here but " + std::to_string(s.memid) + " at " + At(s.member->loc));
        }
      } else if (s.memid == f.memid) {
        throw CompileError(m.loc, "DISPID " + std::to_string(f.memid) + " is already used by '" + s.member->name +
                                      "' at " + At(s.member->loc));
      }
    }
  }

  // ---- parameters
  void CheckParams(const ast::Member& m, tlb::FuncModel& f, std::vector<std::string>* cppNames) {
    std::set<std::string> names;
    bool sawOptional = false;
    const size_t n = m.params.size();
    for (size_t i = 0; i < n; ++i) {
      const ast::Param& p = m.params[i];
      const bool last = i + 1 == n;
      bool in = p.attrs.Has("in"), out = p.attrs.Has("out");
      bool retval = p.attrs.Has("retval"), optional = p.attrs.Has("optional");
      if (!in && !out) in = true;  // MIDL's default direction
      const std::string shown = p.name ? "'" + *p.name + "'" : std::to_string(i + 1);
      const bool putValue = last && (f.invkind == INVOKE_PROPERTYPUT || f.invkind == INVOKE_PROPERTYPUTREF);

      if (p.name) {
        CheckCppName(*p.name, p.loc);
        if (!names.insert(Lower(*p.name)).second) {
          throw CompileError(p.loc, "duplicate parameter name '" + *p.name + "'");
        }
      } else if (!putValue) {
        throw CompileError(p.loc, "parameter " + shown + " of '" + m.name + "' needs a name");
      }
      if (retval && !out) throw CompileError(p.loc, "[retval] parameter " + shown + " must also be [out]");
      if (retval && !last) throw CompileError(p.loc, "[retval] parameter " + shown + " must be the last parameter");
      if (optional) {
        if (out || p.type.name != "VARIANT" || p.type.pointers != 0) {
          throw CompileError(p.loc, "[optional] parameter " + shown + " must be an [in] VARIANT");
        }
        sawOptional = true;
        ++f.cParamsOpt;
      } else if (sawOptional && !retval) {
        throw CompileError(p.loc, "parameter " + shown + " follows an [optional] one and must be [optional] too");
      }

      switch (f.invkind) {
        case INVOKE_PROPERTYGET:
          if (last && !retval) {
            throw CompileError(p.loc, "property get '" + m.name + "' must end with an [out, retval] parameter");
          }
          if (!last && out) {
            throw CompileError(p.loc, "property get '" + m.name +
                                          "' takes only [in] parameters before its [out, retval] one");
          }
          break;
        case INVOKE_PROPERTYPUT:
        case INVOKE_PROPERTYPUTREF:
          if (out) throw CompileError(p.loc, std::string(KindWord(f.invkind)) + " '" + m.name +
                                                 "' takes [in] parameters only");
          break;
        case INVOKE_FUNC:
          break;
      }

      tlb::ParamModel pm;
      // MIDL records no name for the value of a property put; callers pass
      // it positionally (DISPID_PROPERTYPUT) and C++ gets a made-up one.
      if (p.name && !putValue) pm.name = U16(*p.name);
      pm.flags = static_cast<USHORT>((in ? PARAMFLAG_FIN : 0) | (out ? PARAMFLAG_FOUT : 0) |
                                     (retval ? PARAMFLAG_FRETVAL : 0) | (optional ? PARAMFLAG_FOPT : 0));
      pm.type = ResolveType(p, shown, out);
      f.params.push_back(std::move(pm));
      cppNames->push_back(p.name ? *p.name : "newVal");
    }
    if (n == 0 && f.invkind == INVOKE_PROPERTYGET) {
      throw CompileError(m.loc, "property get '" + m.name + "' must end with an [out, retval] parameter");
    }
    if (n == 0 && f.invkind != INVOKE_FUNC) {
      throw CompileError(m.loc, std::string(KindWord(f.invkind)) + " '" + m.name + "' needs an [in] value parameter");
    }
  }

  // Only automation types: a scalar by value, or an interface pointer, for
  // [in]; one more level of pointer for [out] and [in, out].
  tlb::TypeRef ResolveType(const ast::Param& p, const std::string& shown, bool out) {
    const ast::TypeName& t = p.type;
    tlb::TypeRef ref;
    bool isInterface = false;
    VARTYPE vt = VT_EMPTY;
    for (const Scalar& s : kScalars) {
      if (t.name == s.name) vt = s.vt;
    }
    if (t.name == "IDispatch" || t.name == "IUnknown") {
      vt = t.name == "IDispatch" ? VT_DISPATCH : VT_UNKNOWN;
      isInterface = true;
    }
    std::optional<HREFTYPE> local;
    if (vt == VT_EMPTY) {
      auto it = symbols_.find(t.name);
      if (it == symbols_.end()) throw CompileError(t.loc, "type '" + t.name + "' is not an automation type");
      const Symbol& s = it->second;
      if (s.kind == DeclKind::kCoclass) {
        throw CompileError(t.loc, "'" + t.name + "' is a coclass; use one of its interfaces");
      }
      if (!s.definition) throw CompileError(t.loc, "interface '" + t.name + "' is declared but never defined");
      local = static_cast<HREFTYPE>(s.typeIndex);
      isInterface = true;
    }
    int want = (isInterface ? 1 : 0) + (out ? 1 : 0);
    if (t.pointers != want) {
      std::string expected = t.name + std::string(static_cast<size_t>(want), '*');
      throw CompileError(t.loc, "parameter " + shown + " has type '" + Spelled(t) + "'; " +
                                    (out ? "an [out]" : "an [in]") + " parameter needs '" + expected + "'");
    }
    // A local interface is reached through a pointer to a user-defined type;
    // IDispatch* and IUnknown* are VARTYPEs of their own.
    int ptrs = local ? t.pointers : t.pointers - (isInterface ? 1 : 0);
    ref.chain.assign(static_cast<size_t>(ptrs), VT_PTR);
    if (local) {
      ref.chain.push_back(VT_USERDEFINED);
      ref.href = *local;
    } else {
      ref.chain.push_back(vt);
    }
    return ref;
  }

  // ---- coclasses
  void CheckCoclass(const Decl& d) {
    const Symbol& self = symbols_.at(d.name);
    tlb::TypeModel& t = out_.model.types[self.typeIndex];
    t.kind = TKIND_COCLASS;
    t.name = U16(d.name);
    t.guid = RequireUuid(d, "coclass");
    SetTypeFlags(d, t);
    if (!d.attrs.Has("noncreatable")) t.flags |= TYPEFLAG_FCANCREATE;
    if (d.attrs.Has("appobject")) t.flags |= TYPEFLAG_FAPPOBJECT;
    if (d.attrs.Has("licensed")) t.flags |= TYPEFLAG_FLICENSED;
    if (d.attrs.Has("aggregatable")) t.flags |= TYPEFLAG_FAGGREGATABLE;
    if (d.attrs.Has("control")) t.flags |= TYPEFLAG_FCONTROL;
    if (d.entries.empty()) throw CompileError(d.loc, "coclass '" + d.name + "' implements no interface");
    std::set<std::string> listed;
    bool defaultIn = false, defaultSource = false;
    for (const ast::CoclassEntry& e : d.entries) {
      tlb::ImplTypeModel impl;
      if (e.name == "IDispatch" || e.name == "IUnknown") {
        if (e.dispinterface) throw CompileError(e.loc, "'" + e.name + "' is an interface; write 'interface " + e.name + "'");
        impl.href = ImportedHref(e.name, e.loc);
      } else {
        auto it = symbols_.find(e.name);
        if (it == symbols_.end() || it->second.kind == DeclKind::kCoclass) {
          throw CompileError(e.loc, "unknown interface '" + e.name + "'");
        }
        const Symbol& s = it->second;
        bool isDisp = s.kind == DeclKind::kDispinterface;
        if (isDisp && !e.dispinterface) {
          throw CompileError(e.loc, "'" + e.name + "' is a dispinterface; write 'dispinterface " + e.name + "'");
        }
        if (!isDisp && e.dispinterface) {
          throw CompileError(e.loc, "'" + e.name + "' is an interface; write 'interface " + e.name + "'");
        }
        if (!s.definition) throw CompileError(e.loc, std::string(KindName(s.kind)) + " '" + e.name +
                                                         "' is declared but never defined");
        impl.href = static_cast<HREFTYPE>(s.typeIndex);
      }
      if (!listed.insert(e.name).second) {
        throw CompileError(e.loc, "coclass '" + d.name + "' lists '" + e.name + "' twice");
      }
      bool source = e.attrs.Has("source");
      if (e.attrs.Has("default")) {
        impl.flags |= IMPLTYPEFLAG_FDEFAULT;
        bool& taken = source ? defaultSource : defaultIn;
        if (taken) {
          throw CompileError(e.loc, "coclass '" + d.name + "' has two " +
                                        (source ? "[default, source]" : "[default]") + " interfaces");
        }
        taken = true;
      }
      if (source) impl.flags |= IMPLTYPEFLAG_FSOURCE;
      if (e.attrs.Has("restricted")) impl.flags |= IMPLTYPEFLAG_FRESTRICTED;
      if (e.attrs.Has("defaultvtable")) impl.flags |= IMPLTYPEFLAG_FDEFAULTVTABLE;
      t.impls.push_back(impl);
    }
  }

  const ast::File& file_;
  Compiled out_;
  std::map<std::string, Symbol> symbols_;
  std::map<std::string, Location> globalNames_;  // lower-cased: the library looks names up without case
  std::map<std::string, Location> appidNames_;
  std::map<GUID, std::string> guids_;
  std::map<std::string, InterfaceInfo> interfaces_;
  std::vector<size_t> definitions_;  // indexes into file_.decls, in type order
};

}  // namespace

std::string FormatDiagnostic(std::string_view file, const Diagnostic& d) {
  return std::string(file) + ":" + std::to_string(d.loc.line) + ":" + std::to_string(d.loc.column) +
         ": error: " + d.message;
}

std::optional<Compiled> Compile(std::string_view source, Diagnostic* error) {
  assert(error);
  try {
    if (source.size() > kMaxSourceBytes) {
      throw CompileError({1, 1}, "input is larger than " + std::to_string(kMaxSourceBytes) + " bytes");
    }
    ast::File file = Parse(source);
    return Checker(file).Run();
  } catch (const CompileError& e) {
    *error = e.diagnostic();
    return std::nullopt;
  }
}

}  // namespace idlc
