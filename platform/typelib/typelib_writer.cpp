// Writes a TypeLibModel in the layout of typelib_format.h: header, record
// tables in header order, then the string pool. Strings and type
// descriptions are shared between their users, so repeated names such as
// "pVal" and chains such as BSTR* are stored once.
#include "platform/typelib/typelib_writer.h"

#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/utf.h"
#include "platform/typelib/typelib_format.h"

namespace tlb {
namespace {

using namespace format;

[[maybe_unused]] bool IsChainLink(VARTYPE vt) { return vt == VT_PTR || vt == VT_SAFEARRAY; }

class Writer {
 public:
  explicit Writer(const TypeLibModel& m) : m_(m) {}

  std::vector<uint8_t> Write() {
    Header h;
    h.libid = m_.libid;
    h.lcid = m_.lcid;
    h.syskind = static_cast<uint32_t>(m_.syskind);
    h.libFlags = m_.libFlags;
    h.verMajor = m_.verMajor;
    h.verMinor = m_.verMinor;
    h.name = String(m_.name);
    h.doc = String(m_.doc);
    h.helpContext = m_.helpContext;
    h.helpFile = String(m_.helpFile);

    for (const auto& imp : m_.imports) {
      ImportRecord r;
      r.libid = imp.libid;
      r.verMajor = imp.verMajor;
      r.verMinor = imp.verMinor;
      r.name = String(imp.name);
      imports_.push_back(r);
    }
    for (const auto& it : m_.importedTypes) {
      ImportedTypeRecord r;
      r.lib = it.lib;
      r.guid = it.guid;
      r.name = String(it.name);
      importedTypes_.push_back(r);
    }
    for (const auto& t : m_.types) AddType(t);

    // Table order in the file follows the header's order.
    std::vector<uint8_t> body;
    uint32_t offset = static_cast<uint32_t>(RecordSize<Header>());
    auto place = [&](auto& records, Table& table) {
      table.offset = offset;
      table.count = Count(records.size());
      for (const auto& r : records) EncodeRecord(r, body);
      offset = Count(RecordSize<Header>() + body.size());
    };
    place(imports_, h.imports);
    place(importedTypes_, h.importedTypes);
    place(types_, h.types);
    place(implTypes_, h.implTypes);
    place(funcs_, h.funcs);
    place(params_, h.params);
    place(typeDescs_, h.typeDescs);
    h.strings.offset = offset;
    h.strings.count = Count(pool_.size());
    h.fileSize = Count(RecordSize<Header>() + body.size() + pool_.size());

    std::vector<uint8_t> out;
    out.reserve(h.fileSize);
    EncodeRecord(h, out);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), pool_.begin(), pool_.end());
    assert(out.size() == h.fileSize);
    return out;
  }

 private:
  static uint32_t Count(size_t n) {
    // idlc never comes near this; a model that does is a bug of its caller.
    assert(n <= kMaxFileSize);
    return static_cast<uint32_t>(n);
  }

  void AddType(const TypeModel& t) {
    TypeRecord r;
    r.kind = static_cast<uint32_t>(t.kind);
    r.guid = t.guid;
    r.name = String(t.name);
    r.doc = String(t.doc);
    r.helpContext = t.helpContext;
    r.flags = t.flags;
    r.verMajor = t.verMajor;
    r.verMinor = t.verMinor;
    assert(t.cbSizeVft % sizeof(void*) == 0);
    r.vftSlots = static_cast<uint16_t>(t.cbSizeVft / sizeof(void*));
    r.firstFunc = Count(funcs_.size());
    r.funcCount = Count(t.funcs.size());
    r.firstImpl = Count(implTypes_.size());
    r.implCount = Count(t.impls.size());
    types_.push_back(r);
    for (const auto& impl : t.impls) implTypes_.push_back(ImplTypeRecord{impl.href, impl.flags});
    for (const auto& f : t.funcs) AddFunc(f);
  }

  void AddFunc(const FuncModel& f) {
    FuncRecord r;
    r.memid = f.memid;
    r.invkind = static_cast<uint32_t>(f.invkind);
    r.funckind = static_cast<uint32_t>(f.funckind);
    r.callconv = static_cast<uint32_t>(f.callconv);
    r.slot = f.vtableSlot;
    r.flags = f.flags;
    r.name = String(f.name);
    r.doc = String(f.doc);
    r.helpContext = f.helpContext;
    r.ret = TypeDesc(f.ret, 0);
    r.firstParam = Count(params_.size());
    r.paramCount = Count(f.params.size());
    r.cParamsOpt = f.cParamsOpt;
    funcs_.push_back(r);
    for (const auto& p : f.params) {
      ParamRecord pr;
      pr.name = String(p.name);
      pr.flags = p.flags;
      pr.type = TypeDesc(p.type, 0);
      params_.push_back(pr);
    }
  }

  // Index of the record describing t.chain[from...]; shared with every
  // earlier user of the same suffix.
  uint32_t TypeDesc(const TypeRef& t, size_t from) {
    // A TypeRef is built by idlc: never empty, wrappers only before the end.
    assert(from < t.chain.size());
    VARTYPE vt = t.chain[from];
    bool last = from + 1 == t.chain.size();
    assert(IsChainLink(vt) != last);
    uint32_t link = 0;
    if (!last) link = TypeDesc(t, from + 1);
    else if (vt == VT_USERDEFINED) link = t.href;
    auto key = std::make_pair(vt, link);
    auto it = typeDescIndex_.find(key);
    if (it != typeDescIndex_.end()) return it->second;
    uint32_t index = Count(typeDescs_.size());
    typeDescs_.push_back(TypeDescRecord{vt, 0, link});
    typeDescIndex_.emplace(key, index);
    return index;
  }

  uint32_t String(const std::optional<std::u16string>& s) { return s ? String(*s) : kNoString; }
  uint32_t String(const std::u16string& s) {
    std::string utf8 = Utf16ToUtf8(s);
    auto it = stringIndex_.find(utf8);
    if (it != stringIndex_.end()) return it->second;
    uint32_t ref = Count(pool_.size());
    PutField(pool_, Count(utf8.size()));
    pool_.insert(pool_.end(), utf8.begin(), utf8.end());
    stringIndex_.emplace(std::move(utf8), ref);
    return ref;
  }

  const TypeLibModel& m_;
  std::vector<ImportRecord> imports_;
  std::vector<ImportedTypeRecord> importedTypes_;
  std::vector<TypeRecord> types_;
  std::vector<ImplTypeRecord> implTypes_;
  std::vector<FuncRecord> funcs_;
  std::vector<ParamRecord> params_;
  std::vector<TypeDescRecord> typeDescs_;
  std::map<std::pair<VARTYPE, uint32_t>, uint32_t> typeDescIndex_;
  std::vector<uint8_t> pool_;
  std::map<std::string, uint32_t> stringIndex_;
};

}  // namespace

std::vector<uint8_t> WriteTypeLib(const TypeLibModel& model) { return Writer(model).Write(); }

}  // namespace tlb
