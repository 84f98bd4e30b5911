// The export table: which objects this apartment has handed out, how many
// references each peer and each token holds on them, and the rules for
// changing those counts (see internal/export_table.h).
//
// Every count changes here: an entry's total is the sum of what open peers
// hold and what tokens put aside, and an entry goes, releasing its object,
// when the total reaches zero. The rest of the runtime asks and acts through
// these operations only.

#include "internal/export_table.h"

#include <vector>


namespace tavrik::com {

ExportTable::ExportTable(uint64_t (*draw)()) : draw_(draw) {}

// ---- peers

void ExportTable::OpenPeer(uint64_t peer) { peers_.try_emplace(peer); }

void ExportTable::DropPeer(uint64_t peer) {
  // What the peer held: its references and the tokens charged to it. The
  // table is consistent again before any object is released.
  std::vector<std::pair<uint64_t, uint64_t>> released;
  auto p = peers_.find(peer);
  if (p != peers_.end()) {
    released.assign(p->second.held.begin(), p->second.held.end());
    peers_.erase(p);  // cut-off references are forgotten with it
  }
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (it->second.chargedTo == peer) {
      released.emplace_back(it->second.oid, 1);
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [oid, n] : released) ReleaseEntry(oid, n);
}

// ---- handing objects out

HRESULT ExportTable::Export(IUnknown* p, REFIID riid, Entry** out) {
  IUnknown* identity = nullptr;
  HRESULT hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  Entry* e = nullptr;
  auto it = byIdentity_.find(identity);
  if (it != byIdentity_.end()) {
    identity->Release();  // the entry holds its own
    e = &exports_[it->second];
  } else {
    const uint64_t id = nextOid_++;
    e = &exports_[id];
    e->oid = id;
    e->identity = identity;  // takes the reference QueryInterface added
    byIdentity_[identity] = id;
  }
  if (!e->interfaces.count(riid)) {
    p->AddRef();
    e->interfaces[riid] = p;
  }
  *out = e;
  return S_OK;
}

HRESULT ExportTable::ExportTo(uint64_t peer, IUnknown* p, REFIID riid, uint64_t* oid) {
  auto holder = peers_.find(peer);
  // A peer whose connection has ended would never give the reference back.
  if (holder == peers_.end()) return RPC_E_SERVER_DIED_DNE;
  Entry* e = nullptr;
  HRESULT hr = Export(p, riid, &e);
  if (FAILED(hr)) return hr;
  e->refs += 1;
  holder->second.held[e->oid] += 1;
  *oid = e->oid;
  return S_OK;
}

HRESULT ExportTable::ExportForToken(IUnknown* p, REFIID riid, bool table, uint64_t* oid, uint64_t* token) {
  Entry* e = nullptr;
  HRESULT hr = Export(p, riid, &e);
  if (FAILED(hr)) return hr;
  *oid = e->oid;
  *token = NewToken(e->oid, table, 0);
  return S_OK;
}

// ---- what a peer may do

ExportTable::Hold ExportTable::HoldOf(uint64_t peer, uint64_t oid) const {
  auto p = peers_.find(peer);
  if (p == peers_.end()) return Hold::kNone;
  auto held = p->second.held.find(oid);
  if (held != p->second.held.end() && held->second > 0 && Find(oid)) return Hold::kHeld;
  return p->second.cutOff.count(oid) ? Hold::kCutOff : Hold::kNone;
}

bool ExportTable::Release(uint64_t peer, uint64_t oid, uint32_t n) {
  auto p = peers_.find(peer);
  if (p == peers_.end() || n == 0) return false;
  auto held = p->second.held.find(oid);
  if (held != p->second.held.end() && held->second >= n) {
    if ((held->second -= n) == 0) p->second.held.erase(held);
    ReleaseEntry(oid, n);
    return true;
  }
  // References cut off by CoDisconnectObject are still the peer's to give back.
  auto cut = p->second.cutOff.find(oid);
  if (cut != p->second.cutOff.end() && cut->second >= n) {
    if ((cut->second -= n) == 0) p->second.cutOff.erase(cut);
    return true;
  }
  return false;
}

ExportTable::Hold ExportTable::Transfer(uint64_t peer, uint64_t oid, uint64_t* token) {
  *token = 0;
  const Hold h = HoldOf(peer, oid);
  if (h == Hold::kHeld) *token = NewToken(oid, false, peer);
  return h;
}

HRESULT ExportTable::Claim(uint64_t peer, uint64_t oid, uint64_t token) {
  auto it = tokens_.find(token);
  Entry* e = Find(oid);
  auto claimant = peers_.find(peer);
  if (it == tokens_.end() || it->second.oid != oid || !e || claimant == peers_.end()) return CO_E_OBJNOTCONNECTED;
  if (it->second.table) {
    e->refs += 1;
  } else {
    tokens_.erase(it);  // the token's reference moves to the claimant
  }
  claimant->second.held[oid] += 1;
  return S_OK;
}

// ---- the exporting apartment itself

HRESULT ExportTable::InterfaceOf(uint64_t oid, REFIID riid, IUnknown** out) {
  *out = nullptr;
  Entry* e = Find(oid);
  if (!e) return RPC_E_DISCONNECTED;
  auto it = e->interfaces.find(riid);
  if (it != e->interfaces.end()) {
    *out = it->second;
    return S_OK;
  }
  IUnknown* p = nullptr;
  HRESULT hr = e->identity->QueryInterface(riid, reinterpret_cast<void**>(&p));
  if (FAILED(hr)) return hr;
  if (!p) return E_NOINTERFACE;
  // QueryInterface is object code: the entry may have changed meanwhile.
  Entry* again = Find(oid);
  if (!again) {
    p->Release();
    return RPC_E_DISCONNECTED;
  }
  auto [pos, inserted] = again->interfaces.emplace(riid, p);
  if (!inserted) p->Release();
  *out = pos->second;
  return S_OK;
}

HRESULT ExportTable::QueryObject(uint64_t oid, REFIID riid, void** ppv) {
  *ppv = nullptr;
  Entry* e = Find(oid);
  if (!e) return RPC_E_DISCONNECTED;
  return e->identity->QueryInterface(riid, ppv);
}

HRESULT ExportTable::ClaimLocal(uint64_t oid, uint64_t token, REFIID riid, void** ppv) {
  *ppv = nullptr;
  auto it = tokens_.find(token);
  Entry* e = Find(oid);
  if (it == tokens_.end() || it->second.oid != oid || !e) return CO_E_OBJNOTCONNECTED;
  const bool table = it->second.table;
  HRESULT hr = e->identity->QueryInterface(riid, ppv);
  if (FAILED(hr)) {
    *ppv = nullptr;
    return hr;
  }
  if (!table) {
    // QueryInterface is object code: the token is given back only if it is
    // still there (a disconnect meanwhile voided it and its reference).
    auto again = tokens_.find(token);
    if (again != tokens_.end() && again->second.oid == oid) {
      tokens_.erase(again);
      ReleaseEntry(oid, 1);  // the caller holds the object now
    }
  }
  return S_OK;
}

HRESULT ExportTable::ReleaseToken(uint64_t oid, uint64_t token) {
  auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.oid != oid) return CO_E_OBJNOTCONNECTED;
  tokens_.erase(it);
  ReleaseEntry(oid, 1);
  return S_OK;
}

