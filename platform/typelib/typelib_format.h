// The binary type-library format: the one description of the stored layout,
// shared by the writer (idlc, at build time) and the reader (LoadTypeLib).
//
// Compatibility: files written by any build must load in every later build.
// The layout below is format version 1; a change to any record is a new
// version, and readers refuse versions newer than their own with
// TYPE_E_UNSUPFORMAT.
//
// Layout. Everything is little-endian and unaligned; readers copy each field
// out with memcpy and never cast a pointer into the file. A file is
//
//   Header                     at offset 0
//   tables of fixed-size records, each located by a Table {offset, count}
//   in the header: imports, imported types, types, implemented types,
//   functions, parameters, type descriptions
//   the string pool            located by Header::strings {offset, bytes}
//
// Strings are UTF-8 in the pool, each stored as a u32 byte length followed by
// the bytes (no terminator). A string reference is the byte offset of that
// length field inside the pool; kNoString marks an absent string (no help
// string, an unnamed parameter), which is not the same as an empty one.
//
// A type owns a contiguous run of functions and of implemented types; a
// function owns a contiguous run of parameters. Runs follow each other in
// table order with no gaps, so the runs of all types cover each table exactly.
//
// A type description is a chain of TypeDescRecords: VT_PTR and VT_SAFEARRAY
// link to the index of the described type, VT_USERDEFINED carries an
// HREFTYPE (see typelib_model.h), every other VARTYPE links nowhere (0).
//
// Vtable positions are stored as slot numbers (vftSlots per type, an absolute
// slot per function), so files do not depend on the pointer size; the loader
// reports bytes (slot * sizeof(void*)).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/guid.h"

namespace tlb::format {

// ---- identity and limits
// "TVTL" in file order.
inline constexpr uint32_t kMagic = 0x4C545654u;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kNoString = 0xFFFFFFFFu;
// A type library is a few kilobytes; anything above this is not one of ours.
inline constexpr uint32_t kMaxFileSize = 4u << 20;
// Longest chain of a type description (IFoo** is 3 long).
inline constexpr size_t kMaxTypeDescDepth = 16;

// ---- records
// Each record lists its fields once, in file order, in Visit; writer, reader
// and the record sizes below are all derived from that list.

struct Table {
  uint32_t offset = 0;
  uint32_t count = 0;  // records (bytes for the string pool)
};

struct Header {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t fileSize = 0;  // the whole file, header included
  GUID libid = GUID_NULL;
  uint32_t lcid = 0;
  uint32_t syskind = 0;  // SYSKIND
  uint16_t libFlags = 0;
  uint16_t verMajor = 0;
  uint16_t verMinor = 0;
  uint16_t reserved = 0;  // 0
  uint32_t name = kNoString;
  uint32_t doc = kNoString;
  uint32_t helpContext = 0;
  uint32_t helpFile = kNoString;
  Table imports, importedTypes, types, implTypes, funcs, params, typeDescs;
  Table strings;

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.magic), f(r.version), f(r.fileSize), f(r.libid), f(r.lcid), f(r.syskind), f(r.libFlags);
    f(r.verMajor), f(r.verMinor), f(r.reserved), f(r.name), f(r.doc), f(r.helpContext), f(r.helpFile);
    for (auto* t : {&r.imports, &r.importedTypes, &r.types, &r.implTypes, &r.funcs, &r.params, &r.typeDescs,
                    &r.strings}) {
      f(t->offset), f(t->count);
    }
  }
};

struct ImportRecord {
  GUID libid = GUID_NULL;
  uint16_t verMajor = 0;
  uint16_t verMinor = 0;
  uint32_t name = kNoString;  // required

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.libid), f(r.verMajor), f(r.verMinor), f(r.name);
  }
};

struct ImportedTypeRecord {
  uint32_t lib = 0;  // index into the imports table
  GUID guid = GUID_NULL;
  uint32_t name = kNoString;  // required

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.lib), f(r.guid), f(r.name);
  }
};

struct TypeRecord {
  uint32_t kind = 0;  // TYPEKIND
  GUID guid = GUID_NULL;
  uint32_t name = kNoString;  // required
  uint32_t doc = kNoString;
  uint32_t helpContext = 0;
  uint16_t flags = 0;  // TYPEFLAG_F*
  uint16_t verMajor = 0;
  uint16_t verMinor = 0;
  uint16_t vftSlots = 0;  // size of the vtable in slots, inherited ones included
  uint32_t firstFunc = 0, funcCount = 0;
  uint32_t firstImpl = 0, implCount = 0;

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.kind), f(r.guid), f(r.name), f(r.doc), f(r.helpContext), f(r.flags), f(r.verMajor), f(r.verMinor);
    f(r.vftSlots), f(r.firstFunc), f(r.funcCount), f(r.firstImpl), f(r.implCount);
  }
};

