// tlbinfo FILE: prints a type library in a stable text form, one fact per
// line, so that two libraries can be compared with diff and tests can match
// single lines. What it prints is what the loader serves: the file is read
// and validated by the same reader LoadTypeLib uses.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib_model.h"
#include "platform/typelib/typelib_reader.h"

namespace {

using tlb::FuncModel;
using tlb::ParamModel;
using tlb::TypeLibModel;
using tlb::TypeModel;
using tlb::TypeRef;

// Loads a type library into a TypeLibModel and writes it to stdout as text. main reads the bytes,
// decodes them and only then gives the model to a Printer, so a file that fails to load leaves
// stdout empty. Printer walks the model in its stored order: library attributes, imports, then the
// types, each followed by its members. The tables and name functions turn numbers into fixed
// words. Printer follows references by index without checking them, so it needs a model that the
// reader has accepted.
struct FlagName {
  unsigned bit;
  const char* name;
};

constexpr FlagName kLibFlags[] = {
    {LIBFLAG_FRESTRICTED, "restricted"}, {LIBFLAG_FCONTROL, "control"}, {LIBFLAG_FHIDDEN, "hidden"},
    {LIBFLAG_FHASDISKIMAGE, "hasdiskimage"}};
constexpr FlagName kTypeFlags[] = {
    {TYPEFLAG_FAPPOBJECT, "appobject"},       {TYPEFLAG_FCANCREATE, "cancreate"},
    {TYPEFLAG_FLICENSED, "licensed"},         {TYPEFLAG_FPREDECLID, "predeclid"},
    {TYPEFLAG_FHIDDEN, "hidden"},             {TYPEFLAG_FCONTROL, "control"},
    {TYPEFLAG_FDUAL, "dual"},                 {TYPEFLAG_FNONEXTENSIBLE, "nonextensible"},
    {TYPEFLAG_FOLEAUTOMATION, "oleautomation"}, {TYPEFLAG_FRESTRICTED, "restricted"},
    {TYPEFLAG_FAGGREGATABLE, "aggregatable"}, {TYPEFLAG_FREPLACEABLE, "replaceable"},
    {TYPEFLAG_FDISPATCHABLE, "dispatchable"}, {TYPEFLAG_FREVERSEBIND, "reversebind"},
    {TYPEFLAG_FPROXY, "proxy"}};
constexpr FlagName kFuncFlags[] = {
    {FUNCFLAG_FRESTRICTED, "restricted"},   {FUNCFLAG_FSOURCE, "source"},
    {FUNCFLAG_FBINDABLE, "bindable"},       {FUNCFLAG_FREQUESTEDIT, "requestedit"},
    {FUNCFLAG_FDISPLAYBIND, "displaybind"}, {FUNCFLAG_FDEFAULTBIND, "defaultbind"},
    {FUNCFLAG_FHIDDEN, "hidden"},           {FUNCFLAG_FUSESGETLASTERROR, "usesgetlasterror"},
    {FUNCFLAG_FDEFAULTCOLLELEM, "defaultcollelem"}, {FUNCFLAG_FUIDEFAULT, "uidefault"},
    {FUNCFLAG_FNONBROWSABLE, "nonbrowsable"}, {FUNCFLAG_FREPLACEABLE, "replaceable"},
    {FUNCFLAG_FIMMEDIATEBIND, "immediatebind"}};
constexpr FlagName kImplFlags[] = {{unsigned(IMPLTYPEFLAG_FDEFAULT), "default"},
                                   {unsigned(IMPLTYPEFLAG_FSOURCE), "source"},
                                   {unsigned(IMPLTYPEFLAG_FRESTRICTED), "restricted"},
                                   {unsigned(IMPLTYPEFLAG_FDEFAULTVTABLE), "defaultvtable"}};
constexpr FlagName kParamFlags[] = {{PARAMFLAG_FIN, "in"},
                                    {PARAMFLAG_FOUT, "out"},
                                    {PARAMFLAG_FLCID, "lcid"},
                                    {PARAMFLAG_FRETVAL, "retval"},
                                    {PARAMFLAG_FOPT, "optional"}};

// Words come out in table order, so moving a row changes the printed text. A set bit without a row
// is not shown. With kParamFlags and "," as separator, the out and retval bits give "out,retval";
// no known bits give an empty string, which callers handle themselves.
template <size_t N>
std::string Flags(unsigned value, const FlagName (&names)[N], const char* sep) {
  std::string out;
  for (const auto& f : names) {
    if (value & f.bit) {
      if (!out.empty()) out += sep;
      out += f.name;
    }
  }
  return out;
}

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s); }

