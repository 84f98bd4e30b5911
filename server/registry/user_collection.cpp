#include "server/registry/user_collection.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/atl/atlenum.h"
#include "platform/base/debug.h"
#include "platform/rpc/objbase.h"
#include "server/registry/register_rules.h"
#include "server/registry/user.h"
#include "server/registry/user_store.h"

namespace {

// The index key of a SID as a user reported it: its text up to the first
// zero code unit. A null BSTR is the empty string.
std::u16string_view SidKey(std::u16string_view sid) { return SidText(sid); }

// The SID `entry` reports now. false when it does not answer ITavrikUser
// (*answers false) or its SID cannot be read.
bool ReadSid(IDispatch* entry, std::u16string* sid, bool* answers) {
  CComQIPtr<ITavrikUser> user(entry);
  *answers = user != nullptr;
  if (!user) return false;
  CComBSTR text;
  if (FAILED(user->get_SID(&text))) return false;
  sid->assign(SidKey(text.View()));
  return true;
}

// Stamps for the entries of every collection of the process.
std::atomic<uint64_t> g_lastStamp{0};

}  // namespace

void CTavrikUserCollection::ReserveOneMore() {
  if (m_users.size() == m_users.capacity()) m_users.reserve(std::max<size_t>(16, m_users.size() * 2));
  if (m_stamps.capacity() < m_users.capacity()) m_stamps.reserve(m_users.capacity());
  if (m_entries.capacity() < m_users.capacity()) m_entries.reserve(m_users.capacity());
}

void CTavrikUserCollection::Append(IDispatch* user, SidIndex::Key key, bool local) {
  m_users.push_back(user);
  m_stamps.push_back(++g_lastStamp);
  m_entries.push_back(Entry{key, local});
  if (!local) ++m_foreign;
  ++m_changes;
}

HRESULT CTavrikUserCollection::FinalConstruct() {
  m_sidChangesAtRead = UserSidChangesAfterRead();
  LoadUsers(*this);
  return S_OK;
}

void CTavrikUserCollection::FinalRelease() {
  Save();
  // Taken out of the list first, so that a user whose last Release calls
  // back into the collection finds it already empty.
  std::vector<IDispatch*> users;
  users.swap(m_users);
  m_stamps.clear();
  m_entries.clear();
  m_sidIndex.Clear();
  m_foreign = m_unread = 0;
  for (IDispatch* user : users) {
    MarkListed(user, false);
    user->Release();
  }
}

HRESULT CTavrikUserCollection::Item(VARIANT index, VARIANT* pItem) {
  if (!pItem) return E_POINTER;
  ObjectLock lock(this);
  LONG position;
  if (index.vt == VT_I2) {
    position = index.iVal;
  } else if (index.vt == VT_I4) {
    position = index.lVal;
  } else {
    return E_INVALIDARG;  // no other type, no reference, no conversion
  }
  if (position < 0 || static_cast<size_t>(position) >= m_users.size()) return E_INVALIDARG;
  IDispatch* user = m_users[static_cast<size_t>(position)];
  user->AddRef();  // the caller's
  pItem->vt = VT_DISPATCH;
  pItem->pdispVal = user;
  return S_OK;
}

HRESULT CTavrikUserCollection::get_Count(LONG* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = static_cast<LONG>(m_users.size());
  return S_OK;
}

HRESULT CTavrikUserCollection::Add(IDispatch* pnewUser) {
  HRESULT hr = E_FAIL;
  {
    ObjectLock lock(this);
    OutputDebugStringA("Enter Add\n");
    // The call's own reference: the object stays alive even if a listener
    // removes it again while UserAdded is delivered.
    CComPtr<IDispatch> candidate(pnewUser);
    std::u16string sid;
    bool answers = false;
    const bool read = candidate && ReadSid(candidate, &sid, &answers);
    if (read && !SidLengthAllowed(sid)) {
      hr = E_INVALIDARG;  // a client's own user object: no real SID comes near the bound
    } else if (read) {
      bool added = false;
      try {
        if (m_sidIndex.Contains(sid)) {
          hr = S_OK;  // already registered: the listed object stays, nothing else happens
        } else if (!IsTavrikUserObject(candidate) &&
                   FAILED(AdmitRegisterChange(RegisterAction::kAddOwnObject, sid))) {
          // An object the caller implements stays in the caller's process,
          // out of reach of the rule on listed users: once listed, its SID
          // would change the register at the caller's will. Users made by
          // this server (TavrikUser) may be added by anyone.
          hr = E_ACCESSDENIED;
        } else {
          ReserveOneMore();  // the append below cannot fail once the index has the SID
          const SidIndex::Key key = m_sidIndex.Add(sid);
          candidate->AddRef();  // the list's reference
          Append(candidate, key, MarkListed(candidate, true));
          added = true;
        }
      } catch (const std::bad_alloc&) {
        hr = E_FAIL;
      }
      if (added) {
        Fire(_ITavrikUserCollectionEvents::DISPID_UserAdded);
        Save();
        hr = S_OK;
      }
    }
  }
  OutputDebugStringA("Exit Add\n");
  return hr;
}

