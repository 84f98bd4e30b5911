// Decoding of the stored format (structure: bounds, partitions, strings,
// type-description chains) followed by ValidateTypeLibModel (meaning).
#include "platform/typelib/typelib_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "platform/base/utf.h"
#include "platform/typelib/typelib_format.h"

namespace tlb {
namespace {

using namespace format;

// Turns the bytes of a type library into a checked TypeLibModel. ReadTypeLib clears the output and
// runs Reader, which checks identity, header and table bounds first, because its record and string
// helpers rely on them. Reader builds a local model in table order and hands it to
// ValidateTypeLibModel, whose Validator checks what the values mean; the caller's model is filled
// once both have passed. Validation also stands alone, for models that did not come from a file.
// ReadTypeLibFile just fetches the bytes and does not parse them.
constexpr HRESULT kBad = TYPE_E_INVDATAREAD;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF and
// no NUL (names travel as zero-terminated LPOLESTRs).
bool IsStrictUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point, and each following byte
    // adds six. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len; entries 0 and 1 are fillers. C0
    // AF decodes to 0x2F, below 0x80, and is refused as overlong; ED A0 80 decodes to the
    // surrogate 0xD800.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Decoder for one buffer, which it borrows and which must outlive the call to Read. Read sets h_
// and budget_ before it calls the helpers that depend on them.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Works on a local model and moves it into *out as the last step, so a failure part way through
  // leaves *out as it was passed in.
  HRESULT Read(TypeLibModel* out) {
    // Identity first, so that a foreign file is told apart from a damaged one
    // even when it is short.
    if (size_ >= 4) {
      uint32_t magic;
      const uint8_t* p = data_;
      GetField(p, magic);
      if (magic != kMagic) return TYPE_E_UNSUPFORMAT;
    }
    if (size_ >= 8) {
      uint32_t version;
      // The version sits behind the 4-byte magic. A file of 4 to 7 bytes has its magic checked,
      // skips this and is refused by the header size below.
      const uint8_t* p = data_ + 4;
      GetField(p, version);
      if (version != kVersion) return TYPE_E_UNSUPFORMAT;
    }
    if (size_ < RecordSize<Header>() || size_ > kMaxFileSize) return kBad;
    h_ = DecodeRecord<Header>(data_);
    // An exact size match refuses both cut-off files and files with bytes appended.
    if (h_.fileSize != size_ || h_.reserved != 0) return kBad;
    // From here on a row below a table's count can be decoded without another bounds check.
    // Strings use a record size of 1 because their count is in bytes.
    if (!TableFits(h_.imports, RecordSize<ImportRecord>()) ||
        !TableFits(h_.importedTypes, RecordSize<ImportedTypeRecord>()) ||
        !TableFits(h_.types, RecordSize<TypeRecord>()) || !TableFits(h_.implTypes, RecordSize<ImplTypeRecord>()) ||
        !TableFits(h_.funcs, RecordSize<FuncRecord>()) || !TableFits(h_.params, RecordSize<ParamRecord>()) ||
        !TableFits(h_.typeDescs, RecordSize<TypeDescRecord>()) || !TableFits(h_.strings, 1)) {
      return kBad;
    }
    // Decoded text may not outgrow the file by more than a constant factor,
    // however often the records reuse one long string. A real library spends
    // a 4-byte reference on a name of a few dozen characters at most.
    budget_ = 32 * size_ + 65536;

    TypeLibModel m;
    m.libid = h_.libid;
    m.lcid = h_.lcid;
    // Enum values are copied without a check; the range tests for this and the kinds below are in
    // Validator.
    m.syskind = static_cast<SYSKIND>(h_.syskind);
    m.libFlags = h_.libFlags;
    m.verMajor = h_.verMajor;
    m.verMinor = h_.verMinor;
    m.helpContext = h_.helpContext;
    if (!Required(h_.name, &m.name) || !Optional(h_.doc, &m.doc) || !Optional(h_.helpFile, &m.helpFile)) return kBad;

    // The count has passed TableFits, so the file really holds that many records and a false count
    // cannot force a huge reservation.
    m.imports.reserve(h_.imports.count);
    for (uint32_t i = 0; i < h_.imports.count; ++i) {
      auto r = Record<ImportRecord>(h_.imports, i);
      ImportLibModel imp;
      imp.libid = r.libid;
      imp.verMajor = r.verMajor;
      imp.verMinor = r.verMinor;
      if (!Required(r.name, &imp.name)) return kBad;
      m.imports.push_back(std::move(imp));
    }
    m.importedTypes.reserve(h_.importedTypes.count);
    for (uint32_t i = 0; i < h_.importedTypes.count; ++i) {
      auto r = Record<ImportedTypeRecord>(h_.importedTypes, i);
      ImportedTypeModel it;
      it.lib = r.lib;
      it.guid = r.guid;
      if (!Required(r.name, &it.name)) return kBad;
      m.importedTypes.push_back(std::move(it));
    }

    // First record not yet owned, per table. If funcs has 9 records and the first type owns 7, the
    // next type must say firstFunc 7 and may claim at most 2.
    uint32_t nextFunc = 0, nextImpl = 0, nextParam = 0;
    m.types.reserve(h_.types.count);
    for (uint32_t i = 0; i < h_.types.count; ++i) {
      auto r = Record<TypeRecord>(h_.types, i);
      TypeModel t;
      t.kind = static_cast<TYPEKIND>(r.kind);
      t.guid = r.guid;
      t.helpContext = r.helpContext;
      t.flags = r.flags;
      t.verMajor = r.verMajor;
      t.verMinor = r.verMinor;
      // With 8-byte pointers the largest count that passes is 8191 (65528 bytes); 8192 would give
      // 65536 and become 0 in the WORD.
      if (size_t{r.vftSlots} * sizeof(void*) > 0xFFFF) return kBad;
      t.cbSizeVft = static_cast<WORD>(r.vftSlots * sizeof(void*));
      if (!Required(r.name, &t.name) || !Optional(r.doc, &t.doc)) return kBad;
      // Runs are contiguous and in order; checking the start against the
      // running total and the length against what is left keeps every index
      // inside its table without any arithmetic that could wrap.
      if (r.firstImpl != nextImpl || r.implCount > h_.implTypes.count - nextImpl) return kBad;
      if (r.firstFunc != nextFunc || r.funcCount > h_.funcs.count - nextFunc) return kBad;
      nextImpl += r.implCount;
      nextFunc += r.funcCount;
      t.impls.reserve(r.implCount);
      for (uint32_t k = r.firstImpl; k < nextImpl; ++k) {
        auto ir = Record<ImplTypeRecord>(h_.implTypes, k);
        t.impls.push_back(ImplTypeModel{ir.href, ir.flags});
      }
      t.funcs.reserve(r.funcCount);
      for (uint32_t k = r.firstFunc; k < nextFunc; ++k) {
        auto fr = Record<FuncRecord>(h_.funcs, k);
        FuncModel f;
        f.memid = fr.memid;
        f.invkind = static_cast<INVOKEKIND>(fr.invkind);
        f.funckind = static_cast<FUNCKIND>(fr.funckind);
        f.callconv = static_cast<CALLCONV>(fr.callconv);
        f.vtableSlot = fr.slot;
        f.flags = fr.flags;
        f.helpContext = fr.helpContext;
        f.cParamsOpt = fr.cParamsOpt;
        if (fr.reserved != 0 || !Required(fr.name, &f.name) || !Optional(fr.doc, &f.doc) ||
            !TypeDesc(fr.ret, &f.ret)) {
          return kBad;
        }
        // nextParam runs on across functions and types and is not reset, since all parameters
        // share one table.
        if (fr.firstParam != nextParam || fr.paramCount > h_.params.count - nextParam) return kBad;
        nextParam += fr.paramCount;
        f.params.reserve(fr.paramCount);
        for (uint32_t n = fr.firstParam; n < nextParam; ++n) {
          auto pr = Record<ParamRecord>(h_.params, n);
          ParamModel p;
          p.flags = pr.flags;
          if (pr.reserved != 0 || !Optional(pr.name, &p.name) || !TypeDesc(pr.type, &p.type)) return kBad;
          f.params.push_back(std::move(p));
        }
        t.funcs.push_back(std::move(f));
      }
      m.types.push_back(std::move(t));
    }
    // Records left over at the end belong to no type or function. Refusing them means that nothing
    // is dropped silently when the model is written again.
    if (nextImpl != h_.implTypes.count || nextFunc != h_.funcs.count || nextParam != h_.params.count) return kBad;

    HRESULT hr = ValidateTypeLibModel(m);
    if (FAILED(hr)) return hr;
    *out = std::move(m);
    return S_OK;
  }

