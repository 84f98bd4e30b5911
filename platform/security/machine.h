// The machine's own identity: its SID, S-1-5-21-<a>-<b>-<c>, the domain part
// of every local account SID (RID 500 is root, 1000 + uid a Unix user).
//
// Compatibility: the machine SID is made once, from the kernel's random
// source, and then never changes; account SIDs stored anywhere (registers,
// descriptors) depend on it. It is kept in the machine's registry, in
// HKEY_LOCAL_MACHINE\SYSTEM\Tavrik\Machine, value "MachineSid" (REG_SZ, the
// SID text), created atomically: the first creator wins and every process
// that races it reads the winner's value; a process that may not write the
// machine hive still reads it. A machine whose SID was kept by an earlier
// version in the text file $TAVRIK_ROOT/machine-sid keeps that SID.
// GetMachineSid is the only reader and writer.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/security/sid.h"

// ---- machine SID
// The machine SID, creating it (and the machine hive) on first use. *sid
// is released with FreeSid. E_POINTER for a null sid; a registry failure
// gives its Win32 code as an HRESULT (ERROR_ACCESS_DENIED when there is no
// SID yet and the process may not create it); a stored value that is not a
// machine SID gives HRESULT_FROM_WIN32(ERROR_INVALID_DATA) and is left
// alone. *sid is nullptr on failure.
HRESULT GetMachineSid(PSID* sid);

// ---- machine state
// $TAVRIK_ROOT, or /var/lib/tavrik when it is unset or empty
// (paths::MachineRoot(), platform/base/machine_paths.h).
std::string MachineStateRoot();
