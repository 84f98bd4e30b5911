#include "server/registry/user.h"

#include <atomic>
#include <string>

#include "server/registry/sid_parser.h"

namespace {

std::atomic<AccountLookupFn> g_lookup{nullptr};  // nullptr: LookupAccountSidW
std::atomic<uint64_t> g_sidChangesAfterRead{0};

// Account and domain buffers of the lookup, in UTF-16 code units with the
// terminating zero. A longer name counts as a failed lookup.
constexpr DWORD kNameCapacity = 260;

// A new copy of s; a null s gives the empty string (a null BSTR reads as
// empty, and callers get a real string unless memory runs out).
BSTR CopyOrEmpty(BSTR s) { return s ? SysAllocStringLen(s, SysStringLen(s)) : SysAllocString(u""); }

// "domain\name" of the account whose SID the text gives, or nothing when the
// text does not parse, the SID cannot be built or the lookup fails.
bool LookUpName(BSTR sidText, std::u16string* out) {
  SidStringParts parts{};
  if (!ParseSidString(sidText, &parts)) return false;
  SID_IDENTIFIER_AUTHORITY authority;
  for (int i = 0; i < 6; ++i) authority.Value[i] = parts.authority[i];
  const DWORD* s = parts.subAuthority;
  PSID raw = nullptr;
  if (!AllocateAndInitializeSid(&authority, parts.subCount, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], &raw))
    return false;
  const UniqueSid sid(raw);  // FreeSid whatever the lookup answers

  WCHAR name[kNameCapacity];
  WCHAR domain[kNameCapacity];
  DWORD cchName = kNameCapacity;
  DWORD cchDomain = kNameCapacity;
  SID_NAME_USE use;
  const AccountLookupFn lookup = g_lookup.load();
  if (!(lookup ? lookup : &LookupAccountSidW)(nullptr, sid.get(), name, &cchName, domain, &cchDomain, &use))
    return false;
  // The backslash is always there: an account with an empty domain (the
  // world group) reads as "\Everyone".
  out->assign(domain, cchDomain);
  out->push_back(u'\\');
  out->append(name, cchName);
  return true;
}

}  // namespace

// Both strings start null, which every member reads as the empty string
// (as after put_SID or put_Name of a null BSTR): a register of many users
// whose names are never set holds no string for them, and a loaded user's
// SID is allocated once, by CreateTavrikUser.
CTavrikUser::CTavrikUser() : m_bstrSID(nullptr), m_bstrName(nullptr) {}

CTavrikUser::~CTavrikUser() {
  SysFreeString(m_bstrSID);
  SysFreeString(m_bstrName);
}

HRESULT CTavrikUser::get_Name(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  if (SysStringLen(m_bstrName) > 0) {
    *pVal = CopyOrEmpty(m_bstrName);
    return S_OK;
  }
  std::u16string name;
  try {
    if (LookUpName(m_bstrSID, &name)) {
      *pVal = SysAllocStringView(name);
      return S_OK;
    }
  } catch (const std::bad_alloc&) {
    // Falls back to the SID text, as for any failed lookup.
  }
  *pVal = CopyOrEmpty(m_bstrSID);
  return S_OK;
}

// The copy is made before the old string goes, so a caller that hands back
// the very string it was given cannot have it freed under it. A failed copy
// stores a null string, which reads as empty.
HRESULT CTavrikUser::put_Name(BSTR newVal) {
  const HRESULT admitted = AdmitChange(RegisterAction::kSetName);
  if (FAILED(admitted)) return admitted;
  BSTR copy = SysAllocString(newVal);
  SysFreeString(m_bstrName);
  m_bstrName = copy;
  return S_OK;
}

HRESULT CTavrikUser::get_SID(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = CopyOrEmpty(m_bstrSID);
  m_sidHandedOut = true;
  return S_OK;
}

HRESULT CTavrikUser::put_SID(BSTR newVal) {
  const HRESULT admitted = AdmitChange(RegisterAction::kSetSid);
  if (FAILED(admitted)) return admitted;
  if (!SidLengthAllowed(SidText(newVal))) return E_INVALIDARG;
  if (m_sidHandedOut) ++g_sidChangesAfterRead;
  BSTR copy = SysAllocString(newVal);
  SysFreeString(m_bstrSID);
  m_bstrSID = copy;
  return S_OK;
}

HRESULT CreateTavrikUser(std::u16string_view sid, ITavrikUser** ppUser) {
  if (!ppUser) return E_POINTER;
  *ppUser = nullptr;
  if (!SidLengthAllowed(sid)) return E_INVALIDARG;
  CComObject<CTavrikUser>* user = nullptr;
  HRESULT hr = CComObject<CTavrikUser>::CreateInstance(&user);
  if (FAILED(hr)) return hr;
  CComPtr<ITavrikUser> holder(user);  // the first reference
  // What put_SID would store on a user nobody lists yet (the store makes
  // one per loaded SID, so the copy is made once, straight from `sid`).
  const std::u16string_view text = SidText(sid);
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) return E_OUTOFMEMORY;  // holder destroys the object
  SysFreeString(user->m_bstrSID);
  user->m_bstrSID = copy;
  user->m_sidHandedOut = true;  // the store keeps what it made the user with
  *ppUser = holder.Detach();
  return S_OK;
}

uint64_t UserSidChangesAfterRead() { return g_sidChangesAfterRead.load(); }

bool IsTavrikUserObject(IUnknown* object) { return dynamic_cast<CTavrikUser*>(object) != nullptr; }

HRESULT CTavrikUser::AdmitChange(RegisterAction action) const {
  if (m_listings == 0) return S_OK;  // not the register's yet: its creator sets it freely
  return AdmitRegisterChange(action, SidText(m_bstrSID));
}

bool MarkListed(IUnknown* entry, bool listed) {
  // Only this server's own objects are marked; a proxy or a client's own
  // implementation is not a CTavrikUser.
  CTavrikUser* user = dynamic_cast<CTavrikUser*>(entry);
  if (!user) return false;
  user->m_listings += listed ? 1 : -1;
  return true;
}

AccountLookupFn SetUserAccountLookup(AccountLookupFn lookup) { return g_lookup.exchange(lookup); }