 private:
  // Computed in 64 bits, because a count of 0xFFFFFFFF would wrap in 32 and seem to fit. An empty
  // table still needs an offset behind the header and within the file.
  bool TableFits(const Table& t, size_t recordSize) const {
    uint64_t end = uint64_t{t.offset} + uint64_t{t.count} * recordSize;
    return t.offset >= RecordSize<Header>() && end <= size_;
  }

  // Precondition: the table has passed TableFits and index is below its count.
  template <class Rec>
  Rec Record(const Table& t, uint32_t index) const {
    return DecodeRecord<Rec>(data_ + t.offset + size_t{index} * RecordSize<Rec>());
  }

  // Refuses an absent name but lets an empty one through; NameOk refuses that later.
  bool Required(uint32_t ref, std::u16string* out) {
    return ref != kNoString && String(ref, out);
  }
  // Keeps absent and empty apart: kNoString gives no value, a stored string of length 0 gives an
  // empty one.
  bool Optional(uint32_t ref, std::optional<std::u16string>* out) {
    if (ref == kNoString) {
      out->reset();
      return true;
    }
    return String(ref, &out->emplace());
  }
  // A reference is a byte offset into the pool, where a 4-byte length precedes the text.
  bool String(uint32_t ref, std::u16string* out) {
    uint32_t pool = h_.strings.count;
    // The first test must come first, or pool - ref would wrap. With a pool of 100 and ref 90, 6
    // bytes follow the length field, so a length of 7 is refused below.
    if (ref > pool || pool - ref < 4) return false;
    uint32_t len;
    const uint8_t* p = data_ + h_.strings.offset + ref;
    GetField(p, len);
    if (len > pool - ref - 4) return false;
    // UTF-16 needs at most one two-byte unit per UTF-8 byte, so this bounds the decoded size. The
    // fixed 32 makes short and empty strings count too: "pVal" costs 40.
    size_t cost = size_t{len} * 2 + 32;
    if (cost > budget_) return false;
    budget_ -= cost;
    std::string_view utf8(reinterpret_cast<const char*>(p), len);
    if (!IsStrictUtf8(utf8)) return false;
    *out = Utf8ToUtf16(utf8);
    return true;
  }