HRESULT CTavrikUserCollection::Remove(LONG index) {
  ObjectLock lock(this);
  const bool inRange = index >= 0 && static_cast<size_t>(index) < m_users.size();
  // The SID concerned, for the audit trail.
  std::u16string sid;
  bool answers = false;
  if (inRange) ReadSid(m_users[static_cast<size_t>(index)], &sid, &answers);
  // Asked before the range, so that a refused caller learns nothing about
  // the register's size from the answer.
  const HRESULT admitted = AdmitRegisterChange(RegisterAction::kRemove, sid);
  if (FAILED(admitted)) return admitted;
  if (!inRange) return E_FAIL;
  // Out of the list before its reference goes: a Release that calls back
  // into the collection must not find the entry still listed.
  IDispatch* user = m_users[static_cast<size_t>(index)];
  const Entry removed = m_entries[static_cast<size_t>(index)];
  m_users.erase(m_users.begin() + index);
  m_stamps.erase(m_stamps.begin() + index);
  m_entries.erase(m_entries.begin() + index);
  if (!removed.local) --m_foreign;
  if (removed.key == SidIndex::kNone) --m_unread;
  ++m_changes;
  MarkListed(user, false);
  user->Release();
  AuditRemoval(sid);
  // The removal stands from here on, whatever the rebuild and the listeners do.
  RebuildSidIndex(removed.key);
  Fire(_ITavrikUserCollectionEvents::DISPID_UserRemoved);
  return S_OK;
}

HRESULT CTavrikUserCollection::get__NewEnum(IUnknown** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  ObjectLock lock(this);
  // The snapshot's elements borrow the list's references; the enumerator's
  // copies take references of their own.
  std::vector<VARIANT> items;
  try {
    items.resize(m_users.size());
  } catch (const std::bad_alloc&) {
    return E_FAIL;
  }
  for (size_t i = 0; i < m_users.size(); ++i) {
    VariantInit(&items[i]);
    items[i].vt = VT_DISPATCH;
    items[i].pdispVal = m_users[i];
  }
  CComObject<CComEnumVARIANT>* enumerator = nullptr;
  if (FAILED(CComObject<CComEnumVARIANT>::CreateInstance(&enumerator))) return E_FAIL;
  CComPtr<IEnumVARIANT> holder(enumerator);
  if (FAILED(enumerator->Init(items.data(), items.data() + items.size(), nullptr, AtlFlagCopy))) return E_FAIL;
  return enumerator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pVal));
}

HRESULT CTavrikUserCollection::AppendLoadedUser(ITavrikUser* user, std::u16string_view sid) {
  if (!user) return E_POINTER;
  ObjectLock lock(this);
  SidIndex::Key key;
  try {
    ReserveOneMore();
    key = m_sidIndex.AddLoaded(SidKey(sid));  // no duplicate test: a SID stored twice is counted twice
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  user->AddRef();  // the list's reference
  Append(user, key, MarkListed(user, true));
  return S_OK;
}

void CTavrikUserCollection::ReserveLoaded(size_t users, size_t sidUnits) {
  ObjectLock lock(this);
  try {
    m_users.reserve(m_users.size() + users);
    m_stamps.reserve(m_users.capacity());
    m_entries.reserve(m_users.capacity());
  } catch (const std::bad_alloc&) {
    // ReserveOneMore grows them as the appends come.
  }
  m_sidIndex.Reserve(users, sidUnits);
}

void CTavrikUserCollection::RebuildSidIndex(SidIndex::Key removed) {
  ObjectLock lock(this);
  const uint64_t sidChanges = UserSidChangesAfterRead();
  if (m_indexExact && m_foreign == 0 && m_unread == 0 && sidChanges == m_sidChangesAtRead) {
    // Every listed user would report what it reported last: reading them
    // all again would put back the same strings less the removed one.
    if (removed != SidIndex::kNone) m_sidIndex.Release(removed);
    ++m_changes;
    Save();
    return;
  }
  const uint64_t changes = ++m_changes;
  m_sidIndex.Clear();
  for (Entry& e : m_entries) e.key = SidIndex::kNone;
  m_unread = m_entries.size();
  m_indexExact = false;
  try {
    // By position, not by iterator: a user's get_SID may call back in.
    for (size_t i = 0; i < m_users.size(); ++i) {
      CComPtr<IDispatch> entry(m_users[i]);
      std::u16string sid;
      bool answers = false;
      if (ReadSid(entry, &sid, &answers)) {
        const SidIndex::Key key = m_sidIndex.Add(sid);
        // The entry read is still the one at i unless a call-back changed
        // the list (which leaves the counts inexact anyway).
        if (i < m_users.size() && m_users[i] == entry.p && m_entries[i].key == SidIndex::kNone) {
          m_entries[i].key = key;
          --m_unread;
        }
      } else if (answers) {
        return;  // a SID that cannot be read stops the rebuild, unsaved
      }
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  m_indexExact = m_changes == changes;
  m_sidChangesAtRead = sidChanges;
  Save();
}

HRESULT CTavrikUserCollection::Fire(DISPID dispid) {
  CComVariant result;
  int slots;
  {
    ObjectLock lock(this);
    slots = m_vec.GetSize();  // read once: sinks advised meanwhile wait for the next event
  }
  for (int i = 0; i < slots; ++i) {
    CComPtr<IUnknown> sink;
    {
      ObjectLock lock(this);
      sink = m_vec.GetAt(i);  // our own reference: the sink may unadvise while it is called
    }
    if (!sink) continue;
    result.Clear();
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The slot holds the sink's answer to the event interface, a dispinterface.
    static_cast<IDispatch*>(sink.p)->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result,
                                            nullptr, nullptr);
  }
  return result.vt == VT_ERROR ? result.scode : S_OK;
}

void CTavrikUserCollection::Save() const { SaveUsers(*this); }
