// The import table's rules on their own, without proxies or sockets: one
// import per remote object and connection, remote references that add up
// and go back all at once, a lost connection that voids them, and disconnect
// notices that mark only the object they name.

#include "internal/import_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tavrik::com::Import;
using tavrik::com::ImportTable;

// What a proxy manager is to the table.
struct FakeProxy final : Import {
  using Import::Import;
};

constexpr uint64_t kPeer1 = 21;
constexpr uint64_t kPeer2 = 22;
constexpr uint64_t kOid = 5;

struct Step {
  enum Kind { kCredit, kCutOff, kLose, kForget } kind;
  uint64_t peer = 0;  // kCutOff, kLose
  uint64_t oid = 0;   // kCutOff
  uint32_t n = 0;     // kCredit: references; kForget: expected back
};
Step Credit(uint32_t n) { return Step{Step::kCredit, 0, 0, n}; }
Step CutOff(uint64_t peer, uint64_t oid) { return Step{Step::kCutOff, peer, oid}; }
Step Lose(uint64_t peer) { return Step{Step::kLose, peer}; }
Step Forget(uint32_t back) { return Step{Step::kForget, 0, 0, back}; }

// Each case lists, on peer 1's object kOid, an import carrying 2 references
// (and one on peer 2's object kOid carrying 1), then runs its steps on the
// first one.
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool listed;      // Find still answers the first import
  uint32_t refs;    // what it carries in the end
  bool cutOff;
  bool otherCutOff;  // the import on peer 2 is cut off
  bool otherListed = true;
};

TEST(ImportTableTest, Rules) {
  const Case cases[] = {
      {"a new import carries the references it came with", {}, true, 2, false, false},
      {"references that arrive for it add up", {Credit(1), Credit(3)}, true, 6, false, false},
      {"its proxy's end gives them all back at once, and only once", {Credit(1), Forget(3), Forget(0)}, false, 0,
       false, false},
      {"a disconnect notice marks the object it names", {CutOff(kPeer1, kOid)}, true, 2, true, false},
      {"a notice for another object or from another peer marks nothing",
       {CutOff(kPeer1, kOid + 1), CutOff(kPeer2 + 1, kOid)},
       true,
       2,
       false,
       false},
      {"a cut-off import still gives its references back", {CutOff(kPeer1, kOid), Forget(2)}, false, 0, true, false},
      {"a lost connection voids its imports' references", {Lose(kPeer1), Forget(0)}, false, 0, false, false},
      {"a lost connection keeps the cut-off mark", {CutOff(kPeer1, kOid), Lose(kPeer1)}, false, 0, true, false},
      {"a notice after the loss reaches nothing", {Lose(kPeer1), CutOff(kPeer1, kOid)}, false, 0, false, false},
      {"another connection's loss leaves the import alone", {Lose(kPeer2)}, true, 2, false, false, false},
      {"a notice from the other peer marks its own import", {CutOff(kPeer2, kOid)}, true, 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportTable table;
    FakeProxy first(kPeer1, kOid);
    FakeProxy other(kPeer2, kOid);
    table.Add(&first, 2);
    table.Add(&other, 1);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kCredit: table.Credit(&first, s.n); break;
        case Step::kCutOff: table.CutOff(s.peer, s.oid); break;
        case Step::kLose: table.Lose(s.peer); break;
        case Step::kForget: EXPECT_EQ(table.Forget(&first), s.n); break;
      }
    }
    EXPECT_EQ(table.Find(kPeer1, kOid), c.listed ? &first : nullptr);
    EXPECT_EQ(first.remoteRefs(), c.refs);
    EXPECT_EQ(first.cutOff(), c.cutOff);
    EXPECT_EQ(other.cutOff(), c.otherCutOff);
    EXPECT_EQ(table.Find(kPeer2, kOid), c.otherListed ? &other : nullptr);
    EXPECT_EQ(other.remoteRefs(), c.otherListed ? 1u : 0u);
    EXPECT_EQ(table.size(), (c.listed ? 1u : 0u) + (c.otherListed ? 1u : 0u));
    table.Forget(&first);
    table.Forget(&other);
    EXPECT_EQ(table.size(), 0u);
  }
}

// A proxy made again for an object after its first one went is a new
// import, counted from zero; a replaced import leaves the table but keeps
// its references to give back.
TEST(ImportTableTest, ImportsComeAndGo) {
  ImportTable table;
  FakeProxy first(kPeer1, kOid);
  table.Add(&first, 1);
  EXPECT_EQ(table.Forget(&first), 1u);
  EXPECT_EQ(table.Find(kPeer1, kOid), nullptr);
  FakeProxy second(kPeer1, kOid);
  table.Add(&second, 1);
  EXPECT_EQ(table.Find(kPeer1, kOid), &second);
  EXPECT_EQ(second.remoteRefs(), 1u);

  FakeProxy third(kPeer1, kOid);
  table.Add(&third, 4);
  EXPECT_EQ(table.Find(kPeer1, kOid), &third);
  EXPECT_EQ(table.Forget(&second), 1u);  // does not take the third one out
  EXPECT_EQ(table.Find(kPeer1, kOid), &third);
  EXPECT_EQ(table.Forget(&third), 4u);
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