  // Follows a chain from record `index`; its length is bounded, so a chain
  // that loops back on itself is refused like an overlong one.
  bool TypeDesc(uint32_t index, TypeRef* out) {
    out->chain.clear();
    out->href = 0;
    for (;;) {
      // Checked before each step, since the next index comes from the file. A record linking to
      // itself is refused once the chain has kMaxTypeDescDepth elements.
      if (out->chain.size() == kMaxTypeDescDepth || index >= h_.typeDescs.count) return false;
      auto r = Record<TypeDescRecord>(h_.typeDescs, index);
      if (r.reserved != 0) return false;
      out->chain.push_back(r.vt);
      if (r.vt == VT_PTR || r.vt == VT_SAFEARRAY) {
        index = r.link;
        continue;
      }
      // The link is an href here, and Validator checks that it names an existing type.
      if (r.vt == VT_USERDEFINED) out->href = r.link;
      else if (r.link != 0) return false;
      return true;
    }
  }

  const uint8_t* data_;
  size_t size_;
  Header h_;
  // What is left for decoded text; String subtracts after comparing, so it cannot wrap below zero.
  size_t budget_ = 0;
};

// ---- model consistency

constexpr size_t kPtr = sizeof(void*);

// Strings read from a file are already free of NUL; the test matters for models built in memory.
bool NameOk(const std::u16string& s) { return !s.empty() && s.find(u'\0') == std::u16string::npos; }
bool DocOk(const std::optional<std::u16string>& s) { return !s || s->find(u'\0') == std::u16string::npos; }

// Accepts 2 to 14 and 16 to 31, leaving out VT_PTR, VT_SAFEARRAY and VT_CARRAY. VT_USERDEFINED
// passes, and its href is checked separately.
bool IsBaseVarType(VARTYPE vt) {
  return (vt >= VT_I2 && vt <= VT_DECIMAL) || (vt >= VT_I1 && vt <= VT_LPWSTR && vt != VT_PTR &&
                                               vt != VT_SAFEARRAY && vt != VT_CARRAY);
}

class Validator {
 public:
  explicit Validator(const TypeLibModel& m) : m_(m) {}

