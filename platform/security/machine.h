// The machine's own identity: its SID, S-1-5-21-<a>-<b>-<c>, the domain part
// of every local account SID (RID 500 is root, 1000 + uid a Unix user).
//
// Compatibility: the machine SID is made once, from the kernel's random
// source, and then never changes; account SIDs stored anywhere (registers,
// descriptors) depend on it. It is kept in the machine state under
// $TAVRIK_ROOT (unset or empty: /var/lib/tavrik) as the text file
// "machine-sid", created atomically: the first creator wins and every process
// that races it reads the winner's value. GetMachineSid is the only reader
// and writer; the value can move into the registry behind it.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/security/sid.h"

// ---- machine SID
// The machine SID, creating it (and the state directory) on first use.
// *sid is released with FreeSid. E_POINTER for a null sid; an OS failure
// gives its errno as an HRESULT; a stored value that is not a machine SID
// gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and is left alone. *sid is
// nullptr on failure.
HRESULT GetMachineSid(PSID* sid);

// ---- machine state
// $TAVRIK_ROOT, or /var/lib/tavrik when it is unset or empty.
std::string MachineStateRoot();