struct ImplTypeRecord {
  uint32_t href = 0;  // HREFTYPE
  int32_t flags = 0;  // IMPLTYPEFLAG_F*

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.href), f(r.flags);
  }
};

struct FuncRecord {
  int32_t memid = 0;
  uint32_t invkind = 0;   // INVOKEKIND
  uint32_t funckind = 0;  // FUNCKIND
  uint32_t callconv = 0;  // CALLCONV
  int16_t slot = -1;      // absolute vtable slot; -1 for FUNC_DISPATCH
  uint16_t flags = 0;     // FUNCFLAG_F*
  uint32_t name = kNoString;  // required
  uint32_t doc = kNoString;
  uint32_t helpContext = 0;
  uint32_t ret = 0;  // index into the type-description table
  uint32_t firstParam = 0, paramCount = 0;
  int16_t cParamsOpt = 0;
  uint16_t reserved = 0;  // 0

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.memid), f(r.invkind), f(r.funckind), f(r.callconv), f(r.slot), f(r.flags), f(r.name), f(r.doc);
    f(r.helpContext), f(r.ret), f(r.firstParam), f(r.paramCount), f(r.cParamsOpt), f(r.reserved);
  }
};

struct ParamRecord {
  uint32_t name = kNoString;  // absent for an unnamed parameter
  uint16_t flags = 0;         // PARAMFLAG_F*
  uint16_t reserved = 0;      // 0
  uint32_t type = 0;          // index into the type-description table

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.name), f(r.flags), f(r.reserved), f(r.type);
  }
};

struct TypeDescRecord {
  uint16_t vt = 0;  // VARTYPE
  uint16_t reserved = 0;  // 0
  uint32_t link = 0;  // see the layout notes above

  template <class R, class F>
  static constexpr void Visit(R& r, F&& f) {
    f(r.vt), f(r.reserved), f(r.link);
  }
};

// ---- field encoding

inline constexpr size_t FieldSize(const uint16_t&) { return 2; }
inline constexpr size_t FieldSize(const int16_t&) { return 2; }
inline constexpr size_t FieldSize(const uint32_t&) { return 4; }
inline constexpr size_t FieldSize(const int32_t&) { return 4; }
inline constexpr size_t FieldSize(const GUID&) { return 16; }

template <class Rec>
constexpr size_t RecordSize() {
  Rec r{};
  size_t n = 0;
  Rec::Visit(r, [&n](const auto& field) { n += FieldSize(field); });
  return n;
}

static_assert(RecordSize<Header>() == 124);
static_assert(RecordSize<ImportRecord>() == 24);
static_assert(RecordSize<ImportedTypeRecord>() == 24);
static_assert(RecordSize<TypeRecord>() == 56);
static_assert(RecordSize<ImplTypeRecord>() == 8);
static_assert(RecordSize<FuncRecord>() == 48);
static_assert(RecordSize<ParamRecord>() == 12);
static_assert(RecordSize<TypeDescRecord>() == 8);

template <class T>
inline T LittleEndian(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    T out;
    auto* src = reinterpret_cast<const uint8_t*>(&v);
    auto* dst = reinterpret_cast<uint8_t*>(&out);
    for (size_t i = 0; i < sizeof(T); ++i) dst[i] = src[sizeof(T) - 1 - i];
    return out;
  }
  return v;
}

inline void PutField(std::vector<uint8_t>& out, const auto& v) {
  auto le = LittleEndian(v);
  auto* p = reinterpret_cast<const uint8_t*>(&le);
  out.insert(out.end(), p, p + sizeof(le));
}
inline void PutField(std::vector<uint8_t>& out, const GUID& g) {
  PutField(out, g.Data1);
  PutField(out, g.Data2);
  PutField(out, g.Data3);
  out.insert(out.end(), g.Data4, g.Data4 + 8);
}

inline void GetField(const uint8_t*& p, auto& v) {
  std::memcpy(&v, p, sizeof(v));
  v = LittleEndian(v);
  p += sizeof(v);
}
inline void GetField(const uint8_t*& p, GUID& g) {
  GetField(p, g.Data1);
  GetField(p, g.Data2);
  GetField(p, g.Data3);
  std::memcpy(g.Data4, p, 8);
  p += 8;
}

// Appends the encoded record to out.
template <class Rec>
void EncodeRecord(const Rec& r, std::vector<uint8_t>& out) {
  Rec::Visit(r, [&out](const auto& field) { PutField(out, field); });
}

// Decodes one record from p; the caller has checked that RecordSize<Rec>()
// bytes are there.
template <class Rec>
Rec DecodeRecord(const uint8_t* p) {
  Rec r{};
  Rec::Visit(r, [&p](auto& field) { GetField(p, field); });
  return r;
}

}  // namespace tlb::format
