// Laying out resource blobs (rsrc_format.h): what rescomp writes into the
// generated source of a program, and what tests build their inputs from.
//
// Compatibility: the output is deterministic (entries sorted by type, name and
// language; each pool string stored once), so the same manifest gives the
// same bytes in every build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/resources/rsrc_reader.h"

namespace rsrc {

// ---- items
struct ResourceItem {
  ResourceId type;
  ResourceId name;
  uint16_t language = 0;
  std::vector<uint8_t> data;
};

// ---- writing
// One blob holding `items`. false with *error (and *blob cleared) for a name
// that is empty, longer than kMaxNameBytes, not UTF-8 or holding a zero byte,
// for two items of the same type, name (without regard to case) and
// language, and for a blob beyond 4 GiB.
bool WriteResourceBlob(const std::vector<ResourceItem>& items, std::vector<uint8_t>* blob, std::string* error);

// The RT_STRING items that hold a string table: strings[{language, id}] is
// the UTF-8 text of string `id`. Strings of one language that share id >> 4
// share one item. false with *error for a text longer than a block can count
// (65535 UTF-16 units); an empty text is the same as an absent one, as in
// Windows string tables.
bool StringTableItems(const std::map<std::pair<uint16_t, uint16_t>, std::string>& strings,
                      std::vector<ResourceItem>* items, std::string* error);

}  // namespace rsrc
