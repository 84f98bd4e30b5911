// The export table's reference rules on their own, without sockets: what
// each peer holds after exports, releases, a peer's end and a disconnect;
// tokens (one-shot, table, transferred to a third apartment, claimed here);
// and object code that calls back into the table while it runs.

#include "internal/export_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using tavrik::com::ExportTable;
using Hold = ExportTable::Hold;

inline constexpr IID IID_ISecond = {0x0E7A51C2, 0x6D13, 0x4B8E, {0x9F, 0x21, 0x3C, 0x58, 0x0A, 0x77, 0x42, 0x10}};

// An object the test owns (it is never deleted by a count of zero): refs()
// is what others hold on it. It answers IUnknown and ISecond (a sub-object
// of its own, as an interface of a real object is), and can run a hook from
// its next QueryInterface or from the Release that gives its last foreign
// reference back.
class Counted final : public IUnknown {
 public:
  Counted() : second_(this) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    ++queries;
    if (onQuery) {
      auto hook = std::move(onQuery);
      onQuery = nullptr;
      hook();
    }
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
    } else if (IsEqualIID(riid, IID_ISecond)) {
      *ppv = static_cast<IUnknown*>(&second_);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG n = --refs_;
    if (n == 0 && onLastRelease) {
      auto hook = std::move(onLastRelease);
      onLastRelease = nullptr;
      hook();
    }
    return static_cast<ULONG>(n);
  }
  LONG refs() const { return refs_; }
  IUnknown* second() { return &second_; }

  int queries = 0;
  std::function<void()> onQuery;
  std::function<void()> onLastRelease;

 private:
  struct Second final : IUnknown {
    explicit Second(Counted* o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
    Counted* owner;
  };
  LONG refs_ = 0;
  Second second_;
};

uint64_t gNextToken = 100;
uint64_t CountingDraw() { return ++gNextToken; }

constexpr uint64_t kPeer1 = 11;
constexpr uint64_t kPeer2 = 12;

// ---- peers' references: a table of cases

struct Step {
  enum Kind { kExport, kRelease, kDrop, kDisconnect } kind;
  uint64_t peer = 0;
  uint32_t n = 0;
  bool ok = true;   // kExport: S_OK expected; kRelease: accepted
  int which = -1;   // kRelease: the object id of that export (-1: the latest)
};
Step Export(uint64_t peer, bool ok = true) { return Step{Step::kExport, peer, 0, ok}; }
Step Release(uint64_t peer, uint32_t n, bool ok, int which = -1) { return Step{Step::kRelease, peer, n, ok, which}; }
Step Drop(uint64_t peer) { return Step{Step::kDrop, peer}; }
Step Disconnect() { return Step{Step::kDisconnect}; }

struct Expect {
  uint32_t held1, held2;  // counted for each peer on the latest id
  uint32_t cut1;          // cut off for peer 1 on the first id
  uint64_t refs;          // the table's count on the latest id
  bool exported;          // the object is in the table
  bool sameId;            // every export gave the object the same id
  std::vector<uint64_t> told;  // peers told of a disconnect, in order
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Expect expect;
};

