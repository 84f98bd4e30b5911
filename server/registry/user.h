// The user object (class TavrikUser, interface ITavrikUser): one registered
// terminal-server user, a holder of two strings, its SID in text form and an
// optional display name. When no name is set, reading Name turns the SID
// text into a binary SID and asks the account database for the account.
//
// Compatibility: the automation contract of ZANDROLib 1.0 (interface/
// zandro.idl): every member answers S_OK, setters keep the text up to its
// first zero code unit, a null BSTR reads as empty, and Name falls back to
// the SID text whenever the text does not parse or the lookup fails. Nothing
// is cached: every read of Name without a set name is a new lookup. The SID
// text is read with the lenient rules of sid_parser.h, which stored registers
// depend on.
//
// Hardening beyond that contract: while the collection lists a user, a
// caller in another process who is not an administrator may not change its
// SID or name (E_ACCESSDENIED, audited). Anyone may still set a user that is
// not listed, before it is added. A SID text longer than kMaxSidLength
// (register_rules.h) is refused with E_INVALIDARG.
#pragma once

#include <cstdint>
#include <string_view>

#include "interface/zandro.h"
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "platform/security/account.h"
#include "server/registry/register_rules.h"

// ---- the object
// Lives in the server's single-threaded apartment: no object lock, a plain
// reference count. Made as CComObject<CTavrikUser>, so each user holds one
// server lock for its whole life; users listed by the collection therefore
// keep the server running.
class CTavrikUser : public CComObjectRootEx<CComSingleThreadModel>,
                    public CComCoClass<CTavrikUser, &CLSID_TavrikUser>,
                    public IDispatchImpl<ITavrikUser, &IID_ITavrikUser, &LIBID_ZANDROLib, 1, 0> {
 public:
  BEGIN_COM_MAP(CTavrikUser)
  COM_INTERFACE_ENTRY(ITavrikUser)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  CTavrikUser();
  CTavrikUser(const CTavrikUser&) = delete;
  CTavrikUser& operator=(const CTavrikUser&) = delete;
  virtual ~CTavrikUser();

  // ITavrikUser. Getters hand out a new BSTR the caller frees (null only when
  // memory ran out); a null pVal is E_POINTER. Setters copy the argument up
  // to its first zero code unit; nullptr stores a null string. On a listed
  // user both setters answer E_ACCESSDENIED to a caller the register's rules
  // refuse; put_SID answers E_INVALIDARG for a text beyond kMaxSidLength.
  // Nothing changes on a refusal.
  HRESULT get_Name(BSTR* pVal) override;
  HRESULT put_Name(BSTR newVal) override;
  HRESULT get_SID(BSTR* pVal) override;
  HRESULT put_SID(BSTR newVal) override;

 private:
  friend HRESULT CreateTavrikUser(std::u16string_view sid, ITavrikUser** ppUser);
  friend bool MarkListed(IUnknown* entry, bool listed);

  // S_OK when the current caller may change this user: always while it is
  // not listed, else as the register's rules say.
  HRESULT AdmitChange(RegisterAction action) const;

  BSTR m_bstrSID;   // owned; starts null (read as empty)
  BSTR m_bstrName;  // owned; starts null (read as empty)
  // The SID has been handed out (get_SID) or came from the store: a change
  // of it from now on is counted (UserSidChangesAfterRead).
  bool m_sidHandedOut = false;
  // How many entries of the collection hold this object.
  int m_listings = 0;
};

// ---- making users
// A new user whose SID is the text of `sid` up to its first zero code unit
// and whose name is empty, as the store makes one for every SID it loads.
// *ppUser holds the only reference. E_POINTER for a null ppUser,
// E_INVALIDARG for a SID beyond kMaxSidLength, E_OUTOFMEMORY when the object
// cannot be made; *ppUser is then null.
HRESULT CreateTavrikUser(std::u16string_view sid, ITavrikUser** ppUser);

// ---- what lets the store skip asking users again
// Counts the SID changes (put_SID) of user objects of this process whose
// SID had been handed out before (by get_SID, or by the store that made
// them with CreateTavrikUser). While the count stands still, every such
// user reports the SID it reported last, so a save need not read it again.
uint64_t UserSidChangesAfterRead();
// Whether `object` is a user object of this process (not a proxy, not
// another implementation of ITavrikUser), whose SID changes only through
// its put_SID.
bool IsTavrikUserObject(IUnknown* object);
// ---- being listed
// The collection marks an entry when it lists it and unmarks it when the
// entry goes, so that the object knows its SID and name are the register's.
// Entries that are not this server's user objects (a client's own
// implementation) are passed over. Answers whether `entry` is one of them
// (what IsTavrikUserObject answers), so that listing a user asks once.
bool MarkListed(IUnknown* entry, bool listed);

// ---- test seam
// The account lookup that Name performs, LookupAccountSidW unless replaced.
// Answers the previous replacement (nullptr for the real one); nullptr
// restores the real one. For tests that watch the calls, such as the SID a
// lookup was asked for.
using AccountLookupFn = BOOL (*)(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName, LPWSTR domain,
                                 LPDWORD cchDomain, PSID_NAME_USE use);
AccountLookupFn SetUserAccountLookup(AccountLookupFn lookup);
