// The SID index against a plain map of counts, through long random runs of
// adds and releases: its table deletes by shifting later slots back, reuses
// keys and compacts its strings, each a way to lose or misplace a string.
#include "server/registry/sid_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// SIDs as registers hold them (long shared beginnings), a few odd ones, and
// strings that differ from them only in their last unit or their length.
std::vector<std::u16string> Sids(size_t n) {
  std::vector<std::u16string> out = {u"", u"S", u"S-1-1-0"};
  for (size_t i = 0; out.size() < n; ++i) {
    const std::string digits = std::to_string(1000 + i);
    std::u16string sid = u"S-1-5-21-1004336348-1177238915-682003330-";
    sid.append(digits.begin(), digits.end());
    out.push_back(sid);
    out.push_back(sid + u'0');
  }
  return out;
}

// Loads (AddLoaded, a key per string added) and client adds (Add, one
// key per string) mixed, so that questions come to a table made from the
// loaded strings and then kept by both.
TEST(SidIndexTest, RandomRunsAgreeWithAMapOfCounts) {
  const std::vector<std::u16string> sids = Sids(3000);
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved ahead" : "grown as it goes");
    SidIndex index;
    if (reserved) index.Reserve(500, 20000);
    std::map<SidIndex::Key, std::pair<std::u16string, uint32_t>> want;  // by key: its string and count
    std::vector<SidIndex::Key> held;  // one element per count, as listed entries hold them
    std::mt19937 random(7);
    for (int step = 0; step < 60000; ++step) {
      // Phases that grow the index, by loads or adds, then empty most of it
      // (which compacts its strings and frees keys for reuse).
      const int phase = step / 5000;
      const bool growing = phase % 2 == 0;
      if (held.empty() || random() % 100 < (growing ? 70u : 25u)) {
        const std::u16string& sid = sids[random() % sids.size()];
        const bool loaded = phase % 4 == 0 && random() % 4 != 0;
        const SidIndex::Key key = loaded ? index.AddLoaded(sid) : index.Add(sid);
        const auto it = want.find(key);
        if (it == want.end()) {
          // A new key: AddLoaded always, Add only for a string not held.
          bool wasHeld = false;
          for (const auto& [k, v] : want) wasHeld = wasHeld || v.first == sid;
          ASSERT_TRUE(loaded || !wasHeld) << step;
          want[key] = {sid, 1};
        } else {
          ASSERT_FALSE(loaded) << step;
          ASSERT_EQ(it->second.first, sid) << step;
          ++it->second.second;
        }
        held.push_back(key);
      } else {
        const size_t at = random() % held.size();
        const SidIndex::Key key = held[at];
        held[at] = held.back();
        held.pop_back();
        index.Release(key);
        if (--want[key].second == 0) want.erase(key);
      }
      if (step % 997 == 0 || step == 59999) {
        ASSERT_EQ(index.size(), want.size()) << step;
        std::map<std::u16string, int> keysOf;
        for (const auto& [k, v] : want) {
          ++keysOf[v.first];
          ASSERT_EQ(index.Count(k), v.second) << step;
        }
        for (const std::u16string& sid : sids) {
          const SidIndex::Key key = index.Find(sid);
          ASSERT_EQ(index.Contains(sid), keysOf.count(sid) != 0) << step;
          if (key != SidIndex::kNone) {
            ASSERT_EQ(want.at(key).first, sid) << step;
          }
        }
      }
    }
    index.Clear();
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.Contains(sids[3]));
    EXPECT_EQ(index.Count(index.Add(sids[3])), 1u);
  }
}

}  // namespace
