// What every part of activation shares: the contexts and flags it knows,
// its trace line, and how a class object travels through the running-class
// table (marshalled once as a table reference, unmarshalled by each client).
// Internal to platform/activation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/activation/activation.h"
#include "platform/base/guid.h"

namespace tavrik::com {

using Clock = std::chrono::steady_clock;

constexpr DWORD kKnownContexts = CLSCTX_ALL;
constexpr DWORD kOutOfProcess = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD kKnownFlags = REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE | REGCLS_SUSPENDED;

inline bool ValidContext(DWORD ctx) { return ctx != 0 && (ctx & ~kKnownContexts) == 0; }
inline bool MultipleUse(DWORD flags) { return (flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) != 0; }

// Why an activation failed, for whoever debugs it (OutputDebugStringA).
void Trace(REFCLSID clsid, const std::string& text);

bool ApartmentInitialized();

// ---- the class object's table reference
// As IClassFactory when the object has it (what clients ask for, so their
// unmarshal needs no further call), else as IUnknown; any number of clients
// may unmarshal it until ReleaseClassObjectMarshal at revocation.
HRESULT MarshalClassObject(IUnknown* object, std::vector<uint8_t>* bytes);
// `server`: the user the publishing process must run as (the owner of the
// class folder the entry was read from); anyone else at its endpoint is
// refused before anything is sent (E_ACCESSDENIED).
HRESULT UnmarshalClassObject(const std::vector<uint8_t>& bytes, uid_t server, REFIID riid, void** ppv);
void ReleaseClassObjectMarshal(const std::vector<uint8_t>& bytes);

// Whether an unmarshal failed because the publisher is not there any more
// (its endpoint refuses or drops the connection, or no longer holds the
// reference), or never named a reachable object at all.
bool PublisherGone(HRESULT hr);

}  // namespace tavrik::com
