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

TEST(SidIndexTest, RandomRunsAgreeWithAMapOfCounts) {
  const std::vector<std::u16string> sids = Sids(3000);
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "reserved ahead" : "grown as it goes");
    SidIndex index;
    if (reserved) index.Reserve(500, 20000);
    std::map<std::u16string, uint32_t> want;
    std::map<std::u16string, SidIndex::Key> keys;
    std::vector<std::u16string> held;  // one element per count, as listed entries hold them
    std::mt19937 random(7);
    for (int step = 0; step < 60000; ++step) {
      // Phases that grow the index, then empty most of it (which compacts
      // its strings and frees keys for reuse).
      const bool growing = (step / 5000) % 2 == 0;
      if (held.empty() || random() % 100 < (growing ? 70u : 25u)) {
        const std::u16string& sid = sids[random() % sids.size()];
        const SidIndex::Key key = index.Add(sid);
        if (want[sid]++ == 0) {
          keys[sid] = key;
        } else {
          ASSERT_EQ(key, keys[sid]) << step;  // one key per string while it is held
        }
        held.push_back(sid);
      } else {
        const size_t at = random() % held.size();
        const std::u16string sid = held[at];
        held[at] = held.back();
        held.pop_back();
        index.Release(keys[sid]);
        if (--want[sid] == 0) {
          want.erase(sid);
          keys.erase(sid);
        }
      }
      if (step % 997 == 0 || step == 59999) {
        ASSERT_EQ(index.size(), want.size()) << step;
        for (const std::u16string& sid : sids) {
          const auto it = want.find(sid);
          const SidIndex::Key key = index.Find(sid);
          ASSERT_EQ(index.Contains(sid), it != want.end()) << step;
          ASSERT_EQ(index.Count(key), it == want.end() ? 0u : it->second) << step;
          if (it != want.end()) {
            ASSERT_EQ(key, keys[sid]) << step;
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