// An absent string prints as a bare none and an empty one as "", so the two stay distinct in a
// diff.
std::string Quoted(const std::optional<std::u16string>& s) {
  if (!s) return "none";
  std::string out = "\"";
  // The loop goes over UTF-8 bytes as unsigned char. The bytes of a letter such as ü are 0x80 or
  // above and pass unchanged; as signed values they would be negative and be escaped as control
  // characters. A line feed becomes \x0a, so no string can break the one-line form.
  for (unsigned char c : Utf8(*s)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// The array is indexed by the TYPEKIND value, so its order must follow the enum, from TKIND_ENUM
// at 0 to TKIND_UNION at 7. Values outside that range give "?".
const char* KindName(TYPEKIND k) {
  static const char* const names[] = {"enum",     "record",  "module", "interface",
                                       "dispinterface", "coclass", "alias",  "union"};
  return k >= 0 && k < TKIND_MAX ? names[k] : "?";
}

const char* SysKindName(SYSKIND k) {
  static const char* const names[] = {"win16", "win32", "mac", "win64"};
  // The bound is inclusive because SYS_WIN64 is itself the last valid value, 3, unlike TKIND_MAX
  // and CC_MAX, which lie one past the end.
  return k >= 0 && k <= SYS_WIN64 ? names[k] : "?";
}

const char* InvokeKindName(INVOKEKIND k) {
  switch (k) {
    case INVOKE_FUNC: return "method";
    case INVOKE_PROPERTYGET: return "propget";
    case INVOKE_PROPERTYPUT: return "propput";
    case INVOKE_PROPERTYPUTREF: return "propputref";
  }
  return "?";
}

// Indexed by the CALLCONV value, so the order is fixed: stdcall must stay at index 4, the value of
// CC_STDCALL.
const char* CallConvName(CALLCONV c) {
  static const char* const names[] = {"fastcall", "cdecl",   "pascal",   "macpascal", "stdcall",
                                      "fpfastcall", "syscall", "mpwcdecl", "mpwpascal"};
  return c >= 0 && c < CC_MAX ? names[c] : "?";
}

std::string DispId(MEMBERID id) {
  char buf[40];
  // Ids outside 0 to 0xFFFF also get their hex form, in which reserved negative ids are easier to
  // recognise: -4 prints as "-4 (0xFFFFFFFC)", while 7 prints as "7". The longest result,
  // "-2147483648 (0x80000000)", has 24 characters and fits the buffer.
  if (id < 0 || id > 0xFFFF) {
    std::snprintf(buf, sizeof buf, "%" PRId32 " (0x%08" PRIX32 ")", id, static_cast<uint32_t>(id));
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId32, id);
  }
  return buf;
}

class Printer {
 public:
  explicit Printer(const TypeLibModel& m) : m_(m) {}

  void Print() const {
    // Here and below, c_str() points into a temporary string that lives until the printf statement
    // ends; the pointer must not be kept beyond it.
    std::printf("library %s\n", Utf8(m_.name).c_str());
    std::printf("  libid %s\n", GuidToString(m_.libid).c_str());
    std::printf("  version %u.%u\n", m_.verMajor, m_.verMinor);
    std::printf("  lcid 0x%04X\n", static_cast<unsigned>(m_.lcid));
    std::printf("  syskind %s\n", SysKindName(m_.syskind));
    std::printf("  flags %s\n", FlagsOrNone(Flags(m_.libFlags, kLibFlags, " ")).c_str());
    std::printf("  helpstring %s\n", Quoted(m_.doc).c_str());
    std::printf("  helpfile %s\n", Quoted(m_.helpFile).c_str());
    std::printf("  helpcontext %u\n", static_cast<unsigned>(m_.helpContext));
    for (const auto& imp : m_.imports) {
      std::printf("  import %s %s %u.%u\n", Utf8(imp.name).c_str(), GuidToString(imp.libid).c_str(), imp.verMajor,
                  imp.verMinor);
    }
    std::printf("  types %zu\n", m_.types.size());
    for (const auto& t : m_.types) PrintType(t);
  }

 private:
  static std::string FlagsOrNone(std::string s) { return s.empty() ? "none" : s; }

  // kImportedHref is a marker bit. With it set, the remaining bits index importedTypes, whose lib
  // field selects the import; without it, href indexes this library's own types. Only imported
  // names carry their library, as in "IDispatch (stdole2.tlb)".
  std::string RefName(HREFTYPE href) const {
    if (href & tlb::kImportedHref) {
      const auto& it = m_.importedTypes[href & ~tlb::kImportedHref];
      return Utf8(it.name) + " (" + Utf8(m_.imports[it.lib].name) + ")";
    }
    return Utf8(m_.types[href].name);
  }

  // The chain is read from the outside in: VT_PTR and VT_SAFEARRAY wrap whatever stands at i + 1,
  // and the first other entry ends the recursion. VT_PTR, VT_SAFEARRAY, VT_I4 becomes
  // "SAFEARRAY(long)*". A chain must therefore not end in one of the two wrappers.
  std::string TypeName(const TypeRef& t, size_t i = 0) const {
    VARTYPE vt = t.chain[i];
    switch (vt) {
      case VT_PTR: return TypeName(t, i + 1) + "*";
      case VT_SAFEARRAY: return "SAFEARRAY(" + TypeName(t, i + 1) + ")";
      // The name comes from href, which belongs to the whole chain. Unlike RefName, this adds no
      // library name to an imported type.
      case VT_USERDEFINED:
        return (t.href & tlb::kImportedHref) ? Utf8(m_.importedTypes[t.href & ~tlb::kImportedHref].name)
                                             : Utf8(m_.types[t.href].name);
      case VT_I2: return "short";
      case VT_I4: return "long";
      case VT_R4: return "float";
      case VT_R8: return "double";
      case VT_CY: return "CURRENCY";
      case VT_DATE: return "DATE";
      case VT_BSTR: return "BSTR";
      // VT_DISPATCH and VT_UNKNOWN already stand for interface pointers, so the star is part of
      // the name; VT_PTR in front of VT_UNKNOWN gives "IUnknown**".
      case VT_DISPATCH: return "IDispatch*";
      case VT_ERROR: return "SCODE";
      case VT_BOOL: return "VARIANT_BOOL";
      case VT_VARIANT: return "VARIANT";
      case VT_UNKNOWN: return "IUnknown*";
      case VT_DECIMAL: return "DECIMAL";
      case VT_I1: return "char";
      case VT_UI1: return "unsigned char";
      case VT_UI2: return "unsigned short";
      case VT_UI4: return "unsigned long";
      case VT_I8: return "int64";
      case VT_UI8: return "uint64";
      case VT_INT: return "int";
      case VT_UINT: return "unsigned int";
      case VT_VOID: return "void";
      case VT_HRESULT: return "HRESULT";
      case VT_LPSTR: return "LPSTR";
      case VT_LPWSTR: return "LPWSTR";
    }
    // A type without a case keeps its number, so VT_RECORD prints as "vt36".
    return "vt" + std::to_string(vt);
  }

  void PrintType(const TypeModel& t) const {
    std::printf("\n%s %s%s\n", KindName(t.kind), Utf8(t.name).c_str(),
                (t.flags & TYPEFLAG_FDUAL) ? " (dual)" : "");
    std::printf("  guid %s\n", GuidToString(t.guid).c_str());
    std::printf("  flags %s\n", FlagsOrNone(Flags(t.flags, kTypeFlags, " ")).c_str());
    std::printf("  version %u.%u\n", t.verMajor, t.verMinor);
    std::printf("  helpstring %s\n", Quoted(t.doc).c_str());
    if (t.helpContext) std::printf("  helpcontext %u\n", static_cast<unsigned>(t.helpContext));
    bool isInterface = t.kind == TKIND_INTERFACE || t.kind == TKIND_DISPATCH;
    // The same list holds the base of an interface and the interfaces of a coclass, so the verb is
    // chosen by the type's kind.
    for (const auto& impl : t.impls) {
      std::string flags = Flags(static_cast<unsigned>(impl.flags), kImplFlags, ", ");
      std::printf("  %s %s%s\n", isInterface ? "inherits" : "implements", RefName(impl.href).c_str(),
                  flags.empty() ? "" : (" [" + flags + "]").c_str());
    }
    // cbSizeVft counts bytes and includes inherited methods: with 8-byte pointers, 112 bytes are
    // 14 slots.
    if (t.kind == TKIND_INTERFACE) std::printf("  vtable %zu slots\n", t.cbSizeVft / sizeof(void*));
    for (const auto& f : t.funcs) PrintFunc(f);
  }

  void PrintFunc(const FuncModel& f) const {
    std::string line = "  member " + DispId(f.memid) + " " + InvokeKindName(f.invkind) + " slot ";
    // A dispatch-only member has no vtable slot. The dash keeps the slot field in place, so both
    // kinds of line have the same shape.
    line += f.funckind == FUNC_DISPATCH ? std::string("-") : std::to_string(f.vtableSlot);
    // stdcall goes unmentioned, so a calling convention on a line marks an exception. Flags and
    // the parts after the closing bracket are likewise left out when empty or zero.
    if (f.callconv != CC_STDCALL) line += std::string(" ") + CallConvName(f.callconv);
    std::string flags = Flags(f.flags, kFuncFlags, " ");
    if (!flags.empty()) line += " " + flags;
    line += ": " + TypeName(f.ret) + " " + Utf8(f.name) + "(";
    for (size_t i = 0; i < f.params.size(); ++i) {
      const ParamModel& p = f.params[i];
      if (i) line += ", ";
      std::string dir = Flags(p.flags, kParamFlags, ",");
      if (!dir.empty()) line += "[" + dir + "] ";
      line += TypeName(p.type) + " " + (p.name ? Utf8(*p.name) : std::string("(unnamed)"));
    }
    line += ")";
    if (f.cParamsOpt) line += " optional " + std::to_string(f.cParamsOpt);
    if (f.doc) line += " helpstring " + Quoted(f.doc);
    if (f.helpContext) line += " helpcontext " + std::to_string(f.helpContext);
    // The line is passed as data to "%s", so a percent sign in a name or help string is not read
    // as a format.
    std::printf("%s\n", line.c_str());
  }

  // Borrowed, not copied: the model must outlive the Printer. In main it is a local that lives
  // past the Print call.
  const TypeLibModel& m_;
};

// The caller picks the stream: stdout for requested help, which exits with 0, and stderr for a
// wrong argument count, which exits with 2.
void Usage(FILE* to) {
  std::fprintf(to,
               "usage: tlbinfo FILE\n"
               "Prints the type library stored in FILE: the library's attributes and imports,\n"
               "then every type with its flags, base or implemented interfaces and members\n"
               "(DISPID, kind, vtable slot, signature, flags, help string).\n"
               "Exit status: 0 on success, 1 when FILE cannot be loaded, 2 on bad usage.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc != 2) {
    Usage(stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  TypeLibModel model;
  HRESULT hr = tlb::ReadTypeLibFile(argv[1], &bytes);
  // Decoding runs only if the file could be read, so hr holds the first failure and one message
  // serves both steps.
  if (SUCCEEDED(hr)) hr = tlb::ReadTypeLib(bytes.data(), bytes.size(), &model);
  if (FAILED(hr)) {
    std::fprintf(stderr, "tlbinfo: %s: %s\n", argv[1], DescribeHResult(hr).c_str());
    return 1;
  }
  Printer(model).Print();
  // The printf results are not checked one by one. A write error sets a flag that stays on the
  // stream, so a single test here covers the errors met so far.
  return std::ferror(stdout) ? 1 : 0;
}
