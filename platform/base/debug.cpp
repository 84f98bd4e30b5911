#include "platform/base/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

std::mutex g_hookLock;
DebugOutputHook g_hook;  // guarded by g_hookLock

// All of `text` to standard error, retrying short writes and interruptions;
// any other failure drops the rest (debug output never fails its caller).
void WriteToStderr(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  DebugOutputHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    hook = g_hook;  // a copy: the hook runs outside the lock
  }
  if (hook) {
    hook(text);
    return;
  }
  if (std::getenv("TAVRIK_DEBUG_OUTPUT")) WriteToStderr(text);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  return std::exchange(g_hook, std::move(hook));
}
