// Looking up a class in the machine's running-class table and connecting to
// the class object an entry names. Internal to platform/activation.
#pragma once

#include "classtable.h"
#include "platform/base/guid.h"

namespace tavrik::com {

// The live entry of clsid: the caller's own folder first, then root's
// (services). S_FALSE when neither has one.
HRESULT FindRunning(REFCLSID clsid, classtable::ClassEntry* entry, classtable::ClassFolder* where);

// Connects to the class object an entry names. S_FALSE when the entry turned
// out to be unusable (its publisher has gone, or another client took a
// single-use class object first): look again. A publisher that still runs
// but cannot be reached answers HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)
// and keeps its entry.
HRESULT UseRunning(REFCLSID clsid, const classtable::ClassEntry& entry, classtable::ClassFolder& folder, REFIID riid,
                   void** ppv);

}  // namespace tavrik::com