// ---- cutting objects off

void ExportTable::Disconnect(IUnknown* p, const std::function<void(uint64_t peer, uint64_t oid)>& tell) {
  IUnknown* identity = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) return;
  auto found = byIdentity_.find(identity);
  identity->Release();
  if (found == byIdentity_.end()) return;  // never exported here
  const uint64_t oid = found->second;
  std::vector<uint64_t> told;
  for (auto& [peer, holdings] : peers_) {
    auto it = holdings.held.find(oid);
    if (it == holdings.held.end()) continue;
    holdings.cutOff[oid] += it->second;
    holdings.held.erase(it);
    told.push_back(peer);
  }
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = it->second.oid == oid ? tokens_.erase(it) : std::next(it);
  }
  for (uint64_t peer : told) tell(peer, oid);
  if (Entry* e = Find(oid)) ReleaseEntry(oid, e->refs);
}

void ExportTable::ReleaseAll() {
  tokens_.clear();
  for (auto& [peer, holdings] : peers_) {
    holdings.held.clear();
    holdings.cutOff.clear();
  }
  // Objects exported by the object code run here are not in the list.
  std::vector<uint64_t> oids;
  oids.reserve(exports_.size());
  for (auto& [oid, e] : exports_) oids.push_back(oid);
  for (uint64_t oid : oids) {
    if (Entry* e = Find(oid)) ReleaseEntry(oid, e->refs);
  }
}

// ---- counts

uint64_t ExportTable::RefsOf(uint64_t oid) const {
  const Entry* e = Find(oid);
  return e ? e->refs : 0;
}

uint32_t ExportTable::HeldBy(uint64_t peer, uint64_t oid) const {
  auto p = peers_.find(peer);
  if (p == peers_.end()) return 0;
  auto it = p->second.held.find(oid);
  return it == p->second.held.end() ? 0 : it->second;
}

uint32_t ExportTable::CutOffFor(uint64_t peer, uint64_t oid) const {
  auto p = peers_.find(peer);
  if (p == peers_.end()) return 0;
  auto it = p->second.cutOff.find(oid);
  return it == p->second.cutOff.end() ? 0 : it->second;
}

// ---- inside

ExportTable::Entry* ExportTable::Find(uint64_t oid) {
  auto it = exports_.find(oid);
  return it == exports_.end() ? nullptr : &it->second;
}

const ExportTable::Entry* ExportTable::Find(uint64_t oid) const {
  auto it = exports_.find(oid);
  return it == exports_.end() ? nullptr : &it->second;
}

uint64_t ExportTable::NewToken(uint64_t oid, bool table, uint64_t chargedTo) {
  uint64_t t;
  do {
    t = draw_();
  } while (t == 0 || tokens_.count(t));
  tokens_[t] = Token{oid, table, chargedTo};
  if (Entry* e = Find(oid)) e->refs += 1;
  return t;
}

void ExportTable::ReleaseEntry(uint64_t oid, uint64_t n) {
  auto it = exports_.find(oid);
  if (it == exports_.end()) return;
  Entry& e = it->second;
  e.refs = e.refs > n ? e.refs - n : 0;
  if (e.refs > 0) return;
  Entry gone = std::move(e);
  exports_.erase(it);
  byIdentity_.erase(gone.identity);
  for (auto& [iid, p] : gone.interfaces) p->Release();
  gone.identity->Release();
}

}  // namespace tavrik::com
