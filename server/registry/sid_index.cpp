#include "server/registry/sid_index.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

namespace {

// The hash's starting state, drawn once per process: any local user may add
// SIDs of their choosing, and with a hash known in advance they could pick
// thousands that share one slot, making every later lookup walk them all.
uint64_t Seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(getpid()) << 32);
    }
    return s | 1;
  }();
  return seed;
}

// A hash of the code units, eight bytes at a step: SIDs are long and share
// long beginnings, so every unit counts.
uint32_t HashOf(std::u16string_view sid) {
  const char* p = reinterpret_cast<const char*>(sid.data());
  size_t n = sid.size() * sizeof(char16_t);
  uint64_t h = (0x9E3779B97F4A7C15ull ^ Seed()) ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (n != 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

SidIndex::Key SidIndex::Find(std::u16string_view sid) const {
  if (live_ == 0) return kNone;
  Index();
  const uint32_t hash = HashOf(sid);
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == kNone) return kNone;
    if (slot.hash == hash && Text(records_[slot.key]) == sid) return slot.key;
  }
}

size_t SidIndex::SlotOf(Key key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = Home(hash);
  while (slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void SidIndex::Place(std::vector<Slot>& slots, uint32_t hash, Key key) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i].key != kNone) i = (i + 1) & mask;
  slots[i] = Slot{hash, key};
}

void SidIndex::Resize(size_t slots) {
  if (slots <= slots_.size()) return;
  std::vector<Slot> bigger(slots);
  if (indexed_) {
    for (const Slot& slot : slots_) {
      if (slot.key != kNone) Place(bigger, slot.hash, slot.key);
    }
  }
  slots_.swap(bigger);
}

void SidIndex::Index() const {
  if (indexed_) return;
  size_t size = 16;
  while (size < live_ * 2 + 2) size *= 2;
  std::vector<Slot> table(size);
  for (size_t key = 0; key < records_.size(); ++key) {
    const Record& r = records_[key];
    if (r.count != 0) Place(table, HashOf(Text(r)), static_cast<Key>(key));
  }
  slots_.swap(table);
  indexed_ = true;
}

void SidIndex::Reserve(size_t strings, size_t units) noexcept {
  try {
    if (indexed_) {
      size_t slots = slots_.empty() ? 16 : slots_.size();
      while (slots < (live_ + strings) * 2) slots *= 2;
      Resize(slots);
    }
    records_.reserve(records_.size() + strings);
    pool_.reserve(pool_.size() + units);
  } catch (const std::bad_alloc&) {
    // Adds grow what they need as they go.
  }
}

SidIndex::Key SidIndex::NewRecord(std::u16string_view sid) {
  if (free_.empty() && records_.size() == records_.capacity()) {
    records_.reserve(std::max<size_t>(16, records_.size() * 2));
  }
  if (sid.size() > UINT32_MAX || records_.size() >= kNone) throw std::bad_alloc();
  const size_t offset = pool_.size();
  pool_.append(sid);  // on failure the pool is as it was
  Key key;
  if (free_.empty()) {
    key = static_cast<Key>(records_.size());
    records_.emplace_back();  // room reserved above
  } else {
    key = free_.back();
    free_.pop_back();
  }
  Record& r = records_[key];
  r.offset = offset;
  r.length = static_cast<uint32_t>(sid.size());
  return key;
}

SidIndex::Key SidIndex::Add(std::u16string_view sid) {
  Index();
  const uint32_t hash = HashOf(sid);
  if (live_ != 0) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(hash); slots_[i].key != kNone; i = (i + 1) & mask) {
      Record& r = records_[slots_[i].key];
      if (slots_[i].hash == hash && Text(r) == sid) {
        ++r.count;
        return slots_[i].key;
      }
    }
  }
  // Every step that can fail comes before the first change that shows.
  Grow();
  const Key key = NewRecord(sid);
  records_[key].count = 1;
  Place(slots_, hash, key);
  ++live_;
  liveUnits_ += sid.size();
  return key;
}

SidIndex::Key SidIndex::AddLoaded(std::u16string_view sid) {
  const Key key = NewRecord(sid);
  records_[key].count = 1;
  indexed_ = false;
  ++live_;
  liveUnits_ += sid.size();
  return key;
}

void SidIndex::Release(Key key) {
  Record& r = records_[key];
  if (--r.count != 0) return;
  if (indexed_) {
    // Out of the table by backward shift: each later slot of the same run
    // whose home is not between the freed slot and itself moves into it,
    // so that every lookup still meets its key before an empty slot.
    const size_t mask = slots_.size() - 1;
    size_t hole = SlotOf(key, HashOf(Text(r)));
    for (size_t j = (hole + 1) & mask; slots_[j].key != kNone; j = (j + 1) & mask) {
      const size_t home = Home(slots_[j].hash);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = Slot{};
  }
  --live_;
  liveUnits_ -= r.length;
  r.length = 0;
  try {
    free_.push_back(key);
  } catch (const std::bad_alloc&) {
    // The key is not reused; a later Add takes a new one.
  }
  Compact();
}

void SidIndex::Compact() noexcept {
  const size_t dead = pool_.size() - liveUnits_;
  if (dead <= liveUnits_ + 65536) return;
  try {
    std::u16string kept;
    kept.reserve(liveUnits_);
    for (Record& r : records_) {
      if (r.count == 0) continue;
      const size_t offset = kept.size();
      kept.append(Text(r));
      r.offset = offset;
    }
    pool_.swap(kept);
  } catch (const std::bad_alloc&) {
    // Only reserve can fail, before any record moved.
  }
}

void SidIndex::Clear() {
  indexed_ = true;
  records_.clear();
  free_.clear();
  slots_.clear();
  pool_.clear();
  live_ = liveUnits_ = 0;
}