TEST(ExportTableTest, PeersReferences) {
  const Case cases[] = {
      {"an export counts one reference for its peer", {Export(kPeer1)}, {1, 0, 0, 1, true, true, {}}},
      {"exports of one object share its id and add up",
       {Export(kPeer1), Export(kPeer1), Export(kPeer2)},
       {2, 1, 0, 3, true, true, {}}},
      {"a peer gives back what it holds, and the object goes",
       {Export(kPeer1), Export(kPeer1), Release(kPeer1, 2, true)},
       {0, 0, 0, 0, false, true, {}}},
      {"releasing more than held is refused and changes nothing",
       {Export(kPeer1), Release(kPeer1, 2, false)},
       {1, 0, 0, 1, true, true, {}}},
      {"a peer cannot give back another peer's references",
       {Export(kPeer1), Release(kPeer2, 1, false)},
       {1, 0, 0, 1, true, true, {}}},
      {"a release after the last one is refused",
       {Export(kPeer1), Release(kPeer1, 1, true), Release(kPeer1, 1, false)},
       {0, 0, 0, 0, false, true, {}}},
      {"a release of no references is refused", {Export(kPeer1), Release(kPeer1, 0, false)}, {1, 0, 0, 1, true, true, {}}},
      {"a peer's end releases all it held; the others keep theirs",
       {Export(kPeer1), Export(kPeer1), Export(kPeer1), Export(kPeer2), Drop(kPeer1)},
       {0, 1, 0, 1, true, true, {}}},
      {"the last peer's end releases the object",
       {Export(kPeer1), Export(kPeer2), Drop(kPeer1), Drop(kPeer2)},
       {0, 0, 0, 0, false, true, {}}},
      {"a peer that has ended is counted nothing",
       {Drop(kPeer1), Export(kPeer1, false)},
       {0, 0, 0, 0, false, true, {}}},
      {"a disconnect tells each holder, and their references may still come back once",
       {Export(kPeer1), Export(kPeer1), Export(kPeer2), Disconnect(), Release(kPeer2, 1, true),
        Release(kPeer1, 1, true), Release(kPeer1, 1, true), Release(kPeer1, 1, false)},
       {0, 0, 0, 0, false, true, {kPeer1, kPeer2}}},
      {"cut-off references: no more than were held",
       {Export(kPeer1), Disconnect(), Release(kPeer1, 2, false)},
       {0, 0, 1, 0, false, true, {kPeer1}}},
      {"a disconnect of an object nobody holds tells nobody",
       {Export(kPeer1), Release(kPeer1, 1, true), Disconnect()},
       {0, 0, 0, 0, false, true, {}}},
      {"a peer's end forgets its cut-off references",
       {Export(kPeer1), Disconnect(), Drop(kPeer1), Release(kPeer1, 1, false, 0)},
       {0, 0, 0, 0, false, true, {kPeer1}}},
      {"exported again after its release, an object has a new id and a fresh count",
       {Export(kPeer1), Release(kPeer1, 1, true), Export(kPeer1), Export(kPeer2)},
       {1, 1, 0, 2, true, false, {}}},
      {"exported again after a disconnect: old references stay cut off, new ones count",
       {Export(kPeer1), Disconnect(), Export(kPeer1), Release(kPeer1, 1, true, 0)},
       {1, 0, 0, 1, true, false, {kPeer1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTable table(&CountingDraw);
    table.OpenPeer(kPeer1);
    table.OpenPeer(kPeer2);
    Counted object;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> told;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::kExport: {
          uint64_t oid = 0;
          const HRESULT hr = table.ExportTo(s.peer, object.second(), IID_ISecond, &oid);
          EXPECT_EQ(hr, s.ok ? S_OK : RPC_E_SERVER_DIED_DNE);
          if (SUCCEEDED(hr)) ids.push_back(oid);
          break;
        }
        case Step::kRelease:
          ASSERT_FALSE(ids.empty());
          EXPECT_EQ(table.Release(s.peer, s.which < 0 ? ids.back() : ids[static_cast<size_t>(s.which)], s.n), s.ok);
          break;
        case Step::kDrop: table.DropPeer(s.peer); break;
        case Step::kDisconnect:
          table.Disconnect(&object, [&](uint64_t peer, uint64_t oid) {
            EXPECT_EQ(oid, ids.back());
            told.push_back(peer);
          });
          break;
      }
    }
    const uint64_t latest = ids.empty() ? 0 : ids.back();
    const uint64_t first = ids.empty() ? 0 : ids.front();
    EXPECT_EQ(table.HeldBy(kPeer1, latest), c.expect.held1);
    EXPECT_EQ(table.HeldBy(kPeer2, latest), c.expect.held2);
    EXPECT_EQ(table.CutOffFor(kPeer1, first), c.expect.cut1);
    EXPECT_EQ(table.RefsOf(latest), c.expect.refs);
    EXPECT_EQ(table.size(), c.expect.exported ? 1u : 0u);
    // An exported object is held twice by the table (its identity and the
    // interface served), whatever the count; a released one not at all.
    EXPECT_EQ(object.refs(), c.expect.exported ? 2 : 0);
    if (c.expect.sameId) {
      for (uint64_t id : ids) EXPECT_EQ(id, first);
    } else {
      EXPECT_NE(latest, first);
    }
    EXPECT_EQ(told, c.expect.told);
    // What a peer holds decides what it may do.
    const Hold expected1 = c.expect.held1 ? Hold::kHeld : c.expect.cut1 && latest == first ? Hold::kCutOff : Hold::kNone;
    if (latest) {
      EXPECT_EQ(table.HoldOf(kPeer1, latest), expected1);
    }
    table.ReleaseAll();
    EXPECT_EQ(object.refs(), 0);
  }
}

// Two objects, two ids; a peer holding one may not use the other.
TEST(ExportTableTest, HoldingIsPerObject) {
  ExportTable table(&CountingDraw);
  table.OpenPeer(kPeer1);
  table.OpenPeer(kPeer2);
  Counted a, b;
  uint64_t idA = 0, idB = 0;
  ASSERT_EQ(table.ExportTo(kPeer1, &a, IID_IUnknown, &idA), S_OK);
  ASSERT_EQ(table.ExportTo(kPeer2, &b, IID_IUnknown, &idB), S_OK);
  EXPECT_NE(idA, idB);
  EXPECT_EQ(table.HoldOf(kPeer1, idA), Hold::kHeld);
  EXPECT_EQ(table.HoldOf(kPeer1, idB), Hold::kNone);
  EXPECT_EQ(table.HoldOf(kPeer2, idA), Hold::kNone);
  EXPECT_EQ(table.HoldOf(kPeer1, 999), Hold::kNone);
  EXPECT_FALSE(table.Release(kPeer1, idB, 1));
  // The same object through another interface keeps its id.
  uint64_t again = 0;
  ASSERT_EQ(table.ExportTo(kPeer2, a.second(), IID_ISecond, &again), S_OK);
  EXPECT_EQ(again, idA);
  EXPECT_EQ(a.refs(), 3);  // identity, IUnknown, ISecond
  table.DropPeer(kPeer1);
  table.DropPeer(kPeer2);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(a.refs(), 0);
  EXPECT_EQ(b.refs(), 0);
}

// ---- tokens

TEST(ExportTableTest, Tokens) {
  struct TokenCase {
    const char* name;
    bool table;
    std::vector<uint64_t> claimants;      // in order
    std::vector<HRESULT> results;         // of each claim
    bool releaseToken;                    // CoReleaseMarshalData afterwards
    HRESULT releaseResult;
    uint64_t refsAfter;                   // the table's count in the end
  };
  const TokenCase cases[] = {
      {"a one-shot token is claimed once", false, {kPeer1, kPeer2}, {S_OK, CO_E_OBJNOTCONNECTED}, false, S_OK, 1},
      {"a table token gives each claim a reference", true, {kPeer1, kPeer2, kPeer1}, {S_OK, S_OK, S_OK}, false, S_OK,
       4},
      {"a released table token is claimed no more", true, {kPeer1}, {S_OK}, true, S_OK, 1},
      {"a claimed one-shot token cannot be released", false, {kPeer1}, {S_OK}, true, CO_E_OBJNOTCONNECTED, 1},
      {"an unclaimed token released gives its reference back", false, {}, {}, true, S_OK, 0},
      {"a peer that has ended claims nothing", false, {kPeer1 + 100}, {CO_E_OBJNOTCONNECTED}, false, S_OK, 1},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExportTable table(&CountingDraw);
    table.OpenPeer(kPeer1);
    table.OpenPeer(kPeer2);
    Counted object;
    uint64_t oid = 0, token = 0;
    ASSERT_EQ(table.ExportForToken(&object, IID_IUnknown, c.table, &oid, &token), S_OK);
    EXPECT_NE(token, 0u);
    EXPECT_EQ(table.RefsOf(oid), 1u);
    EXPECT_EQ(table.Claim(kPeer1, oid + 1, token), CO_E_OBJNOTCONNECTED);  // of another object
    EXPECT_EQ(table.Claim(kPeer1, oid, token + 1), CO_E_OBJNOTCONNECTED);  // no such token
    for (size_t i = 0; i < c.claimants.size(); ++i) EXPECT_EQ(table.Claim(c.claimants[i], oid, token), c.results[i]);
    if (c.releaseToken) {
      EXPECT_EQ(table.ReleaseToken(oid, token), c.releaseResult);
      EXPECT_EQ(table.Claim(kPeer2, oid, token), CO_E_OBJNOTCONNECTED);
    }
    EXPECT_EQ(table.RefsOf(oid), c.refsAfter);
    EXPECT_EQ(object.refs(), c.refsAfter ? 2 : 0);
    table.DropPeer(kPeer1);
    table.DropPeer(kPeer2);
    table.ReleaseAll();
    EXPECT_EQ(object.refs(), 0);
  }
}

// Token numbers: never 0, never one in use.
TEST(ExportTableTest, TokensAreDrawnAgainWhenZeroOrInUse) {
  static std::vector<uint64_t> draws;
  draws = {0, 7, 7, 0, 9};
  ExportTable table(+[]() {
    const uint64_t v = draws.front();
    draws.erase(draws.begin());
    return v;
  });
  Counted object;
  uint64_t oid = 0, first = 0, second = 0;
  ASSERT_EQ(table.ExportForToken(&object, IID_IUnknown, false, &oid, &first), S_OK);
  ASSERT_EQ(table.ExportForToken(&object, IID_IUnknown, false, &oid, &second), S_OK);
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(table.tokenCount(), 2u);
  table.ReleaseAll();
  EXPECT_EQ(table.tokenCount(), 0u);
  EXPECT_EQ(object.refs(), 0);
}

// A peer passes our object to a third apartment: the reference put aside
// is charged to it until the third one claims it.
TEST(ExportTableTest, Transfers) {
  ExportTable table(&CountingDraw);
  table.OpenPeer(kPeer1);
  table.OpenPeer(kPeer2);
  Counted object;
  uint64_t oid = 0, token = 0;
  ASSERT_EQ(table.ExportTo(kPeer1, &object, IID_IUnknown, &oid), S_OK);

  EXPECT_EQ(table.Transfer(kPeer2, oid, &token), Hold::kNone);  // holds nothing: no token
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(table.tokenCount(), 0u);

  ASSERT_EQ(table.Transfer(kPeer1, oid, &token), Hold::kHeld);
  EXPECT_EQ(table.RefsOf(oid), 2u);
  ASSERT_EQ(table.Claim(kPeer2, oid, token), S_OK);  // the reference moves to the claimant
  EXPECT_EQ(table.HeldBy(kPeer2, oid), 1u);
  EXPECT_EQ(table.RefsOf(oid), 2u);

  // Unclaimed, it goes with the peer that passed the object on.
  ASSERT_EQ(table.Transfer(kPeer1, oid, &token), Hold::kHeld);
  EXPECT_EQ(table.RefsOf(oid), 3u);
  table.DropPeer(kPeer1);
  EXPECT_EQ(table.RefsOf(oid), 1u);
  EXPECT_EQ(table.Claim(kPeer2, oid, token), CO_E_OBJNOTCONNECTED);

  // Cut off, it cannot be passed on (and the peer is told so).
  table.Disconnect(&object, [](uint64_t, uint64_t) {});
  EXPECT_EQ(table.Transfer(kPeer2, oid, &token), Hold::kCutOff);
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(object.refs(), 0);
  table.ReleaseAll();
}

// ---- object code calling back

// A token claimed in this apartment: the object itself, and a one-shot
// token's reference given back exactly once, even when the object's own
// QueryInterface voided the token meanwhile.
TEST(ExportTableTest, LocalClaims) {
  for (bool voidedMeanwhile : {false, true}) {
    SCOPED_TRACE(voidedMeanwhile ? "token released during the claim" : "plain claim");
    ExportTable table(&CountingDraw);
    table.OpenPeer(kPeer1);
    Counted object;
    uint64_t oid = 0, token = 0;
    ASSERT_EQ(table.ExportTo(kPeer1, &object, IID_IUnknown, &oid), S_OK);
    ASSERT_EQ(table.ExportForToken(&object, IID_IUnknown, false, &oid, &token), S_OK);
    EXPECT_EQ(table.RefsOf(oid), 2u);
    if (voidedMeanwhile) object.onQuery = [&] { EXPECT_EQ(table.ReleaseToken(oid, token), S_OK); };
    void* p = nullptr;
    ASSERT_EQ(table.ClaimLocal(oid, token, IID_ISecond, &p), S_OK);
    EXPECT_EQ(p, object.second());
    // Peer 1's reference is untouched either way.
    EXPECT_EQ(table.RefsOf(oid), 1u);
    EXPECT_EQ(table.HoldOf(kPeer1, oid), Hold::kHeld);
    EXPECT_EQ(table.ClaimLocal(oid, token, IID_IUnknown, &p), CO_E_OBJNOTCONNECTED);
    EXPECT_EQ(p, nullptr);
    object.second()->Release();
    table.DropPeer(kPeer1);
    EXPECT_EQ(object.refs(), 0);
  }
}

// The interface a call goes through is asked of the object once; an
// object cut off while it answers is not served.
TEST(ExportTableTest, InterfacesOfAnExport) {
  ExportTable table(&CountingDraw);
  table.OpenPeer(kPeer1);
  Counted object;
  uint64_t oid = 0;
  ASSERT_EQ(table.ExportTo(kPeer1, &object, IID_IUnknown, &oid), S_OK);
  IUnknown* itf = nullptr;
  const int before = object.queries;
  ASSERT_EQ(table.InterfaceOf(oid, IID_ISecond, &itf), S_OK);
  EXPECT_EQ(itf, object.second());
  ASSERT_EQ(table.InterfaceOf(oid, IID_ISecond, &itf), S_OK);
  EXPECT_EQ(object.queries, before + 1);
  EXPECT_EQ(object.refs(), 3);  // identity, IUnknown, ISecond
  EXPECT_EQ(table.InterfaceOf(oid, IID_IDispatch, &itf), E_NOINTERFACE);
  EXPECT_EQ(itf, nullptr);
  table.DropPeer(kPeer1);
  EXPECT_EQ(object.refs(), 0);

  // Asked for an interface, the object cuts itself off first: the answer it
  // gave is released, not kept in an entry that is gone.
  table.OpenPeer(kPeer2);
  ASSERT_EQ(table.ExportTo(kPeer2, &object, IID_IUnknown, &oid), S_OK);
  object.onQuery = [&] { table.Disconnect(&object, [](uint64_t, uint64_t) {}); };
  EXPECT_EQ(table.InterfaceOf(oid, IID_ISecond, &itf), RPC_E_DISCONNECTED);
  EXPECT_EQ(itf, nullptr);
  EXPECT_EQ(object.refs(), 0);
  EXPECT_EQ(table.HoldOf(kPeer2, oid), Hold::kCutOff);
  EXPECT_TRUE(table.Release(kPeer2, oid, 1));
}

// Object code runs only once the table is consistent: the last release of
// an object, run by a peer's end, sees the object gone from the table and
// may export to the peers that remain.
TEST(ExportTableTest, ObjectCodeSeesAConsistentTable) {
  ExportTable table(&CountingDraw);
  table.OpenPeer(kPeer1);
  table.OpenPeer(kPeer2);
  Counted object, other;
  uint64_t oid = 0, otherId = 0;
  ASSERT_EQ(table.ExportTo(kPeer1, &object, IID_IUnknown, &oid), S_OK);
  bool ran = false;
  object.onLastRelease = [&] {
    ran = true;
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.HoldOf(kPeer1, oid), Hold::kNone);
    EXPECT_EQ(table.ExportTo(kPeer1, &other, IID_IUnknown, &otherId), RPC_E_SERVER_DIED_DNE);
    EXPECT_EQ(table.ExportTo(kPeer2, &other, IID_IUnknown, &otherId), S_OK);
  };
  table.DropPeer(kPeer1);
  EXPECT_TRUE(ran);
  EXPECT_EQ(table.HeldBy(kPeer2, otherId), 1u);

  // A disconnect tells the peers before the object's own code runs.
  ASSERT_EQ(table.ExportTo(kPeer2, &object, IID_IUnknown, &oid), S_OK);
  std::vector<std::string> order;
  object.onLastRelease = [&] { order.push_back("released"); };
  table.Disconnect(&object, [&](uint64_t, uint64_t) { order.push_back("told"); });
  EXPECT_EQ(order, (std::vector<std::string>{"told", "released"}));
  table.ReleaseAll();
  EXPECT_EQ(other.refs(), 0);
}

}  // namespace
