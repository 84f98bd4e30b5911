// Starting a class's server and waiting until it has published the class:
// a program run with -Embedding, or a service started through the service
// manager. Internal to platform/activation.
#pragma once

#include "activation_common.h"
#include "class_keys.h"

namespace tavrik::com {

// Makes sure a server for clsid runs and has published it: waits for another
// client that is starting it, or starts it (once) and waits for it, never
// past `deadline`. S_OK when the class is in the table;
// CO_E_SERVER_EXEC_FAILURE otherwise.
HRESULT StartAndWait(REFCLSID clsid, const ServerInfo& info, Clock::time_point deadline);

}  // namespace tavrik::com
