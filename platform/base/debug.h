// Debug output: the trace lines a server writes for whoever debugs it
// (OutputDebugStringA), which cost nothing when nobody listens.
//
// Compatibility: OutputDebugStringA keeps the Win32 contract: it takes text,
// reports nothing and never fails the caller. Windows hands the text to an
// attached debugger; on Linux there is no such channel, so the text goes to
// standard error only while the environment variable TAVRIK_DEBUG_OUTPUT is
// set (to anything, empty included; the switch of debug lines in
// platform/base/log.h) and is dropped otherwise. The text is
// written as given: callers end their lines with "\n" themselves.
#pragma once

#include <functional>

#include "platform/base/types.h"

// ---- Win32 API
// Writes `text` (zero-terminated; nullptr is ignored) to the debug output.
// A failing write is ignored: the caller never learns of it.
void OutputDebugStringA(LPCSTR text);

// ---- test hook
// Receives every text passed to OutputDebugStringA instead of standard
// error, whether TAVRIK_DEBUG_OUTPUT is set or not. The hook is called on
// the caller's thread, outside the module's own lock, so it may itself write
// debug output. An empty function removes the hook.
using DebugOutputHook = std::function<void(const char* text)>;
// Installs `hook` for the whole process and answers the previous one.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);