  // Acyclic comes last because it follows base hrefs without checking them, relying on Type having
  // accepted every type.
  bool Run() {
    if (m_.syskind < SYS_WIN16 || m_.syskind > SYS_WIN64) return false;
    if (!NameOk(m_.name) || !DocOk(m_.doc) || !DocOk(m_.helpFile)) return false;
    for (const auto& imp : m_.imports) {
      if (!NameOk(imp.name)) return false;
    }
    // A larger table would have indexes that reach the kImportedHref bit, and a local type would
    // read as an imported one.
    if (m_.types.size() >= kImportedHref || m_.importedTypes.size() >= kImportedHref) return false;
    for (const auto& it : m_.importedTypes) {
      if (it.lib >= m_.imports.size() || !NameOk(it.name)) return false;
    }
    for (const auto& t : m_.types) {
      if (!Type(t)) return false;
    }
    return Acyclic();
  }

 private:
  // For 0x80000002 the top bit selects importedTypes and the rest is index 2, so at least three
  // entries are needed.
  bool HrefOk(HREFTYPE href) const {
    if (href & kImportedHref) return (href & ~kImportedHref) < m_.importedTypes.size();
    return href < m_.types.size();
  }
  // The local type an href names, or nullptr for an imported one.
  const TypeModel* Local(HREFTYPE href) const { return (href & kImportedHref) ? nullptr : &m_.types[href]; }

  // Repeats the shape rules of TypeDesc for models that skipped it: {VT_PTR, VT_BSTR} passes,
  // {VT_BSTR, VT_PTR} does not.
  bool TypeRefOk(const TypeRef& t) const {
    if (t.chain.empty() || t.chain.size() > kMaxTypeDescDepth) return false;
    for (size_t i = 0; i + 1 < t.chain.size(); ++i) {
      if (t.chain[i] != VT_PTR && t.chain[i] != VT_SAFEARRAY) return false;
    }
    VARTYPE last = t.chain.back();
    if (!IsBaseVarType(last)) return false;
    return last != VT_USERDEFINED || HrefOk(t.href);
  }

  static bool IsInterfaceKind(TYPEKIND k) { return k == TKIND_INTERFACE || k == TKIND_DISPATCH; }

  bool Type(const TypeModel& t) const {
    if (t.kind < TKIND_ENUM || t.kind >= TKIND_MAX || t.kind == TKIND_ALIAS) return false;  // no alias target stored
    if (!NameOk(t.name) || !DocOk(t.doc) || t.flags > 0x7FFF) return false;
    if (t.funcs.size() > 0xFFFF || t.impls.size() > 0xFFFF) return false;
    if (t.cbSizeVft % kPtr != 0) return false;
    // This has to precede the switch, where Local indexes types by href without a range check.
    for (const auto& impl : t.impls) {
      if (!HrefOk(impl.href) || (impl.flags & ~0xF) != 0) return false;
    }
    // Vtable sizes include inherited slots. A type of 14 slots over a local base of 7 may place
    // its functions in 7 to 13.
    size_t ownSlots = t.cbSizeVft / kPtr;
    size_t baseSlots = 0;
    switch (t.kind) {
      case TKIND_INTERFACE:
      case TKIND_DISPATCH:
        if (t.impls.size() > 1) return false;
        if (!t.impls.empty()) {
          // For an imported base the slot count is unknown here, so baseSlots stays 0.
          if (const TypeModel* base = Local(t.impls[0].href)) {
            // An interface may derive from an interface alone; a dispinterface may derive from
            // either kind.
            if (t.kind == TKIND_INTERFACE ? base->kind != TKIND_INTERFACE : !IsInterfaceKind(base->kind)) return false;
            baseSlots = base->cbSizeVft / kPtr;
            if (baseSlots > ownSlots) return false;
          }
        }
        break;
      case TKIND_COCLASS:
        if (!t.funcs.empty()) return false;
        for (const auto& impl : t.impls) {
          const TypeModel* itf = Local(impl.href);
          if (itf && !IsInterfaceKind(itf->kind)) return false;
        }
        break;
      default:  // enums, records, unions, modules: no members we can carry
        if (!t.funcs.empty() || !t.impls.empty()) return false;
        break;
    }
    std::vector<bool> slotUsed(ownSlots, false);
    for (const auto& f : t.funcs) {
      if (!Func(f)) return false;
      if (t.kind == TKIND_DISPATCH) {
        if (f.funckind != FUNC_DISPATCH || f.vtableSlot != -1) return false;
      } else {
        if (f.funckind != FUNC_VIRTUAL && f.funckind != FUNC_PUREVIRTUAL) return false;
        // FUNCDESC::oVft is a SHORT holding slot * sizeof(void*).
        if (f.vtableSlot < 0 || size_t(f.vtableSlot) < baseSlots || size_t(f.vtableSlot) >= ownSlots ||
            size_t(f.vtableSlot) * kPtr > SHRT_MAX || slotUsed[f.vtableSlot]) {
          return false;
        }
        // Marks the slot so that a second function claiming it is refused. Slots that no function
        // claims are accepted.
        slotUsed[f.vtableSlot] = true;
      }
    }
    return true;
  }

