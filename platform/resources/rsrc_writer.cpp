// Resource blob layout: header, sorted directory, string pool, aligned data.
#include "platform/resources/rsrc_writer.h"

#include <algorithm>
#include <cstring>

#include "platform/base/strings.h"
#include "platform/base/utf.h"
#include "platform/resources/rsrc_format.h"

namespace rsrc {

namespace {

namespace fmt = rsrc::format;

template <typename T>
void Store(std::vector<uint8_t>* out, size_t at, T v) {
  std::memcpy(out->data() + at, &v, sizeof v);
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

bool CheckName(const ResourceId& id, std::string* error) {
  if (!id.isName) return true;
  const std::string& n = id.name;
  bool ok = !n.empty() && n.size() <= fmt::kMaxNameBytes && n.find('\0') == n.npos;
  // Well-formed UTF-8: the round trip through UTF-16 keeps every byte.
  ok = ok && Utf16ToUtf8(Utf8ToUtf16(n)) == n;
  if (!ok) *error = "bad resource name '" + n + "': 1 to 255 bytes of UTF-8, no zero byte";
  return ok;
}

int CompareIds(const ResourceId& a, const ResourceId& b) {
  if (a.isName != b.isName) return a.isName ? 1 : -1;
  if (!a.isName) return (a.id > b.id) - (a.id < b.id);
  if (int c = lstrcmpiA(a.name.c_str(), b.name.c_str())) return c;
  return a.name.compare(b.name);  // spellings of one name: still a fixed order
}

std::string Describe(const ResourceItem& item) {
  auto id = [](const ResourceId& r) { return r.isName ? r.name : std::to_string(r.id); };
  return id(item.type) + " " + id(item.name) + " language " + std::to_string(item.language);
}

}  // namespace

bool WriteResourceBlob(const std::vector<ResourceItem>& items, std::vector<uint8_t>* blob, std::string* error) {
  blob->clear();
  std::vector<const ResourceItem*> order;
  for (const ResourceItem& item : items) {
    if (!CheckName(item.type, error) || !CheckName(item.name, error)) return false;
    order.push_back(&item);
  }
  std::sort(order.begin(), order.end(), [](const ResourceItem* a, const ResourceItem* b) {
    if (int c = CompareIds(a->type, b->type)) return c < 0;
    if (int c = CompareIds(a->name, b->name)) return c < 0;
    return a->language < b->language;
  });
  for (size_t i = 1; i < order.size(); ++i) {
    const ResourceItem& a = *order[i - 1];
    const ResourceItem& b = *order[i];
    if (SameId(a.type, b.type) && SameId(a.name, b.name) && a.language == b.language) {
      *error = "resource " + Describe(b) + " is defined twice";
      return false;
    }
  }

  // The pool, each name once.
  std::vector<uint8_t> pool;
  std::map<std::string, uint32_t> placed;
  auto field = [&](const ResourceId& id) -> uint32_t {
    if (!id.isName) return id.id;
    auto [it, fresh] = placed.emplace(id.name, static_cast<uint32_t>(pool.size()));
    if (fresh) {
      const auto length = static_cast<uint16_t>(id.name.size());
      pool.push_back(static_cast<uint8_t>(length & 0xFF));
      pool.push_back(static_cast<uint8_t>(length >> 8));
      pool.insert(pool.end(), id.name.begin(), id.name.end());
    }
    return fmt::kStringFlag | it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  for (const ResourceItem* item : order) ids.emplace_back(field(item->type), field(item->name));

  const size_t entriesOffset = fmt::kHeaderSize;
  const size_t stringsOffset = entriesOffset + order.size() * fmt::kEntrySize;
  size_t end = stringsOffset + pool.size();
  std::vector<size_t> offsets;
  for (const ResourceItem* item : order) {
    end = RoundUp(end, fmt::kDataAlignment);
    offsets.push_back(end);
    end += item->data.size();
  }
  end = RoundUp(std::max<size_t>(end, fmt::kHeaderSize), fmt::kBlobAlignment);
  if (end > 0xFFFFFFF0u) {
    *error = "resources exceed 4 GiB";
    return false;
  }

  std::vector<uint8_t> out(end, 0);
  Store<uint32_t>(&out, 0, fmt::kMagic);
  Store<uint16_t>(&out, 4, fmt::kVersion);
  Store<uint16_t>(&out, 6, static_cast<uint16_t>(fmt::kHeaderSize));
  Store<uint32_t>(&out, 8, static_cast<uint32_t>(end));
  Store<uint32_t>(&out, 12, static_cast<uint32_t>(order.size()));
  Store<uint32_t>(&out, 16, static_cast<uint32_t>(entriesOffset));
  Store<uint32_t>(&out, 20, static_cast<uint32_t>(stringsOffset));
  Store<uint32_t>(&out, 24, static_cast<uint32_t>(pool.size()));
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t at = entriesOffset + i * fmt::kEntrySize;
    Store<uint32_t>(&out, at, ids[i].first);
    Store<uint32_t>(&out, at + 4, ids[i].second);
    Store<uint16_t>(&out, at + 8, order[i]->language);
    Store<uint32_t>(&out, at + 12, static_cast<uint32_t>(offsets[i]));
    Store<uint32_t>(&out, at + 16, static_cast<uint32_t>(order[i]->data.size()));
    std::copy(order[i]->data.begin(), order[i]->data.end(), out.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
  }
  std::copy(pool.begin(), pool.end(), out.begin() + static_cast<std::ptrdiff_t>(stringsOffset));
  *blob = std::move(out);
  return true;
}

bool StringTableItems(const std::map<std::pair<uint16_t, uint16_t>, std::string>& strings,
                      std::vector<ResourceItem>* items, std::string* error) {
  // (language, block) -> the 16 texts of the block
  std::map<std::pair<uint16_t, uint16_t>, std::vector<std::u16string>> blocks;
  for (const auto& [key, text] : strings) {
    const auto [language, id] = key;
    std::u16string wide = Utf8ToUtf16(text);
    if (wide.size() > 0xFFFF) {
      *error = "string " + std::to_string(id) + " is longer than 65535 UTF-16 units";
      return false;
    }
    auto& block = blocks[{language, static_cast<uint16_t>((id >> 4) + 1)}];
    block.resize(fmt::kStringsPerBlock);
    block[id & 15] = std::move(wide);
  }
  for (const auto& [key, texts] : blocks) {
    ResourceItem item;
    item.type = ResourceId::Number(fmt::kTypeString);
    item.name = ResourceId::Number(key.second);
    item.language = key.first;
    for (const std::u16string& t : texts) {
      const auto count = static_cast<uint16_t>(t.size());
      item.data.push_back(static_cast<uint8_t>(count & 0xFF));
      item.data.push_back(static_cast<uint8_t>(count >> 8));
      for (char16_t u : t) {
        item.data.push_back(static_cast<uint8_t>(u & 0xFF));
        item.data.push_back(static_cast<uint8_t>(u >> 8));
      }
    }
    items->push_back(std::move(item));
  }
  return true;
}

}  // namespace rsrc
