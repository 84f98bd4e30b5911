// The import table of one apartment: the proxies it holds on other
// apartments' objects, by connection (the peer's serial) and object id, and
// what each import carries: the references its exporter counted for us, and
// whether the exporter has cut the object off. Internal to platform/rpc: the
// remoting runtime (remoting.h) owns one; proxy.cpp makes the imports.
//
// Compatibility: the importer's half of the reference rules of COM across
// processes. One proxy stands for one remote object on one connection; the
// references that arrive for it add up, and all of them go back to the
// exporter at once (one kRelease frame) when the proxy's own count reaches
// zero. A connection that ends takes its imports out of the table and voids
// their references (there is nobody to give them back to); a disconnect
// notice marks the object, whose calls answer RPC_E_DISCONNECTED from then
// on, also once the exporter's process is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace tavrik::com {

// One imported object as the table sees it. The proxy manager that stands
// for the object is one (it outlives its place in the table: whoever holds
// the proxy keeps it); only the table changes its counts.
class Import {
 public:
  Import(uint64_t peer, uint64_t oid) : peer_(peer), oid_(oid) {}
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  uint64_t peer() const { return peer_; }
  uint64_t oid() const { return oid_; }
  // References the exporter counted for us and we have not given back.
  uint32_t remoteRefs() const { return remoteRefs_; }
  // The exporter has cut the object off (CoDisconnectObject).
  bool cutOff() const { return cutOff_; }

 protected:
  ~Import() = default;

 private:
  friend class ImportTable;
  const uint64_t peer_;
  const uint64_t oid_;
  uint32_t remoteRefs_ = 0;
  bool cutOff_ = false;
  bool listed_ = false;  // in the table
};

class ImportTable {
 public:
  ImportTable() = default;
  ImportTable(const ImportTable&) = delete;
  ImportTable& operator=(const ImportTable&) = delete;

  // The import listed for object oid of peer, or null.
  Import* Find(uint64_t peer, uint64_t oid) const;
  // Lists a new import, which then carries refs references. An import
  // already listed for its object is replaced (it stays valid, unlisted).
  void Add(Import* import, uint32_t refs);
  // refs more references the exporter counted for us on a listed import.
  void Credit(Import* import, uint32_t refs);
  // The import's proxy is going: it leaves the table, and the answer is the
  // number of references to give back to the exporter (none once its
  // connection has ended).
  uint32_t Forget(Import* import);
  // A disconnect notice from peer: object oid is cut off (nothing when we
  // hold no proxy on it any more).
  void CutOff(uint64_t peer, uint64_t oid);
  // peer's connection has ended: its imports leave the table and their
  // references are void. Their proxies stay with whoever holds them and
  // fail their calls.
  void Lose(uint64_t peer);

  size_t size() const;  // imports listed
  // Imports listed for peer.
  size_t CountFor(uint64_t peer) const;

 private:
  void Unlist(Import* import);
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, Import*>> byPeer_;
};

}  // namespace tavrik::com
