#include "internal/running_classes.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "internal/activation_common.h"

namespace tavrik::com {

using classtable::ClassEntry;
using classtable::ClassFolder;

namespace {

// How long a caller waits for a server that could not be reached but still
// runs: one killed a moment ago may still be ending (a large process takes
// a while to give back its memory).
constexpr int kEndingBoundMs = 2000;

// True once the entry's server has ended, waiting at most `ms` for it.
bool PublisherEnds(const ClassEntry& entry, int ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(entry.pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  close(fd);
  return r > 0;
}

}  // namespace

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
  HRESULT hr = UnmarshalClassObject(entry.objref, folder.owner(), riid, ppv);
  if (SUCCEEDED(hr)) return S_OK;
  *ppv = nullptr;
  if (!PublisherGone(hr)) return hr;
  // The entry goes only with its server: one that still runs but could not
  // be reached (out of descriptors, say) keeps its entry, and the caller
  // hears that it is unavailable rather than starting a second one.
  if (classtable::PublisherAlive(entry) && !PublisherEnds(entry, kEndingBoundMs)) {
    return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  }
  if (!singleUse) folder.RemoveIfSame(clsid, entry);
  return S_FALSE;
}

}  // namespace tavrik::com
