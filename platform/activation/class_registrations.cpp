// Publishing class objects: this process's registrations and their entries
// in the machine's running-class table.
#include "internal/class_registrations.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/activation_common.h"
#include "internal/classtable.h"
#include "platform/automation/client.h"
#include "platform/rpc/objbase.h"

namespace tavrik::com {

using classtable::ClassEntry;
using classtable::ClassFolder;

namespace {

struct Registration {
  DWORD cookie = 0;
  CLSID clsid = CLSID_NULL;
  ComPtr<IUnknown> object;  // the registration's own reference
  DWORD context = 0;        // as registered, plus INPROC_SERVER where REGCLS implies it
  DWORD flags = 0;
  DWORD threadId = 0;  // the registering apartment
  bool suspended = false;
  std::vector<uint8_t> objref;  // the table reference; empty when not published out of process
};

struct Registrations {
  std::mutex mutex;
  std::vector<Registration> list;  // in registration order
  DWORD nextCookie = 1;
};

// Never destroyed: a server may revoke from a static object's destructor.
Registrations& Regs() {
  static Registrations* regs = new Registrations;
  return *regs;
}

HRESULT Publish(REFCLSID clsid, DWORD cookie, DWORD flags, const std::vector<uint8_t>& objref) {
  ClassFolder folder;
  HRESULT hr = ClassFolder::OpenOwn(&folder);
  if (FAILED(hr)) return hr;
  ClassEntry e;
  e.pid = static_cast<uint32_t>(getpid());
  e.startTime = classtable::OwnStartTime();
  e.cookie = cookie;
  e.flags = flags & ~REGCLS_SUSPENDED;
  e.objref = objref;
  return folder.Publish(clsid, e);
}

}  // namespace

HRESULT FindRegistered(REFCLSID clsid, DWORD ctx, REFIID riid, void** ppv, bool* direct) {
  ComPtr<IUnknown> object;
  std::vector<uint8_t> objref;
  DWORD threadId = 0;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    for (auto it = regs.list.rbegin(); it != regs.list.rend(); ++it) {
      if (IsEqualCLSID(it->clsid, clsid) && (it->context & ctx) != 0 && !it->suspended) {
        object = it->object;
        objref = it->objref;
        threadId = it->threadId;
        break;
      }
    }
  }
  if (!object) return S_FALSE;
  if (threadId == GetCurrentThreadId() || objref.empty()) {
    *direct = true;
    return object->QueryInterface(riid, ppv);
  }
  *direct = false;
  HRESULT hr = UnmarshalClassObject(objref, geteuid(), riid, ppv);  // this process's own
  // The registering apartment has ended without revoking: as if absent.
  return PublisherGone(hr) ? S_FALSE : hr;
}

}  // namespace tavrik::com

using namespace tavrik::com;

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
  if (!lpdwRegister) return E_POINTER;
  *lpdwRegister = 0;
  if (!pUnk || !ValidContext(dwClsContext) || (flags & ~kKnownFlags) != 0 ||
      (flags & REGCLS_MULTIPLEUSE && flags & REGCLS_MULTI_SEPARATE)) {
    return E_INVALIDARG;
  }
  if (!ApartmentInitialized()) return CO_E_NOTINITIALIZED;

  Registration reg;
  reg.clsid = rclsid;
  reg.object = tavrik::ComPtr<IUnknown>(pUnk);
  reg.context = dwClsContext;
  if ((flags & REGCLS_MULTIPLEUSE) && (dwClsContext & CLSCTX_LOCAL_SERVER)) reg.context |= CLSCTX_INPROC_SERVER;
  reg.flags = flags;
  reg.threadId = GetCurrentThreadId();
  reg.suspended = (flags & REGCLS_SUSPENDED) != 0;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    reg.cookie = regs.nextCookie++;
    if (regs.nextCookie == 0) regs.nextCookie = 1;
  }
  if (dwClsContext & kOutOfProcess) {
    HRESULT hr = MarshalClassObject(pUnk, &reg.objref);
    if (FAILED(hr)) return hr;
    if (!reg.suspended) {
      hr = Publish(rclsid, reg.cookie, flags, reg.objref);
      if (FAILED(hr)) {
        ReleaseClassObjectMarshal(reg.objref);
        return hr;
      }
    }
  }
  const DWORD cookie = reg.cookie;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    regs.list.push_back(std::move(reg));
  }
  *lpdwRegister = cookie;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
  Registration reg;
  Registrations& regs = Regs();
  {
    std::lock_guard<std::mutex> lock(regs.mutex);
    auto it = std::find_if(regs.list.begin(), regs.list.end(),
                           [&](const Registration& r) { return r.cookie == dwRegister; });
    if (it == regs.list.end()) return E_INVALIDARG;
    if (it->threadId != GetCurrentThreadId()) return RPC_E_WRONG_THREAD;
    reg = std::move(*it);
    regs.list.erase(it);
  }
  if (!reg.objref.empty()) {
    if (!reg.suspended) {
      ClassFolder folder;
      if (ClassFolder::OpenOwn(&folder) == S_OK && folder.Revoke(reg.clsid, reg.cookie) == S_OK) {
        // The class stays available when this process registered it more
        // than once: the newest remaining registration takes the entry.
        DWORD cookie = 0;
        DWORD flags = 0;
        std::vector<uint8_t> objref;
        {
          std::lock_guard<std::mutex> lock(regs.mutex);
          for (auto it = regs.list.rbegin(); it != regs.list.rend(); ++it) {
            if (IsEqualCLSID(it->clsid, reg.clsid) && !it->objref.empty() && !it->suspended &&
                MultipleUse(it->flags)) {
              cookie = it->cookie;
              flags = it->flags;
              objref = it->objref;
              break;
            }
          }
        }
        if (cookie != 0) Publish(reg.clsid, cookie, flags, objref);
      }
    }
    // Clients that unmarshalled it keep their own references.
    ReleaseClassObjectMarshal(reg.objref);
  }
  reg.object.Reset();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  struct Pending {
    CLSID clsid;
    DWORD cookie;
    DWORD flags;
    std::vector<uint8_t> objref;
  };
  std::vector<Pending> pending;
  {
    Registrations& regs = Regs();
    std::lock_guard<std::mutex> lock(regs.mutex);
    for (Registration& r : regs.list) {
      if (!r.suspended) continue;
      r.suspended = false;
      if (!r.objref.empty()) pending.push_back({r.clsid, r.cookie, r.flags, r.objref});
    }
  }
  HRESULT result = S_OK;
  for (const Pending& p : pending) {
    HRESULT hr = Publish(p.clsid, p.cookie, p.flags, p.objref);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}