  bool Func(const FuncModel& f) const {
    if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET && f.invkind != INVOKE_PROPERTYPUT &&
        f.invkind != INVOKE_PROPERTYPUTREF) {
      return false;
    }
    if (f.callconv < CC_FASTCALL || f.callconv >= CC_MAX || f.flags > 0x1FFF) return false;
    if (!NameOk(f.name) || !DocOk(f.doc) || !TypeRefOk(f.ret)) return false;
    // Adding 1 to both sides lets -1 pass and avoids converting a negative number. With one
    // parameter, 1 gives 2 > 2 and passes; 2 gives 3 > 2 and is refused.
    if (f.params.size() > size_t(SHRT_MAX) || f.cParamsOpt < -1 || size_t(f.cParamsOpt + 1) > f.params.size() + 1) {
      return false;
    }
    for (const auto& p : f.params) {
      if (p.name && !NameOk(*p.name)) return false;
      // FHASDEFAULT and FHASCUSTDATA promise a PARAMDESCEX we do not store.
      constexpr USHORT kKnown = PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FLCID | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT;
      if ((p.flags & ~kKnown) != 0 || !TypeRefOk(p.type)) return false;
    }
    return true;
  }

  // Walks each base chain through local interfaces once; every type is
  // visited a bounded number of times, so a long chain costs linear time.
  bool Acyclic() const {
    // kOnPath marks types met in the current walk, kDone those cleared by an earlier one. Meeting
    // kOnPath means the walk has returned to itself; meeting kDone ends it early.
    enum : uint8_t { kNew, kOnPath, kDone };
    std::vector<uint8_t> state(m_.types.size(), kNew);
    std::vector<size_t> path;
    for (size_t i = 0; i < m_.types.size(); ++i) {
      path.clear();
      size_t cur = i;
      for (;;) {
        if (state[cur] == kDone) break;
        if (state[cur] == kOnPath) return false;
        state[cur] = kOnPath;
        path.push_back(cur);
        const TypeModel& t = m_.types[cur];
        // A coclass ends the walk, as its entries are interfaces it implements and not bases.
        if (!IsInterfaceKind(t.kind) || t.impls.empty() || (t.impls[0].href & kImportedHref)) break;
        cur = t.impls[0].href;
      }
      for (size_t p : path) state[p] = kDone;
    }
    return true;
  }

  const TypeLibModel& m_;
};

}  // namespace

HRESULT ReadTypeLib(const uint8_t* data, size_t size, TypeLibModel* out) {
  if (!out) return E_POINTER;
  *out = TypeLibModel{};
  // Null with size 0 goes on to Reader, which refuses it as too short without touching the
  // pointer.
  if (!data && size != 0) return E_INVALIDARG;
  return Reader(data, size).Read(out);
}

HRESULT ValidateTypeLibModel(const TypeLibModel& model) {
  return Validator(model).Run() ? S_OK : TYPE_E_INVDATAREAD;
}

HRESULT ReadTypeLibFile(const std::string& path, std::vector<uint8_t>* bytes) {
  if (!bytes) return E_POINTER;
  bytes->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TYPE_E_CANTLOADLIBRARY;
  // Closes the descriptor on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return TYPE_E_CANTLOADLIBRARY;
  // Tested before the buffer is allocated from the reported size.
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) return TYPE_E_INVDATAREAD;
  std::vector<uint8_t> buf(static_cast<size_t>(st.st_size));
  size_t have = 0;
  // The file may change size under us: read to the end, but never past the
  // limit.
  for (;;) {
    // A file of 10000 bytes fills the first buffer, which grows to 14096 so that one more read can
    // report the end; the result is then cut back to 10000.
    if (have == buf.size()) {
      if (buf.size() > kMaxFileSize) return TYPE_E_INVDATAREAD;
      buf.resize(buf.size() + 4096);
    }
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      // A read interrupted by a signal is repeated and not treated as a failure.
      if (errno == EINTR) continue;
      return TYPE_E_IOERROR;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // The last growth can reach past the limit, so the number of bytes really read is tested again.
  if (have > kMaxFileSize) return TYPE_E_INVDATAREAD;
  buf.resize(have);
  *bytes = std::move(buf);
  return S_OK;
}

}  // namespace tlb
