// The export table of one apartment: the objects it has handed out to other
// apartments, the references each peer holds on them, and the references
// put aside for tokens (object-reference bytes not yet unmarshalled, a proxy
// passed on to a third apartment). Internal to platform/rpc: the remoting
// runtime (remoting.h) owns one and knows peers only as the serials of their
// connections; nothing else changes the table but through these operations.
//
// Compatibility: the exporter's half of the reference rules of COM across
// processes. References are counted per peer and per object; a peer may
// call, pass on or release only objects it holds, and never more references
// than it holds; when its connection ends, every reference it held and every
// token charged to it is released at once, so a client that dies leaks
// nothing. CoDisconnectObject cuts an object off from every peer: what they
// held becomes references they may still give back, and their calls on it
// answer RPC_E_DISCONNECTED.
//
// Ownership: an entry owns one reference on its object's identity and one on
// each interface it serves, and lives while peers or tokens hold references
// on it. Object code (QueryInterface, Release) runs only where the table is
// consistent, because it may call back into the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

#include "platform/base/unknwn.h"

namespace tavrik::com {

class ExportTable {
 public:
  // draw: where token numbers come from. Any local user may connect and
  // present tokens, so the runtime draws them unpredictably; 0 and numbers
  // in use are drawn again.
  explicit ExportTable(uint64_t (*draw)());
  // Runs no object code: whatever is still exported is left as it is (an
  // abandoned apartment's objects may belong to a module already gone).
  // ReleaseAll first for an orderly end.
  ~ExportTable() = default;
  ExportTable(const ExportTable&) = delete;
  ExportTable& operator=(const ExportTable&) = delete;

  // What a peer holds on an object: references (kHeld), only references
  // CoDisconnectObject cut off (kCutOff), or nothing.
  enum class Hold { kNone, kHeld, kCutOff };

  // ---- peers
  // A peer whose connection has opened: references are counted for it from
  // now until DropPeer.
  void OpenPeer(uint64_t peer);
  // The peer's connection has ended: every reference it held and every token
  // charged to it is released (objects may end here), and nothing more is
  // counted for it.
  void DropPeer(uint64_t peer);

  // ---- handing objects out
  // Exports p's object with p as its interface riid (the entry is made when
  // missing; an object keeps its id while it stays exported) and counts one
  // reference for peer. RPC_E_SERVER_DIED_DNE, with nothing exported, when
  // the peer's connection is not open; the failure of asking p for its
  // identity.
  HRESULT ExportTo(uint64_t peer, IUnknown* p, REFIID riid, uint64_t* oid);
  // Exports p's object as ExportTo does and puts one reference aside for a
  // new token of no peer: for one claim, or (`table`) for any number of
  // claims until ReleaseToken.
  HRESULT ExportForToken(IUnknown* p, REFIID riid, bool table, uint64_t* oid, uint64_t* token);

  // ---- what a peer may do
  Hold HoldOf(uint64_t peer, uint64_t oid) const;
  // Gives back n of the references peer holds on oid, cut-off ones too.
  // False, with nothing changed, when it does not hold that many.
  bool Release(uint64_t peer, uint64_t oid, uint32_t n);
  // peer passes oid on to a third apartment: one reference is put aside for
  // a new one-shot token charged to peer (released when peer's connection
  // ends unless claimed first). Only when peer holds oid (kHeld); otherwise
  // nothing is done and the answer says what peer holds.
  Hold Transfer(uint64_t peer, uint64_t oid, uint64_t* token);
  // peer presents a token for oid: a one-shot token's reference moves to
  // peer, a table token makes a new one. CO_E_OBJNOTCONNECTED for a token
  // unknown, for another object or taken already (not a fault of the peer:
  // a stale table entry, a reference someone claimed first), and when the
  // peer's connection is not open.
  HRESULT Claim(uint64_t peer, uint64_t oid, uint64_t token);

  // ---- the exporting apartment itself
  // Interface riid of the object (asked of it once, then kept), no reference
  // added. RPC_E_DISCONNECTED when oid is not exported (also when the object
  // was cut off while it answered).
  HRESULT InterfaceOf(uint64_t oid, REFIID riid, IUnknown** out);
  // Asks the object itself for riid (a reference for the caller).
  // RPC_E_DISCONNECTED when oid is not exported.
  HRESULT QueryObject(uint64_t oid, REFIID riid, void** ppv);
  // A token of this apartment presented here: the object itself as riid,
  // and a one-shot token's reference given back (the caller holds the
  // object now). CO_E_OBJNOTCONNECTED as for Claim.
  HRESULT ClaimLocal(uint64_t oid, uint64_t token, REFIID riid, void** ppv);
  // Voids a token (CoReleaseMarshalData) and releases its reference.
  // CO_E_OBJNOTCONNECTED for a token unknown or of another object.
  HRESULT ReleaseToken(uint64_t oid, uint64_t token);

  // ---- cutting objects off
  // CoDisconnectObject: every peer's references on p's object become ones it
  // may still give back, every token on it is void, `tell` is called once
  // for each peer that held some (before any object code runs), and the
  // table's references on the object are released. Nothing for an object
  // not exported here.
  void Disconnect(IUnknown* p, const std::function<void(uint64_t peer, uint64_t oid)>& tell);
  // The apartment closes: every token is void, no peer holds anything any
  // more, and every exported object is released.
  void ReleaseAll();

  // ---- counts (for checks and tests)
  size_t size() const { return exports_.size(); }  // objects exported
  size_t tokenCount() const { return tokens_.size(); }
  // References on oid, held by peers and tokens together (0: not exported).
  uint64_t RefsOf(uint64_t oid) const;
  // What peer holds on oid, counted (cut-off references apart).
  uint32_t HeldBy(uint64_t peer, uint64_t oid) const;
  uint32_t CutOffFor(uint64_t peer, uint64_t oid) const;

 private:
  struct Entry {
    uint64_t oid = 0;
    IUnknown* identity = nullptr;         // one reference, while the entry lives
    std::map<IID, IUnknown*> interfaces;  // one reference each: what calls go through
    uint64_t refs = 0;                    // held by peers and by tokens
  };
  // A reference put aside for whoever presents the token: one reference for
  // one claim, or any number of claims until it is released (table).
  struct Token {
    uint64_t oid = 0;
    bool table = false;
    uint64_t chargedTo = 0;  // the peer whose end releases it (0: none)
  };
  // What one open peer holds, by object id.
  struct Peer {
    std::unordered_map<uint64_t, uint32_t> held;
    // References CoDisconnectObject took: the peer may still give them back.
    std::unordered_map<uint64_t, uint32_t> cutOff;
  };

  // The entry of p's object (made when missing) serving p as riid.
  HRESULT Export(IUnknown* p, REFIID riid, Entry** out);
  Entry* Find(uint64_t oid);
  const Entry* Find(uint64_t oid) const;
  uint64_t NewToken(uint64_t oid, bool table, uint64_t chargedTo);
  // Drops n references of the entry; at zero the entry goes first, then its
  // object is released.
  void ReleaseEntry(uint64_t oid, uint64_t n);

  uint64_t (*const draw_)();
  std::unordered_map<uint64_t, Entry> exports_;
  std::unordered_map<IUnknown*, uint64_t> byIdentity_;
  std::unordered_map<uint64_t, Token> tokens_;
  std::map<uint64_t, Peer> peers_;  // open peers, by serial: the order they opened in
  uint64_t nextOid_ = 1;
};

}  // namespace tavrik::com
