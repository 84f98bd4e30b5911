// The SID index of the user collection: which SID strings the listed users
// reported when they were last read, each with the number of entries that
// reported it (a stored register may hold a SID twice). The collection asks
// it only whether a SID is there, and keeps it in step with its list through
// the keys it hands out.
//
// Compact on purpose: a start with a register of 100,000 users puts every
// SID in here before the first client is served. The strings are copies
// held one after another in one buffer of the index's own (so a user whose
// SID changes later changes nothing here), found through an open-addressing
// hash table of keys: no allocation per string, a few bytes per string
// besides its code units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class SidIndex {
 public:
  // Names one string while it is counted; stable across every other Add
  // and Release, and reused once its string is gone.
  using Key = uint32_t;
  static constexpr Key kNone = UINT32_MAX;

  // Counts one more entry reporting `sid` (compared exactly, code unit by
  // code unit) and answers the key of its string. Throws std::bad_alloc
  // with nothing changed.
  Key Add(std::u16string_view sid);
  // Counts one entry reporting `sid` under a key of its own, without
  // looking for the string: a string added so more than once is held once
  // per key, which answers Contains, Find and Release as one string counted
  // that often would. For a load of many users: the strings go in one
  // after another, and the table that finds them is made when first asked
  // (a start needs none of it). Throws std::bad_alloc with nothing changed.
  Key AddLoaded(std::u16string_view sid);
  // Counts one entry fewer at `key` (which Add or AddLoaded answered and
  // which is still counted); the string goes with its last count. Never
  // fails.
  void Release(Key key);
  // Whether `sid` is held; Find: a key that holds it, kNone when none does.
  // The first question after AddLoaded makes the table, which may throw
  // std::bad_alloc (the index then stays as it was).
  bool Contains(std::u16string_view sid) const { return Find(sid) != kNone; }
  Key Find(std::u16string_view sid) const;
  // How many entries `key` counts (0 for kNone).
  uint32_t Count(Key key) const { return key == kNone ? 0 : records_[key].count; }
  // Strings held (a string AddLoaded put in twice counts twice).
  size_t size() const { return live_; }
  void Clear();
  // Room for `strings` more strings of `units` code units in all, so that
  // many Adds in a row (a load) neither copy what is held as it grows nor
  // touch memory twice. Best effort: without the memory, nothing changes.
  void Reserve(size_t strings, size_t units) noexcept;

 private:
  struct Record {
    size_t offset = 0;  // in pool_, code units
    uint32_t length = 0;
    uint32_t count = 0;  // 0: the key is free
  };
  // A slot of the table carries its string's hash beside the key, so that
  // probing past other strings and rehashing read the table only.
  struct Slot {
    uint32_t hash = 0;
    Key key = kNone;
  };

  std::u16string_view Text(const Record& r) const { return std::u16string_view(pool_).substr(r.offset, r.length); }
  size_t Home(uint32_t hash) const { return hash & (slots_.size() - 1); }
  // The slot holding `key`, whose string hashes to `hash`.
  size_t SlotOf(Key key, uint32_t hash) const;
  // Makes the table hold at least `slots` slots (rehashing into a new one,
  // so that a failure changes nothing).
  void Resize(size_t slots);
  // Makes the table anew from every string held, when AddLoaded left some
  // out of it.
  void Index() const;
  // Puts `key` into a table with room for it.
  static void Place(std::vector<Slot>& slots, uint32_t hash, Key key);
  // Room for one more record; its text appended to the pool. Answers the
  // key (not yet counted).
  Key NewRecord(std::u16string_view sid);
  void Grow() {
    if ((live_ + 1) * 2 > slots_.size()) Resize(std::max<size_t>(16, slots_.size() * 2));
  }
  // Drops the code units of strings no longer held once they outweigh the
  // rest. Never fails: without memory for that, the pool stays as it is.
  void Compact() noexcept;

  std::vector<Record> records_;  // by key
  std::vector<Key> free_;        // keys whose count is 0
  // A power of two in size, at most half used. Holds every string held
  // while indexed_; made again from the records when asked after AddLoaded.
  mutable std::vector<Slot> slots_;
  mutable bool indexed_ = true;
  std::u16string pool_;
  size_t live_ = 0;       // strings held
  size_t liveUnits_ = 0;  // their code units in pool_
};
