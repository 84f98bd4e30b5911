// The import table: which proxies this apartment holds on other apartments'
// objects, and the counts and marks the rules of internal/import_table.h
// put on them. Every change to an import's references or to its cut-off
// mark is made here; the table never owns a proxy (their holders do).

#include "internal/import_table.h"

namespace tavrik::com {

Import* ImportTable::Find(uint64_t peer, uint64_t oid) const {
  auto p = byPeer_.find(peer);
  if (p == byPeer_.end()) return nullptr;
  auto it = p->second.find(oid);
  return it == p->second.end() ? nullptr : it->second;
}

void ImportTable::Add(Import* import, uint32_t refs) {
  Import*& slot = byPeer_[import->peer_][import->oid_];
  if (slot && slot != import) slot->listed_ = false;
  slot = import;
  import->listed_ = true;
  import->remoteRefs_ += refs;
}

void ImportTable::Credit(Import* import, uint32_t refs) { import->remoteRefs_ += refs; }

uint32_t ImportTable::Forget(Import* import) {
  if (import->listed_) Unlist(import);
  const uint32_t refs = import->remoteRefs_;
  import->remoteRefs_ = 0;
  return refs;
}

void ImportTable::CutOff(uint64_t peer, uint64_t oid) {
  if (Import* import = Find(peer, oid)) import->cutOff_ = true;
}

void ImportTable::Lose(uint64_t peer) {
  auto p = byPeer_.find(peer);
  if (p == byPeer_.end()) return;
  for (auto& [oid, import] : p->second) {
    import->listed_ = false;
    import->remoteRefs_ = 0;
  }
  byPeer_.erase(p);
}

size_t ImportTable::size() const {
  size_t n = 0;
  for (auto& [peer, imports] : byPeer_) n += imports.size();
  return n;
}

size_t ImportTable::CountFor(uint64_t peer) const {
  auto p = byPeer_.find(peer);
  return p == byPeer_.end() ? 0 : p->second.size();
}

void ImportTable::Unlist(Import* import) {
  auto p = byPeer_.find(import->peer_);
  if (p == byPeer_.end()) return;
  auto it = p->second.find(import->oid_);
  if (it != p->second.end() && it->second == import) p->second.erase(it);
  if (p->second.empty()) byPeer_.erase(p);
  import->listed_ = false;
}

}  // namespace tavrik::com
