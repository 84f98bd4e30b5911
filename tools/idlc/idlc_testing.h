// Test support for idlc (tests and the fuzz target only): a complete text
// dump of a type-library model, so that two models compare field by field
// and a difference shows up as a readable diff.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/utf.h"
#include "platform/typelib/typelib_model.h"

namespace idlc::testing {

inline std::string DumpText(const std::optional<std::u16string>& s) {
  return s ? "\"" + Utf16ToUtf8(*s) + "\"" : std::string("(none)");
}

inline std::string DumpType(const tlb::TypeRef& t) {
  std::string out;
  for (VARTYPE vt : t.chain) out += std::to_string(vt) + " ";
  return out + "href " + std::to_string(t.href);
}

// Every field of the model, one line per record.
inline std::string Dump(const tlb::TypeLibModel& m) {
  std::string out = "library " + Utf16ToUtf8(m.name) + " " + GuidToString(m.libid) + " lcid " +
                    std::to_string(m.lcid) + " syskind " + std::to_string(m.syskind) + " flags " +
                    std::to_string(m.libFlags) + " version " + std::to_string(m.verMajor) + "." +
                    std::to_string(m.verMinor) + " doc " + DumpText(m.doc) + " helpcontext " +
                    std::to_string(m.helpContext) + " helpfile " + DumpText(m.helpFile) + "\n";
  for (const auto& i : m.imports) {
    out += "import " + Utf16ToUtf8(i.name) + " " + GuidToString(i.libid) + " " + std::to_string(i.verMajor) + "." +
           std::to_string(i.verMinor) + "\n";
  }
  for (const auto& i : m.importedTypes) {
    out += "imported " + std::to_string(i.lib) + " " + Utf16ToUtf8(i.name) + " " + GuidToString(i.guid) + "\n";
  }
  for (const auto& t : m.types) {
    out += "type " + std::to_string(t.kind) + " " + Utf16ToUtf8(t.name) + " " + GuidToString(t.guid) + " doc " +
           DumpText(t.doc) + " helpcontext " + std::to_string(t.helpContext) + " flags " +
           std::to_string(t.flags) + " version " + std::to_string(t.verMajor) + "." + std::to_string(t.verMinor) +
           " vft " + std::to_string(t.cbSizeVft) + "\n";
    for (const auto& impl : t.impls) {
      out += "  impl " + std::to_string(impl.href) + " flags " + std::to_string(impl.flags) + "\n";
    }
    for (const auto& f : t.funcs) {
      out += "  func " + Utf16ToUtf8(f.name) + " memid " + std::to_string(f.memid) + " invkind " +
             std::to_string(f.invkind) + " funckind " + std::to_string(f.funckind) + " callconv " +
             std::to_string(f.callconv) + " slot " + std::to_string(f.vtableSlot) + " flags " +
             std::to_string(f.flags) + " doc " + DumpText(f.doc) + " helpcontext " +
             std::to_string(f.helpContext) + " ret " + DumpType(f.ret) + " opt " + std::to_string(f.cParamsOpt) +
             "\n";
      for (const auto& p : f.params) {
        out += "    param " + DumpText(p.name) + " flags " + std::to_string(p.flags) + " type " + DumpType(p.type) +
               "\n";
      }
    }
  }
  return out;
}

// The vtable slot of a virtual member function, read from its member
// pointer as the Itanium C++ ABI lays it out (1 + the byte offset of the
// vtable entry); -1 for a non-virtual one.
template <class F>
int SlotOf(F member) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof(member) == sizeof(raw));
  std::memcpy(&raw, &member, sizeof raw);
  return (raw.ptr & 1) ? static_cast<int>((raw.ptr - 1) / sizeof(void*)) : -1;
}

}  // namespace idlc::testing
