// The sink slots of a connection point.

#include "platform/atl/atlconn.h"

#include <cerrno>
#include <cstdlib>

// Keeps a connection point's sinks in numbered slots and reads the time limit for calls into
// remote ones. Add fills the first empty slot and issues a cookie; Remove finds the slot by that
// cookie and hands its reference back. Slots are emptied but never erased, so indexes hold still
// while a firing loop drops the owner's lock between sinks.
DWORD AtlEventCallDeadline() {
  static const DWORD deadline = [] {
    constexpr DWORD kDefault = 5000;
    const char* text = std::getenv("TAVRIK_EVENT_DEADLINE_MS");
    if (!text || !*text) return kDefault;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull itself skips a leading space and accepts a sign, so the first character is checked
    // as well. "250ms" fails because end stops at the m.
    if (*end || errno || v > 0xFFFFFFFFull || *text == '-' || *text == '+' || *text == ' ') return kDefault;
    return static_cast<DWORD>(v);
  }();
  return deadline;
}

CComDynamicUnkArray::~CComDynamicUnkArray() {
  // Sinks still connected when the owner goes are given back here.
  for (Slot& s : m_slots) {
    if (s.p) s.p->Release();
  }
}

IUnknown* CComDynamicUnkArray::GetAt(int i) const {
  if (i < 0 || i >= GetSize()) return nullptr;
  return m_slots[static_cast<size_t>(i)].p;
}

DWORD CComDynamicUnkArray::GetCookieAt(int i) const {
  if (i < 0 || i >= GetSize()) return 0;
  const Slot& s = m_slots[static_cast<size_t>(i)];
  return s.p ? s.cookie : 0;
}

DWORD CComDynamicUnkArray::Add(IUnknown* p) {
  assert(p && "a connection needs a sink");
  if (m_nextCookie == 0) return 0;  // 2^32 - 1 connections made: no fresh cookie is left
  Slot* free = nullptr;
  for (Slot& s : m_slots) {
    if (!s.p) {
      free = &s;
      break;
    }
  }
  if (!free) {
    try {
      m_slots.push_back({nullptr, 0});
    } catch (const std::bad_alloc&) {
      return 0;
    }
    free = &m_slots.back();
  }
  free->p = p;
  // After cookie 0xFFFFFFFF the counter wraps to 0, which makes every later Add refuse.
  free->cookie = m_nextCookie++;
  return free->cookie;
}

IUnknown* CComDynamicUnkArray::Remove(DWORD dwCookie) {
  if (dwCookie == 0) return nullptr;
  for (Slot& s : m_slots) {
    if (s.p && s.cookie == dwCookie) {
      IUnknown* p = s.p;
      s.p = nullptr;
      s.cookie = 0;
      return p;
    }
  }
  return nullptr;
}
