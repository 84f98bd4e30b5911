#include "platform/base/debug.h"

#include <mutex>
#include <utility>

#include "platform/base/log.h"

namespace {

std::mutex g_hookLock;
DebugOutputHook g_hook;  // guarded by g_hookLock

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
  // The log's debug switch and writer, without its prefix: the Win32
  // contract hands the text on as the caller formatted it.
  if (tavrik::log::DebugEnabled()) tavrik::log::WriteText(text);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  return std::exchange(g_hook, std::move(hook));
}
