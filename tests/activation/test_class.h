// The class the activation tests publish and create across processes: a
// late-bound object (hand-written IDispatch, so no type library is needed)
// whose members tell which server process answers and let a test revoke
// that server's class object or end it.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/types.h"

namespace activation_test {

inline constexpr CLSID kTestClass = {0x5e1f0a2b, 0x3c4d, 0x4e5f, {0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x51}};

// Members of the test object (DISPIDs; names match without regard to case).
constexpr DISPID kDispPid = 1;     // property get: the server's pid (VT_I4)
constexpr DISPID kDispRevoke = 2;  // method: CoRevokeClassObject of the server's class object; its HRESULT (VT_I4)
constexpr DISPID kDispQuit = 3;    // method: the server leaves its message loop and ends

// Environment the server reads:
//   TAVRIK_TEST_SERVER_LOG   appends "pid arg1 arg2 ..." when it starts
//   TAVRIK_TEST_SINGLEUSE    registers with REGCLS_SINGLEUSE instead of MULTIPLEUSE
constexpr const char* kServerLogEnv = "TAVRIK_TEST_SERVER_LOG";
constexpr const char* kSingleUseEnv = "TAVRIK_TEST_SINGLEUSE";

}  // namespace activation_test
