// zandro's class table: the order of these rows is the order in which the
// class objects are registered and revoked, and in which the classes'
// registry scripts (REGISTRY 101, 110, 111) run.

#include "interface/zandro.h"
#include "platform/atl/atlcom.h"
#include "server/hosting/service_module.h"
#include "server/registry/manager.h"
#include "server/registry/user.h"

_ATL_OBJMAP_ENTRY ObjectMap[] = {
    // The singleton class object: making it makes the one manager, which
    // makes the collection, which loads the register.
    OBJECT_ENTRY(CLSID_TavrikLicMgr, CTavrikLicMgr, 101)
    OBJECT_ENTRY(CLSID_TavrikUser, CTavrikUser, 110)
    // Registered in the registry, but no class object: clients reach the
    // collection only through the manager's Users.
    OBJECT_ENTRY_NON_CREATEABLE(111)
    OBJECT_MAP_END()};
