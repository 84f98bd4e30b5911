// The user collection (class TavrikUserCollection, interface
// ITavrikUserCollection): the register itself, the ordered list of the
// terminal-server users the printing component reported, with a connection
// point that tells listeners when a user is added or removed. Every change
// is written through the user store (user_store.h), which also fills the
// list when the collection is made.
//
// Compatibility: the automation contract of ZANDROLib 1.0 (interface/
// zandro.idl) and its results: Item takes a VT_I2 or VT_I4 position only
// (E_INVALIDARG otherwise, pItem unwritten); Add answers E_FAIL for an object
// without ITavrikUser or without a readable SID and S_OK, changing nothing,
// for a SID already registered; Remove answers E_FAIL out of range;
// _NewEnum hands out a snapshot. Events carry no arguments and are
// delivered while Add or Remove still hold the object lock, UserAdded before
// the save and UserRemoved after it, so a listener that reads the register
// sees the list already changed.
//
// Hardening beyond that contract (register_rules.h): Remove answers
// E_ACCESSDENIED to a caller in another process who is not an administrator,
// and the users it lists refuse such a caller a change of SID or name; every
// removal and refusal is audited. Add answers E_INVALIDARG for a SID beyond
// kMaxSidLength.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "interface/zandro.h"
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "platform/atl/atlconn.h"
#include "server/registry/sid_index.h"

// ---- the collection
// One per server, a part of the manager: it is held by value in a wrapper
// whose AddRef and Release are the server's Lock and Unlock
// (CComObjectGlobal<CTavrikUserCollection>), so releasing it never destroys
// it. Calls arrive on the server's apartment thread, but a listener called
// during an event may call straight back in: the object lock is recursive,
// and the list is never walked across an outgoing call.
class CTavrikUserCollection
    : public CComObjectRootEx<CComMultiThreadModel>,
      public IDispatchImpl<ITavrikUserCollection, &IID_ITavrikUserCollection, &LIBID_ZANDROLib, 1, 0>,
      public IConnectionPointContainerImpl<CTavrikUserCollection>,
      public IConnectionPointImpl<CTavrikUserCollection, &DIID__ITavrikUserCollectionEvents> {
 public:
  BEGIN_COM_MAP(CTavrikUserCollection)
  COM_INTERFACE_ENTRY(ITavrikUserCollection)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(CTavrikUserCollection)
  CONNECTION_POINT_ENTRY(DIID__ITavrikUserCollectionEvents)
  END_CONNECTION_POINT_MAP()

  CTavrikUserCollection() = default;
  CTavrikUserCollection(const CTavrikUserCollection&) = delete;
  CTavrikUserCollection& operator=(const CTavrikUserCollection&) = delete;
  virtual ~CTavrikUserCollection() = default;

  // Loads the register through the user store. Always S_OK: a store that
  // cannot be read leaves the list empty or partly filled.
  HRESULT FinalConstruct();
  // Saves the register, then gives back the list's reference on every user
  // in list order. The sinks still connected are released after this, when
  // the connection point goes. No events.
  void FinalRelease();

  // ITavrikUserCollection. A null out pointer is E_POINTER.
  HRESULT Item(VARIANT index, VARIANT* pItem) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT Add(IDispatch* pnewUser) override;
  HRESULT Remove(LONG index) override;
  HRESULT get__NewEnum(IUnknown** pVal) override;

  // ---- for the user store
  // The list in order, position 0 the oldest. Each entry is the very pointer
  // the user arrived with (the IDispatch given to Add, or the ITavrikUser of
  // a loaded user) and holds one reference that the list owns; the store
  // borrows them. Read it under the object lock, or while no client can call
  // (loading, the final save).
  const std::vector<IDispatch*>& Users() const { return m_users; }
  // Appends a loaded user whose SID is `sid` (up to its first zero code
  // unit): the list takes a reference of its own, the SID goes into the
  // index. No duplicate test, no event, no save. E_POINTER for a null user,
  // E_OUTOFMEMORY with nothing changed when memory runs out.
  HRESULT AppendLoadedUser(ITavrikUser* user, std::u16string_view sid);
  // Room for `users` more loaded users whose SIDs have `sidUnits` code
  // units in all, asked before a run of AppendLoadedUser, so that the list
  // and the index grow once. Best effort: without the memory the appends
  // grow them as they go.
  void ReserveLoaded(size_t users, size_t sidUnits);
  // The entries' stamps, in list order, beside Users(): an entry gets a new
  // stamp when it is appended (by Add or the load) and keeps it while it is
  // listed. Stamps are never reused in the process and grow with every
  // append, so they increase along the list. The store compares them with
  // those of its last save to find the entries that are new or moved.
  const std::vector<uint64_t>& Stamps() const { return m_stamps; }

 private:
  // Beside each entry of m_users: its string in the index (kNone when the
  // entry was not read, or did not answer, at the last rebuild), and
  // whether it is a user object of this process (IsTavrikUserObject),
  // whose SID changes only through its put_SID. The index counts exactly
  // the entries' keys while m_indexExact.
  struct Entry {
    SidIndex::Key key = SidIndex::kNone;
    bool local = false;
  };

  // After every removal: the index as it would be if it were emptied and
  // every listed user's SID put back as the user reports it now (an entry
  // without ITavrikUser passed over; a SID that cannot be read stops it
  // there, without saving), then the register saved. When no listed user
  // can report another SID than it did at the last read (all are user
  // objects of this process, all were read, and no SID of a user that had
  // handed it out changed since), that is the index less the removed
  // entry's string, and only that is done; else every entry is read again.
  void RebuildSidIndex(SidIndex::Key removed);
  // Calls every connected sink's Invoke with `dispid` and no arguments, one
  // slot after another. Answers the error code the last sink left in the
  // result (VT_ERROR), else S_OK; callers ignore it.
  HRESULT Fire(DISPID dispid);
  void Save() const;
  // Room for one more entry in the list and its side vectors, growing them
  // geometrically, so that the append that follows cannot fail.
  void ReserveOneMore();
  // Appends an entry whose reference the list already holds and whose SID
  // the index counts at `key`; `local` as IsTavrikUserObject answers.
  void Append(IDispatch* user, SidIndex::Key key, bool local);

  std::vector<IDispatch*> m_users;  // one reference each, owned by the list
  std::vector<uint64_t> m_stamps;   // beside m_users
  std::vector<Entry> m_entries;     // beside m_users
  SidIndex m_sidIndex;
  size_t m_foreign = 0;  // entries that are not local
  size_t m_unread = 0;   // entries whose key is kNone
  // The counts are exactly those of the entries' keys (false after a
  // rebuild that the list changed under, or that failed).
  bool m_indexExact = true;
  // UserSidChangesAfterRead() when the entries' SIDs were last all read.
  uint64_t m_sidChangesAtRead = 0;
  // Moves at every change of the list or the index.
  uint64_t m_changes = 0;
};
