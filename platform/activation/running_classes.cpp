#include "internal/running_classes.h"

#include <unistd.h>

#include <utility>

#include "internal/activation_common.h"

namespace tavrik::com {

using classtable::ClassEntry;
using classtable::ClassFolder;

HRESULT FindRunning(REFCLSID clsid, ClassEntry* entry, ClassFolder* where) {
  const uid_t me = geteuid();
  const uid_t owners[2] = {me, 0};
  for (int i = 0; i < (me == 0 ? 1 : 2); ++i) {
    ClassFolder folder;
    if (ClassFolder::OpenTrusted(owners[i], &folder) != S_OK) continue;
    if (folder.Find(clsid, entry) == S_OK) {
      *where = std::move(folder);
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT UseRunning(REFCLSID clsid, const ClassEntry& entry, ClassFolder& folder, REFIID riid, void** ppv) {
  const bool singleUse = !MultipleUse(entry.flags);
  if (singleUse && folder.Take(clsid, entry) != S_OK) return S_FALSE;
  HRESULT hr = UnmarshalClassObject(entry.objref, riid, ppv);
  if (SUCCEEDED(hr)) return S_OK;
  *ppv = nullptr;
  if (!PublisherGone(hr)) return hr;
  // The entry goes only with its server: one that still runs but could not
  // be reached (out of descriptors, say) keeps its entry, and the caller
  // hears that it is unavailable rather than starting a second one.
  if (classtable::PublisherAlive(entry)) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  if (!singleUse) folder.RemoveIfSame(clsid, entry);
  return S_FALSE;
}

}  // namespace tavrik::com
