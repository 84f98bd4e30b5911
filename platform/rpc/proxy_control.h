// What the holder of proxies may learn about them and set on them without a
// remote call: whether a proxy's object can still be reached, a deadline on
// the calls made through a proxy, and a notice when the runtime lets go of
// a peer on which the apartment holds proxies (the rundown of a process that
// ended, closed its connection or was cut off).
//
// Extension: these calls have no Windows counterpart. A server keeping its
// clients' callback objects (a connection point's sinks) uses them so that
// one client that stops answering holds up no other, and so that the
// objects of clients that have gone are let go without the Unadvise they can
// no longer send. objbase.h includes this header.
#pragma once

#include "platform/base/unknwn.h"

// A call made under a deadline got no answer in time.
constexpr HRESULT RPC_E_TIMEOUT = TAVRIK_HR(0x8001011F);

// S_OK: p is a proxy whose connection lasts. S_FALSE: p is not a proxy (an
// object of this process). RPC_E_DISCONNECTED: its exporter cut the object
// off, or the apartment that made the proxy has ended. RPC_E_SERVER_DIED_DNE:
// its connection has ended (the peer closed it or died, or it was dropped).
// E_INVALIDARG for null; RPC_E_WRONG_THREAD on another thread than the
// proxy's apartment's. Makes no call.
HRESULT CoGetProxyState(IUnknown* p);

// Sets a deadline of `milliseconds` on every call made through p (through
// any of its interfaces: it belongs to the object's proxy) from now on; 0
// removes it. A call whose answer has not come by then fails with
// RPC_E_TIMEOUT, and the connection to the object's apartment is dropped
// with a log line: a peer that does not answer in time is handled as one
// that has gone (every proxy on that connection fails from then on; the
// peer's own connections to this apartment are left alone). Incoming calls
// served while the call waits count towards its time. Once a stop has been
// asked of the apartment (WM_QUIT posted to it), such a call waits at most
// kStopGraceMs more, whatever its deadline.
// S_FALSE when p is not a proxy (nothing to time); E_INVALIDARG for null;
// RPC_E_WRONG_THREAD as above.
HRESULT CoSetProxyDeadline(IUnknown* p, DWORD milliseconds);
constexpr DWORD kStopGraceMs = 200;

// Rundown notices. `callback` runs on the calling apartment's thread, from
// one of its loops (GetMessageA, the wait for an answer, CoPumpApartment)
// and never inside a call into the runtime, after the runtime has dropped a
// connection on which the apartment held proxies, or an exporter has cut
// off objects the apartment holds proxies on. Several such events may give
// one notice. The callback finds out which of its proxies are affected with
// CoGetProxyState, and may release them or revoke any registration.
// S_OK and a cookie (never 0); E_INVALIDARG for a null callback or cookie
// pointer; CO_E_NOTINITIALIZED on a thread that is not an apartment.
using CO_RUNDOWN_CALLBACK = void (*)(void* context);
HRESULT CoRegisterRundownCallback(CO_RUNDOWN_CALLBACK callback, void* context, DWORD* cookie);
// Ends a registration, on the thread that made it. E_INVALIDARG for a cookie
// this apartment did not hand out (or revoked already); S_OK, doing
// nothing, once the apartment has ended (its registrations ended with it).
HRESULT CoRevokeRundownCallback(DWORD cookie);
